// Shared by the bench tests: a bench that is stopped whatever the test did,
// a temporary folder for bench files, and looks at the device tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/setupapi.h"
#include "sim/bench.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/temp_folder.h"

namespace benchtest {

class BenchTest : public BenchFixture {
protected:
    std::filesystem::path WriteBench(const std::string& json, const std::string& name = "bench.json") {
        m_files.Write(name, json);
        return folder / name;
    }

private:
    TempFolder m_files;

protected:
    // Where the bench files go.
    const std::filesystem::path folder{m_files.Host()};
};

// The devinsts a query gives, in order.
inline std::vector<DWORD> Query(const GUID* guid, const wchar_t* enumerator, DWORD flags) {
    std::vector<DWORD> out;
    HDEVINFO set = SetupDiGetClassDevsW(guid, enumerator, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) out.push_back(data.DevInst);
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

inline std::vector<DWORD> WithInterface(const GUID& guid) {
    return Query(&guid, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
}

// The interface paths of one class, in order.
inline std::vector<std::wstring> Paths(const GUID& guid) {
    std::vector<std::wstring> out;
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
        std::vector<BYTE> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr))
            out.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// A string or string-list device property, split at its NULs.
inline std::vector<std::wstring> Strings(DWORD devInst, const DEVPROPKEY& key) {
    std::vector<BYTE> buffer(2048);
    ULONG size = static_cast<ULONG>(buffer.size());
    DEVPROPTYPE type = 0;
    if (CM_Get_DevNode_PropertyW(devInst, &key, &type, buffer.data(), &size, 0) != CR_SUCCESS) return {};
    std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), size / sizeof(WCHAR));
    std::vector<std::wstring> out;
    for (std::size_t at = 0; at < text.size() && text[at] != L'\0';) {
        std::size_t end = text.find(L'\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

inline std::wstring DeviceId(DWORD devInst) {
    WCHAR id[200];
    return CM_Get_Device_IDW(devInst, id, 200, 0) == CR_SUCCESS ? std::wstring(id) : L"";
}

}  // namespace benchtest
