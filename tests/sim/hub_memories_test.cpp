// The EEPROM and e-fuse of the hub's chip, through the hub's USB face: an
// EEPROM byte takes what is sent and each page takes its store time; a fuse
// bit once set stays set, and a blank e-fuse reads 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/hub_chip.h"
#include "tests/sim/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr WORD kVid = 0xE4A2;

class HubMemories : public benchtest::BenchTest {
protected:
    // The chip argument is JSON text spliced in as the hub's "chip" value, so it must be a
    // complete object; the default "{}" sets no key.
    void StartHub(const std::string& chip = "{}") {
        Start(R"({"devices": [
            {"id": "xhci", "kind": "hostController"},
            {"id": "root", "kind": "rootHub", "parent": "xhci"},
            {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "usb": 2, "chip": )" +
              chip + "}]}");
        face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
        ASSERT_NE(face, nullptr);
        ASSERT_EQ(Out(0x02, 1, kVid, {}), 0u);
    }
    // The USBD status; the request's latency in *latencyUs.
    DWORD Out(BYTE request, WORD value, WORD index, Bytes data, std::uint64_t* latencyUs = nullptr) {
        // Two results are kept apart: the call itself must return 0, while a refusal by the hub
        // shows in usbdStatus, which the caller judges.
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        EXPECT_EQ(face->ControlTransfer({0x40, request, value, index, static_cast<WORD>(data.size())}, data, &answer,
                                        &latency),
                  0u);
        if (latencyUs) *latencyUs = latency;
        return answer.usbdStatus;
    }
    // A refused request gives nullopt, which equals no Bytes, and the data is cut to answer.bytes,
    // so one comparison checks status, length and content.
    std::optional<Bytes> In(BYTE request, WORD value, WORD index, WORD length) {
        Bytes data(length);
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        EXPECT_EQ(face->ControlTransfer({0xC0, request, value, index, length}, data, &answer, &latency), 0u);
        if (answer.usbdStatus != 0) return std::nullopt;
        data.resize(answer.bytes);
        return data;
    }

    std::shared_ptr<sim::UsbHubFace> face;
};

TEST_F(HubMemories, EepromBytesAreOverwrittenAndEachPageTakesItsStoreTime) {
    StartHub(R"({"eepromWriteMs": 7})");
    std::uint64_t onePage = 0, threePages = 0, read = 0;
    // Zeros go first because they expose ANDing: 0x00 & 0xA5 would stay 0x00. Both writes fill
    // onePage, so the checks below use the second one's latency.
    ASSERT_EQ(Out(0x05, 0, 0, Bytes(8, 0x00), &onePage), 0u);
    ASSERT_EQ(Out(0x05, 0, 0, Bytes(8, 0xA5), &onePage), 0u);
    EXPECT_EQ(In(0x04, 0, 0, 8), Bytes(8, 0xA5)) << "overwritten, not ANDed";
    // 16 bytes from 4 touch the pages at 0, 8 and 16.
    ASSERT_EQ(Out(0x05, 4, 0, Bytes(16, 0x3C), &threePages), 0u);
    // Latencies are in microseconds: one page at 7 ms is 7000, three are 21000. The difference
    // allows two more stores, 14000, plus under 1000 for the longer transfer.
    EXPECT_GE(onePage, 7000u);
    EXPECT_GE(threePages, 21000u);
    EXPECT_LT(threePages - onePage, 14000u + 1000u);
    sim::UsbAnswer answer;
    Bytes data(8);
    face->ControlTransfer({0xC0, 0x04, 0, 0, 8}, data, &answer, &read);
    EXPECT_LT(read, 7000u) << "a read stores nothing";
    // Bytes 0 to 3 keep the earlier write, 4 to 19 hold the 16 new ones, and 20 to 23, never
    // written, read 0xFF although their page was stored.
    EXPECT_EQ(In(0x04, 0, 0, 24), (Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
                                         0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(HubMemories, FuseBitsOnlyEverGoFromZeroToOne) {
    StartHub();
    EXPECT_EQ(In(0xD5, 0, 0, 40), Bytes(40, 0x00)) << "blank";
    // The fuse address travels in the index, the EEPROM's in the value. 0x0F and then 0xF0 must
    // add up to 0xFF, and 0x00 sent over 0x81 must leave 0x81. The read covers one byte on either
    // side to catch stray bits.
    ASSERT_EQ(Out(0xC5, 0, 3, Bytes{0x0F}), 0u);
    ASSERT_EQ(Out(0xC5, 0, 3, Bytes{0xF0}), 0u);
    ASSERT_EQ(Out(0xC5, 0, 4, Bytes{0x81}), 0u);
    ASSERT_EQ(Out(0xC5, 0, 4, Bytes{0x00}), 0u);
    EXPECT_EQ(In(0xD5, 0, 2, 4), (Bytes{0x00, 0xFF, 0x81, 0x00}));
}

}  // namespace
