// Shared by the loader and proxy-driver tests: a bench of a chosen machine
// kind with its Windows folders in a fresh host folder, driver images of
// any version and signer, and a look at the services.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "devicelib/proxy_driver_loader.h"
#include "platform/files.h"
#include "platform/image_file.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/utf.h"
#include "sim/bench.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/temp_folder.h"

namespace drivertest {

struct Version {
    WORD major, minor, build, revision;
};

// A driver image of ours unless told otherwise.
inline std::vector<BYTE> Image(WORD machine, Version v, const std::wstring& signer = kOwnDriverSigner,
                               bool validSignature = true, const std::wstring& driver = L"KovUpx") {
    platform::ImageRecord record;
    record.driverName = driver;
    record.machine = machine;
    record.version = platform::MakeVersionRecord(v.major, v.minor, v.build, v.revision);
    record.signature = platform::SignatureRecord{validSignature, signer};
    return platform::BuildImage(record);
}

inline std::vector<BYTE> UnversionedImage(WORD machine) {
    platform::ImageRecord record;
    record.driverName = L"KovUpx";
    record.machine = machine;
    record.signature = platform::SignatureRecord{true, kOwnDriverSigner};
    return platform::BuildImage(record);
}

inline std::vector<BYTE> UnsignedImage(WORD machine, Version v) {
    platform::ImageRecord record;
    record.driverName = L"KovUpx";
    record.machine = machine;
    record.version = platform::MakeVersionRecord(v.major, v.minor, v.build, v.revision);
    return platform::BuildImage(record);
}

constexpr WORD kMachines[4] = {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64, 0, IMAGE_FILE_MACHINE_ARM64};

// A descriptor of KovUpx whose images it owns.
struct Carried {
    explicit Carried(Version v, const std::wstring& driver = L"KovUpx") {
        desc.name = L"KovUpx";
        for (int i = 0; i < 4; ++i) {
            if (!kMachines[i]) continue;
            images[i] = Image(kMachines[i], v, kOwnDriverSigner, true, driver);
            desc.images[i] = images[i].data();
            desc.sizes[i] = static_cast<DWORD>(images[i].size());
        }
    }
    Carried(const Carried&) = delete;
    Carried& operator=(const Carried&) = delete;
    ~Carried() {
        // A test that failed half-way must not leave the device open.
        if (desc.device) UninstallProxyDriver(&desc);
        if (desc.mutex) CloseHandle(desc.mutex);
    }
    std::vector<BYTE> images[4];
    PROXY_DRIVER_DESC desc;
};

inline std::string BenchJson(const std::string& arch, const std::string& machineExtra = "") {
    return R"({"machine": {"arch": ")" + arch + "\"" + machineExtra + R"(},
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1},
    {"id": "other", "kind": "hub", "parent": "root", "port": 2, "vid": "1234", "pid": "5678"},
    {"id": "bb", "kind": "billboard", "parent": "hub", "port": 2}
  ]})";
}

class DriverBench : public BenchFixture {
protected:
    // A new machine in a new root folder.
    void StartMachine(const std::string& arch, const std::string& machineExtra = "") {
        sim::StopBench();
        Start(BenchJson(arch, machineExtra));
        // A bench given as text makes its Windows folders in a per-process
        // temporary root; ours go elsewhere, so that one is not needed.
        std::error_code ec;
        std::filesystem::remove_all(Host(platform::MachineRoot()), ec);
        m_root.emplace();
        platform::SetMachineRoot(m_root->Wide() + L"/");
        std::filesystem::create_directories(platform::WideToUtf8(platform::SystemDriversFolder()));
    }

    static std::string Host(const std::wstring& path) { return platform::WideToUtf8(path); }
    static std::vector<BYTE> Read(const std::wstring& path) {
        std::ifstream in(Host(path), std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }
    static void Write(const std::wstring& path, const std::vector<BYTE>& bytes) {
        std::ofstream(Host(path), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
    }
    static bool Exists(const std::wstring& path) { return std::filesystem::exists(Host(path)); }

    // SERVICE_RUNNING, SERVICE_STOPPED, ...; 0 when there is no such service.
    static DWORD ServiceState(const std::wstring& name = L"KovUpx") {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS status{};
        DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        return state;
    }

    // "RefCount" of the service key; -1 when it cannot be read.
    static long long RefCount(const std::wstring& name = L"KovUpx") {
        DWORD value = 0;
        return ReadDriverRefCount(DriverServiceKey(name), &value) ? value : -1;
    }

private:
    // The machine's root folder, a new one for each machine.
    std::optional<TempFolder> m_root;
};

}  // namespace drivertest
