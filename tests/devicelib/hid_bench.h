// Benches with the maker's HID-SMBus bridges: each one a USB device of
// class 3 on a port of a maker's hub, with its HID node below it, the
// bridge's own controller and a USB-PD controller at 0xCC behind its SMBus
// master. The program folder is a fresh folder, so that a test decides
// whether "VidPid.ini" is beside the module.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"
#include "sim/hid_bridge.h"
#include "sim/hub_chip.h"
#include "sim/pd_controller.h"
#include "tests/devicelib/bench_fixture.h"
#include "tests/support/temp_folder.h"

namespace devicelib_test {

class HidBench : public BenchTest {
protected:
    HidBench() : m_image(platform::DefaultProcess().ImagePath()) {
        platform::DefaultProcess().SetImagePath(folder.Wide("cabraflux"));
    }
    ~HidBench() override { platform::DefaultProcess().SetImagePath(m_image); }

    // One bridge: its USB device "<id>usb" on `port` of the hub, its HID
    // node `id`. `hid` holds more keys of the HID node ("bridge", "chip",
    // "smbus"); without an "smbus" key a PD controller sits at 0xCC.
    static std::string Bridge(const std::string& id, int port, const std::string& hid = "",
                              const std::string& vid = "e4a2", const std::string& pid = "7299") {
        std::string keys = hid;
        if (keys.find("\"smbus\"") == std::string::npos)
            keys += std::string(keys.empty() ? "" : ", ") + R"("smbus": [{"address": "CC", "code": "rom"}])";
        return R"({"id": ")" + id + R"(usb", "kind": "usbDevice", "parent": "hub", "port": )" +
               std::to_string(port) + R"(, "vid": ")" + vid + R"(", "pid": ")" + pid + R"(", "class": 3},
               {"id": ")" + id + R"(", "kind": "hid", "parent": ")" + id + R"(usb", )" + keys + "}";
    }
    static std::string Bench(const std::string& bridges) {
        return R"({"devices": [{"id": "xhci", "kind": "hostController"},
                               {"id": "root", "kind": "rootHub", "parent": "xhci"},
                               {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1}, )" +
               bridges + "]}";
    }

    static std::shared_ptr<sim::HidBridge> BridgeOf(const std::string& id) {
        auto bridge = std::dynamic_pointer_cast<sim::HidBridge>(Tree().Model(id));
        EXPECT_TRUE(bridge) << "no bridge " << id;
        return bridge;
    }
    static std::shared_ptr<sim::PdController> PdOf(const std::string& id, BYTE address = 0xCC) {
        auto chip = std::dynamic_pointer_cast<sim::PdController>(BridgeOf(id)->Bus()->SlaveAt(address));
        EXPECT_TRUE(chip) << "no PD controller at " << int(address) << " behind " << id;
        return chip;
    }
    // The bytes of every report the bridge recorded as `what`.
    static std::vector<std::vector<BYTE>> Reports(const std::string& id, const std::string& what) {
        return BridgeOf(id)->Trace().BytesOf(what);
    }

    void WriteVidPid(const std::string& text) { folder.Write("VidPid.ini", text); }

    TempFolder folder;

private:
    std::wstring m_image;
};

}  // namespace devicelib_test
