/*
 * Keeps an in-memory tree of keys, one root per predefined handle, and serves both the Reg calls
 * and the direct platform functions from it. Calls that work on the tree take its lock, turn the
 * base handle into a key with ResolveBase and follow a path with Walk. An open key is a KeyObject
 * in the current process's handle table. The direct functions start from MachineKey instead and
 * skip handles and access checks. Deletion marks keys before unlinking them, so handles still open
 * on them fail with ERROR_KEY_DELETED.
 */
#include "platform/registry.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

// Changes only A to Z and does not depend on the locale; other characters must match exactly. Both
// maps of a Key are indexed by the result, so a lookup, insert or erase with an unfolded name
// would miss its entry.
std::wstring Fold(const std::wstring& name) {
    std::wstring folded = name;
    for (wchar_t& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::wstring name;
    // A plain back pointer, null for a root. Ownership runs downwards through subkeys, so a shared
    // pointer here would form a cycle and keep keys alive for good.
    Key* parent = nullptr;
    bool deleted = false;
    std::map<std::wstring, std::shared_ptr<Key>> subkeys;  // by folded name
    std::map<std::wstring, Value> values;                  // by folded name

    Key() = default;
    // A copy would share children whose parent pointers still name the original key.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // The subkeys go one at a time, not each inside its parent's
    // destructor, so that a path of any depth needs no deep stack. A subkey
    // that an open handle still holds keeps its own subkeys.
    ~Key() {
        std::vector<std::shared_ptr<Key>> pending;
        TakeSubkeys(*this, &pending);
        while (!pending.empty()) {
            std::shared_ptr<Key> key = std::move(pending.back());
            pending.pop_back();
            // A count of 1 means this local pointer is the last owner and the key dies at the end
            // of the pass. Its subkeys are moved out first, so its own destructor finds an empty
            // map and does not nest further.
            if (key.use_count() == 1) TakeSubkeys(*key, &pending);
        }
    }

private:
    static void TakeSubkeys(Key& key, std::vector<std::shared_ptr<Key>>* into) {
        // Moving leaves null pointers behind in the map, so the clear below has to follow.
        for (auto& [name, child] : key.subkeys) into->push_back(std::move(child));
        key.subkeys.clear();
    }
};

// One lock for the whole tree: registry traffic is light and a single lock
// keeps every operation atomic across simulated processes.
struct Registry {
    // Not recursive. The public functions and SetRaw and GetRaw take it once; Root, ResolveBase,
    // Walk and MachineKey expect the caller to hold it already.
    std::mutex mutex;
    std::map<ULONG_PTR, std::shared_ptr<Key>> roots;

    std::shared_ptr<Key> Root(HKEY predefined) {
        auto id = reinterpret_cast<ULONG_PTR>(predefined);
        auto& root = roots[id];
        // Roots appear on first use, with no name and no parent. After ResetRegistry has emptied
        // the map, the next access makes a fresh one.
        if (!root) root = std::make_shared<Key>();
        return root;
    }
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// An open key as a handle of the current process.
class KeyObject : public platform::KernelObject {
public:
    KeyObject(std::shared_ptr<Key> key, REGSAM access, bool machine)
        : key(std::move(key)), access(access), machine(machine) {}
    // Shared ownership keeps a deleted key's memory valid until its handles are closed; the
    // deleted flag is what makes ResolveBase refuse them.
    std::shared_ptr<Key> key;
    // The rights asked for when the key was opened. ResolveBase passes them on, so RegSetValueExW,
    // for one, refuses a handle opened without KEY_SET_VALUE even in an elevated process.
    REGSAM access;
    // Copied from the base handle at each open, so keys reached through other open keys still
    // count as part of the machine hive.
    bool machine;  // under HKEY_LOCAL_MACHINE
};

std::vector<std::wstring> SplitPath(const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : path) {
        if (c == L'\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

struct Resolved {
    std::shared_ptr<Key> key;
    bool machine = false;
    REGSAM access = 0;  // what the base handle allows
};

// The key a base handle names (a predefined root or an open key).
LONG ResolveBase(HKEY base, Resolved* out) {
    if (IsPredefined(base)) {
        out->key = TheRegistry().Root(base);
        out->machine = base == HKEY_LOCAL_MACHINE;
        // A predefined root limits nothing by itself; whether the machine hive may be written is
        // decided separately by MayWrite.
        out->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    auto object = platform::CurrentProcess().LookupAs<KeyObject>(base);
    if (!object) return ERROR_INVALID_HANDLE;
    // Checking the base is enough: keys that Walk reaches below it are still linked into the tree.
    if (object->key->deleted) return ERROR_KEY_DELETED;
    out->key = object->key;
    out->machine = object->machine;
    out->access = object->access;
    return ERROR_SUCCESS;
}

// One write bit is enough. KEY_WRITE (0x20006) contains both 0x2 and 0x4, while KEY_READ (0x20019)
// contains none of the tested bits.
bool WantsWrite(REGSAM access) {
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0 || (access & 0x00010000) /* DELETE */;
}

// Writing the machine hive needs an elevated process.
bool MayWrite(bool machine) { return !machine || platform::CurrentProcess().Elevated(); }

// With create off, a missing part gives null and leaves the tree unchanged. With create on, each
// missing level is added under the spelling given. The created flag is set but not cleared here,
// so the caller starts it at false; it may be null.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, const std::vector<std::wstring>& parts, bool create,
                          bool* created) {
    for (const std::wstring& part : parts) {
        auto it = from->subkeys.find(Fold(part));
        if (it == from->subkeys.end()) {
            if (!create) return nullptr;
            auto child = std::make_shared<Key>();
            child->name = part;
            child->parent = from.get();
            it = from->subkeys.emplace(Fold(part), child).first;
            if (created) *created = true;
        }
        from = it->second;
    }
    return from;
}

// Each call makes a new handle with its own reference and rights, so a key opened twice has to be
// closed twice.
HKEY Publish(std::shared_ptr<Key> key, REGSAM access, bool machine) {
    return platform::CurrentProcess().Insert(std::make_shared<KeyObject>(std::move(key), access, machine));
}

std::shared_ptr<Key> MachineKey(const std::wstring& path, bool create) {
    return Walk(TheRegistry().Root(HKEY_LOCAL_MACHINE), SplitPath(path), create, nullptr);
}

// The key and everything below it; without recursion, as keys nest as
// deep as the paths given.
void MarkDeleted(Key& top) {
    // Plain pointers are enough, as the tree keeps these keys alive while the caller holds the
    // lock.
    std::vector<Key*> pending = {&top};
    while (!pending.empty()) {
        Key* key = pending.back();
        pending.pop_back();
        key->deleted = true;
        for (auto& [name, child] : key->subkeys) pending.push_back(child.get());
    }
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::lock_guard lock(TheRegistry().mutex);
    Resolved base;
    if (LONG rc = ResolveBase(key, &base)) return rc;
    // A null or empty subKey reopens the base key itself, possibly with different rights.
    auto found = Walk(base.key, SplitPath(subKey ? subKey : L""), false, nullptr);
    if (!found) return ERROR_FILE_NOT_FOUND;
    // Write access to the machine hive is refused at open time, but a process that is not elevated
    // can still open the same key for reading.
    if (WantsWrite(access) && !MayWrite(base.machine)) return ERROR_ACCESS_DENIED;
    *result = Publish(found, access, base.machine);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::lock_guard lock(TheRegistry().mutex);
    Resolved base;
    if (LONG rc = ResolveBase(key, &base)) return rc;
    auto parts = SplitPath(subKey);
    // A first pass without creating anything, so that a refused call leaves no half-built path in
    // the tree.
    auto existing = Walk(base.key, parts, false, nullptr);
    if (!existing) {
        // Only a missing key needs this right and the elevation check below; opening an existing
        // one skips both.
        if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        if (!MayWrite(base.machine)) return ERROR_ACCESS_DENIED;
    }
    if (WantsWrite(access) && !MayWrite(base.machine)) return ERROR_ACCESS_DENIED;
    bool created = false;
    auto found = Walk(base.key, parts, true, &created);
    // One new level is enough to report a new key, even when the levels above it existed.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = Publish(found, access, base.machine);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(TheRegistry().mutex);
    Resolved base;
    if (LONG rc = ResolveBase(key, &base)) return rc;
    if (!(base.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // A null name means the key's unnamed value, stored under the empty string.
    auto it = base.key->values.find(Fold(name ? name : L""));
    if (it == base.key->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& value = it->second;
    if (type) *type = value.type;
    DWORD size = static_cast<DWORD>(value.data.size());
    // Without a size pointer the call only tests that the value exists and reports its type.
    if (!dataSize) return ERROR_SUCCESS;
    if (!data) {
        *dataSize = size;
        return ERROR_SUCCESS;
    }
    // For a 10-byte value and a 4-byte buffer, the caller gets 10 and ERROR_MORE_DATA and the
    // buffer stays untouched. The type has already been written by then.
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (!data && dataSize) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(TheRegistry().mutex);
    Resolved base;
    if (LONG rc = ResolveBase(key, &base)) return rc;
    if (!(base.access & KEY_SET_VALUE) || !MayWrite(base.machine)) return ERROR_ACCESS_DENIED;
    std::wstring valueName = name ? name : L"";
    Value& value = base.key->values[Fold(valueName)];
    // Only a new entry takes the name, so overwriting "Path" through "PATH" keeps the first
    // spelling.
    if (value.name.empty()) value.name = valueName;
    value.type = type;
    // Replaces the old bytes whole. Null data with size 0 is an empty range and stores an empty
    // value.
    value.data.assign(data, data + dataSize);
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    std::lock_guard lock(TheRegistry().mutex);
    Resolved base;
    if (LONG rc = ResolveBase(key, &base)) return rc;
    if (!(base.access & KEY_SET_VALUE) || !MayWrite(base.machine)) return ERROR_ACCESS_DENIED;
    return base.key->values.erase(Fold(name ? name : L"")) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(TheRegistry().mutex);
    Resolved base;
    if (LONG rc = ResolveBase(key, &base)) return rc;
    if (!MayWrite(base.machine)) return ERROR_ACCESS_DENIED;
    auto found = Walk(base.key, SplitPath(subKey), false, nullptr);
    if (!found) return ERROR_FILE_NOT_FOUND;
    // Keys have to be removed from the bottom up through this call; RegistryDeleteTree removes a
    // whole branch at once.
    if (!found->subkeys.empty()) return ERROR_ACCESS_DENIED;
    MarkDeleted(*found);
    found->parent->subkeys.erase(Fold(found->name));
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (IsPredefined(key)) return ERROR_SUCCESS;
    // The type check keeps a handle to some other kind of object from being closed through this
    // call.
    if (!platform::CurrentProcess().LookupAs<KeyObject>(key)) return ERROR_INVALID_HANDLE;
    platform::CurrentProcess().Close(key);
    return ERROR_SUCCESS;
}

namespace platform {

namespace {
void SetRaw(const std::wstring& path, const std::wstring& name, DWORD type, const void* data, std::size_t size) {
    std::lock_guard lock(TheRegistry().mutex);
    auto key = MachineKey(path, true);
    // Creates the value when absent, just as the path above it is created.
    Value& value = key->values[Fold(name)];
    if (value.name.empty()) value.name = name;
    value.type = type;
    auto bytes = static_cast<const BYTE*>(data);
    value.data.assign(bytes, bytes + size);
}

bool GetRaw(const std::wstring& path, const std::wstring& name, DWORD type, std::vector<BYTE>* data) {
    std::lock_guard lock(TheRegistry().mutex);
    auto key = MachineKey(path, false);
    if (!key) return false;
    auto it = key->values.find(Fold(name));
    // A value of another type counts as missing, and the output is left as it was.
    if (it == key->values.end() || it->second.type != type) return false;
    *data = it->second.data;
    return true;
}
}  // namespace

void RegistrySetString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& value) {
    // The terminating null is stored as part of the data, so "ab" takes three wchar_t.
    SetRaw(keyPath, name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
}

void RegistrySetDword(const std::wstring& keyPath, const std::wstring& name, DWORD value) {
    SetRaw(keyPath, name, REG_DWORD, &value, sizeof value);
}

bool RegistryGetString(const std::wstring& keyPath, const std::wstring& name, std::wstring* value) {
    std::vector<BYTE> data;
    if (!GetRaw(keyPath, name, REG_SZ, &data) && !GetRaw(keyPath, name, REG_EXPAND_SZ, &data)) return false;
    // RegSetValueExW can store any byte count, with or without a terminator. Bytes that do not
    // fill a whole character are dropped here, and trailing nulls are stripped below.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    *value = text;
    return true;
}

bool RegistryGetDword(const std::wstring& keyPath, const std::wstring& name, DWORD* value) {
    std::vector<BYTE> data;
    // The length is checked because RegSetValueExW accepts REG_DWORD data of any size.
    if (!GetRaw(keyPath, name, REG_DWORD, &data) || data.size() != sizeof(DWORD)) return false;
    std::memcpy(value, data.data(), sizeof(DWORD));
    return true;
}

bool RegistryKeyExists(const std::wstring& keyPath) {
    std::lock_guard lock(TheRegistry().mutex);
    return MachineKey(keyPath, false) != nullptr;
}

void RegistryDeleteTree(const std::wstring& keyPath) {
    std::lock_guard lock(TheRegistry().mutex);
    auto key = MachineKey(keyPath, false);
    // An empty path names the root, which has no parent and is left in place.
    if (!key || !key->parent) return;
    MarkDeleted(*key);
    key->parent->subkeys.erase(Fold(key->name));
}

void ResetRegistry() {
    std::lock_guard lock(TheRegistry().mutex);
    // Marking comes first, so that handles still open on old keys are refused instead of working
    // on a detached tree.
    for (auto& [id, root] : TheRegistry().roots) MarkDeleted(*root);
    TheRegistry().roots.clear();
}

}  // namespace platform
