#include "platform/modules.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/path_resolve.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "platform/wmi.h"

namespace {

struct Export {
    const char* module;  // lower case, without ".dll"
    const char* name;
    FARPROC address;
};

template <class F>
FARPROC Address(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

// The functions the program looks up at run time. A new one is one line.
const Export kExports[] = {
    {"kernel32", "IsWow64Process", Address(&IsWow64Process)},
    {"kernel32", "IsWow64Process2", Address(&IsWow64Process2)},
    {"kernel32", "GetNativeSystemInfo", Address(&GetNativeSystemInfo)},
    {"kernel32", "Wow64DisableWow64FsRedirection", Address(&Wow64DisableWow64FsRedirection)},
    {"kernel32", "Wow64RevertWow64FsRedirection", Address(&Wow64RevertWow64FsRedirection)},
    {"kernel32", "WTSGetActiveConsoleSessionId", Address(&WTSGetActiveConsoleSessionId)},
    {"ntdll", "RtlGetNtVersionNumbers", Address(&RtlGetNtVersionNumbers)},
    {"wtsapi32", "WTSQueryUserToken", Address(&WTSQueryUserToken)},
    {"advapi32", "WmiOpenBlock", Address(&WmiOpenBlock)},
    {"advapi32", "WmiCloseBlock", Address(&WmiCloseBlock)},
    {"advapi32", "WmiDevInstToInstanceNameW", Address(&WmiDevInstToInstanceNameW)},
    {"advapi32", "WmiQuerySingleInstanceW", Address(&WmiQuerySingleInstanceW)},
    {"advapi32", "WmiSetSingleInstanceW", Address(&WmiSetSingleInstanceW)},
};

// The position in this list fixes a module's address: kernel32 gets 0x77000000 and ntdll, at index
// 3, gets 0x77300000.
const char* const kSystemModules[] = {"kernel32", "advapi32", "wtsapi32", "ntdll"};

// System modules sit at the same address in every process, as on Windows;
// other modules get addresses of their own per process. Neither kind is a
// handle in the handle table.
constexpr ULONG_PTR kProgramModuleBase = 0x00400000;
constexpr ULONG_PTR kSystemModuleBase = 0x77000000;
constexpr ULONG_PTR kFileModuleBase = 0x10000000;
// The distance between two module addresses of either kind; the second file module of a process
// lands at 0x10100000.
constexpr ULONG_PTR kModuleSpacing = 0x00100000;

struct LoadedModule {
    std::string systemName;  // empty for a file module
    std::wstring fileKey;    // a file module's name, lower case
    // Raised by each LoadLibraryW and lowered by each FreeLibrary; the entry is removed when it
    // reaches 0.
    DWORD loads = 0;
};

// The outside libraries the machine stands in for, by lower-case file name.
struct FileModuleExports {
    std::mutex mutex;
    std::map<std::wstring, std::vector<platform::ModuleExport>> byName;
};

// One list shared by all processes, unlike ModuleTable, and created on first use. Hold its mutex
// while touching byName.
FileModuleExports& StandIns() {
    static FileModuleExports standIns;
    return standIns;
}

// "C:/Tools/Foo.DLL" becomes "foo.dll". Without a slash find_last_of gives npos, which wraps to 0
// when 1 is added, so the whole name is kept. Only A to Z are lowered.
std::wstring FileKey(const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L'/') + 1);
    for (wchar_t& c : name)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return name;
}

// The modules a process has loaded, by address and by identity.
struct ModuleTable {
    // Guards both maps and the next address. The maps must change together: each identity points
    // to an address that has an entry in byAddress.
    std::mutex mutex;
    std::map<ULONG_PTR, LoadedModule> byAddress;
    std::map<std::wstring, ULONG_PTR> byIdentity;
    // Only grows, so a file module that is freed and loaded again gets a new address and its old
    // handle stays unknown.
    ULONG_PTR nextFileModule = kFileModuleBase;
};

// Each thread starts with redirection on and sees only its own changes.
thread_local bool t_redirectionDisabled = false;

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// "Kernel32.DLL" -> "kernel32" when it names a system module, else "".
std::string SystemModuleName(const std::wstring& fileName) {
    // A name with a folder is always treated as a file, even when it ends in "kernel32.dll".
    if (fileName.find(L'/') != std::wstring::npos) return {};
    std::string name = LowerAscii(platform::WideToUtf8(fileName));
    // The size must be above 4, so a bare ".dll" is not cut down to an empty name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
    for (const char* module : kSystemModules)
        if (name == module) return name;
    return {};
}

// The file a module name stands for: a path as given, a bare name in the
// program folder (".dll" added when the name has no extension).
std::wstring ModuleFilePath(std::wstring fileName) {
    if (fileName.find(L'/') != std::wstring::npos) return fileName;
    // "tool" becomes "tool.dll", while "tool.bin" stays as it is.
    if (fileName.find(L'.') == std::wstring::npos) fileName += L".dll";
    std::filesystem::path image(platform::WideToUtf8(platform::CurrentProcess().ImagePath()));
    return platform::Utf8ToWide((image.parent_path() / platform::WideToUtf8(fileName)).string());
}

// A folder of the right name does not count, so it cannot be loaded as a module.
bool IsFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Builds the key in the form the facts use, such as "kernel32!IsWow64Process2"; the module part
// must already be in lower case.
bool IsMissing(const std::string& module, const char* name) {
    return platform::Machine().missingFunctions.count(module + "!" + name) != 0;
}

bool RedirectionCallsWork() { return platform::Machine().Wow64(); }

// The flag travels through the caller's opaque pointer as 0 or 1; it is not an address and must
// not be dereferenced.
PVOID RedirectionValue(bool disabled) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(disabled ? 1 : 0)); }

}  // namespace

namespace {

// The name under which a module is kept: the system module's short name, or
// the file found for it (so two spellings of one file are one module).
// Empty with the last error set when no such module can exist.
bool ModuleIdentity(const std::wstring& name, std::string& system, std::wstring& identity) {
    system = SystemModuleName(name);
    if (!system.empty()) {
        identity = platform::Utf8ToWide(system);
        return true;
    }
    identity = ModuleFilePath(name);
    if (!IsFile(identity)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    // Normalizing folds "." and ".." parts, so "lib/../a.dll" and "a.dll" in the same folder share
    // one identity and one load count.
    identity = platform::Utf8ToWide(
        std::filesystem::path(platform::ResolvePath(identity)).lexically_normal().string());
    return true;
}

}  // namespace

// Loading a module again returns the same address and raises its count, so every successful call
// needs its own FreeLibrary.
HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string system;
    std::wstring identity;
    // The file is looked up before the table is locked; the last error is already set when this
    // fails.
    if (!ModuleIdentity(fileName, system, identity)) return nullptr;

    auto& table = platform::CurrentProcess().State<ModuleTable>();
    std::lock_guard lock(table.mutex);
    auto known = table.byIdentity.find(identity);
    ULONG_PTR address = 0;
    if (known != table.byIdentity.end()) {
        address = known->second;
    } else if (!system.empty()) {
        // The search needs no end test, because SystemModuleName returns only names from this same
        // list. For wtsapi32 the index is 2 and the address 0x77200000.
        std::size_t index = 0;
        while (system != kSystemModules[index]) ++index;
        address = kSystemModuleBase + index * kModuleSpacing;
    } else {
        address = table.nextFileModule;
        table.nextFileModule += kModuleSpacing;
    }
    // For a module that is already loaded these lines store the same values again; only the count
    // changes.
    table.byIdentity[identity] = address;
    LoadedModule& module = table.byAddress[address];
    module.systemName = system;
    if (system.empty()) module.fileKey = FileKey(identity);
    ++module.loads;
    return reinterpret_cast<HMODULE>(address);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    // This address is not in the module table, so GetProcAddress and FreeLibrary answer it with
    // ERROR_INVALID_HANDLE.
    if (moduleName == nullptr) return reinterpret_cast<HMODULE>(kProgramModuleBase);
    std::string system;
    std::wstring identity;
    if (*moduleName == 0 || !ModuleIdentity(moduleName, system, identity)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto& table = platform::CurrentProcess().State<ModuleTable>();
    std::lock_guard lock(table.mutex);
    // System modules get no special treatment: they too are found only after a LoadLibraryW in
    // this process.
    auto known = table.byIdentity.find(identity);
    if (known == table.byIdentity.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(known->second);
}

// Finds the module by its address, then searches the list that fits its kind. Function names are
// compared with letter case, unlike module names.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (procName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string system;
    std::wstring fileKey;
    {
        auto& table = platform::CurrentProcess().State<ModuleTable>();
        std::lock_guard lock(table.mutex);
        auto it = table.byAddress.find(reinterpret_cast<ULONG_PTR>(module));
        if (it == table.byAddress.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        system = it->second.systemName;
        fileKey = it->second.fileKey;
    }
    // A value below 64 K is an ordinal; the program imports nothing by one.
    bool ordinal = reinterpret_cast<ULONG_PTR>(procName) < 0x10000;
    if (!ordinal && system.empty()) {
        std::lock_guard lock(StandIns().mutex);
        auto standIn = StandIns().byName.find(fileKey);
        if (standIn != StandIns().byName.end())
            for (const platform::ModuleExport& e : standIn->second)
                if (e.name == procName) return e.address;
    }
    if (!ordinal && !system.empty()) {
        // A function the machine lacks is skipped here and ends in ERROR_PROC_NOT_FOUND, just like
        // an unknown name.
        for (const Export& e : kExports)
            if (system == e.module && std::strcmp(procName, e.name) == 0 && !IsMissing(system, e.name))
                return e.address;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    auto& table = platform::CurrentProcess().State<ModuleTable>();
    std::lock_guard lock(table.mutex);
    auto it = table.byAddress.find(reinterpret_cast<ULONG_PTR>(module));
    if (it == table.byAddress.end()) return Fail(ERROR_INVALID_HANDLE);
    if (--it->second.loads == 0) {
        // The identities go first, because the comparison reads the address through the iterator
        // that the next line invalidates.
        std::erase_if(table.byIdentity, [&](const auto& entry) { return entry.second == it->first; });
        table.byAddress.erase(it);
    }
    return TRUE;
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64Process) {
    if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
    if (wow64Process == nullptr) return Fail(ERROR_NOACCESS);
    *wow64Process = platform::Machine().Wow64() ? TRUE : FALSE;
    return TRUE;
}

// On an x64 machine the answers are I386 and AMD64, on an x86 machine UNKNOWN and I386. The second
// pointer may be null, the first may not.
BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine) {
    if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
    if (processMachine == nullptr) return Fail(ERROR_NOACCESS);
    const platform::MachineFacts& facts = platform::Machine();
    *processMachine = facts.Wow64() ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_UNKNOWN;
    if (nativeMachine) *nativeMachine = facts.nativeMachine;
    return TRUE;
}

// Reports the machine's own processor, not the x86 one a WOW64 program runs as. The structure is
// cleared first, so fields not set below read 0, among them the processor type on ARM64.
void GetNativeSystemInfo(SYSTEM_INFO* info) {
    if (info == nullptr) return;
    *info = SYSTEM_INFO{};
    switch (platform::Machine().nativeMachine) {
    case IMAGE_FILE_MACHINE_I386:
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        info->dwProcessorType = 586;  // PROCESSOR_INTEL_PENTIUM
        break;
    case IMAGE_FILE_MACHINE_AMD64:
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
        break;
    case IMAGE_FILE_MACHINE_ARM64:
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
        break;
    default:
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
        break;
    }
    info->dwPageSize = 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x10000));
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x7FFEFFFF));
    // One bit for each of the eight processors reported on the next line; change the two together.
    info->dwActiveProcessorMask = 0xFF;
    info->dwNumberOfProcessors = 8;
    info->dwAllocationGranularity = 65536;
}

// Hands back the earlier state so that pairs can nest: the outer call stores 0 and the inner one
// 1, so reverting the inner leaves redirection off and reverting the outer turns it on.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) {
    if (!RedirectionCallsWork()) return Fail(ERROR_INVALID_FUNCTION);
    if (oldValue == nullptr) return Fail(ERROR_NOACCESS);
    *oldValue = RedirectionValue(t_redirectionDisabled);
    t_redirectionDisabled = true;
    return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(PVOID oldValue) {
    if (!RedirectionCallsWork()) return Fail(ERROR_INVALID_FUNCTION);
    // Only the two values Wow64DisableWow64FsRedirection can store are accepted; anything else
    // leaves the state unchanged.
    if (oldValue != RedirectionValue(false) && oldValue != RedirectionValue(true))
        return Fail(ERROR_INVALID_PARAMETER);
    t_redirectionDisabled = oldValue == RedirectionValue(true);
    return TRUE;
}

void RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
    const platform::MachineFacts& facts = platform::Machine();
    if (major) *major = facts.osMajor;
    if (minor) *minor = facts.osMinor;
    // Build 19045 (0x4A65) comes out as 0xF0004A65, so a caller must mask off the top four bits
    // before comparing.
    if (build) *build = facts.osBuild | 0xF0000000u;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (info == nullptr) return Fail(ERROR_NOACCESS);
    DWORD size = info->dwOSVersionInfoSize;
    // The size tells how much memory the caller owns, so it is checked before anything is written.
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const platform::MachineFacts& facts = platform::Machine();
    std::memset(info, 0, size);
    // The clearing above wiped the size as well, so it is put back.
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = facts.osMajor;
    info->dwMinorVersion = facts.osMinor;
    info->dwBuildNumber = facts.osBuild;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Only the larger structure has this field; the cast relies on both sharing the same leading
    // members.
    if (size == sizeof(OSVERSIONINFOEXW)) reinterpret_cast<LPOSVERSIONINFOEXW>(info)->wProductType = VER_NT_WORKSTATION;
    return TRUE;
}

namespace {

// Entry i must be the type with bit value 1 << i, because the index also gives the position of the
// type's condition in the mask.
constexpr DWORD kVersionTypes[] = {VER_MINORVERSION,     VER_MAJORVERSION,     VER_BUILDNUMBER, VER_PLATFORMID,
                                   VER_SERVICEPACKMINOR, VER_SERVICEPACKMAJOR, VER_SUITENAME,   VER_PRODUCT_TYPE};

// Three bits per type, in the order of the type bits.
BYTE ConditionOf(ULONGLONG mask, DWORD type) {
    // VER_MAJORVERSION is entry 1, so its condition sits in bits 3 to 5: a mask of 0x18 yields 3,
    // VER_GREATER_EQUAL.
    for (int i = 0; i < 8; ++i)
        if (kVersionTypes[i] == type) return static_cast<BYTE>((mask >> (3 * i)) & 7);
    return 0;
}

bool Satisfies(int comparison, BYTE condition) {
    switch (condition) {
    case VER_EQUAL: return comparison == 0;
    case VER_GREATER: return comparison > 0;
    case VER_GREATER_EQUAL: return comparison >= 0;
    case VER_LESS: return comparison < 0;
    case VER_LESS_EQUAL: return comparison <= 0;
    // 0, 6 and 7 fit in three bits but name no condition, so they are never satisfied.
    default: return false;
    }
}

// Compares instead of subtracting, since the difference of two unsigned values would wrap.
int Compare(DWORD actual, DWORD wanted) { return actual < wanted ? -1 : (actual > wanted ? 1 : 0); }

}  // namespace

// Adds a condition for each type in typeMask: VER_GREATER_EQUAL for major and minor gives 0x18 |
// 0x03 = 0x1B. Bits are only added, so start from 0 and set each type once; VER_EQUAL followed by
// VER_GREATER would read back as 3, VER_GREATER_EQUAL.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    for (int i = 0; i < 8; ++i)
        if (typeMask & kVersionTypes[i]) conditionMask |= static_cast<ULONGLONG>(condition & 7) << (3 * i);
    return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INVALID_PARAMETER);
    if (typeMask == 0 || conditionMask == 0) return Fail(ERROR_BAD_ARGUMENTS);
    if (typeMask & VER_SUITENAME) return Fail(ERROR_NOT_SUPPORTED);
    // Every type asked for needs a condition. The code below relies on this when it takes a
    // versionCondition of 0 to mean that no version part was asked for.
    for (DWORD type : kVersionTypes)
        if ((typeMask & type) && ConditionOf(conditionMask, type) == 0) return Fail(ERROR_BAD_ARGUMENTS);

    const platform::MachineFacts& facts = platform::Machine();
    // The version parts, most significant first: the first one asked for
    // decides the comparison, later ones break ties.
    struct VersionPart {
        DWORD type;
        DWORD actual;
        DWORD wanted;
    };
    const VersionPart version[] = {{VER_MAJORVERSION, facts.osMajor, info->dwMajorVersion},
                            {VER_MINORVERSION, facts.osMinor, info->dwMinorVersion},
                            {VER_SERVICEPACKMAJOR, 0, info->wServicePackMajor},
                            {VER_SERVICEPACKMINOR, 0, info->wServicePackMinor}};
    BYTE versionCondition = 0;
    int comparison = 0;
    for (const VersionPart& part : version) {
        if (!(typeMask & part.type)) continue;
        // The most significant part asked for supplies the condition for the whole version;
        // conditions given for lesser parts are not used.
        if (versionCondition == 0) versionCondition = ConditionOf(conditionMask, part.type);
        // With 10.0 on the machine and 6.2 wanted, major gives 1 and minor is not compared, so
        // "greater or equal" holds although 0 is below 2.
        if (comparison == 0) comparison = Compare(part.actual, part.wanted);
    }
    bool ok = versionCondition == 0 || Satisfies(comparison, versionCondition);
    const VersionPart single[] = {{VER_BUILDNUMBER, facts.osBuild, info->dwBuildNumber},
                           {VER_PLATFORMID, VER_PLATFORM_WIN32_NT, info->dwPlatformId},
                           {VER_PRODUCT_TYPE, VER_NT_WORKSTATION, info->wProductType}};
    // Each of these must hold under its own condition: build 19045 against a wanted 22000 with
    // VER_GREATER_EQUAL compares as -1 and fails the whole check.
    for (const VersionPart& part : single)
        if (typeMask & part.type) ok = ok && Satisfies(Compare(part.actual, part.wanted), ConditionOf(conditionMask, part.type));
    if (!ok) return Fail(ERROR_OLD_WIN_VERSION);
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() { return 1; }

BOOL WTSQueryUserToken(ULONG, PHANDLE token) {
    // The token is cleared even though the call fails, so the caller is not left with an
    // uninitialized handle.
    if (token) *token = nullptr;
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
}

namespace platform {

bool Wow64FsRedirectionDisabled() { return t_redirectionDisabled; }

// Remembers the earlier state, so a scope inside another one, or after
// Wow64DisableWow64FsRedirection, does not turn redirection back on too early. The object must be
// destroyed on the thread that created it, because the flag belongs to the thread.
ScopedFsRedirectionOff::ScopedFsRedirectionOff() : m_previous(t_redirectionDisabled) { t_redirectionDisabled = true; }

ScopedFsRedirectionOff::~ScopedFsRedirectionOff() { t_redirectionDisabled = m_previous; }

}  // namespace platform

namespace platform {

// Replaces the whole list for that name rather than adding to it. Modules already loaded are
// affected too, since they keep only the name and not the functions.
void SetFileModuleExports(const std::wstring& fileName, std::vector<ModuleExport> exports) {
    std::lock_guard lock(StandIns().mutex);
    if (exports.empty())
        StandIns().byName.erase(FileKey(fileName));
    else
        StandIns().byName[FileKey(fileName)] = std::move(exports);
}

}  // namespace platform
