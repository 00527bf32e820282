// The e-fuse of a USB-PD controller read over the CC line of the maker's
// USB 2 hub, through its registers: the sequence the controller's record
// shows, and a link that fails leaving no e-fuse data and the registers
// put back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/messages.h"
#include "tests/engine/memory_images.h"
#include "tests/engine/usb_hub_bench.h"

namespace {

constexpr BYTE kRamRead = 0xA8, kRamWrite = 0xA9;

Posted Progress(WPARAM percent) { return {WM_UPDATE_PROGRESS, percent}; }
Posted Error(WPARAM id) { return {WM_SHOW_ERROR, id}; }

// One register access of the record: 'r' or 'w', the address, the value
// written.
struct Access {
    char kind;
    WORD address;
    BYTE value;
    bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Access& a) {
    return out << a.kind << std::hex << a.address << "=" << int(a.value);
}

class EfuseOverCc : public UsbHubTest {
protected:
    void Start(const std::string& efuse = "") {
        StartBench(Usb2HubBench("", R"(, "pid": "7111", "smbus": [{"id": "pd", "address": "CC", "cc": true)" +
                                        (efuse.empty() ? "" : ", \"efuse\": " + efuse) + "}]"));
        UseChipType({});
        g_nBusType = CC;
        held = Counting(64, 0x30);
        ASSERT_NE(Pd()->Efuse(), nullptr);
        ASSERT_TRUE(Pd()->Efuse()->Fuses().Write(0, held));
        Pd()->Trace().Clear();
        TakePosted();
    }

    // The controller's register accesses, in order.
    static std::vector<Access> Accesses() {
        std::vector<Access> out;
        for (const std::vector<BYTE>& r : Pd()->Trace().BytesOf("vdm")) {
            if (r.size() < 5 || (r[0] != kRamRead && r[0] != kRamWrite)) continue;
            const WORD address = static_cast<WORD>(r[3] | r[4] << 8);
            out.push_back({r[0] == kRamRead ? 'r' : 'w', address, r[0] == kRamWrite && r.size() > 5 ? r[5] : BYTE{0}});
        }
        return out;
    }

    std::vector<BYTE> held;
};

TEST_F(EfuseOverCc, TheReadFetchesThe64BytesThroughTheRegisters) {
    Start();
    CEfuseInfo_USB flow;
    EXPECT_EQ(flow.ReadDevice(), 1);
    ASSERT_EQ(flow.m_dwDevImageLen, 64u);
    EXPECT_EQ(std::vector<BYTE>(flow.m_pDevImage, flow.m_pDevImage + 64), held);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(100)}));

    const std::vector<Access> record = Accesses();
    // Power up, hand-over from the firmware, read mode, program mode off.
    const std::vector<Access> opening = {
        {'r', 0xDF08, 0}, {'w', 0xDF08, 0x00}, {'r', 0x8000, 0}, {'r', 0xDF01, 0}, {'w', 0xDF01, 0x01},
        {'r', 0x8000, 0}, {'w', 0x8000, 0x00}, {'r', 0xDF01, 0}, {'w', 0xDF01, 0x00}, {'r', 0xDF00, 0},
        {'w', 0xDB0C, 1}, {'w', 0xDB0C, 3},    {'r', 0xDB00, 0}, {'w', 0xDB00, 0x00},
    };
    ASSERT_GT(record.size(), opening.size() + 2);
    EXPECT_EQ(std::vector<Access>(record.begin(), record.begin() + opening.size()), opening);
    // Each byte: its index, the start, the polls, the data register.
    std::vector<WORD> indexes;
    std::size_t dataReads = 0;
    for (const Access& a : record) {
        if (a.kind == 'w' && a.address == 0xDB01) indexes.push_back(a.value);
        if (a.kind == 'r' && a.address == 0xDB03) ++dataReads;
    }
    ASSERT_EQ(indexes.size(), 64u);
    for (WORD i = 0; i < 64; ++i) EXPECT_EQ(indexes[i], i);
    EXPECT_EQ(dataReads, 64u);
    // Put back: the mode off, the power control as it was.
    EXPECT_EQ(std::vector<Access>(record.end() - 2, record.end()),
              (std::vector<Access>{{'w', 0xDB0C, 0}, {'w', 0xDF08, 0x10}}));
    EXPECT_EQ(Pd()->Efuse()->Read(0xDF08), 0x10);
    flow.CloseDevice();
}

// A read that never finishes fails every try, and each try puts the
// registers back.
TEST_F(EfuseOverCc, AReadThatNeverFinishesFailsAndPutsTheRegistersBack) {
    Start(R"({"stuck": true})");
    CEfuseInfo_USB flow;
    EXPECT_EQ(flow.ReadDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41604)}));
    const std::vector<Access> record = Accesses();
    std::size_t restores = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i)
        if (record[i] == Access{'w', 0xDB0C, 0} && record[i + 1] == Access{'w', 0xDF08, 0x10}) ++restores;
    EXPECT_EQ(restores, 3u) << "three tries, each put back";
    EXPECT_EQ(Pd()->Efuse()->Read(0xDB0C), 0);
    EXPECT_EQ(Pd()->Efuse()->Read(0xDF08), 0x10);
    flow.CloseDevice();
}

// A controller that stops answering part-way gives no e-fuse data.
TEST_F(EfuseOverCc, APeerThatStopsAnsweringFailsTheRead) {
    Start();
    const std::uint64_t seen = Pd()->Settings().faults->RequestCount();
    for (std::uint64_t n = seen + 40; n < seen + 4000; ++n) Pd()->Settings().faults->FailRequest(n, 31);
    CEfuseInfo_USB flow;
    EXPECT_EQ(flow.ReadDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41604)}));
    flow.CloseDevice();
}

// The e-fuse program would reach the hub's e-fuse, not the controller's:
// refused before anything is sent.
TEST_F(EfuseOverCc, TheProgramIsRefused) {
    Start();
    CEfuseInfo_USB flow;
    GiveFileImage(flow, std::vector<BYTE>(40, 0x01));
    GiveDevImage(flow, std::vector<BYTE>(40, 0x01));
    Face()->Trace().Clear();
    EXPECT_EQ(flow.DownloadDevice(), 0);
    EXPECT_EQ(flow.UpdateDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Error(41606), Error(41606)}));
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(Pd()->Trace().Entries().empty());
}

}  // namespace
