#include "platform/device_tree.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_treeMutex;
std::shared_ptr<IDeviceTree>& Tree() {
    static std::shared_ptr<IDeviceTree> tree;
    return tree;
}
}  // namespace

IDeviceTree* CurrentDeviceTree() {
    std::lock_guard lock(g_treeMutex);
    return Tree().get();
}

void SetDeviceTree(std::shared_ptr<IDeviceTree> tree) {
    std::lock_guard lock(g_treeMutex);
    Tree() = std::move(tree);
}

}  // namespace platform
