#include "platform/device_tree.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_treeMutex;
std::shared_ptr<IDeviceTree> g_tree;
}  // namespace

std::vector<std::shared_ptr<const DeviceNode>> IDeviceTree::SharedNodes() const {
    std::vector<std::shared_ptr<const DeviceNode>> shared;
    for (DeviceNode& node : Nodes()) shared.push_back(std::make_shared<const DeviceNode>(std::move(node)));
    return shared;
}

std::shared_ptr<const DeviceNode> IDeviceTree::SharedNode(DWORD devInst) const {
    DeviceNode node;
    if (!Node(devInst, &node)) return nullptr;
    return std::make_shared<const DeviceNode>(std::move(node));
}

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
