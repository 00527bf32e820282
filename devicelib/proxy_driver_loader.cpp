#include "devicelib/proxy_driver_loader.h"

#include "devicelib/msg.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/version_info.h"
#include "platform/win_errors.h"
#include "platform/wintrust.h"

namespace {

using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
using Wow64DisableFn = BOOL (*)(PVOID*);
using Wow64RevertFn = BOOL (*)(PVOID);

// File-system redirection switched off for the calling thread while the
// loader works on driver files, so that a WOW64 process reaches the native
// System32; nothing to do in a native process.
class RedirectionOff {
public:
    explicit RedirectionOff(bool wow64) {
        if (!wow64) {
            m_ok = true;
            return;
        }
        m_kernel = LoadLibraryW(L"kernel32.dll");
        if (!m_kernel) return;
        auto disable = reinterpret_cast<Wow64DisableFn>(GetProcAddress(m_kernel, "Wow64DisableWow64FsRedirection"));
        m_revert = reinterpret_cast<Wow64RevertFn>(GetProcAddress(m_kernel, "Wow64RevertWow64FsRedirection"));
        if (!disable || !m_revert || !disable(&m_old)) {
            FreeLibrary(m_kernel);
            m_kernel = nullptr;
            return;
        }
        m_ok = true;
    }
    ~RedirectionOff() {
        if (!m_kernel) return;
        m_revert(m_old);
        FreeLibrary(m_kernel);
    }
    RedirectionOff(const RedirectionOff&) = delete;
    RedirectionOff& operator=(const RedirectionOff&) = delete;

    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
    HMODULE m_kernel = nullptr;
    Wow64RevertFn m_revert = nullptr;
    PVOID m_old = nullptr;
};

// The named mutex, waited for with a bound. An abandoned mutex is ours all
// the same: its owner ended, and what it left half done is redone here.
bool AcquireDriverMutex(HANDLE mutex, const char* who) {
    const DWORD result = mutex ? WaitForSingleObject(mutex, kDriverMutexTimeoutMs) : WAIT_FAILED;
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, who, "Wait for %s failed (%u), another program holds it\n",
                                  kDriverRefCountMutexName, result);
    SetLastError(result == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
    return false;
}

HANDLE EnsureMutex(PROXY_DRIVER_DESC* desc) {
    if (!desc->mutex) desc->mutex = CreateMutexW(nullptr, FALSE, kDriverRefCountMutexName);
    return desc->mutex;
}

bool OverrideUsable(const std::wstring& path, const std::wstring& signer) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return IsDriverFileTrusted(path, signer);
}

bool WriteTemporaryCopy(const std::wstring& path, const BYTE* image, DWORD size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, image, size, &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

// Writes the carried image for the machine into the temporary copy, brings
// the cached copy up to date from it and returns the file to install from:
// the cached copy, or the installed file when that is ours and not older.
// Empty when there is no image for the machine (ERROR_NOT_SUPPORTED) or the
// temporary copy could not be written.
std::wstring SourceFromCarriedImage(const PROXY_DRIVER_DESC* desc, const std::wstring& installed,
                                    const std::wstring& signer) {
    const std::wstring temporary = DriverTemporaryPath(desc->name);
    const std::wstring cached = DriverCachedPath(desc->name);
    const BYTE* image = desc->images[desc->machineIndex];
    if (!image) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return {};
    }
    if (!WriteTemporaryCopy(temporary, image, desc->sizes[desc->machineIndex])) return {};
    // A cached copy that is not ours (another user's file under the same
    // name) counts as missing.
    if (!DriverFileExists(cached) || IsDriverFileNewer(temporary, cached) || !IsDriverFileTrusted(cached, signer))
        CopyFileW(temporary.c_str(), cached.c_str(), FALSE);
    DeleteFileW(temporary.c_str());
    if (IsDriverFileTrusted(installed, signer) && !IsDriverFileNewer(cached, installed)) return installed;
    return cached;
}

std::wstring ChooseSource(const PROXY_DRIVER_DESC* desc, const std::wstring& installed, const std::wstring& signer) {
    const std::wstring override = DriverOverridePath(desc->name);
    if (OverrideUsable(override, signer)) return override;
    return SourceFromCarriedImage(desc, installed, signer);
}

enum class Replacement {
    Verified,  // copied, and the copy checked
    Left,      // nothing copied: the installed file is as it was
    Refused,   // the copy did not verify and was removed
};

// Copies the source over the installed file of a service that is not
// running, when the source is another file signed by the expected signer.
// What lands in the drivers folder is checked again, so a source changed
// between its check and the copy is never started: the copy is removed and
// the installation fails. A copy that cannot be made leaves the file in
// place to the check of InstalledFileTrusted.
Replacement ReplaceInstalledFile(const std::wstring& installed, const std::wstring& source,
                                 const std::wstring& signer) {
    if (source == installed || !IsDriverFileTrusted(source, signer)) return Replacement::Left;
    if (!CopyFileW(source.c_str(), installed.c_str(), FALSE)) return Replacement::Left;
    if (IsDriverFileTrusted(installed, signer)) return Replacement::Verified;
    DeleteFileW(installed.c_str());
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "CreateAndStartDriverService",
                                  "Driver file changed while it was copied, not installed\n");
    SetLastError(ERROR_INVALID_IMAGE_HASH);
    return Replacement::Refused;
}

// The driver a service runs is the file in the drivers folder, whoever put
// it there: another program's driver under our name, or one whose signature
// does not verify (which an x86 machine starts all the same). Such a file is
// never installed from; a stopped service gets the verified source copied
// over it. Where it stays (the service runs for other users, the copy
// failed, no service manager to stop it), the loader neither starts the
// service nor opens its device: nothing but a file signed by the expected
// signer is ever run or talked to.
bool InstalledFileTrusted(const std::wstring& installed, const std::wstring& signer, const char* who) {
    if (IsDriverFileTrusted(installed, signer)) return true;
    const bool exists = DriverFileExists(installed);
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, who,
                                  exists ? "Driver file is not signed by the expected signer, not started\n"
                                         : "Driver file is missing, not started\n");
    SetLastError(exists ? ERROR_INVALID_IMAGE_HASH : ERROR_FILE_NOT_FOUND);
    return false;
}

bool ServiceStopped(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace

std::wstring DriverInstalledPath(const std::wstring& name) {
    wchar_t system[MAX_PATH] = {};
    const DWORD length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(system) + L"/drivers/" + name + L".sys";
}

std::wstring DriverOverridePath(const std::wstring& name) { return platform::MachineRoot() + name + L".sys"; }

std::wstring DriverTemporaryPath(const std::wstring& name) {
    wchar_t temp[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(temp) + name + L"_s.sys";
}

std::wstring DriverCachedPath(const std::wstring& name) {
    wchar_t temp[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(temp) + name + L"_n.sys";
}

std::wstring DriverServiceKey(const std::wstring& name) { return L"System\\CurrentControlSet\\SERVICES\\" + name; }

std::wstring DriverDevicePath(const std::wstring& name) { return L"\\\\.\\" + name; }

BOOL GetNativeMachine(DWORD* machineIndex) {
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    if (!kernel) return FALSE;
    BOOL wow64 = FALSE;
    if (auto isWow64Process2 = reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel, "IsWow64Process2"))) {
        USHORT processMachine = 0, nativeMachine = 0;
        if (isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
            wow64 = processMachine != IMAGE_FILE_MACHINE_UNKNOWN;
            *machineIndex = nativeMachine == IMAGE_FILE_MACHINE_I386    ? DRIVER_MACHINE_X86
                            : nativeMachine == IMAGE_FILE_MACHINE_AMD64 ? DRIVER_MACHINE_X64
                            : nativeMachine == IMAGE_FILE_MACHINE_ARM64 ? DRIVER_MACHINE_ARM64
                                                                        : DRIVER_MACHINE_OTHER;
        }
    } else if (auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"))) {
        BOOL answer = FALSE;
        if (isWow64Process(GetCurrentProcess(), &answer)) {
            SYSTEM_INFO info{};
            GetNativeSystemInfo(&info);
            wow64 = answer;
            *machineIndex = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL   ? DRIVER_MACHINE_X86
                            : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? DRIVER_MACHINE_X64
                            : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? DRIVER_MACHINE_ARM64
                                                                                          : DRIVER_MACHINE_OTHER;
        }
    }
    FreeLibrary(kernel);
    return wow64;
}

bool DriverFileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool GetDriverFileVersion(const std::wstring& path, WORD version[4]) {
    // Only the fixed part is wanted, and it leads the block: a block larger
    // than the buffer arrives cut short with that part whole, so one read of
    // the file does, without asking for the block's size first.
    BYTE block[2048];
    if (!GetFileVersionInfoW(path.c_str(), 0, sizeof block, block)) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    version[0] = HIWORD(fixed->dwFileVersionMS);
    version[1] = LOWORD(fixed->dwFileVersionMS);
    version[2] = HIWORD(fixed->dwFileVersionLS);
    version[3] = LOWORD(fixed->dwFileVersionLS);
    return true;
}

bool IsDriverFileNewer(const std::wstring& a, const std::wstring& b) {
    WORD va[4] = {}, vb[4] = {};
    if (!GetDriverFileVersion(b, vb) || !GetDriverFileVersion(a, va)) return true;
    for (int i = 0; i < 4; ++i)
        if (va[i] != vb[i]) return va[i] > vb[i];
    return false;
}

bool IsDriverFileTrusted(const std::wstring& path, const std::wstring& expectedSigner) {
    std::wstring signer;
    return platform::GetVerifiedSigner(path, &signer) == 0 && signer == expectedSigner;
}

int ReadDriverRefCount(const std::wstring& serviceKey, DWORD* refCount) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    DWORD type = 0, value = 0, size = sizeof(value);
    const LONG result = RegQueryValueExW(key, L"RefCount", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return 0;
    *refCount = value;
    return 1;
}

int CreateAndStartDriverService(const std::wstring& name, const std::wstring& installedFile,
                                const std::wstring& sourceFile, DWORD refCount, const std::wstring& expectedSigner) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return 0;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    const bool exists = service != nullptr || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
    bool running = exists && !(service && ServiceStopped(service));
    if (running && refCount == 0 && service) {
        // Nobody uses it: stop it so that a newer file can replace it.
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (ServiceStopped(service)) running = false;
    }
    const Replacement replacement =
        running ? Replacement::Left : ReplaceInstalledFile(installedFile, sourceFile, expectedSigner);
    bool ok = replacement == Replacement::Verified ||
              (replacement == Replacement::Left &&
               InstalledFileTrusted(installedFile, expectedSigner, "CreateAndStartDriverService"));
    if (ok && !exists) {
        service = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_START | SERVICE_STOP | DELETE,
                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                 installedFile.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ok = service != nullptr;
    }
    const bool ready = running || (exists && !service);
    if (ok && !ready) ok = StartServiceW(service, 0, nullptr) != FALSE;
    const DWORD error = GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetLastError(error);
    return ok ? 1 : 0;
}

void StopAndDeleteDriverService(const std::wstring& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return;
    if (SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status{};
        if (ControlService(service, SERVICE_CONTROL_STOP, &status) && ServiceStopped(service)) DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

BOOL DeleteDriverFile(const PROXY_DRIVER_DESC* desc) {
    RedirectionOff redirection(desc->wow64 != FALSE);
    if (!redirection.Ok()) return FALSE;
    return DeleteFileW(DriverInstalledPath(desc->name).c_str());
}

int InstallProxyDriver(PROXY_DRIVER_DESC* desc, const std::wstring& expectedSigner) {
    if (desc->device) return 1;
    EnsureMutex(desc);
    desc->wow64 = GetNativeMachine(&desc->machineIndex);
    if (desc->machineIndex >= DRIVER_MACHINE_OTHER) {
        SetLastError(ERROR_NOT_SUPPORTED);  // we carry no driver for this machine
        return 0;
    }

    auto fail = [desc] {
        const DWORD error = GetLastError();
        if (desc->mutex) CloseHandle(desc->mutex);
        desc->mutex = nullptr;
        SetLastError(error);
        return 0;
    };
    RedirectionOff redirection(desc->wow64 != FALSE);
    if (!redirection.Ok()) return fail();
    const std::wstring installed = DriverInstalledPath(desc->name);

    // The copies in the temporary folder are shared with every other
    // installer on the machine, so they are written under the mutex too.
    if (!AcquireDriverMutex(desc->mutex, "InstallProxyDriver")) return fail();
    auto release = [desc] {
        const DWORD error = GetLastError();
        ReleaseMutex(desc->mutex);
        SetLastError(error);
    };
    const std::wstring source = ChooseSource(desc, installed, expectedSigner);
    if (source.empty()) {
        release();
        return fail();
    }

    DWORD refCount = 0;
    ReadDriverRefCount(DriverServiceKey(desc->name), &refCount);
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        CloseServiceHandle(manager);
        if (!CreateAndStartDriverService(desc->name, installed, source, refCount, expectedSigner)) {
            release();
            return fail();
        }
    } else if (!InstalledFileTrusted(installed, expectedSigner, "InstallProxyDriver")) {
        release();
        return fail();
    }
    HANDLE device = CreateFileW(DriverDevicePath(desc->name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    release();
    if (device == INVALID_HANDLE_VALUE) return fail();
    desc->device = device;
    return 1;
}

int UninstallProxyDriver(PROXY_DRIVER_DESC* desc) {
    if (desc->device) {
        EnsureMutex(desc);
        const bool owned = AcquireDriverMutex(desc->mutex, "UninstallProxyDriver");
        CloseHandle(desc->device);
        desc->device = nullptr;
        // Without the mutex another installer may be deciding right now:
        // the service and its file are left to whoever comes last.
        DWORD refCount = 0;
        if (owned && ReadDriverRefCount(DriverServiceKey(desc->name), &refCount) && refCount == 0) {
            StopAndDeleteDriverService(desc->name);
            DeleteDriverFile(desc);
        }
        if (owned) ReleaseMutex(desc->mutex);
    }
    if (desc->mutex) CloseHandle(desc->mutex);
    desc->mutex = nullptr;
    return 1;
}
