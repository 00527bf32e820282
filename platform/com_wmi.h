// COM and the WMI service as far as the program uses them: the process's
// COM security, the WMI locator, a connection to ROOT\WMI, and WQL queries of
// MSPower_DeviceEnable, a device's "allow selective suspend" switch, with the
// update of one instance.
//
// The instances are the device tree's power instances (IDeviceTree::
// GetPowerEnable / SetPowerEnable), named "<instance id>_0" as the advapi32
// calls of wmi.h name them. What the stand-in refuses, as Windows does:
// - COM calls on a thread that has not initialised COM (CO_E_NOTINITIALIZED);
// - a second CoInitializeSecurity in a process (RPC_E_TOO_LATE);
// - any namespace but ROOT\WMI (WBEM_E_INVALID_NAMESPACE), any language but
//   WQL and any query but "SELECT * FROM MSPower_DeviceEnable WHERE
//   InstanceName LIKE <string>" (WBEM_E_INVALID_QUERY);
// - a property the class does not have (WBEM_E_NOT_FOUND), a value of the
//   wrong type (WBEM_E_TYPE_MISMATCH);
// - an update of an instance that no longer exists (WBEM_E_NOT_FOUND) and
//   any write from a process that is not elevated (WBEM_E_ACCESS_DENIED).
// LIKE matches as WQL does, ignoring case: '%' any run, '_' one character,
// "[...]" one character of a set (ranges "a-z", "^" negates). A string
// literal takes "\\" for a backslash and "\"" for a double quote.
//
// Interfaces are reference counted; Release of the last reference frees.
#pragma once

#include <string>

#include "platform/win_types.h"

using HRESULT = LONG;
using BSTR = WCHAR*;
using VARTYPE = unsigned short;
using VARIANT_BOOL = short;
using CIMTYPE = LONG;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD EOAC_NONE = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_FLAG_UPDATE_ONLY = 0x1;
constexpr LONG WBEM_INFINITE = -1;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
    VARTYPE vt;
    union {
        BSTR bstrVal;
        VARIANT_BOOL boolVal;
        LONG lVal;
    };
};

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
inline constexpr GUID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
inline constexpr GUID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

BSTR SysAllocString(const WCHAR* text);
void SysFreeString(BSTR text);
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

class IUnknownRef {
public:
    ULONG AddRef();
    ULONG Release();

protected:
    virtual ~IUnknownRef() = default;

private:
    ULONG m_references = 1;
};

class IWbemClassObject : public IUnknownRef {
public:
    virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
};

class IEnumWbemClassObject : public IUnknownRef {
public:
    // WBEM_S_NO_ERROR with `count` objects, WBEM_S_FALSE when fewer were left.
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

class IWbemContext;
class IWbemCallResult;

class IWbemServices : public IUnknownRef {
public:
    virtual HRESULT ExecQuery(const WCHAR* language, const WCHAR* query, LONG flags, IWbemContext* context,
                              IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* context,
                                IWbemCallResult** callResult) = 0;
};

class IWbemLocator : public IUnknownRef {
public:
    virtual HRESULT ConnectServer(const WCHAR* networkResource, const WCHAR* user, const WCHAR* password,
                                  const WCHAR* locale, LONG securityFlags, const WCHAR* authority,
                                  IWbemContext* context, IWbemServices** services) = 0;
};

// Per thread; S_FALSE when the thread had initialised COM already. Every
// successful call is matched by one CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoInitializeSecurity(LPVOID securityDescriptor, LONG authServices, LPVOID authServiceList,
                             LPVOID reserved1, DWORD authnLevel, DWORD impLevel, LPVOID authList,
                             DWORD capabilities, LPVOID reserved3);
// Only the WBEM locator, in process, as IWbemLocator.
HRESULT CoCreateInstance(const GUID& clsid, LPVOID outer, DWORD context, const GUID& iid, LPVOID* object);
// Accepted for a WBEM services object; E_INVALIDARG for anything else.
HRESULT CoSetProxyBlanket(IUnknownRef* proxy, DWORD authnService, DWORD authzService, WCHAR* principalName,
                          DWORD authnLevel, DWORD impLevel, LPVOID authInfo, DWORD capabilities);

namespace platform {

// What CoInitializeSecurity set for the current process (set = false while
// it has not).
struct ComSecurity {
    bool set = false;
    DWORD authnLevel = 0;
    DWORD impLevel = 0;
};
ComSecurity CurrentComSecurity();

// WQL LIKE, ignoring case.
bool WqlLike(const std::wstring& text, const std::wstring& pattern);

}  // namespace platform
