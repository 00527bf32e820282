// The proxy transport's own selective-suspend switch: COM WMI for an
// elevated process, the maker's hub service for any other. Nothing in the
// program calls it (the library's switch is selective_suspend.h); it is part
// of the transport's interface.
#include <string>
#include <vector>

#include "devicelib/msg.h"
#include "devicelib/upx_transfers.h"
#include "platform/clock.h"
#include "platform/com_wmi.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/named_pipe.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

constexpr int kSwitchAttempts = 3;
constexpr DWORD kRetryMs = 1000;
// The longest device instance id taken, without its NUL, so a buffer for one holds 201 characters.
constexpr ULONG kDeviceIdChars = 200;
// The request's 4096 bytes: the flag, the ids with their NULs, the closing NUL.
constexpr std::size_t kRequestChars = 2047;
const wchar_t kServicePipe[] = L"\\\\.\\pipe\\ZHubServicePipe";
// The Global prefix puts the event in the namespace shared by all sessions, so a service in its
// own session and this process can open the same one.
const wchar_t kServiceEvent[] = L"Global\\ZHubSSEvent";

template <class... A>
void Log(const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, format, args...);
}

template <class... A>
void LogW(const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(LOG_LEVEL_INFO, name, format, args...);
}

// Releases what a WMI member obtained, on every road out.
struct WmiSession {
    bool comInitialised = false;
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    ~WmiSession() {
        // Interface pointers must be released while COM is still up on the thread, so the services
        // go first, then the locator they came from, and CoUninitialize comes last. It runs only
        // when this session's own CoInitializeEx succeeded, as the two calls must balance.
        if (services) services->Release();
        if (locator) locator->Release();
        if (comInitialised) CoUninitialize();
    }
};

}  // namespace

// Gives the inside of a LIKE string; the caller adds the closing wildcard. USB\VID_1234 becomes
// USB\\VID[_]1234, and a[b_c goes by way of a[[]b_c to a[[]b[_]c. A double quote passes through
// unchanged, which is why WmiSwitchSS refuses such an id before it calls this.
std::wstring CUpxTransfers::InstanceNamePattern(const std::wstring& deviceId) {
    std::wstring pattern = deviceId;
    // '[' first: every later replacement inserts brackets that must stay
    // set syntax. Then the two wildcards, so the id matches only itself
    // from the start of the name; the backslashes last, for the literal.
    ReplaceAllString(pattern, L"[", L"[[]");
    ReplaceAllString(pattern, L"_", L"[_]");
    ReplaceAllString(pattern, L"%", L"[%]");
    ReplaceAllString(pattern, L"\\", L"\\\\");
    return pattern;
}

int CUpxTransfers::Qn_TurnOnSS(DWORD devInst) { return SwitchSS(devInst, SSKind::On, nullptr); }
int CUpxTransfers::Qn_TurnOffSS(DWORD devInst) { return SwitchSS(devInst, SSKind::Off, nullptr); }
int CUpxTransfers::Qn_TurnOffSS(DWORD devInst, DWORD* previous) {
    return SwitchSS(devInst, SSKind::OffPrevious, previous);
}

// Turns the device node into a list of at most one id and hands that to the Wmi_ members until one
// attempt answers nonzero. A node without a usable id still goes through the loop with a count of
// 0: an elevated switch-on can then return 1, while a switch-off, or any switch through the
// service, uses up its attempts and returns 0.
int CUpxTransfers::SwitchSS(DWORD devInst, SSKind kind, DWORD* previous) {
    const char* name = kind == SSKind::On ? "CUpxTransfers::Qn_TurnOnSS" : "CUpxTransfers::Qn_TurnOffSS";
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        Log(name, "SetupDiGetClassDevs failed %d\n", GetLastError());
        return 0;
    }
    std::vector<std::wstring> ids;
    ULONG status = 0, problem = 0;
    WCHAR id[kDeviceIdChars + 1] = {};
    // A node that reports a problem is treated like one that cannot be looked up: its id is not
    // added and the list stays empty.
    if (CM_Get_DevNode_Status(&status, &problem, devInst, 0) == CR_SUCCESS && (status & DN_HAS_PROBLEM) == 0 &&
        CM_Get_Device_IDW(devInst, id, kDeviceIdChars + 1, 0) == CR_SUCCESS) {
        LogW(name, L"HUB index %d,  Device ID%ws\n", 0, id);
        ids.emplace_back(id);
    }
    // These pointers lead into the strings of ids, which must not grow, shrink or be edited until
    // the attempts are over.
    std::vector<WCHAR*> list;
    for (std::wstring& text : ids) list.push_back(text.data());
    const int count = static_cast<int>(list.size());
    int result = 0;
    // The pause follows each failed attempt, the last one too. When the hub service takes the
    // request but never signals, the caller is held for about 3 x (30000 + 1000) ms = 93 s, so
    // this does not belong on a thread that must stay responsive.
    for (int attempt = 0; attempt < kSwitchAttempts; ++attempt) {
        if (kind == SSKind::On) {
            result = Wmi_TurnOnSS(list.data(), count);
            Log(name, "TurnOn Movanta Hub SS Ret=%d,nRetry is %d\n", result, attempt);
        } else {
            result = kind == SSKind::Off ? Wmi_TurnoffSS(list.data(), count)
                                         : Wmi_TurnoffSS(list.data(), count, previous);
            Log(name, "Turnoff Movanta Hub SS Ret=%d,nRetry is %d\n", result, attempt);
        }
        if (result != 0) break;
        Sleep(kRetryMs);
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

int CUpxTransfers::Wmi_TurnOnSS(WCHAR** ids, int count) { return WmiSwitchSS(ids, count, true, nullptr); }
int CUpxTransfers::Wmi_TurnoffSS(WCHAR** ids, int count) { return WmiSwitchSS(ids, count, false, nullptr); }
int CUpxTransfers::Wmi_TurnoffSS(WCHAR** ids, int count, DWORD* previous) {
    return WmiSwitchSS(ids, count, false, previous);
}

// Connects to ROOT\WMI, then for each id finds the matching power instances and writes their
// Enable property. The first id that is refused or whose query fails ends the call with 0, and ids
// handled before it keep their new setting. Without elevation the whole job goes to the hub
// service.
int CUpxTransfers::WmiSwitchSS(WCHAR** ids, int count, bool on, DWORD* previous) {
    const char* name = on ? "CUpxTransfers::Wmi_TurnOnSS" : "CUpxTransfers::Wmi_TurnoffSS";
    if (!IsRunasAdmin()) return WaitServiceSwitchSS(ids, count, on ? 1 : 0);
    // Declared before the first COM call, so that each return below releases just what had been
    // obtained by then.
    WmiSession wmi;
    // COM for this call's thread; a thread that has it already keeps it.
    wmi.comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The default authentication level and impersonation: the service
    // needs no more, and delegation would pass the user's credentials on.
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Security is set once for a process. A later call, such as the next attempt from SwitchSS,
    // gets RPC_E_TOO_LATE and goes on with the settings already in force.
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        Log(name, "Failed to initialize security.Error code = 0x%08x \n", hr);
        return 0;
    }
    LPVOID locator = nullptr;
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &locator);
    if (FAILED(hr)) {
        Log(name, "Failed to create IWbemLocator object. Error code = 0x%08x . \n", hr);
        return 0;
    }
    // From here the session owns the locator and releases it on return.
    wmi.locator = static_cast<IWbemLocator*>(locator);
    hr = wmi.locator->ConnectServer(L"ROOT\\WMI", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &wmi.services);
    if (FAILED(hr)) {
        Log(name, "Could not connect. Error code = 0x%08x. \n", hr);
        return 0;
    }
    Log(name, "Connected to ROOT\\WMI WMI namespace. \n");
    // ExecQuery and PutInstance go through this proxy, so it has to let WMI impersonate the caller
    // before the first of them is made.
    hr = CoSetProxyBlanket(wmi.services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        Log(name, "Could not set proxy blanket. Error code = 0x%08x. \n", hr);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const std::wstring id = ids[i] ? ids[i] : L"";
        if (id.find(L'"') != std::wstring::npos) {
            LogW(name, L"Device ID %ws holds a double quote, not queried. \n", id.c_str());
            return 0;
        }
        // For USB\VID_1234 the condition ends in LIKE "USB\\VID[_]1234%". The closing % lets a
        // name go on after the id, so an instance name with a suffix is still found.
        const std::wstring query = L"SELECT * FROM MSPower_DeviceEnable WHERE InstanceName LIKE \"" +
                                   InstanceNamePattern(id) + L"%\"";
        LogW(name, L"Query string=%ws\n", query.c_str());
        IEnumWbemClassObject* enumerator = nullptr;
        // With these flags ExecQuery can return before the query has produced anything; the
        // waiting is done in Next, and the results can be walked only once, forwards.
        hr = wmi.services->ExecQuery(L"WQL", query.c_str(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                     nullptr, &enumerator);
        if (FAILED(hr)) {
            Log(name, "ExecQuery for MSPower_DeviceEnable fail. Error code = 0x%08x. \n", hr);
            return 0;
        }
        // Without an enumerator a switch-on passes to the next id, while a switch-off fails as a
        // whole.
        if (!enumerator) {
            if (on) continue;
            Log(name, "Enumerator is NULL!!\n");
            return 0;
        }
        for (;;) {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
            // The end of the results and an error from Next both arrive here as no object, and
            // both end the loop for this id.
            if (returned == 0 || !object) break;
            VARIANT value;
            VariantInit(&value);
            if (SUCCEEDED(object->Get(L"InstanceName", 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR)
                LogW(name, L"Device InstanceName : %ws. \n", value.bstrVal);
            // Frees the name's string and leaves the VARIANT empty, ready for the next Get.
            // Without it the string would leak.
            VariantClear(&value);
            if (SUCCEEDED(object->Get(L"Enable", 0, &value, nullptr, nullptr)) && value.vt == VT_BOOL) {
                Log(name, "Device Power Enable = %d.\n", static_cast<int>(value.boolVal));
                // VARIANT_TRUE is -1 in 16 bits; going through LONG extends the sign, so the
                // caller sees 0xFFFFFFFF for on and 0 for off. When several instances match, the
                // last one read is what stays.
                if (previous) *previous = static_cast<DWORD>(static_cast<LONG>(value.boolVal));
            }
            VariantClear(&value);
            value.vt = VT_BOOL;
            value.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
            // Put changes only the local copy of the object; PutInstance writes it back to WMI.
            // WBEM_FLAG_UPDATE_ONLY keeps that from creating an instance that is not there. A
            // failed write is logged and the loop goes on to the next instance.
            object->Put(L"Enable", 0, &value, 0);
            hr = wmi.services->PutInstance(object, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
            if (FAILED(hr))
                Log(name, on ? "Set Enable=TRUE Failed, hres=0n%d.\n" : "Set Enable=False Failed. hRes=0n%d. \n", hr);
            else if (!on)
                Log(name, "Set Enable=False Succeeded.\n");
            object->Release();
        }
        enumerator->Release();
        if (!on) Log(name, "Current Dev Not Support SS, Set bRet = True.\n");
    }
    // Reads as (on || count > 0) ? 1 : 0, so count 0 gives 1 for on and 0 for off. An id that
    // matched no instance does not change the result.
    return on || count > 0 ? 1 : 0;
}

// Builds the request, opens the event and the pipe, checks who owns the pipe, writes, and waits
// for the signal. The request is one flag byte, each id in UTF-16LE with its NUL, and a closing
// NUL: switching on the id AB gives 01 41 00 42 00 00 00 00 00, 9 bytes.
int CUpxTransfers::WaitServiceSwitchSS(WCHAR** ids, int count, int on) {
    const char* name = "CUpxTransfers::WaitServiceSwitchSS";
    if (count <= 0 || !ids) {
        Log(name, "WaitServiceSwitchSS return, error for nStringCount=0. \n");
        return 0;
    }
    // The request first: one that does not fit is refused before anything
    // is opened.
    std::string request(1, static_cast<char>(on ? 1 : 0));
    std::size_t chars = 0;
    for (int i = 0; i < count; ++i) {
        std::wstring id = ids[i] ? ids[i] : L"";
        if (id.size() > kDeviceIdChars) id.resize(kDeviceIdChars);
        const std::string utf16 = platform::WideToUtf16Le(id);
        // Counts 16-bit units, not bytes: an id of 20 characters is 40 bytes and adds 20 + 1 for
        // its NUL.
        chars += utf16.size() / 2 + 1;
        request += utf16;
        request.append(2, '\0');
    }
    if (chars > kRequestChars) {
        Log(name, "WaitServiceSwitchSS return, %d ids do not fit one request. \n", count);
        return 0;
    }
    request.append(2, '\0');

    // Opened before anything is sent: if the answer could not be heard, the service is not asked
    // at all.
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, kServiceEvent);
    if (!event) {
        Log(name, "OpenEvent Global\\ZHubSSEvent fail, error=0x%x \n", GetLastError());
        return 0;
    }
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Only a signalled event changes this; each other branch logs its reason and falls through to
    // the common closing of the handles.
    int result = 0;
    // Waits for a free pipe instance as long as the server's default says, and fails at once when
    // no such pipe exists. Another client may still take the instance before CreateFileW, which is
    // why that call has its own failure branch.
    if (!WaitNamedPipeW(kServicePipe, NMPWAIT_USE_DEFAULT_WAIT)) {
        LogW(name, L"Named pipe %ws didn't exist, error=0x%x \n", kServicePipe, GetLastError());
    } else if ((pipe = CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr)) == INVALID_HANDLE_VALUE) {
        Log(name, "CreateFile for ZHubService named pipe fail, error=0x%x \n", GetLastError());
    } else {
        // Only the service, running as the system account, may get the
        // request: a pipe of that name held by anyone else is refused.
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                            nullptr, nullptr, &descriptor);
        // The owner points into the descriptor, so it must be examined before LocalFree, and it is
        // not looked at when the query failed.
        const bool system = error == ERROR_SUCCESS && IsWellKnownSid(owner, WinLocalSystemSid);
        if (descriptor) LocalFree(descriptor);
        DWORD written = 0;
        if (!system) {
            Log(name, "ZHubService named pipe is not served by the system account, error=0x%x \n", error);
        } else if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
            Log(name, "WriteFile for nString = %d, GetLastError=0x%x \n", count, GetLastError());
        } else {
            // The event is the whole answer; nothing is read back from the pipe, which stays open
            // until the wait is over.
            const DWORD wait = WaitForSingleObject(event, kServiceWaitMs);
            if (wait == WAIT_OBJECT_0) {
                Log(name, "Waitfor ZHubSSEvent Success\n");
                result = 1;
            } else if (wait == WAIT_TIMEOUT) {
                Log(name, "Waitfor ZHubSSEvent timed out after %d ms \n", kServiceWaitMs);
            } else {
                Log(name, "Waitfor ZHubSSEvent Failed. lasterror=0x%x \n", GetLastError());
            }
        }
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    CloseHandle(event);
    return result;
}
