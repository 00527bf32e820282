// The bench file's PCH controllers and the EC's customer masters: what a
// bench file may say about them, and what is refused with its place.
#include <gtest/gtest.h>

#include <string>

#include "sim/bench.h"
#include "sim/bench_file.h"

namespace {

// One refused bench file. The what text becomes the test's name, so it has to consist of letters,
// digits or underscores and be unique within its table; message is the whole error text.
struct BadBench {
    const char* what;
    const char* json;
    const char* message;
};

class MalformedPchOrMaster : public ::testing::TestWithParam<BadBench> {};

// The text is compared in full, so one changed word, quote or path in the parser's message fails a
// row. The description is not looked at after a refusal.
TEST_P(MalformedPchOrMaster, IsRefusedWithThePlace) {
    sim::BenchDescription description;
    sim::BenchError e = sim::ParseBench(GetParam().json, "bench.json", &description);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message, GetParam().message);
}

// The place is the path of keys and zero-based list positions down to the entry that is refused.
// When two entries clash the later one is named: the second chip at D4 is /pch/smbus/1. Ids are
// compared across both buses, so the SMBus chip called x clashes with the I2C chip of that name.
INSTANTIATE_TEST_SUITE_P(
    Pch, MalformedPchOrMaster,
    ::testing::Values(
        BadBench{"unknownKey", R"({"pch": {"lpss": []}})", R"(bench.json: /pch/lpss: unknown key "lpss")"},
        BadBench{"chipsNotAList", R"({"pch": {"i2c": {}}})", "bench.json: /pch/i2c: expected a list of chips"},
        BadBench{"sameAddress", R"({"pch": {"smbus": [{"address": "D4"}, {"address": "D4", "id": "b"}]}})",
                 "bench.json: /pch/smbus/1/address: another chip sits at this address"},
        BadBench{"sameId", R"({"pch": {"i2c": [{"address": "D4", "id": "x"}], "smbus": [{"address": "D4", "id": "x"}]}})",
                 R"(bench.json: /pch/smbus/0/id: another PCH chip is called "x")"},
        BadBench{"ccChip", R"({"pch": {"i2c": [{"address": "D4", "cc": true}]}})",
                 "bench.json: /pch/i2c/0/cc: a chip on a PCH bus has no CC line to a hub"},
        BadBench{"deviceTooHigh", R"({"pch": {"pci": [{"bus": 0, "device": 32, "function": 0}]}})",
                 "bench.json: /pch/pci/0/device: expected a whole number from 0 to 31"},
        BadBench{"functionMissing", R"({"pch": {"pci": [{"bus": 0, "device": 1}]}})",
                 "bench.json: /pch/pci/0/function: missing"},
        BadBench{"fourBases", R"({"pch": {"pci": [{"bus": 0, "device": 1, "function": 0, "bases": ["1", "2", "3", "4"]}]}})",
                 "bench.json: /pch/pci/0/bases: expected a list of up to 3 base addresses"},
        BadBench{"baseNotHex", R"({"pch": {"pci": [{"bus": 0, "device": 1, "function": 0, "bases": ["FE0G"]}]}})",
                 R"(bench.json: /pch/pci/0/bases/0: expected 1 to 16 hexadecimal digits, got "FE0G")"},
        BadBench{"sameFunction",
                 R"({"pch": {"pci": [{"bus": 0, "device": 1, "function": 0}, {"bus": 0, "device": 1, "function": 0}]}})",
                 "bench.json: /pch/pci/1: another entry names the same bus, device and function"}),
    [](const auto& info) { return std::string(info.param.what); });

// Each row apart from noSmbus gives the master an smbus list, empty if need be, so that a missing
// list isn't what gets reported. In dataPastTheTop, a data register at 0xD0 has 0x30 bytes left
// below 0x100 and needs more. The overlap rows move one register onto another of the same master:
// count to 0x61 for vex, data to 0x20 for ozen. In twoMasters the EC's own smbus list already
// describes the standard master, so the customer master is the entry refused.
INSTANTIATE_TEST_SUITE_P(
    CustomerMaster, MalformedPchOrMaster,
    ::testing::Values(
        BadBench{"unknownKind", R"({"ec": {"customerMaster": {"kind": "acme", "smbus": []}}})",
                 R"(bench.json: /ec/customerMaster/kind: expected "trovi", "vex" or "ozen")"},
        BadBench{"noSmbus", R"({"ec": {"customerMaster": {"kind": "trovi"}}})",
                 "bench.json: /ec/customerMaster/smbus: expected a list of SMBus chips"},
        BadBench{"registerItHasNot", R"({"ec": {"customerMaster": {"kind": "ozen", "protocol": "10", "smbus": []}}})",
                 "bench.json: /ec/customerMaster/protocol: this master has no such register"},
        BadBench{"dataPastTheTop", R"({"ec": {"customerMaster": {"kind": "trovi", "data": "D0", "smbus": []}}})",
                 "bench.json: /ec/customerMaster/data: the register does not fit below 0x100"},
        BadBench{"onVexControl", R"({"ec": {"customerMaster": {"kind": "vex", "count": "61", "smbus": []}}})",
                 "bench.json: /ec/customerMaster/count: the register overlaps another of the master's registers"},
        BadBench{"dataOverOzenReceive", R"({"ec": {"customerMaster": {"kind": "ozen", "data": "20", "smbus": []}}})",
                 "bench.json: /ec/customerMaster/data: the register overlaps another of the master's registers"},
        BadBench{"twoMasters", R"({"ec": {"smbus": [], "customerMaster": {"kind": "vex", "smbus": []}}})",
                 "bench.json: /ec/customerMaster: the EC carries one SMBus master; \"smbusMaster\" and \"smbus\" "
                 "describe the standard one"},
        BadBench{"badClock", R"({"ec": {"customerMaster": {"kind": "vex", "clockHz": 5000, "smbus": []}}})",
                 "bench.json: /ec/customerMaster/clockHz: expected a whole number from 10000 to 1000000"},
        BadBench{"unknownFault", R"({"ec": {"customerMaster": {"kind": "vex", "faults": {"slow": 1}, "smbus": []}}})",
                 R"(bench.json: /ec/customerMaster/faults/slow: unknown key "slow")"}),
    [](const auto& info) { return std::string(info.param.what); });

// This fault fixes single bytes of a chip's IC status, keyed by position. Position 32 is one past
// the last of the 32 bytes, and the value 2 lacks a digit: a byte is written with both, as in 02.
INSTANTIATE_TEST_SUITE_P(
    FixedIcStatus, MalformedPchOrMaster,
    ::testing::Values(
        BadBench{"indexTooHigh", R"({"pch": {"i2c": [{"address": "D4", "faults": {"icStatus": {"32": "01"}}}]}})",
                 "bench.json: /pch/i2c/0/faults/icStatus/32: expected a byte index from 0 to 31"},
        BadBench{"valueNotHex", R"({"pch": {"i2c": [{"address": "D4", "faults": {"icStatus": {"13": "2"}}}]}})",
                 R"(bench.json: /pch/i2c/0/faults/icStatus/13: expected 2 hexadecimal digits, got "2")"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
