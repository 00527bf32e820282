#include "platform/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/image_file.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

const std::wstring kKey = L"System\\CurrentControlSet\\Services\\TestDrv";
const wchar_t* const kDevice = L"\\\\.\\TestDrv";

// An open of the test driver's device: echoes the request bytes.
class EchoFile : public platform::IDeviceFile {
public:
    platform::IoResult IoControl(DWORD, std::span<const BYTE> in, std::span<BYTE> out) override {
        std::size_t n = std::min(in.size(), out.size());
        std::memcpy(out.data(), in.data(), n);
        return {0, static_cast<DWORD>(n), 0};
    }
};

// What the tests see of the drivers they made.
struct DriverLog {
    std::atomic<int> made{0};
    std::atomic<int> stopped{0};
    bool refuseStop = false;
    DWORD startError = 0;
};
DriverLog g_log;

class TestDriver : public platform::IKernelDriver {
public:
    DWORD Start() override { return g_log.startError; }
    std::shared_ptr<platform::IDeviceFile> Open(DWORD, DWORD, DWORD*) override { return std::make_shared<EchoFile>(); }
    bool MayStop(DWORD openHandles) override { return !g_log.refuseStop && openHandles == 0; }
    void Stopped() override { ++g_log.stopped; }
};

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetServices();
        platform::ResetRegistry();
        platform::SetMachine(platform::MachineFacts{});
        platform::SetMachineRoot(folder.Wide("machine"));
        g_log.made = 0;
        g_log.stopped = 0;
        g_log.refuseStop = false;
        g_log.startError = 0;
        platform::RegisterSimulatedDriver(L"TestDrv", [] {
            ++g_log.made;
            return std::make_shared<TestDriver>();
        });
        WriteDriver("TestDrv.sys", Image());
    }
    void TearDown() override {
        platform::ResetServices();
        platform::UnregisterSimulatedDriver(L"TestDrv");
        platform::SetMachine(platform::MachineFacts{});
        platform::SetMachineRoot(L"");
    }

    static platform::ImageRecord Image(const std::wstring& kind = L"TestDrv") {
        platform::ImageRecord record;
        record.driverName = kind;
        record.machine = IMAGE_FILE_MACHINE_AMD64;
        record.version = platform::MakeVersionRecord(1, 0, 0, 0);
        record.signature = platform::SignatureRecord{true, L"Test Signer"};
        return record;
    }
    std::wstring WriteDriver(const std::string& name, const platform::ImageRecord& record) {
        return folder.Write("machine/Windows/System32/drivers/" + name, platform::BuildImage(record));
    }
    std::wstring DriverPath(const std::string& name) {
        return folder.Wide("machine/Windows/System32/drivers/" + name);
    }

    static SC_HANDLE Manager() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(scm, nullptr) << GetLastError();
        return scm;
    }
    // The loader's creation: kernel driver, demand start, image path.
    static SC_HANDLE Create(const std::wstring& image, const wchar_t* name = L"TestDrv") {
        SC_HANDLE scm = Manager();
        SC_HANDLE service =
            CreateServiceW(scm, name, name, SERVICE_START | SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS,
                           SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, image.c_str(), nullptr,
                           nullptr, nullptr, nullptr, nullptr);
        CloseServiceHandle(scm);
        return service;
    }
    static DWORD State(SC_HANDLE service) {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status.dwCurrentState;
    }
    static DWORD RefCount() {
        DWORD value = 0xDEAD;
        return platform::RegistryGetDword(kKey, L"RefCount", &value) ? value : 0xDEAD;
    }
    static HANDLE OpenDevice() {
        return CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    }

    TempFolder folder;
};

TEST_F(Services, AStartedServiceRunsTheDriverItsImageNames) {
    SetLastError(0);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "no driver runs yet";

    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_NE(service, nullptr);
    std::wstring image;
    DWORD type = 0, start = 0;
    EXPECT_TRUE(platform::RegistryGetString(kKey, L"ImagePath", &image));
    EXPECT_EQ(image, DriverPath("TestDrv.sys"));
    EXPECT_TRUE(platform::RegistryGetDword(kKey, L"Type", &type));
    EXPECT_EQ(type, SERVICE_KERNEL_DRIVER);
    EXPECT_TRUE(platform::RegistryGetDword(kKey, L"Start", &start));
    EXPECT_EQ(start, SERVICE_DEMAND_START);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE) << "created is not started";

    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(State(service), SERVICE_RUNNING);
    EXPECT_EQ(g_log.made, 1);
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE in[3] = {1, 2, 3}, out[3] = {};
    DWORD returned = 0;
    // The device is opened overlapped: the request pends until it completes.
    OVERLAPPED ov{};
    EXPECT_FALSE(DeviceIoControl(device, 0x222C4C, in, 3, out, 3, &returned, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(GetOverlappedResult(device, &ov, &returned, TRUE));
    EXPECT_EQ(out[2], 3);

    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    CloseHandle(device);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_EQ(g_log.stopped, 1);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE) << "a stopped driver has no device";
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    CloseServiceHandle(service);
}

TEST_F(Services, RefCountFollowsTheOpenHandles) {
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    HANDLE first = OpenDevice();
    EXPECT_EQ(RefCount(), 1u);
    HANDLE second = OpenDevice();
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << "share 0 does not lock a device";
    EXPECT_EQ(RefCount(), 2u);
    EXPECT_EQ(platform::DriverOpenCount(L"testdrv"), 2u);

    // Read the way the loader does.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\SERVICES\\TestDrv", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"RefCount", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
    EXPECT_EQ(value, 2u);
    RegCloseKey(key);

    CloseHandle(first);
    EXPECT_EQ(RefCount(), 1u);
    CloseHandle(second);
    EXPECT_EQ(RefCount(), 0u);
    CloseServiceHandle(service);
}

TEST_F(Services, AStopTakesOnlyOnceTheDeviceHandlesAreClosed) {
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(State(service), SERVICE_STOP_PENDING) << "not stopped while a handle is open";
    EXPECT_EQ(g_log.stopped, 0);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE) << "a driver on its way out opens no more";
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    BYTE in[1] = {9}, out[1] = {};
    DWORD returned = 0;
    OVERLAPPED ov{};
    DeviceIoControl(device, 0x222C4C, in, 1, out, 1, &returned, &ov);
    EXPECT_TRUE(GetOverlappedResult(device, &ov, &returned, TRUE)) << "the open handle still works";
    CloseHandle(device);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_EQ(g_log.stopped, 1);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << "and it starts again";
    EXPECT_EQ(g_log.made, 2);
    CloseServiceHandle(service);
}

TEST_F(Services, ADeletedServiceWhoseStopIsPendingGoesWithTheLastDeviceHandle) {
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    HANDLE device = OpenDevice();
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_TRUE(platform::RegistryKeyExists(kKey)) << "the driver has not stopped yet";
    CloseHandle(device);
    EXPECT_FALSE(platform::RegistryKeyExists(kKey));
    EXPECT_EQ(g_log.stopped, 1);
}

TEST_F(Services, ADriverCanKeepAStopPending) {
    g_log.refuseStop = true;
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(State(service), SERVICE_STOP_PENDING);
    CloseServiceHandle(service);
}

TEST_F(Services, TheManagerNeedsElevationAndTheMachinesConsent) {
    platform::Process user;
    user.SetElevated(false);
    {
        platform::ScopedProcess asUser(user);
        SetLastError(0);
        EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        SC_HANDLE connect = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(connect, nullptr) << "connecting needs no elevation";
        EXPECT_EQ(CreateServiceW(connect, L"TestDrv", L"TestDrv", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, L"/x.sys", nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        CloseServiceHandle(connect);
    }
    platform::MachineFacts facts;
    facts.scmAccess = false;
    platform::SetMachine(facts);
    SetLastError(0);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManagerW(L"OTHERPC", nullptr, SC_MANAGER_CONNECT), nullptr);
}

TEST_F(Services, NamesExistOnceAndMissingOnesAreReported) {
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_NE(service, nullptr);
    SetLastError(0);
    EXPECT_EQ(Create(DriverPath("TestDrv.sys"), L"TESTDRV"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    SC_HANDLE scm = Manager();
    EXPECT_EQ(OpenServiceW(scm, L"KovUpx", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE byOtherCase = OpenServiceW(scm, L"testdrv", SERVICE_QUERY_STATUS);
    ASSERT_NE(byOtherCase, nullptr);
    EXPECT_FALSE(StartServiceW(byOtherCase, 0, nullptr)) << "opened for status only";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CloseHandle(byOtherCase)) << "a service handle is no kernel handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseServiceHandle(byOtherCase));
    EXPECT_FALSE(CloseServiceHandle(byOtherCase));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseServiceHandle(scm);
    CloseServiceHandle(service);
}

TEST_F(Services, AStartFailsOnImagesThatCannotLoad) {
    platform::ImageRecord otherMachine = Image();
    otherMachine.machine = IMAGE_FILE_MACHINE_ARM64;
    platform::ImageRecord badSignature = Image();
    badSignature.signature->valid = false;
    platform::ImageRecord unsignedImage = Image();
    unsignedImage.signature.reset();
    platform::ImageRecord noDriver = Image();
    noDriver.driverName.clear();
    struct Case {
        const char* what;
        std::wstring image;
        DWORD error;
    };
    const Case cases[] = {
        {"a missing file", DriverPath("Missing.sys"), ERROR_FILE_NOT_FOUND},
        {"a missing folder", folder.Wide("nowhere/TestDrv.sys"), ERROR_PATH_NOT_FOUND},
        {"a file that is no image", folder.Write("machine/text.sys", "plain text"), ERROR_BAD_EXE_FORMAT},
        {"an image that loads no driver", WriteDriver("NoDriver.sys", noDriver), ERROR_BAD_EXE_FORMAT},
        {"a kind nobody registered", WriteDriver("KovUpx.sys", Image(L"KovUpx")), ERROR_BAD_EXE_FORMAT},
        {"an image for another machine", WriteDriver("Arm.sys", otherMachine), ERROR_BAD_EXE_FORMAT},
        {"a signature that does not verify", WriteDriver("Bad.sys", badSignature), ERROR_INVALID_IMAGE_HASH},
        {"no signature", WriteDriver("Unsigned.sys", unsignedImage), ERROR_INVALID_IMAGE_HASH},
        {"a relative path", L"drivers\\TestDrv.sys", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SC_HANDLE service = Create(c.image);
        ASSERT_NE(service, nullptr) << c.what;
        SetLastError(0);
        EXPECT_FALSE(StartServiceW(service, 0, nullptr)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(State(service), SERVICE_STOPPED) << c.what;
        EXPECT_TRUE(DeleteService(service));
        CloseServiceHandle(service);
    }
    EXPECT_EQ(g_log.made, 0);

    g_log.startError = ERROR_DEVICE_NOT_CONNECTED;
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << "the driver's own refusal";
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    CloseServiceHandle(service);
}

TEST_F(Services, AnX86MachineLoadsUnsignedDrivers) {
    platform::MachineFacts facts;
    facts.nativeMachine = IMAGE_FILE_MACHINE_I386;
    platform::SetMachine(facts);
    platform::ImageRecord x86 = Image();
    x86.machine = IMAGE_FILE_MACHINE_I386;
    x86.signature.reset();
    SC_HANDLE service = Create(WriteDriver("TestDrv32.sys", x86));
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
}

TEST_F(Services, ImagePathsUnderTheWindowsFolder) {
    for (const wchar_t* image : {L"\\SystemRoot\\System32\\drivers\\TestDrv.sys", L"System32\\DRIVERS\\testdrv.sys",
                                 L"\\systemroot\\system32\\drivers\\TestDrv.sys"}) {
        SC_HANDLE service = Create(image);
        EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << image << " " << GetLastError();
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    EXPECT_EQ(g_log.made, 3);
}

// The service manager is a native process: it loads a driver from the real
// System32 whatever the redirection of the 32-bit program that starts it.
TEST_F(Services, DriversLoadFromTheNativeSystemFolder) {
    ASSERT_TRUE(platform::Machine().Wow64());
    SC_HANDLE service = Create(L"System32\\drivers\\x.sys");
    ASSERT_NE(service, nullptr);
    const std::wstring path = DriverPath("x.sys");
    folder.Write("machine/Windows/SysWOW64/drivers/.keep", "");
    const std::vector<BYTE> image = platform::BuildImage(Image());
    auto writeImage = [&] {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, image.data(), static_cast<DWORD>(image.size()), &written, nullptr));
        CloseHandle(h);
    };

    writeImage();
    EXPECT_TRUE(std::filesystem::exists(folder.Wide("machine/Windows/SysWOW64/drivers/x.sys")));
    SetLastError(0);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr)) << "the program's write went to SysWOW64";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    PVOID old = nullptr;
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
    writeImage();
    ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << "read from System32 with redirection on: " << GetLastError();
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
}

TEST_F(Services, ADeletedServiceGoesWhenStoppedAndUnused) {
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    SC_HANDLE scm = Manager();
    SC_HANDLE other = OpenServiceW(scm, L"TestDrv", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(other));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SetLastError(0);
    EXPECT_EQ(Create(DriverPath("TestDrv.sys")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    CloseServiceHandle(other);
    EXPECT_TRUE(platform::RegistryKeyExists(kKey)) << "still running";
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(platform::RegistryKeyExists(kKey)) << "a handle is still open";
    CloseServiceHandle(service);
    EXPECT_FALSE(platform::RegistryKeyExists(kKey));
    EXPECT_EQ(OpenServiceW(scm, L"TestDrv", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    SC_HANDLE again = Create(DriverPath("TestDrv.sys"));
    EXPECT_NE(again, nullptr) << "the name is free again";
    CloseServiceHandle(again);
    CloseServiceHandle(scm);
}

// Two processes on one machine, as two loaders: they share the service, its
// RefCount and the named mutex that orders their decisions.
struct SecondLoader {
    HANDLE mutex = nullptr;
    DWORD waitResult = 0;
    DWORD refCountSeen = 0;
    DWORD serviceState = 0;
};

DWORD SecondLoaderThread(LPVOID parameter) {
    auto* loader = static_cast<SecondLoader*>(parameter);
    loader->waitResult = WaitForSingleObject(loader->mutex, INFINITE);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD size = sizeof loader->refCountSeen;
        RegQueryValueExW(key, L"RefCount", nullptr, nullptr, reinterpret_cast<BYTE*>(&loader->refCountSeen), &size);
        RegCloseKey(key);
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, L"TestDrv", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    if (service && QueryServiceStatus(service, &status)) loader->serviceState = status.dwCurrentState;
    HANDLE device = CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    (void)device;  // left open: the process's end closes it
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    ReleaseMutex(loader->mutex);
    return 0;
}

TEST_F(Services, TwoProcessesShareServicesRefCountAndTheirMutex) {
    SC_HANDLE service = Create(DriverPath("TestDrv.sys"));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"RefCountMutex_2021_07_08");
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    SecondLoader loader;
    {
        platform::Process second;
        HANDLE thread = nullptr;
        {
            platform::ScopedProcess inSecond(second);
            loader.mutex = CreateMutexW(nullptr, FALSE, L"RefCountMutex_2021_07_08");
            EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the first loader's mutex";
            thread = CreateThread(nullptr, 0, SecondLoaderThread, &loader, 0, nullptr);
            ASSERT_NE(thread, nullptr);
        }
        Sleep(50);
        EXPECT_EQ(loader.refCountSeen, 0u) << "the second loader waits for the mutex";
        ReleaseMutex(mutex);
        {
            platform::ScopedProcess inSecond(second);
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        EXPECT_EQ(loader.waitResult, WAIT_OBJECT_0);
        EXPECT_EQ(loader.refCountSeen, 1u) << "the first loader's open handle";
        EXPECT_EQ(loader.serviceState, SERVICE_RUNNING);
        EXPECT_EQ(RefCount(), 2u) << "both loaders' handles";
    }
    EXPECT_EQ(RefCount(), 1u) << "the second process ended and its handle with it";
    CloseHandle(device);
    EXPECT_EQ(RefCount(), 0u);
    CloseHandle(mutex);
    CloseServiceHandle(service);
}

}  // namespace
