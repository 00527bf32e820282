#include "platform/device_tree.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_treeMutex;
std::shared_ptr<IDeviceTree> g_tree;
}  // namespace

IDeviceTree* CurrentDeviceTree() {
    std::lock_guard lock(g_treeMutex);
    return g_tree.get();
}

void SetDeviceTree(std::shared_ptr<IDeviceTree> tree) {
    std::shared_ptr<IDeviceTree> previous;
    {
        std::lock_guard lock(g_treeMutex);
        previous = std::move(g_tree);
        g_tree = std::move(tree);
    }
    // The old tree is released outside the lock: its destructor may stop
    // simulated devices that look the tree up again.
}

}  // namespace platform
