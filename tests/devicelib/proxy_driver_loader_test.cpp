/*
 * Runs the driver loader on simulated machines and checks the files, service, descriptor and last
 * error it leaves behind. An image normally passes from the descriptor to a cached copy and from
 * there to the drivers folder, unless an override file that verifies takes its place; then the
 * service starts and its device is opened. Programs on one machine share a named mutex, which
 * guards these decisions, and the driver's reference count, which decides whether it may be
 * replaced or removed. StartMachine gives a fresh machine, so files are prepared after it, and the
 * two-process tests enter a process before they call the loader.
 */
#include "devicelib/proxy_driver_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_errors.h"
#include "sim/kov_upx_driver.h"
#include "tests/devicelib/driver_bench.h"

namespace {

using drivertest::Carried;
using drivertest::Image;
using drivertest::Version;

class LoaderTest : public drivertest::DriverBench {};

TEST_F(LoaderTest, MachineIndexAndWow64FlagFollowTheMachine) {
    struct Case {
        std::string arch;
        std::string extra;  // machine facts beyond the arch
        DWORD index;
        // TRUE where a 32-bit process runs on a machine with a wider native processor.
        BOOL wow64;
    };
    const std::vector<Case> cases = {
        {"x86", "", DRIVER_MACHINE_X86, FALSE},
        {"x64", "", DRIVER_MACHINE_X64, TRUE},
        {"arm64", "", DRIVER_MACHINE_ARM64, TRUE},
        // Without IsWow64Process2: IsWow64Process and the native processor.
        {"x86", R"(, "missingFunctions": ["kernel32!IsWow64Process2"])", DRIVER_MACHINE_X86, FALSE},
        {"x64", R"(, "missingFunctions": ["kernel32!IsWow64Process2"])", DRIVER_MACHINE_X64, TRUE},
        {"arm64", R"(, "missingFunctions": ["kernel32!IsWow64Process2"])", DRIVER_MACHINE_ARM64, TRUE},
        // Neither: the index stays as it was and the flag is false.
        {"x64", R"(, "missingFunctions": ["kernel32!IsWow64Process2", "kernel32!IsWow64Process"])", 77, FALSE},
    };
    for (const Case& c : cases) {
        StartMachine(c.arch, c.extra);
        // 77 is no valid index, so a call that leaves the variable alone can be told from one that
        // writes 0, the x86 index. The last row expects exactly that.
        DWORD index = 77;
        EXPECT_EQ(GetNativeMachine(&index), c.wow64) << c.arch << c.extra;
        EXPECT_EQ(index, c.index) << c.arch << c.extra;
    }
}

TEST_F(LoaderTest, InstallsTheImageOfTheMachineAndOpensItsDevice) {
    for (const std::string arch : {"x86", "x64", "arm64"}) {
        StartMachine(arch);
        Carried carried({2, 4, 1, 0});
        ASSERT_EQ(InstallProxyDriver(&carried.desc), 1) << arch << " " << GetLastError();
        // The install writes the index it chose into the descriptor, and the rest of the loop uses
        // it to find the matching image.
        const DWORD index = carried.desc.machineIndex;
        // The indexes have a gap: arm64 is 3, not 2.
        EXPECT_EQ(index, arch == "x86" ? 0u : arch == "x64" ? 1u : 3u);
        EXPECT_EQ(carried.desc.wow64, arch == "x86" ? FALSE : TRUE);
        EXPECT_NE(carried.desc.device, nullptr);
        EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), carried.images[index]);
        EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
        // The one reference is the device handle in the descriptor.
        EXPECT_EQ(RefCount(), 1);
        // The short-lived copy is gone, the cached one stays for the next time.
        EXPECT_FALSE(Exists(DriverTemporaryPath(L"KovUpx")));
        EXPECT_EQ(Read(DriverCachedPath(L"KovUpx")), carried.images[index]);
        ASSERT_NE(sim::RunningKovUpx(), nullptr);
        // Only the x86 driver works without the wide layouts.
        EXPECT_EQ(sim::RunningKovUpx()->WideLayouts(), arch != "x86");

        // Nobody else has the device open, so this uninstall also removes the service and the
        // installed file.
        EXPECT_EQ(UninstallProxyDriver(&carried.desc), 1);
        EXPECT_EQ(carried.desc.device, nullptr);
        EXPECT_EQ(carried.desc.mutex, nullptr);
        // 0 means that there is no service at all; a stopped one would be SERVICE_STOPPED, which
        // is 1.
        EXPECT_EQ(ServiceState(), 0u);
        EXPECT_FALSE(Exists(DriverInstalledPath(L"KovUpx")));
    }
}

TEST_F(LoaderTest, AnyOtherMachineHasNoImage) {
    StartMachine("x64");
    // Starts from the x64 facts and changes only the native machine, so nothing else can explain
    // the failure.
    platform::MachineFacts facts = platform::Machine();
    facts.nativeMachine = 0x0200;  // Itanium
    platform::SetMachine(facts);
    Carried carried({1, 0, 0, 0});
    // A failing path that forgot to set its own error would let this value through, and the check
    // below would see it.
    SetLastError(ERROR_GEN_FAILURE);  // left over from an earlier call
    EXPECT_EQ(InstallProxyDriver(&carried.desc), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(carried.desc.machineIndex, DRIVER_MACHINE_OTHER);
    // The install gives up before it writes any file.
    EXPECT_FALSE(Exists(DriverCachedPath(L"KovUpx")));
    EXPECT_EQ(ServiceState(), 0u);
}

TEST_F(LoaderTest, ADescriptorWithoutAnImageForTheMachineFailsTheSameWay) {
    StartMachine("x64");
    Carried carried({1, 0, 0, 0});
    // The machine is a supported one here, but its slot in the descriptor is empty. The result
    // must be the same as for an unknown machine, not an attempt to write an empty driver file.
    carried.desc.images[DRIVER_MACHINE_X64] = nullptr;
    carried.desc.sizes[DRIVER_MACHINE_X64] = 0;
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_EQ(InstallProxyDriver(&carried.desc), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(carried.desc.mutex, nullptr);
    EXPECT_FALSE(Exists(DriverCachedPath(L"KovUpx")));
    EXPECT_EQ(ServiceState(), 0u);
}

TEST_F(LoaderTest, ASecondInstallWhileOpenTouchesNothing) {
    StartMachine("x64");
    Carried carried({1, 0, 0, 0});
    ASSERT_EQ(InstallProxyDriver(&carried.desc), 1);
    HANDLE device = carried.desc.device;
    // The missing file serves as a probe: an install that ran all its steps again would write the
    // cached copy anew.
    std::filesystem::remove(Host(DriverCachedPath(L"KovUpx")));
    EXPECT_EQ(InstallProxyDriver(&carried.desc), 1);
    // The same handle and a count of 1 show that the device was not opened a second time.
    EXPECT_EQ(carried.desc.device, device);
    EXPECT_FALSE(Exists(DriverCachedPath(L"KovUpx")));
    EXPECT_EQ(RefCount(), 1);
}

TEST_F(LoaderTest, VersionComparison) {
    StartMachine("x64");
    // The override paths merely supply two file names here; no install takes place in this test.
    const std::wstring a = DriverOverridePath(L"a"), b = DriverOverridePath(L"b");
    struct Case {
        std::vector<BYTE> a, b;
        bool newer;
    };
    const WORD m = IMAGE_FILE_MACHINE_AMD64;
    // A version block far larger than the fixed part the comparison reads.
    platform::ImageRecord talkative;
    talkative.driverName = L"KovUpx";
    talkative.machine = m;
    talkative.version = platform::MakeVersionRecord(2, 4, 1, 2);
    // 64 comments of 200 characters come to 12800 characters, or 25600 bytes in UTF-16, before
    // names and headers.
    for (int i = 0; i < 64; ++i)
        talkative.version->strings.push_back(
            {{0x0409, 0x04B0}, L"Comment" + std::to_wstring(i), std::wstring(200, L'x')});
    const std::vector<Case> cases = {
        {Image(m, {2, 4, 1, 1}), Image(m, {2, 4, 1, 0}), true},   // revision decides
        {Image(m, {2, 4, 0, 9}), Image(m, {2, 4, 1, 0}), false},  // build before revision
        {Image(m, {3, 0, 0, 0}), Image(m, {2, 9, 9, 9}), true},   // major first
        {Image(m, {2, 3, 9, 9}), Image(m, {2, 4, 0, 0}), false},  // minor before build
        {Image(m, {2, 4, 1, 0}), Image(m, {2, 4, 1, 0}), false},  // equal is not newer
        {Image(m, {1, 0, 0, 0}), drivertest::UnversionedImage(m), true},  // B unreadable
        {drivertest::UnversionedImage(m), Image(m, {9, 0, 0, 0}), true},  // A unreadable
        {platform::BuildImage(talkative), Image(m, {2, 4, 1, 1}), true},  // a large block
        {Image(m, {2, 4, 1, 3}), platform::BuildImage(talkative), true},
        {Image(m, {2, 4, 1, 2}), platform::BuildImage(talkative), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Write(a, cases[i].a);
        Write(b, cases[i].b);
        EXPECT_EQ(IsDriverFileNewer(a, b), cases[i].newer) << "case " << i;
    }
    std::filesystem::remove(Host(b));
    // A missing file has no readable version and is treated like an unversioned one.
    EXPECT_TRUE(IsDriverFileNewer(a, b));  // B missing
}

TEST_F(LoaderTest, TheCachedCopyIsReplacedOnlyByANewerCarriedImage) {
    const WORD m = IMAGE_FILE_MACHINE_AMD64;
    struct Case {
        std::vector<BYTE> cached;
        Version carried;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {Image(m, {2, 4, 1, 0}), {2, 4, 0, 9}, false},
        {Image(m, {2, 4, 1, 0}), {2, 4, 1, 1}, true},
        {Image(m, {2, 4, 1, 0}), {3, 0, 0, 0}, true},
        {drivertest::UnversionedImage(m), {1, 0, 0, 0}, true},
        // A cached copy that is not ours is never installed from.
        {Image(m, {9, 0, 0, 0}, L"Someone Else"), {1, 0, 0, 0}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        StartMachine("x64");
        Write(DriverCachedPath(L"KovUpx"), cases[i].cached);
        Carried carried(cases[i].carried);
        ASSERT_EQ(InstallProxyDriver(&carried.desc), 1) << "case " << i;
        // Index 1 is the x64 image, the one this machine uses.
        const std::vector<BYTE> expected = cases[i].replaced ? carried.images[1] : cases[i].cached;
        EXPECT_EQ(Read(DriverCachedPath(L"KovUpx")), expected) << "case " << i;
        // The cached copy is what gets installed.
        EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), expected) << "case " << i;
        UninstallProxyDriver(&carried.desc);
    }
}

TEST_F(LoaderTest, AnOverrideIsUsedOnlyWhenItVerifiesAndIsOurs) {
    const WORD m = IMAGE_FILE_MACHINE_AMD64;
    struct Case {
        std::string what;
        std::vector<BYTE> override;
        bool used;
    };
    const std::vector<Case> cases = {
        {"ours", Image(m, {1, 0, 0, 7}), true},
        {"bad signature", Image(m, {1, 0, 0, 7}, kOwnDriverSigner, false), false},
        {"foreign signer", Image(m, {1, 0, 0, 7}, L"Someone Else"), false},
        {"unsigned", [&] {
             // Built by hand because the record must be left without a signer.
             platform::ImageRecord r;
             r.driverName = L"KovUpx";
             r.machine = m;
             r.version = platform::MakeVersionRecord(1, 0, 0, 7);
             return platform::BuildImage(r);
         }(),
         false},
    };
    for (const Case& c : cases) {
        StartMachine("x64");
        Write(DriverOverridePath(L"KovUpx"), c.override);
        Carried carried({1, 0, 0, 0});
        ASSERT_EQ(InstallProxyDriver(&carried.desc), 1) << c.what;
        // A refused override does not fail the install; the carried image is used instead.
        EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), c.used ? c.override : carried.images[1]) << c.what;
        UninstallProxyDriver(&carried.desc);
    }
}

TEST_F(LoaderTest, ASignerOtherThanOurDefaultCanBeExpected) {
    StartMachine("x64");
    Write(DriverOverridePath(L"KovUpx"), Image(IMAGE_FILE_MACHINE_AMD64, {1, 0, 0, 7}, L"Lab Signing"));
    Carried carried({1, 0, 0, 0});
    // Our own carried images are not that signer's: nothing is copied into
    // the drivers folder but the override.
    ASSERT_EQ(InstallProxyDriver(&carried.desc, L"Lab Signing"), 1);
    EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")),
              Image(IMAGE_FILE_MACHINE_AMD64, {1, 0, 0, 7}, L"Lab Signing"));
}

TEST_F(LoaderTest, AnUnusedOlderDriverIsStoppedReplacedAndStartedAgain) {
    StartMachine("x64");
    Carried old({1, 0, 0, 0});
    ASSERT_EQ(InstallProxyDriver(&old.desc), 1);
    // The program ended without uninstalling: the service runs, nobody uses it.
    CloseHandle(old.desc.device);
    // The handle was closed by hand, so the descriptor must forget it, or it would still look
    // open.
    old.desc.device = nullptr;
    // Kept so that a driver started anew can be told from one that simply went on running.
    auto before = sim::RunningKovUpx();
    // A count of zero is what allows the next install to stop the service.
    ASSERT_EQ(RefCount(), 0);

    Carried newer({1, 0, 0, 1});
    ASSERT_EQ(InstallProxyDriver(&newer.desc), 1);
    EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), newer.images[1]);
    EXPECT_NE(sim::RunningKovUpx(), before);
    EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
    EXPECT_EQ(RefCount(), 1);
}

// A file in the drivers folder that is not ours is never installed from,
// however new it claims to be: with no service running it is replaced by
// the carried image. One of ours that is not older stays, as always.
TEST_F(LoaderTest, AnInstalledFileThatIsNotOursIsReplacedBeforeTheServiceStarts) {
    struct Case {
        std::string what;
        std::string arch;
        std::vector<BYTE> installed;
        bool replaced;
    };
    const WORD x86 = IMAGE_FILE_MACHINE_I386, x64 = IMAGE_FILE_MACHINE_AMD64, arm64 = IMAGE_FILE_MACHINE_ARM64;
    const std::vector<Case> cases = {
        {"another signer", "x64", Image(x64, {9, 0, 0, 0}, L"Someone Else"), true},
        {"another signer", "arm64", Image(arm64, {9, 0, 0, 0}, L"Someone Else"), true},
        {"another signer", "x86", Image(x86, {9, 0, 0, 0}, L"Someone Else"), true},
        // An x86 machine would start these too.
        {"an invalid signature", "x86", Image(x86, {9, 0, 0, 0}, kOwnDriverSigner, false), true},
        {"unsigned", "x86", drivertest::UnsignedImage(x86, {9, 0, 0, 0}), true},
        {"ours and newer", "x64", Image(x64, {9, 0, 0, 0}), false},
    };
    for (const Case& c : cases) {
        StartMachine(c.arch);
        // Only the file is put in place; no service exists yet, so nothing has to be stopped
        // before it is replaced.
        Write(DriverInstalledPath(L"KovUpx"), c.installed);
        Carried carried({1, 0, 0, 0});
        ASSERT_EQ(InstallProxyDriver(&carried.desc), 1) << c.what << " " << c.arch << " " << GetLastError();
        // The index is known only after the install has filled it in, so the expected image is
        // picked here.
        const std::vector<BYTE>& expected = c.replaced ? carried.images[carried.desc.machineIndex] : c.installed;
        EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), expected) << c.what << " " << c.arch;
        EXPECT_EQ(ServiceState(), SERVICE_RUNNING) << c.what << " " << c.arch;
        UninstallProxyDriver(&carried.desc);
    }
}

// Loaders of two simulated processes of one machine, each with its own
// descriptor, as two programs of ours would be.
class TwoProcesses : public drivertest::DriverBench {
protected:
    void SetUp() override {
        StartMachine("x64");
        // Both processes belong to the bench's current machine and therefore have to be made after
        // StartMachine.
        first = sim::Bench::Current()->NewProcess();
        second = sim::Bench::Current()->NewProcess();
    }
    void TearDown() override {
        // The processes came from the bench, so they end before it is taken down.
        first.reset();
        second.reset();
        DriverBench::TearDown();
    }
    // Another program's loader, which trusts another signer, installs that
    // signer's KovUpx from its override file and keeps its device open.
    void InstallForeignDriver(platform::Process& process, Carried* foreign) {
        platform::ScopedProcess in(process);
        const std::wstring override = DriverOverridePath(L"KovUpx");
        Write(override, Image(IMAGE_FILE_MACHINE_AMD64, {9, 0, 0, 0}, L"Someone Else"));
        // A failed ASSERT leaves only this helper; the calling test goes on and has to notice
        // through its own checks.
        ASSERT_EQ(InstallProxyDriver(&foreign->desc, L"Someone Else"), 1);
        // Later installs on this machine then find only the installed driver and no override.
        std::filesystem::remove(Host(override));
    }
    std::unique_ptr<platform::Process> first, second;
};

TEST_F(TwoProcesses, ShareOneDriverAndTheLastUninstallRemovesIt) {
    Carried a({1, 0, 0, 0}), b({1, 0, 0, 5});
    {
        // The loader acts for the process entered here; the braces end that before the other
        // process has its turn.
        platform::ScopedProcess in(*first);
        ASSERT_EQ(InstallProxyDriver(&a.desc), 1);
    }
    auto driver = sim::RunningKovUpx();
    {
        platform::ScopedProcess in(*second);
        ASSERT_EQ(RefCount(), 1);  // what the second loader sees
        ASSERT_EQ(InstallProxyDriver(&b.desc), 1);
    }
    // Neither stopped nor replaced, though the second carries a newer image.
    EXPECT_EQ(sim::RunningKovUpx(), driver);
    EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), a.images[1]);
    EXPECT_EQ(RefCount(), 2);

    {
        platform::ScopedProcess in(*first);
        // The count drops from 2 to 1, so this call closes its own device and leaves service and
        // file to the other program.
        EXPECT_EQ(UninstallProxyDriver(&a.desc), 1);
    }
    EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
    EXPECT_TRUE(Exists(DriverInstalledPath(L"KovUpx")));
    EXPECT_EQ(RefCount(), 1);
    {
        platform::ScopedProcess in(*second);
        // The count reaches 0, and this call clears everything away.
        EXPECT_EQ(UninstallProxyDriver(&b.desc), 1);
    }
    EXPECT_EQ(ServiceState(), 0u);
    EXPECT_FALSE(Exists(DriverInstalledPath(L"KovUpx")));
}

TEST_F(TwoProcesses, AnUnusedDriverOfAnotherSignerIsStoppedAndReplaced) {
    Carried foreign({1, 0, 0, 0}), ours({1, 0, 0, 0});
    InstallForeignDriver(*second, &foreign);
    {
        // That program ended without uninstalling.
        platform::ScopedProcess in(*second);
        CloseHandle(foreign.desc.device);
        foreign.desc.device = nullptr;
    }
    auto before = sim::RunningKovUpx();
    // With a handle still open the driver could not be stopped, and the install would fail as in
    // the next test.
    ASSERT_EQ(RefCount(), 0);

    platform::ScopedProcess in(*first);
    ASSERT_EQ(InstallProxyDriver(&ours.desc), 1) << GetLastError();
    EXPECT_EQ(Read(DriverInstalledPath(L"KovUpx")), ours.images[1]);
    EXPECT_NE(sim::RunningKovUpx(), before);
    EXPECT_EQ(RefCount(), 1);
    UninstallProxyDriver(&ours.desc);
}

// When a file that is not ours cannot be replaced, nothing is started from
// it and its device is not opened: the installation fails.
TEST_F(TwoProcesses, AnUntrustedDriverFileThatCannotBeReplacedIsNeitherStartedNorOpened) {
    // In the first two setups the other program's open device keeps the driver in use; in the
    // third no service exists, but the file refuses to be written.
    enum class Setup { RunningForAnotherProgram, NoServiceManager, ReadOnlyFile };
    struct Case {
        std::string what;
        Setup setup;
    };
    const std::vector<Case> cases = {
        {"the service runs for another program", Setup::RunningForAnotherProgram},
        {"no service manager, the service runs for another program", Setup::NoServiceManager},
        {"the file cannot be overwritten", Setup::ReadOnlyFile},
    };
    namespace fs = std::filesystem;
    const std::vector<BYTE> theirs = Image(IMAGE_FILE_MACHINE_AMD64, {9, 0, 0, 0}, L"Someone Else");
    for (const Case& c : cases) {
        // GoogleTest calls SetUp once for the whole test, so the loop calls it again to keep one
        // row's files and service out of the next.
        SetUp();  // a new machine each time
        Carried foreign({1, 0, 0, 0}), ours({1, 0, 0, 0});
        const std::wstring installed = DriverInstalledPath(L"KovUpx");
        if (c.setup == Setup::ReadOnlyFile) {
            Write(installed, theirs);
            fs::permissions(Host(installed), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        } else {
            InstallForeignDriver(*second, &foreign);
        }
        if (c.setup == Setup::NoServiceManager) {
            // Access is taken away only now, because installing the foreign driver needed the
            // service manager.
            platform::MachineFacts facts = platform::Machine();
            facts.scmAccess = false;
            platform::SetMachine(facts);
        }
        // Taken before the attempt; an unchanged count afterwards shows that our loader did not
        // leave the foreign device open.
        const long long refCount = RefCount();
        auto running = sim::RunningKovUpx();

        {
            platform::ScopedProcess in(*first);
            // Makes sure that the error read below was set by this call.
            SetLastError(0);
            EXPECT_EQ(InstallProxyDriver(&ours.desc), 0) << c.what;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_IMAGE_HASH) << c.what;
            EXPECT_EQ(ours.desc.device, nullptr) << c.what;
            // A mutex handle left here would mean that the failure path skipped its clean-up.
            EXPECT_EQ(ours.desc.mutex, nullptr) << c.what;
        }
        EXPECT_EQ(RefCount(), refCount) << c.what;
        EXPECT_EQ(sim::RunningKovUpx(), running) << c.what;
        EXPECT_EQ(Read(installed), theirs) << c.what;
        // Only this setup began without a service, so only here does state 0 prove that none was
        // created.
        if (c.setup == Setup::ReadOnlyFile) {
            EXPECT_EQ(ServiceState(), 0u) << c.what;
        }

        platform::ScopedProcess in(*second);
        // In the read-only setup nothing was installed through this descriptor, so the result is
        // not checked.
        UninstallProxyDriver(&foreign.desc);
    }
}

struct InstallJob {
    platform::Process* process;
    PROXY_DRIVER_DESC* desc;
    // -1 is neither of the loader's results, so a thread that never ran cannot pass for a failed
    // install.
    int result = -1;
    DWORD error = 0;
};

DWORD RunInstall(LPVOID parameter) {
    auto* job = static_cast<InstallJob*>(parameter);
    job->result = InstallProxyDriver(job->desc);
    // The last error is kept per thread, so it has to be fetched here, straight after the call;
    // the thread that waits would read its own.
    job->error = GetLastError();
    return 0;
}

// Installs on a thread of its own in the process, so that a mutex the
// calling thread might still own cannot make the wait succeed.
InstallJob InstallOnAnotherThread(platform::Process& process, PROXY_DRIVER_DESC* desc) {
    // The thread works on this local variable, which is sound only because the function waits for
    // the thread to end before it returns.
    InstallJob job{&process, desc};
    // Entered before CreateThread, so that the new thread is started from inside the given
    // process.
    platform::ScopedProcess in(process);
    HANDLE thread = CreateThread(nullptr, 0, RunInstall, &job, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    return job;
}

TEST_F(TwoProcesses, AFailureAfterTheMutexIsTakenStillReleasesIt) {
    struct Case {
        std::string what;
        bool lockTemp;        // the temporary folder takes no new files
        std::wstring driver;  // what the first loader's images load
    };
    // The first row fails late, when the service is to start, the second as soon as a file has to
    // be written. Both points lie behind the taking of the mutex.
    const std::vector<Case> cases = {
        {"the service does not start", false, L"NoSuchDriver"},
        {"the temporary copy cannot be written", true, L"KovUpx"},
    };
    namespace fs = std::filesystem;
    for (const Case& c : cases) {
        SetUp();  // a new machine each time
        Carried broken({1, 0, 0, 0}, c.driver), good({1, 0, 0, 1});
        const fs::path temp = fs::path(Host(DriverCachedPath(L"KovUpx"))).parent_path();
        // Without write permission on the folder no new file can be created in it.
        if (c.lockTemp) fs::permissions(temp, fs::perms::owner_write, fs::perm_options::remove);
        // Virtual time moves on while a thread waits, so a wait for a mutex that was never
        // released would show in the difference.
        const std::uint64_t start = platform::VirtualClock::Instance().NowMicroseconds();
        EXPECT_EQ(InstallOnAnotherThread(*first, &broken.desc).result, 0) << c.what;
        EXPECT_EQ(broken.desc.mutex, nullptr) << c.what;
        // The permission returns before the second install, which needs the same folder.
        if (c.lockTemp) fs::permissions(temp, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(InstallOnAnotherThread(*second, &good.desc).result, 1) << c.what;
        // No wait for the mutex on the way.
        EXPECT_LT(platform::VirtualClock::Instance().NowMicroseconds() - start, 1000000u) << c.what;
        platform::ScopedProcess in(*second);
        UninstallProxyDriver(&good.desc);
    }
}

// Holds the named mutex in a process of its own until told to let go (or
// to end without releasing it).
class MutexHolder {
public:
    MutexHolder(platform::Process& process, bool release) : m_process(process), m_release(release) {
        platform::ScopedProcess in(process);
        // Both events are manual-reset: once set they stay set, so it does not matter whether the
        // waiting side arrives before or after the signal.
        m_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
        // When the constructor returns the mutex is really held, so a test can start its install
        // at once without a race.
        WaitForSingleObject(m_holding, INFINITE);
    }
    ~MutexHolder() {
        platform::ScopedProcess in(m_process);
        // Also right after LetGo: setting the event again changes nothing, and waiting for an
        // ended thread returns immediately.
        SetEvent(m_go);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_go);
        CloseHandle(m_holding);
    }
    void LetGo() {
        platform::ScopedProcess in(m_process);
        SetEvent(m_go);
        // Waiting for the end of the thread matters when the mutex is not released, since it
        // becomes abandoned only when its owner ends.
        WaitForSingleObject(m_thread, INFINITE);
    }

private:
    // Static because CreateThread takes a plain function; the object arrives through the
    // parameter.
    static DWORD Run(LPVOID parameter) {
        auto* self = static_cast<MutexHolder*>(parameter);
        // Another program may have made it already: then initial ownership
        // is not given, so wait for it as every program does.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, kDriverRefCountMutexName);
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(self->m_holding);
        WaitForSingleObject(self->m_go, INFINITE);
        // Without this call the thread ends as the owner, and Windows hands the mutex to the next
        // waiter as abandoned.
        if (self->m_release) ReleaseMutex(mutex);
        CloseHandle(mutex);
        return 0;
    }
    // Only a reference, so the process has to outlive the holder; the tests keep it in the
    // fixture.
    platform::Process& m_process;
    bool m_release;
    HANDLE m_go = nullptr, m_holding = nullptr, m_thread = nullptr;
};

TEST_F(TwoProcesses, AMutexHeldElsewhereFailsTheInstallAfterTheBound) {
    Carried carried({1, 0, 0, 0});
    // Holds on until the end of the test, so the install has no chance of getting the mutex.
    MutexHolder holder(*second, true);
    const std::uint64_t start = platform::VirtualClock::Instance().NowMicroseconds();
    InstallJob job = InstallOnAnotherThread(*first, &carried.desc);
    EXPECT_EQ(job.result, 0);
    EXPECT_EQ(job.error, ERROR_TIMEOUT);
    // An exact comparison is possible because the time is virtual. The clock counts microseconds
    // and the bound is in milliseconds, hence the factor of 1000.
    EXPECT_EQ(platform::VirtualClock::Instance().NowMicroseconds() - start, kDriverMutexTimeoutMs * 1000ull);
    // Nothing was written or installed while another program decides.
    EXPECT_FALSE(Exists(DriverCachedPath(L"KovUpx")));
    EXPECT_EQ(ServiceState(), 0u);
}

TEST_F(TwoProcesses, AnUninstallThatCannotGetTheMutexLeavesServiceAndFile) {
    Carried carried({1, 0, 0, 0});
    {
        platform::ScopedProcess in(*first);
        ASSERT_EQ(InstallProxyDriver(&carried.desc), 1);
    }
    // Created after the install, and it gets the mutex, which also shows that a finished install
    // does not go on owning it.
    MutexHolder holder(*second, true);
    {
        platform::ScopedProcess in(*first);
        // Still a success: the device is closed, but without the mutex the loader cannot rule out
        // that another program is just starting to use the driver, so it removes nothing.
        EXPECT_EQ(UninstallProxyDriver(&carried.desc), 1);
    }
    EXPECT_EQ(carried.desc.device, nullptr);
    EXPECT_EQ(RefCount(), 0);
    // The count is already 0, so a later install may stop and replace this driver.
    EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
    EXPECT_TRUE(Exists(DriverInstalledPath(L"KovUpx")));
}

TEST_F(TwoProcesses, AnAbandonedMutexCountsAsAcquired) {
    Carried carried({1, 0, 0, 0});
    MutexHolder holder(*second, false);
    holder.LetGo();  // its thread ends owning the mutex
    // A wait that ends with WAIT_ABANDONED gives ownership just as WAIT_OBJECT_0 does. Taking it
    // for a failure would block every later install after one program had crashed.
    InstallJob job = InstallOnAnotherThread(*first, &carried.desc);
    EXPECT_EQ(job.result, 1);
    platform::ScopedProcess in(*first);
    // Runs on a different thread from the install, which works because the mutex is not kept in
    // between.
    UninstallProxyDriver(&carried.desc);
    EXPECT_EQ(ServiceState(), 0u);
}

TEST_F(LoaderTest, WithoutTheServiceManagerOnlyAnInstalledServiceCanBeOpened) {
    // No service has been installed on this fresh machine, so there is no device to fall back on.
    StartMachine("x64", R"(, "scmAccess": false)");
    Carried carried({1, 0, 0, 0});
    EXPECT_EQ(InstallProxyDriver(&carried.desc), 0);
    // The error tells of the missing device, not of the refused access to the service manager.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(carried.desc.mutex, nullptr);
    EXPECT_EQ(ServiceState(), 0u);
}

}  // namespace
