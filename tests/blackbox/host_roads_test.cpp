// The update of the command line over each host the bench offers besides
// the hub's SMBus tunnel: the EC's SMBus master (its description in
// config.ini), the PCH I2C and SMBus controllers, the HID bridge (whose own
// controller takes the image) and the CC line of the maker's CC tool in
// its USB-PD mode. Each road ends with the image in the memory of the chip
// at its end, kept in the bench's state folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "program_run.h"
#include "sim/firmware_image.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsb = R"({"id": "xhci", "kind": "hostController"},
    {"id": "roothub", "kind": "rootHub", "parent": "xhci"})";

// The EC's SMBus master at the ACPI offsets, reached through the EC ports.
constexpr const char* kEcConfig =
    "[EC Config]\nChannel IoFlag=1\nProtocol IoFlag=1\nStatus IoFlag=1\nAddress IoFlag=1\nCommand IoFlag=1\n"
    "Data IoFlag=1\nCount IoFlag=1\nProtocol offset=0x00\nStatus offset=0x01\nAddress offset=0x02\n"
    "Command offset=0x03\nData offset=0x04\nCount offset=0x24\nCmdPort Address=0x66\nDataPort Address=0x62\n";

struct Road {
    const char* id;  // the test's name
    const char* name;
    std::string bench;
    std::string config;
    std::string args;
    const char* memory;  // the chip memory that takes the image, in the state folder
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

std::vector<Road> Roads() {
    const std::string hub = R"({"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1})";
    return {
        {"Ec", "EC SMBus master (-t 4)",
         R"({"ec": {"smbusMaster": {}, "smbus": [{"address": "CC"}]}, "devices": [)" + std::string(kUsb) + ", " + hub +
             "]}",
         kEcConfig, "-x -f 0 -t 4 0xCC fw.bin", "ec-pdCC-flash0.bin"},
        {"PchI2c", "PCH I2C (-t 5), its controller at PCI 128.21.0",
         R"({"pch": {"i2c": [{"address": "CC"}], "pci": [{"bus": 128, "device": 21, "function": 0,
             "bases": ["FE020000"]}]}, "devices": [)" + std::string(kUsb) + ", " + hub + "]}",
         "", "-x -f 0 -t 5 -m 128.21.0 0xCC fw.bin", "pch-i2c-pdCC-flash0.bin"},
        {"PchSmbus", "PCH SMBus (-t 6)",
         R"({"pch": {"smbus": [{"address": "CC"}]}, "devices": [)" + std::string(kUsb) + ", " + hub + "]}", "",
         "-x -f 0 -t 6 0xCC fw.bin", "pch-smbus-pdCC-flash0.bin"},
        {"HidBridge", "HID bridge (-t 3), its own controller",
         R"({"devices": [)" + std::string(kUsb) + ", " + hub + R"(,
             {"id": "bridgeusb", "kind": "usbDevice", "parent": "hub", "port": 2, "vid": "e4a2", "pid": "7299",
              "class": 3},
             {"id": "bridge", "kind": "hid", "parent": "bridgeusb", "smbus": [{"address": "CC"}]}]})",
         "", "-x -f 0 -t 3 0xCC fw.bin", "bridge-flash.bin"},
        {"CcToolPdMode", "CC tool hub in USB-PD mode 0x81 (-t 2)",
         R"({"devices": [)" + std::string(kUsb) + R"(,
             {"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1, "usb": 2, "pid": "7111",
              "chip": {"version": "8888", "mode": 129}, "smbus": [{"id": "pd", "address": "CC", "cc": true}]}]})",
         "", "-x -t 2 fw.bin", "pd-flash0.bin"},
    };
}

class HostRoads : public ::testing::TestWithParam<Road> {};

TEST_P(HostRoads, TheUpdateReachesTheChipAtTheRoadsEnd) {
    // A small image keeps the byte-wise EC road short.
    const std::vector<BYTE> bytes = sim::MakeStampedImage(0x8000, 33);
    const std::string image(bytes.begin(), bytes.end());
    {
        const Road& road = GetParam();
        SCOPED_TRACE(road.name);
        const fs::path folder = MakeProgramFolder(std::string("roads-") + road.id);
        const fs::path program = folder / "cabraflux";
        std::ofstream(folder / "bench.json") << road.bench;
        if (!road.config.empty()) std::ofstream(folder / "config.ini") << road.config;
        std::ofstream(folder / "fw.bin", std::ios::binary) << image;

        const ProgramRun run = RunProgramAt(
            program.string(), "cd '" + folder.string() + "' && env -u CABRAFLUX_BENCH timeout 100", road.args);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("Load firmware binary file success.\r\n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Update flash success Return Code:0.\r\n"), std::string::npos) << run.output;
        const std::string memory = ReadWholeFile(folder / "bench.json.state" / road.memory);
        ASSERT_GE(memory.size(), image.size());
        EXPECT_EQ(memory.substr(0, image.size()), image) << "the chip holds the image";
        fs::remove_all(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostRoads, ::testing::ValuesIn(Roads()),
                         [](const ::testing::TestParamInfo<Road>& info) { return info.param.id; });

}  // namespace
