/*
 * Exercises module loading, function lookup by name and the version and architecture calls against
 * a simulated machine. A test describes the machine with MachineFacts and hands it to SetMachine,
 * after which the platform calls answer from those facts. Loaded modules belong to the current
 * process, so the fixture gives each test a Process of its own and makes it current. Tests that
 * expect a failure mostly clear the last error first, so that the code they read must come from
 * the call under test.
 */
#include "platform/modules.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
using RedirectionFn = BOOL (*)(PVOID*);

// The machine facts outlive a test, so they go back to the defaults both before and after it. The
// process is declared before the scope that makes it current: members are destroyed in reverse
// order, so the scope ends while its process still exists.
class Modules : public ::testing::Test {
protected:
    void SetUp() override { platform::SetMachine(platform::MachineFacts{}); }
    void TearDown() override { platform::SetMachine(platform::MachineFacts{}); }

    // Starts from default facts, so a call also undoes whatever else an earlier SetMachine had
    // changed.
    static void UseMachine(WORD native) {
        platform::MachineFacts facts;
        facts.nativeMachine = native;
        platform::SetMachine(facts);
    }

    platform::Process process;
    platform::ScopedProcess scope{process};
};

TEST_F(Modules, SystemModulesLoadByAnySpellingAndGiveOurFunctions) {
    for (const wchar_t* name : {L"kernel32", L"Kernel32.dll", L"KERNEL32.DLL"}) {
        HMODULE kernel = LoadLibraryW(name);
        ASSERT_NE(kernel, nullptr) << name;
        auto isWow64Process2 = reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel, "IsWow64Process2"));
        ASSERT_NE(isWow64Process2, nullptr);
        // Neither output may keep its starting 1: the default machine reports AMD64 as its native
        // type.
        USHORT processMachine = 1, nativeMachine = 1;
        EXPECT_TRUE(isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine));
        EXPECT_EQ(nativeMachine, IMAGE_FILE_MACHINE_AMD64);
        EXPECT_TRUE(FreeLibrary(kernel));
    }
    for (const char* name : {"WmiOpenBlock", "WmiDevInstToInstanceNameW", "WmiQuerySingleInstanceW",
                             "WmiSetSingleInstanceW", "WmiCloseBlock"}) {
        // Each round loads and frees the module once, which keeps the load count balanced whatever
        // the lookup gives.
        HMODULE advapi = LoadLibraryW(L"advapi32.dll");
        EXPECT_NE(GetProcAddress(advapi, name), nullptr) << name;
        FreeLibrary(advapi);
    }
    HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
    EXPECT_NE(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"), nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(ntdll, "rtlgetntversionnumbers"), nullptr) << "function names keep their case";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    FreeLibrary(ntdll);
}

TEST_F(Modules, AFunctionTheMachineLacksIsNotFound) {
    platform::MachineFacts facts;
    // An entry is written as module, exclamation mark and function, with the module named without
    // ".dll".
    facts.missingFunctions = {"kernel32!IsWow64Process2"};
    platform::SetMachine(facts);
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel, "IsWow64Process2"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(kernel, "IsWow64Process"), nullptr) << "the fallback is still there";
    FreeLibrary(kernel);
}

TEST_F(Modules, LoadsAreCountedPerProcess) {
    HMODULE first = LoadLibraryW(L"advapi32");
    HMODULE second = LoadLibraryW(L"ADVAPI32.DLL");
    EXPECT_EQ(first, second);
    // Two loads were counted under one handle, so the first free only lowers the count and the
    // handle goes on working. The second free ends it, and from then on both lookup and free
    // report an invalid handle.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_NE(GetProcAddress(second, "WmiOpenBlock"), nullptr) << "one load is left";
    EXPECT_TRUE(FreeLibrary(second));
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(second, "WmiOpenBlock"), nullptr) << "freed as often as loaded";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The load is counted in the fixture's process. Once the other process is current, the same
    // handle value means nothing there.
    HMODULE here = LoadLibraryW(L"kernel32");
    platform::Process other;
    platform::ScopedProcess inOther(other);
    EXPECT_EQ(GetProcAddress(here, "IsWow64Process"), nullptr) << "not loaded in the other process";
}

TEST_F(Modules, OtherModulesAreFilesOfTheProgramFolder) {
    TempFolder folder;
    // The folder of the image path is where plain module names are looked up. No file named
    // cabraflux is written, so only the path matters here.
    process.SetImagePath(folder.Wide("cabraflux"));
    // The two letters "MZ" are enough content for the file to load as a module.
    folder.Write("Helper.dll", "MZ");

    HMODULE helper = LoadLibraryW(L"Helper.dll");
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(LoadLibraryW(L"HELPER"), helper) << "\".dll\" is added, and case is ignored";
    EXPECT_EQ(LoadLibraryW(folder.Wide("Helper.dll").c_str()), helper) << "the same file by its path";
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(helper, "IsWow64Process"), nullptr) << "a module of ours has no functions";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Three frees match the three loads above: by file name, by name without extension and by full
    // path.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(FreeLibrary(helper));

    // A plain name and a full path into a folder that does not exist end in the same error.
    for (const std::wstring& missing : {std::wstring(L"Absent.dll"), folder.Wide("nowhere/x.dll")}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(missing.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

// A module handle is found only while the process has the module loaded,
// and asking for it does not count as a load.
TEST_F(Modules, AModuleHandleIsFoundWhileTheModuleIsLoaded) {
    TempFolder folder;
    process.SetImagePath(folder.Wide("cabraflux"));
    folder.Write("Helper.dll", "MZ");
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"Helper.dll"), nullptr) << "not loaded yet";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    HMODULE helper = LoadLibraryW(L"Helper.dll");
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"helper"), helper);
    EXPECT_EQ(GetModuleHandleW(folder.Wide("Helper.dll").c_str()), helper);
    // One free unloads the module although two handle lookups succeeded in between, because only
    // LoadLibraryW raises the count.
    EXPECT_TRUE(FreeLibrary(helper));
    EXPECT_EQ(GetModuleHandleW(L"Helper.dll"), nullptr) << "the handle gave no load of its own";
    EXPECT_EQ(GetModuleHandleW(L"Absent.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"kernel32"), nullptr) << "system modules too, until loaded";
    HMODULE kernel = LoadLibraryW(L"kernel32");
    EXPECT_EQ(GetModuleHandleW(L"KERNEL32.DLL"), kernel);
    FreeLibrary(kernel);
    // A null name needs no earlier load, unlike the names above.
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr) << "the program's own module";
}

TEST_F(Modules, Wow64AndArchitectureFollowTheMachine) {
    struct Case {
        WORD native;
        USHORT processMachine;
        BOOL wow64;
        WORD architecture;
    };
    // The calling process counts as a 32-bit x86 program. On an x86 machine it runs natively, so
    // its process machine is UNKNOWN and the WOW64 flag is FALSE; on AMD64 and ARM64 it runs under
    // WOW64 and is reported as I386.
    const Case cases[] = {
        {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_UNKNOWN, FALSE, PROCESSOR_ARCHITECTURE_INTEL},
        {IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, TRUE, PROCESSOR_ARCHITECTURE_AMD64},
        {IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_I386, TRUE, PROCESSOR_ARCHITECTURE_ARM64},
    };
    for (const Case& c : cases) {
        UseMachine(c.native);
        // 0xEEEE is none of the expected values, so an output the call leaves unwritten fails the
        // comparison. The 7 in the WOW64 flag below serves the same end.
        USHORT processMachine = 0xEEEE, nativeMachine = 0xEEEE;
        ASSERT_TRUE(IsWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine));
        EXPECT_EQ(processMachine, c.processMachine) << c.native;
        EXPECT_EQ(nativeMachine, c.native);
        BOOL wow64 = 7;
        ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
        EXPECT_EQ(wow64, c.wow64);
        SYSTEM_INFO info;
        GetNativeSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, c.architecture);
        EXPECT_EQ(info.dwPageSize, 4096u);
    }
    SetLastError(0);
    BOOL wow64 = FALSE;
    // 0x100 was never handed out in this process, so it stands for a bad process handle.
    EXPECT_FALSE(IsWow64Process(ULongToHandle(0x100), &wow64));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Modules, RedirectionIsSwitchedPerThreadUnderWow64Only) {
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    // The pointers come from GetProcAddress, the way a program reaches functions that some Windows
    // versions lack. The cast must repeat the exact signature, since nothing checks it.
    auto disable = reinterpret_cast<RedirectionFn>(GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
    auto revert =
        reinterpret_cast<BOOL (*)(PVOID)>(GetProcAddress(kernel, "Wow64RevertWow64FsRedirection"));
    ASSERT_TRUE(disable && revert);

    // Each disable stores the state it found, and the matching revert puts that state back. Here
    // old holds "enabled" and nested holds "disabled", so the reverts must run in the opposite
    // order: nested leaves redirection off, old turns it on again.
    PVOID old = nullptr;
    ASSERT_TRUE(disable(&old));
    EXPECT_TRUE(platform::Wow64FsRedirectionDisabled());
    PVOID nested = nullptr;
    ASSERT_TRUE(disable(&nested));
    ASSERT_TRUE(revert(nested));
    EXPECT_TRUE(platform::Wow64FsRedirectionDisabled()) << "the inner revert restores the outer state";
    ASSERT_TRUE(revert(old));
    EXPECT_FALSE(platform::Wow64FsRedirectionDisabled());
    FreeLibrary(kernel);

    // On a native x86 machine there is no WOW64 and so no redirection to switch: both calls fail.
    UseMachine(IMAGE_FILE_MACHINE_I386);
    SetLastError(0);
    EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(Wow64RevertWow64FsRedirection(old));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(Modules, VersionCallsReportTheMachine) {
    DWORD major = 0, minor = 0, build = 0;
    RtlGetNtVersionNumbers(&major, &minor, &build);
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(minor, 0u);
    // RtlGetNtVersionNumbers keeps flag bits at the top of the build value, so only the low 16
    // bits are compared with 19045.
    EXPECT_EQ(build & 0xFFFF, 19045u);

    OSVERSIONINFOEXW ex{};
    // The size field tells GetVersionExW which of the two structures it was given, so it must be
    // set before the call. The extended structure begins with the fields of the basic one, which
    // is why the cast works. A size four bytes short of the basic structure matches neither and is
    // refused.
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    OSVERSIONINFOW basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    ASSERT_TRUE(GetVersionExW(&basic));
    EXPECT_EQ(basic.dwMajorVersion, 10u);
    basic.dwOSVersionInfoSize = sizeof basic - 4;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&basic));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Modules, VerifyVersionComparesMajorMinorAndServicePackAsOneVersion) {
    // Asks whether the machine is at least the given version. Each VerSetConditionMask call adds
    // one comparison to the mask returned by the one before, so the result has to be passed on.
    // The service pack wanted stays 0 and can't decide a case against the machine.
    auto atLeast = [](DWORD major, DWORD minor) {
        OSVERSIONINFOEXW wanted{};
        wanted.dwOSVersionInfoSize = sizeof wanted;
        wanted.dwMajorVersion = major;
        wanted.dwMinorVersion = minor;
        ULONGLONG mask = 0;
        mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
    };
    struct Case {
        DWORD osMajor, osMinor, major, minor;
        bool expected;
    };
    // The minor number counts only when the major numbers are equal: 6.1 fails against 6.2 on the
    // minor, 5.1 already fails on the major.
    const Case cases[] = {
        {10, 0, 6, 2, true},  // 10.0 is later than 6.2 though 0 < 2
        {6, 2, 6, 2, true}, {6, 3, 6, 2, true}, {6, 1, 6, 2, false}, {5, 1, 6, 2, false},
    };
    for (const Case& c : cases) {
        platform::MachineFacts facts;
        facts.osMajor = c.osMajor;
        facts.osMinor = c.osMinor;
        platform::SetMachine(facts);
        SetLastError(0);
        EXPECT_EQ(atLeast(c.major, c.minor) != FALSE, c.expected) << c.osMajor << "." << c.osMinor;
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
        }
    }

    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    SetLastError(0);
    // A condition mask of 0 names no comparison for the major version, which makes the request
    // itself invalid, and not merely unmet.
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_MAJORVERSION, 0));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

}  // namespace
