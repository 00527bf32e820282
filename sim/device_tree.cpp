/*
 * Runs a simulated device tree whose nodes arrive, leave, are disabled and come back, and gives
 * out snapshots of them and files on their interfaces. A node keeps one index for the tree's life;
 * the name and devinst maps both lead to it, and one mutex guards the entries. Public calls that
 * touch an entry take the lock, while Start, Leave, ReturnAll and the other private helpers that
 * change entries rely on the caller holding it. Timed steps go through Later with the lock
 * released, then lock again and compare the node's epoch with the one they noted, so a step
 * overtaken by another change does nothing.
 */
#include "sim/device_tree.h"

#include <cwctype>
#include <optional>
#include <string_view>

#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"

namespace sim {

namespace {

// Folds A to Z only, whatever the locale; other letters pass unchanged and so must match exactly
// in a path comparison.
wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = Lower(c);
    return text;
}

// Equal once both are in lower case.
bool SameLowered(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool HasClass(const std::vector<platform::DeviceInterfaceInfo>& list, const GUID& guid) {
    for (const auto& i : list)
        if (i.classGuid == guid) return true;
    return false;
}

}  // namespace

// The test comes before the handler, so OnIoControl, OnRead and OnWrite need not repeat it. It is
// made once per request: a node that leaves while a handler runs is noticed by the next request.
platform::IoResult NodeFile::IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) {
    if (!Connected()) return {ERROR_DEVICE_NOT_CONNECTED, 0, 0};
    return OnIoControl(code, in, out);
}

platform::IoResult NodeFile::Read(std::span<BYTE> out) {
    if (!Connected()) return {ERROR_DEVICE_NOT_CONNECTED, 0, 0};
    return OnRead(out);
}

platform::IoResult NodeFile::Write(std::span<const BYTE> in) {
    if (!Connected()) return {ERROR_DEVICE_NOT_CONNECTED, 0, 0};
    return OnWrite(in);
}

platform::IoResult NodeFile::OnIoControl(DWORD, std::span<const BYTE>, std::span<BYTE>) {
    return {ERROR_INVALID_FUNCTION, 0, 0};
}

platform::IoResult NodeFile::OnRead(std::span<BYTE>) { return {ERROR_INVALID_FUNCTION, 0, 0}; }

platform::IoResult NodeFile::OnWrite(std::span<const BYTE>) { return {ERROR_INVALID_FUNCTION, 0, 0}; }

std::wstring InterfacePath(const std::wstring& instanceId, const GUID& guid) {
    std::wstring path = L"\\\\?\\";
    // Only the id's separators change: ROOT\DEV\01 gives \\?\root#dev#01# followed by the GUID
    // text.
    for (wchar_t c : instanceId) path += c == L'\\' ? L'#' : c;
    path += L'#';
    path += platform::GuidToText(guid);
    return Lower(path);
}

DeviceTree::DeviceTree(std::vector<NodePlan> plans, bool keepDevInstOnReturn, Scheduler scheduler, Now now)
    : m_keepDevInst(keepDevInstOnReturn), m_scheduler(std::move(scheduler)), m_now(std::move(now)) {
    m_entries.reserve(plans.size());
    m_children.resize(plans.size());
    for (auto& plan : plans) {
        const int index = static_cast<int>(m_entries.size());
        Entry e;
        // Devinsts count up from 1, which leaves 0 free to mean "no parent" in a snapshot and
        // "unknown" in DevInstOf.
        e.devInst = m_nextDevInst++;
        e.powerEnable = plan.powerEnable;
        e.disabled = plan.node.disabled;
        e.plan = std::move(plan);
        if (e.plan.parent >= 0) m_children[static_cast<std::size_t>(e.plan.parent)].push_back(index);
        m_byName.emplace(e.plan.name, index);
        m_byDevInst.emplace(e.devInst, index);
        m_entries.push_back(std::move(e));
    }
    // A node is on the bus at start when it and all its parents are.
    for (auto& e : m_entries) {
        // Parents precede their children in the list, so the parent's attached flag is already
        // settled here. Read earlier it would still be the default, true. A disabled parent also
        // keeps its children off the bus.
        bool parentOn = e.plan.parent < 0 || Present(m_entries[static_cast<std::size_t>(e.plan.parent)]);
        e.attached = e.plan.attached && parentOn;
        if (Present(e)) Start(e);
    }
    // Needed even when no node started: it gives m_shared one slot per entry, and Shared indexes
    // it without a check.
    Changed();
}

void DeviceTree::EndAllArrivals() {
    std::lock_guard lock(m_mutex);
    // Only the stamps go stale. The nodes stay on the bus and their snapshots stay valid, so
    // Changed is not called.
    for (Entry& e : m_entries) Depart(e);
}

int DeviceTree::IndexOf(DWORD devInst) const {
    auto it = m_byDevInst.find(devInst);
    return it == m_byDevInst.end() ? -1 : it->second;
}

int DeviceTree::IndexOf(const std::string& name) const {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? -1 : it->second;
}

platform::DeviceNode DeviceTree::Snapshot(const Entry& e) const {
    platform::DeviceNode node = e.plan.node;
    node.devInst = e.devInst;
    // Looked up by index each time, because the parent may have received a new devinst since the
    // plan was made.
    node.parent = e.plan.parent < 0 ? 0 : m_entries[static_cast<std::size_t>(e.plan.parent)].devInst;
    node.present = Present(e);
    // A disabled node that is away shows as merely not present. The entry keeps its flag, so the
    // node is still disabled when it returns.
    node.disabled = e.attached && e.disabled;
    if (node.disabled) node.problem = CM_PROB_DISABLED;
    node.interfaces = node.present ? e.active : std::vector<platform::DeviceInterfaceInfo>{};
    return node;
}

std::vector<int> DeviceTree::Subtree(int index) const {
    std::vector<int> out;
    // Breadth first: every node comes after its parent.
    const auto& top = m_children[static_cast<std::size_t>(index)];
    out.insert(out.end(), top.begin(), top.end());
    // The list grows while it is walked, so it is indexed rather than iterated. If 0 has children
    // 1 and 2, and 1 has child 3, Subtree(0) gives 1, 2, 3.
    for (std::size_t next = 0; next < out.size(); ++next) {
        const auto& children = m_children[static_cast<std::size_t>(out[next])];
        out.insert(out.end(), children.begin(), children.end());
    }
    return out;
}

// Begins an arrival; the caller has already made the node attached and enabled. The active list is
// rebuilt from the plan, so nothing added at an earlier start lingers.
void DeviceTree::Start(Entry& e) {
    Changed();
    ++*e.arrivals;
    e.active = e.plan.interfaces;
    if (e.plan.node.driver == platform::BoundDriver::WinUsb && !e.plan.node.hardwareKey.empty()) {
        std::wstring text;
        GUID guid{};
        // A missing value or a text that is no GUID just adds no interface. A class the plan
        // already lists is not added twice.
        if (platform::RegistryGetString(e.plan.node.hardwareKey, L"DeviceInterfaceGUID", &text) &&
            platform::GuidFromText(text, &guid) && !HasClass(e.active, guid))
            e.active.push_back({guid, InterfacePath(e.plan.node.instanceId, guid)});
    }
    e.plan.faults->Started(m_now ? m_now() : 0);
}

// Takes the node and its whole subtree off the bus. Descendants already away get a new epoch too,
// which cancels their pending returns: a child waiting at epoch 3 moves to 4, and its timer, still
// holding 3, does nothing.
void DeviceTree::Leave(int index) {
    Changed();
    std::vector<int> all = Subtree(index);
    all.insert(all.begin(), index);
    for (int i : all) {
        Entry& e = m_entries[static_cast<std::size_t>(i)];
        e.attached = false;
        e.active.clear();
        Depart(e);
        ++e.epoch;
    }
}

void DeviceTree::Return(int index) { ReturnAll({index}); }

void DeviceTree::ReturnChildren(int index) {
    std::vector<int> stack;
    PushReturningChildren(index, &stack);
    ReturnAll(std::move(stack));
}

// A child whose plan has it off the bus at start is skipped, so its parent's return does not bring
// it in.
void DeviceTree::PushReturningChildren(int index, std::vector<int>* stack) const {
    const auto& children = m_children[static_cast<std::size_t>(index)];
    // Reversed, so that the first child is on top and devinsts are handed
    // out in enumeration order.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (m_entries[static_cast<std::size_t>(*it)].plan.attached) stack->push_back(*it);
}

void DeviceTree::ReturnAll(std::vector<int> stack) {
    Changed();
    while (!stack.empty()) {
        const int index = stack.back();
        stack.pop_back();
        Entry& e = m_entries[static_cast<std::size_t>(index)];
        // Takes the old number out of the map before giving the next. With four nodes numbered 1
        // to 4, where 0 has children 1 and 2, and 1 has child 3, a return of 0 visits 0, 1, 3, 2
        // and hands out 5, 6, 7, 8.
        if (!m_keepDevInst) {
            m_byDevInst.erase(e.devInst);
            e.devInst = m_nextDevInst++;
            m_byDevInst.emplace(e.devInst, index);
        }
        e.attached = true;
        ++e.epoch;
        // A disabled node is back on the bus but does not start, and its children stay away until
        // ChangeState enables it.
        if (!e.disabled) {
            Start(e);
            PushReturningChildren(index, &stack);
        }
    }
}

// Call with the lock released: with no delay or no scheduler the action runs inside this call, and
// the actions take the mutex, which is not recursive. The weak pointer lets the tree be destroyed
// while a timer is pending. It also means the tree must be owned by a shared_ptr, or no action
// runs at all.
void DeviceTree::Later(std::uint64_t delayMs, std::function<void(DeviceTree&)> action) {
    std::weak_ptr<DeviceTree> weak = weak_from_this();
    auto run = [weak, action] {
        if (auto tree = weak.lock()) action(*tree);
    };
    if (delayMs == 0 || !m_scheduler)
        run();
    else
        m_scheduler(delayMs, run);
}

// The reference is to the slot itself, which the next change clears, so callers copy from it under
// the lock. A copied pointer keeps showing the state it was made from.
const std::shared_ptr<const platform::DeviceNode>& DeviceTree::Shared(std::size_t index) const {
    std::shared_ptr<const platform::DeviceNode>& kept = m_shared[index];
    if (!kept) kept = std::make_shared<const platform::DeviceNode>(Snapshot(m_entries[index]));
    return kept;
}

std::vector<platform::DeviceNode> DeviceTree::Nodes() const {
    std::lock_guard lock(m_mutex);
    std::vector<platform::DeviceNode> nodes;
    for (std::size_t i = 0; i < m_entries.size(); ++i) nodes.push_back(*Shared(i));
    return nodes;
}

bool DeviceTree::Node(DWORD devInst, platform::DeviceNode* node) const {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(devInst);
    if (i < 0) return false;
    *node = *Shared(static_cast<std::size_t>(i));
    return true;
}

std::vector<std::shared_ptr<const platform::DeviceNode>> DeviceTree::SharedNodes() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<const platform::DeviceNode>> nodes;
    nodes.reserve(m_entries.size());
    for (std::size_t i = 0; i < m_entries.size(); ++i) nodes.push_back(Shared(i));
    return nodes;
}

std::shared_ptr<const platform::DeviceNode> DeviceTree::SharedNode(DWORD devInst) const {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(devInst);
    return i < 0 ? nullptr : Shared(static_cast<std::size_t>(i));
}

// Disabling leaves the node attached but sends its children off the bus. Enabling starts it now or
// after its delay. The node keeps its devinst either way, while its children come back through
// ReturnAll and may get new ones.
DWORD DeviceTree::ChangeState(DWORD devInst, bool enable) {
    std::uint64_t delay = 0;
    std::uint64_t epoch = 0;
    int index = -1;
    {
        std::lock_guard lock(m_mutex);
        index = IndexOf(devInst);
        if (index < 0) return ERROR_NO_SUCH_DEVINST;
        Entry& e = m_entries[static_cast<std::size_t>(index)];
        if (!e.attached) return ERROR_NO_SUCH_DEVINST;
        Changed();
        const BYTE change = enable ? 1 : 0;
        // Recorded before the checks for a node already in the wanted state, so a repeated request
        // is traced although it changes nothing.
        m_stateChanges.Record(e.plan.name, {&change, 1});
        if (!enable) {
            if (e.disabled) return ERROR_SUCCESS;
            for (int child : m_children[static_cast<std::size_t>(index)]) Leave(child);
            e.disabled = true;
            e.active.clear();
            Depart(e);
            ++e.epoch;
            return ERROR_SUCCESS;
        }
        if (!e.disabled) return ERROR_SUCCESS;
        e.disabled = false;
        delay = e.plan.enableDelayMs;
        if (delay == 0) {
            // The new epoch voids any leave or return still scheduled from before the enable.
            ++e.epoch;
            Start(e);
            ReturnChildren(index);
            return ERROR_SUCCESS;
        }
        // Until it arrives again the node is off the bus.
        e.attached = false;
        // Noted for the timer below. While it waits the node counts as absent, so a further
        // ChangeState or Replug is refused.
        epoch = ++e.epoch;
    }
    Later(delay, [index, epoch](DeviceTree& tree) {
        std::lock_guard lock(tree.m_mutex);
        Entry& e = tree.m_entries[static_cast<std::size_t>(index)];
        // The epoch differs if, say, the parent left in the meantime; the node then comes back
        // with its parent, not here.
        if (e.epoch != epoch) return;
        e.attached = true;
        ++e.epoch;
        tree.Start(e);
        tree.ReturnChildren(index);
    });
    return ERROR_SUCCESS;
}

DWORD DeviceTree::GetPowerEnable(DWORD devInst, BYTE* enable) const {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(devInst);
    if (i < 0) return ERROR_WMI_INSTANCE_NOT_FOUND;
    const Entry& e = m_entries[static_cast<std::size_t>(i)];
    if (!Present(e) || !e.plan.node.hasPowerInstance) return ERROR_WMI_INSTANCE_NOT_FOUND;
    *enable = e.powerEnable;
    return ERROR_SUCCESS;
}

DWORD DeviceTree::SetPowerEnable(DWORD devInst, BYTE enable) {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(devInst);
    if (i < 0) return ERROR_WMI_INSTANCE_NOT_FOUND;
    Entry& e = m_entries[static_cast<std::size_t>(i)];
    if (!Present(e) || !e.plan.node.hasPowerInstance) return ERROR_WMI_INSTANCE_NOT_FOUND;
    // Traced before the refusal below, but only for a present node with a power instance. A
    // refused write leaves the stored byte as it was.
    m_powerWrites.Record(e.plan.name, {&enable, 1});
    if (e.plan.powerSetError != 0) return e.plan.powerSetError;
    e.powerEnable = enable;
    return ERROR_SUCCESS;
}

std::shared_ptr<platform::IDeviceFile> DeviceTree::OpenInterface(const std::wstring& path, DWORD access,
                                                                 DWORD share, DWORD* error) {
    std::shared_ptr<IDeviceModel> model;
    platform::DeviceInterfaceInfo found;
    // Stamped under the lock: should the node leave before the model has
    // opened the file, the file is dead from the start.
    std::optional<ArrivalStamp> arrival;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_entries) {
            if (!Present(e)) continue;
            for (const auto& i : e.active)
                if (SameLowered(i.path, path)) {
                    found = i;
                    model = e.model;
                    arrival.emplace(e.arrivals);
                }
            // An empty found.path stands for "no match yet", both here and after the loop.
            if (!found.path.empty()) break;
        }
        if (found.path.empty()) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
    }
    // A node that no simulated device stands behind cannot be opened.
    if (!model) {
        *error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    // Called without the lock, so a model may ask the tree something while it opens the file.
    return model->Open(found, std::move(*arrival), access, share, error);
}

DWORD DeviceTree::DevInstOf(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(name);
    return i < 0 ? 0 : m_entries[static_cast<std::size_t>(i)].devInst;
}

// Both steps are timers guarded by epochs. If the node is disabled or leaves before the first one
// fires, neither the leave nor the return takes place.
DWORD DeviceTree::Replug(DWORD devInst, std::uint64_t leaveAfterMs, std::uint64_t returnAfterMs) {
    int index = -1;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(m_mutex);
        index = IndexOf(devInst);
        if (index < 0 || !m_entries[static_cast<std::size_t>(index)].attached) return ERROR_NO_SUCH_DEVINST;
        epoch = m_entries[static_cast<std::size_t>(index)].epoch;
    }
    Later(leaveAfterMs, [index, epoch, returnAfterMs](DeviceTree& tree) {
        std::uint64_t away = 0;
        {
            std::lock_guard lock(tree.m_mutex);
            Entry& e = tree.m_entries[static_cast<std::size_t>(index)];
            if (e.epoch != epoch || !e.attached) return;
            tree.Leave(index);
            if (e.plan.faults->NeverReturn()) return;
            // Taken after Leave, which has just raised the epoch; the return is valid only while
            // this value stands.
            away = e.epoch;
        }
        // Outside the locked block, because with a zero delay the return runs at once and locks
        // again.
        tree.Later(returnAfterMs, [index, away](DeviceTree& t) {
            std::lock_guard lock(t.m_mutex);
            if (t.m_entries[static_cast<std::size_t>(index)].epoch != away) return;
            t.Return(index);
        });
    });
    return ERROR_SUCCESS;
}

DWORD DeviceTree::Reset(DWORD devInst) {
    std::uint64_t leave = 0, back = 0;
    {
        std::lock_guard lock(m_mutex);
        int index = IndexOf(devInst);
        if (index < 0) return ERROR_NO_SUCH_DEVINST;
        leave = m_entries[static_cast<std::size_t>(index)].plan.resetLeaveMs;
        back = m_entries[static_cast<std::size_t>(index)].plan.resetReturnMs;
    }
    // Replug takes the lock itself, so it is released first. Replug also looks the devinst up
    // again and refuses a node that is off the bus.
    return Replug(devInst, leave, back);
}

void DeviceTree::SetModel(const std::string& name, std::shared_ptr<IDeviceModel> model) {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(name);
    // An unknown name is ignored. OpenInterface picks the model at each open, so a replacement
    // serves later opens.
    if (i >= 0) m_entries[static_cast<std::size_t>(i)].model = std::move(model);
}

std::shared_ptr<IDeviceModel> DeviceTree::Model(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(name);
    return i < 0 ? nullptr : m_entries[static_cast<std::size_t>(i)].model;
}

std::shared_ptr<FaultKnobs> DeviceTree::Faults(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    int i = IndexOf(name);
    return i < 0 ? nullptr : m_entries[static_cast<std::size_t>(i)].plan.faults;
}

}  // namespace sim
