/*
 * Serves a small part of COM and WMI from the current process's device tree. Control runs from
 * CoCreateInstance to Locator, then to PowerServices, whose query copies matching nodes into
 * PowerInstance objects that PowerEnumerator hands out. Changing such a copy leaves the device
 * alone until PutInstance looks its node up again by name and writes the switch. A count kept per
 * thread decides whether the creating, connecting, querying and updating calls may run, so
 * CoInitializeEx must come first on each calling thread.
 */
#include "platform/com_wmi.h"

#include <cstring>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/device_tree.h"
#include "platform/process.h"

namespace {

// CoInitializeEx calls on this thread not yet undone by CoUninitialize. Get, Put and Next do not
// look at it.
thread_local int t_comInits = 0;

// Kept once per process, so threads of one process share it and need the mutex.
struct ComSecurityState {
    std::mutex mutex;
    platform::ComSecurity security;
};

// Compares one wchar_t at a time, ignoring case. The length test first keeps b[i] in range.
bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The query and InstanceNode both build names with this suffix, so a name a query returned leads
// back to its node.
const wchar_t kInstanceSuffix[] = L"_0";

// The present node whose power instance has this name.
std::optional<DWORD> InstanceNode(const std::wstring& instanceName) {
    platform::IDeviceTree* tree = platform::CurrentDeviceTree();
    // Without a tree the answer is the same as for an unknown name.
    if (!tree) return std::nullopt;
    for (const platform::DeviceNode& node : tree->Nodes())
        if (node.present && node.hasPowerInstance && SameText(node.instanceId + kInstanceSuffix, instanceName))
            return node.devInst;
    return std::nullopt;
}

// A snapshot of one power switch taken at query time. Later changes in the tree do not show in it.
class PowerInstance : public IWbemClassObject {
public:
    PowerInstance(std::wstring name, bool enable) : m_name(std::move(name)), m_enable(enable) {}

    HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
        if (!name || !value) return E_INVALIDARG;
        // Done before the name is known to exist, so an unknown property leaves VT_EMPTY behind.
        // It overwrites without freeing, so a VARIANT that still holds a string must be cleared
        // before it is reused here.
        VariantInit(value);
        if (SameText(name, L"InstanceName")) {
            value->vt = VT_BSTR;
            // The string is a fresh copy that the caller owns and frees with VariantClear.
            value->bstrVal = SysAllocString(m_name.c_str());
        } else if (SameText(name, L"Enable")) {
            value->vt = VT_BOOL;
            value->boolVal = m_enable ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            return WBEM_E_NOT_FOUND;
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
        if (!name || !value) return E_INVALIDARG;
        if (SameText(name, L"InstanceName")) return WBEM_E_ACCESS_DENIED;  // the key is read only
        if (!SameText(name, L"Enable")) return WBEM_E_NOT_FOUND;
        if (value->vt != VT_BOOL) return WBEM_E_TYPE_MISMATCH;
        // A non-zero value counts as true, not just VARIANT_TRUE (-1).
        m_enable = value->boolVal != VARIANT_FALSE;
        return WBEM_S_NO_ERROR;
    }

    const std::wstring& Name() const { return m_name; }
    bool Enable() const { return m_enable; }

private:
    std::wstring m_name;
    bool m_enable;
};

// Owns one reference to each object not yet handed out. Next passes that reference to the caller
// without AddRef, and the destructor releases what is left from m_next on.
class PowerEnumerator : public IEnumWbemClassObject {
public:
    explicit PowerEnumerator(std::vector<PowerInstance*> objects) : m_objects(std::move(objects)) {}
    ~PowerEnumerator() override {
        for (std::size_t i = m_next; i < m_objects.size(); ++i) m_objects[i]->Release();
    }
    HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (!objects || !returned) return E_INVALIDARG;
        ULONG n = 0;
        while (n < count && m_next < m_objects.size()) objects[n++] = m_objects[m_next++];
        *returned = n;
        // With three objects and count 2, the first call returns two and WBEM_S_NO_ERROR, the
        // second returns one and WBEM_S_FALSE. Both are success codes, so a loop must look at
        // `returned` or the exact code to find the end.
        return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    std::vector<PowerInstance*> m_objects;
    std::size_t m_next = 0;
};

// The string literal after LIKE, unescaped; nullopt when it is not one
// literal that ends the query.
std::optional<std::wstring> StringLiteral(const std::wstring& text) {
    if (text.size() < 2 || text.front() != L'"') return std::nullopt;
    std::wstring out;
    std::size_t i = 1;
    for (; i < text.size() && text[i] != L'"'; ++i) {
        if (text[i] == L'\\') {
            // A backslash as the last character has nothing to escape.
            if (++i == text.size()) return std::nullopt;
            if (text[i] != L'\\' && text[i] != L'"') return std::nullopt;
        }
        out += text[i];
    }
    // The loop stops at the first unescaped quote or at the end of the text. Only a quote in the
    // last position is accepted: "a" followed by more text fails, and so does a literal whose
    // final quote is escaped.
    if (i != text.size() - 1) return std::nullopt;
    return out;
}

class PowerServices : public IWbemServices {
public:
    HRESULT ExecQuery(const WCHAR* language, const WCHAR* query, LONG, IWbemContext*,
                      IEnumWbemClassObject** enumerator) override {
        if (!enumerator) return E_INVALIDARG;
        *enumerator = nullptr;
        if (t_comInits == 0) return CO_E_NOTINITIALIZED;
        if (!language || !SameText(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        // Compared as fixed text: case may differ, but spacing may not, and the literal must
        // follow directly.
        static const std::wstring kSelect = L"SELECT * FROM MSPower_DeviceEnable WHERE InstanceName LIKE ";
        const std::wstring text = query ? query : L"";
        if (text.size() < kSelect.size() || !SameText(text.substr(0, kSelect.size()), kSelect))
            return WBEM_E_INVALID_QUERY;
        std::optional<std::wstring> pattern = StringLiteral(text.substr(kSelect.size()));
        if (!pattern) return WBEM_E_INVALID_QUERY;
        std::vector<PowerInstance*> found;
        // No tree gives an empty enumerator and success, not an error.
        if (platform::IDeviceTree* tree = platform::CurrentDeviceTree()) {
            for (const platform::DeviceNode& node : tree->Nodes()) {
                if (!node.present || !node.hasPowerInstance) continue;
                const std::wstring name = node.instanceId + kInstanceSuffix;
                BYTE enable = 0;
                // The name is tested first, so the switch is read only for matches. A node whose
                // switch cannot be read is left out and the query goes on.
                if (!platform::WqlLike(name, *pattern) || tree->GetPowerEnable(node.devInst, &enable) != 0) continue;
                found.push_back(new PowerInstance(name, enable != 0));
            }
        }
        *enumerator = new PowerEnumerator(std::move(found));
        return WBEM_S_NO_ERROR;
    }

    HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext*, IWbemCallResult**) override {
        // A null pointer or another class of object gives null here.
        auto* power = dynamic_cast<PowerInstance*>(instance);
        if (!power) return E_INVALIDARG;
        if (t_comInits == 0) return CO_E_NOTINITIALIZED;
        // Looked up afresh because the device may have gone since the query.
        std::optional<DWORD> node = InstanceNode(power->Name());
        // MSPower_DeviceEnable instances belong to their devices: nothing
        // can create one, so every put is an update of an existing one.
        if (!node) return WBEM_E_NOT_FOUND;
        (void)flags;
        // Checked after the lookup, so a vanished instance reports WBEM_E_NOT_FOUND even to a
        // process that is not elevated.
        if (!platform::CurrentProcess().Elevated()) return WBEM_E_ACCESS_DENIED;
        platform::IDeviceTree* tree = platform::CurrentDeviceTree();
        if (tree->SetPowerEnable(*node, power->Enable() ? 1 : 0) != 0) return WBEM_E_NOT_FOUND;
        return WBEM_S_NO_ERROR;
    }
};

class Locator : public IWbemLocator {
public:
    HRESULT ConnectServer(const WCHAR* networkResource, const WCHAR*, const WCHAR*, const WCHAR*, LONG,
                          const WCHAR*, IWbemContext*, IWbemServices** services) override {
        if (!services) return E_INVALIDARG;
        *services = nullptr;
        if (t_comInits == 0) return CO_E_NOTINITIALIZED;
        if (!networkResource || !SameText(networkResource, L"ROOT\\WMI")) return WBEM_E_INVALID_NAMESPACE;
        *services = new PowerServices;
        return WBEM_S_NO_ERROR;
    }
};

// Matches text from t against pattern from p. Only '%' recurses; the other tokens take exactly one
// character. For "ab_0" and "a%0", the '%' tries the rest at 1, 2 and 3, and succeeds at 3.
bool LikeAt(const std::wstring& text, std::size_t t, const std::wstring& pattern, std::size_t p) {
    while (p < pattern.size()) {
        const wchar_t c = pattern[p];
        if (c == L'%') {
            // Includes k == text.size(), so '%' can match nothing and a trailing '%' matches at
            // the end of the text.
            for (std::size_t k = t; k <= text.size(); ++k)
                if (LikeAt(text, k, pattern, p + 1)) return true;
            return false;
        }
        if (t == text.size()) return false;
        if (c == L'_') {
            ++t, ++p;
            continue;
        }
        if (c == L'[') {
            // Starting at p + 2 makes a ']' directly after '[' a member of the set, so "[]]"
            // matches "]".
            const std::size_t close = pattern.find(L']', p + 2);
            if (close == std::wstring::npos) return false;  // an open set matches nothing
            std::size_t i = p + 1;
            // '^' negates only when a member follows it; "[^]" is the set holding '^' itself.
            const bool negate = pattern[i] == L'^' && close > i + 1;
            if (negate) ++i;
            bool in = false;
            const wchar_t ch = static_cast<wchar_t>(std::towlower(text[t]));
            for (; i < close; ++i) {
                const wchar_t lo = static_cast<wchar_t>(std::towlower(pattern[i]));
                // A range needs its upper end before the bracket. In "[a-c]" the three characters
                // are taken together; in "[a-]" the '-' is an ordinary member.
                if (i + 2 < close && pattern[i + 1] == L'-') {
                    const wchar_t hi = static_cast<wchar_t>(std::towlower(pattern[i + 2]));
                    if (ch >= lo && ch <= hi) in = true;
                    i += 2;
                } else if (ch == lo) {
                    in = true;
                }
            }
            if (in == negate) return false;
            ++t;
            p = close + 1;
            continue;
        }
        if (std::towlower(c) != std::towlower(text[t])) return false;
        ++t, ++p;
    }
    // Text left over is a mismatch: "USB" does not match "USB1".
    return t == text.size();
}

}  // namespace

BSTR SysAllocString(const WCHAR* text) {
    if (!text) return nullptr;
    const std::size_t n = std::wcslen(text);
    auto* copy = new WCHAR[n + 1];
    std::wmemcpy(copy, text, n + 1);
    return copy;
}

void SysFreeString(BSTR text) { delete[] text; }

void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->lVal = 0;
}

// Leaves VT_EMPTY, so a second call frees nothing.
HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

ULONG IUnknownRef::AddRef() { return ++m_references; }

// An object starts with one reference, its creator's. The count is a plain integer, so threads
// sharing an object must take turns.
ULONG IUnknownRef::Release() {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
}

// A call that returns S_FALSE is counted too and needs its own CoUninitialize.
HRESULT CoInitializeEx(LPVOID, DWORD) { return t_comInits++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
    // Without the test a surplus call would leave -1, which the checks against zero would take for
    // initialised.
    if (t_comInits > 0) --t_comInits;
}

HRESULT CoInitializeSecurity(LPVOID, LONG, LPVOID, LPVOID, DWORD authnLevel, DWORD impLevel, LPVOID, DWORD,
                             LPVOID) {
    if (t_comInits == 0) return CO_E_NOTINITIALIZED;
    auto& state = platform::CurrentProcess().State<ComSecurityState>();
    std::lock_guard lock(state.mutex);
    // The first call's levels stay; later calls change nothing.
    if (state.security.set) return RPC_E_TOO_LATE;
    state.security = {true, authnLevel, impLevel};
    return S_OK;
}

HRESULT CoCreateInstance(const GUID& clsid, LPVOID, DWORD context, const GUID& iid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_comInits == 0) return CO_E_NOTINITIALIZED;
    // The context may carry other bits as long as the in-process one is set.
    if (!SameGuid(clsid, CLSID_WbemLocator) || (context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    if (!SameGuid(iid, IID_IWbemLocator)) return E_NOINTERFACE;
    *object = static_cast<IWbemLocator*>(new Locator);
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknownRef* proxy, DWORD, DWORD, WCHAR*, DWORD, DWORD, LPVOID, DWORD) {
    // The blanket's settings are not stored; only the kind of proxy matters.
    if (!dynamic_cast<IWbemServices*>(proxy)) return E_INVALIDARG;
    return S_OK;
}

namespace platform {

ComSecurity CurrentComSecurity() {
    auto& state = CurrentProcess().State<ComSecurityState>();
    std::lock_guard lock(state.mutex);
    return state.security;
}

bool WqlLike(const std::wstring& text, const std::wstring& pattern) { return LikeAt(text, 0, pattern, 0); }

}  // namespace platform
