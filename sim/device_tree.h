// The bench's device tree: the nodes a bench file describes, their state
// on the bus (present, disabled, away after a reset) and the interfaces
// each one exposes while it is present.
//
// Rules this tree keeps:
// - A node's interfaces are worked out whenever it starts (bench start,
//   enable, return to the bus): its own list, plus, for a WinUSB-bound node,
//   the class named by the "DeviceInterfaceGUID" value (REG_SZ, in braces)
//   of its hardware key. Writing the value therefore changes nothing until
//   the node next starts.
// - Disable keeps the devinst; the node is not present and its interfaces
//   and its children are gone. Enable brings them back, after the node's
//   enable delay when it has one.
// - A node that leaves the bus takes its children with it. When it returns
//   it keeps its devinst or gets a new one, as the bench's setting says;
//   an old devinst then names no node.
// - Each node counts its arrivals: the count moves on when the node leaves
//   the bus or is disabled, and again when it comes back. A file opened on
//   one of its interfaces belongs to the arrival it was opened in and is
//   dead for good once the count has moved on (see NodeFile).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/device_tree.h"
#include "sim/fault_knobs.h"
#include "sim/request_trace.h"

namespace sim {

// The arrival of a node on the bus that a file was opened in.
class ArrivalStamp {
public:
    using Counter = std::atomic<std::uint64_t>;

    // The arrival the node's counter stands at now.
    explicit ArrivalStamp(std::shared_ptr<const Counter> counter)
        : m_counter(std::move(counter)), m_arrival(m_counter->load()) {}

    // False once the node has left the bus or been disabled since.
    bool Current() const { return m_counter->load() == m_arrival; }

private:
    std::shared_ptr<const Counter> m_counter;
    std::uint64_t m_arrival;
};

// A file opened on a node's interface. Once the node has left the bus or
// been disabled (a reset, an unplug, a disable), the file is dead for good,
// even after the node has come back, as a handle to a removed device is on
// Windows: the program must open the path again. Every request on a dead
// file fails with ERROR_DEVICE_NOT_CONNECTED and reaches no device. (Windows
// gives ERROR_BAD_COMMAND for some such requests; the bench always gives
// ERROR_DEVICE_NOT_CONNECTED, which says what happened.)
class NodeFile : public platform::IDeviceFile {
public:
    explicit NodeFile(ArrivalStamp arrival) : m_arrival(std::move(arrival)) {}

    platform::IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) final;
    platform::IoResult Read(std::span<BYTE> out) final;
    platform::IoResult Write(std::span<const BYTE> in) final;

    // False once the node has left the bus or been disabled since the open.
    bool Connected() const { return m_arrival.Current(); }

protected:
    // The requests of a connected file; a device takes none of them unless
    // it says otherwise (ERROR_INVALID_FUNCTION).
    virtual platform::IoResult OnIoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out);
    virtual platform::IoResult OnRead(std::span<BYTE> out);
    virtual platform::IoResult OnWrite(std::span<const BYTE> in);

private:
    ArrivalStamp m_arrival;
};

// A simulated device behind a node: it answers the node's interface paths.
class IDeviceModel {
public:
    virtual ~IDeviceModel() = default;
    // The file it opens belongs to `arrival` (a NodeFile), so that it dies
    // when the node leaves.
    virtual std::shared_ptr<platform::IDeviceFile> Open(const platform::DeviceInterfaceInfo& interface,
                                                        ArrivalStamp arrival, DWORD access, DWORD share,
                                                        DWORD* error) = 0;
};

// A value seeded into a node's hardware key at bench start.
struct RegistrySeed {
    std::wstring name;
    bool isString = true;
    std::wstring text;
    DWORD number = 0;
};

// One node as the bench describes it, with everything derived already.
struct NodePlan {
    std::string name;      // the bench's id for it
    int parent = -1;       // index into the plan list; parents come first
    platform::DeviceNode node;  // devInst, parent, present and interfaces are the tree's
    std::vector<platform::DeviceInterfaceInfo> interfaces;
    bool attached = true;  // on the bus when the bench starts
    std::vector<RegistrySeed> registry;
    BYTE powerEnable = 1;
    DWORD powerSetError = 0;  // non-zero: writing the Enable value fails with this code
    std::uint32_t enableDelayMs = 0;
    std::uint32_t resetLeaveMs = 0;
    std::uint32_t resetReturnMs = 0;
    std::shared_ptr<FaultKnobs> faults = std::make_shared<FaultKnobs>();
};

// "\\?\" + the instance id with '\' as '#', then "#{guid}", in lower case.
std::wstring InterfacePath(const std::wstring& instanceId, const GUID& guid);

class DeviceTree : public platform::IDeviceTree, public std::enable_shared_from_this<DeviceTree> {
public:
    // Runs `action` `delayMs` of virtual time from now.
    using Scheduler = std::function<void(std::uint64_t delayMs, std::function<void()> action)>;
    // The virtual time in milliseconds.
    using Now = std::function<std::uint64_t()>;

    DeviceTree(std::vector<NodePlan> plans, bool keepDevInstOnReturn, Scheduler scheduler, Now now);

    std::vector<platform::DeviceNode> Nodes() const override;
    bool Node(DWORD devInst, platform::DeviceNode* node) const override;
    std::vector<std::shared_ptr<const platform::DeviceNode>> SharedNodes() const override;
    std::shared_ptr<const platform::DeviceNode> SharedNode(DWORD devInst) const override;
    DWORD ChangeState(DWORD devInst, bool enable) override;
    DWORD GetPowerEnable(DWORD devInst, BYTE* enable) const override;
    DWORD SetPowerEnable(DWORD devInst, BYTE enable) override;
    std::shared_ptr<platform::IDeviceFile> OpenInterface(const std::wstring& path, DWORD access, DWORD share,
                                                         DWORD* error) override;

    // The current devinst of a bench id; 0 for an unknown id.
    DWORD DevInstOf(const std::string& name) const;
    // The node leaves the bus `leaveAfterMs` from now and returns
    // `returnAfterMs` after that, unless its fault knobs keep it away.
    // ERROR_NO_SUCH_DEVINST when no node on the bus has that devinst.
    DWORD Replug(DWORD devInst, std::uint64_t leaveAfterMs, std::uint64_t returnAfterMs);
    // A reset: Replug with the node's own delays.
    DWORD Reset(DWORD devInst);
    // The bench stops: every file opened on its nodes is dead, as a handle
    // is once its device is gone, so a handle kept past the stop reaches
    // nothing of a later bench.
    void EndAllArrivals();

    void SetModel(const std::string& name, std::shared_ptr<IDeviceModel> model);
    // The model behind a node; null for an unknown id or a node without one.
    std::shared_ptr<IDeviceModel> Model(const std::string& name) const;
    // Null for an unknown id.
    std::shared_ptr<FaultKnobs> Faults(const std::string& name) const;

    // Every write of a power instance's Enable value, refused ones too: the
    // node's bench id and the one byte written.
    RequestTrace& PowerWrites() { return m_powerWrites; }
    // Every disable and enable asked of a node on the bus, in order: the
    // node's bench id and one byte, 0 disable, 1 enable.
    RequestTrace& StateChanges() { return m_stateChanges; }

private:
    struct Entry {
        NodePlan plan;
        DWORD devInst = 0;
        bool attached = true;
        bool disabled = false;
        std::vector<platform::DeviceInterfaceInfo> active;
        BYTE powerEnable = 1;
        std::uint64_t epoch = 0;  // bumped on every change, so a stale timer does nothing
        // Moves on when the node leaves the bus or is disabled and when it
        // arrives again; files opened on the node hold a stamp of it.
        std::shared_ptr<ArrivalStamp::Counter> arrivals = std::make_shared<ArrivalStamp::Counter>(0);
        std::shared_ptr<IDeviceModel> model;
    };

    int IndexOf(DWORD devInst) const;
    int IndexOf(const std::string& name) const;
    bool Present(const Entry& e) const { return e.attached && !e.disabled; }
    platform::DeviceNode Snapshot(const Entry& e) const;
    // The snapshot of entry `index` as it stands, made once per change of
    // the tree. Lock held.
    const std::shared_ptr<const platform::DeviceNode>& Shared(std::size_t index) const;
    // Every change of what a snapshot shows (a node's devinst, whether it
    // is on the bus or disabled, its interfaces) drops the kept snapshots
    // of all nodes, in the same hold of the lock. Lock held.
    void Changed() { m_shared.assign(m_entries.size(), nullptr); }
    std::vector<int> Subtree(int index) const;  // the node's descendants, parents first
    void Start(Entry& e);
    // Ends the node's current arrival: files opened in it are dead.
    static void Depart(Entry& e) { ++*e.arrivals; }
    void Leave(int index);
    void Return(int index);
    void ReturnChildren(int index);
    // Returns the nodes on the stack, the top first, each followed by its
    // children unless it is disabled; without recursion, for deep trees.
    void ReturnAll(std::vector<int> stack);
    void PushReturningChildren(int index, std::vector<int>* stack) const;
    void Later(std::uint64_t delayMs, std::function<void(DeviceTree&)> action);

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    // By entry; null until asked for since the last change.
    mutable std::vector<std::shared_ptr<const platform::DeviceNode>> m_shared;
    // Indexes into m_entries, so that no look-up walks the whole tree.
    std::vector<std::vector<int>> m_children;  // in enumeration order
    std::unordered_map<std::string, int> m_byName;
    std::unordered_map<DWORD, int> m_byDevInst;
    bool m_keepDevInst;
    DWORD m_nextDevInst = 1;
    Scheduler m_scheduler;
    Now m_now;
    RequestTrace m_powerWrites;
    RequestTrace m_stateChanges;
};

}  // namespace sim
