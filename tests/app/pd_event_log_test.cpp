/*
 * Decodes hand-made event images and compares the text, one line for each record whose type is
 * known. A record has 16 bytes: the time in bytes 0 and 1, high byte first, then the type, the
 * port and, for most kinds, the state. Small helpers pad single records, string them together and
 * pass the image to the decoder. The last two tests cover the type handed back to the caller and
 * the sizes and borders of the name tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pd_event_log.h"

namespace {

using Bytes = std::vector<BYTE>;

// A 16-byte record: the given leading bytes, zeros after them.
Bytes Record(std::initializer_list<BYTE> head) {
    // Records have a fixed size, so a short head has to be filled up or the next record in a
    // joined image would start at the wrong byte.
    Bytes record(head);
    record.resize(kPdEventRecordSize, 0);
    return record;
}

// Nothing is padded here, so a last part shorter than a record stays a partial record.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::wstring Decode(const Bytes& image) {
    // The decoder needs somewhere to put the type; this helper drops it and returns only the text.
    BYTE type = 0xEE;
    return DecodePdEventRecords(image.data(), static_cast<DWORD>(image.size()), type);
}

struct Case {
    const char* name;
    Bytes image;
    std::wstring text;
};

TEST(PdEventLog, DecodesEachRecordKindAsItsLine) {
    // In the first case 0x0064 is 100, type 1 is INIT_HARD_RESET, the port is 2 and state 6 is
    // HARD_RST. Recovery records carry a reason in byte 6. Protection records use byte 4 as bits
    // and byte 5 for OCP: 0x14 has bits 2 and 4, hence RVP and UVLO.
    const Case cases[] = {
        {"hard reset sent, big-endian time", Record({0x00, 0x64, 0x01, 0x02, 0x06}),
         L"100/INIT_HARD_RESET/Port2/HARD_RST\n"},
        {"hard reset received", Record({0x12, 0x34, 0x02, 0x01, 0x2F}), L"4660/RCV_HARD_RESET/Port1/INVALID\n"},
        {"soft reset sent, high port number unsigned", Record({0xFF, 0xFF, 0x03, 0xC8, 0x00}),
         L"65535/INIT_SOFT_RESET/Port200/READY\n"},
        {"state 13 has no name", Record({0x00, 0x05, 0x04, 0x00, 0x0D}), L"5/RCV_SOFT_RESET/Port0/\n"},
        {"state past the table has no name", Record({0x00, 0x01, 0x04, 0x00, 0x30}), L"1/RCV_SOFT_RESET/Port0/\n"},
        {"recovery without a reason", Record({0x00, 0x02, 0x05, 0x01, 0x0F, 0x00, 0x00}),
         L"2/ERR_RECOVERY/Port1/ERROR_RCVY\n"},
        {"recovery reason 1", Record({0x00, 0x02, 0x05, 0x01, 0x0F, 0x00, 0x01}),
         L"2/ERR_RECOVERY/Port1/ERROR_RCVY/CC_OVP\n"},
        {"recovery reason 3", Record({0x00, 0x02, 0x05, 0x01, 0x00, 0x00, 0x03}),
         L"2/ERR_RECOVERY/Port1/READY/SMB_set_reconnect\n"},
        {"recovery reason 4 ends in a slash", Record({0x00, 0x02, 0x05, 0x01, 0x00, 0x00, 0x04}),
         L"2/ERR_RECOVERY/Port1/READY/\n"},
        {"recovery reason 255", Record({0x00, 0x02, 0x05, 0x01, 0x02, 0x00, 0xFF}),
         L"2/ERR_RECOVERY/Port1/PR_SWAP/\n"},
        {"protection bits 2 and 4 with OCP", Record({0x01, 0x00, 0x06, 0x01, 0x14, 0x01}),
         L"256/PSW_PROTECT/Port1/RVP,UVLO,OCP\n"},
        {"OCP alone", Record({0x01, 0x00, 0x06, 0x01, 0x00, 0x01}), L"256/PSW_PROTECT/Port1/,OCP\n"},
        {"no protection at all", Record({0x01, 0x00, 0x06, 0x01, 0x00, 0x00}), L"256/PSW_PROTECT/Port1/\n"},
        {"bits 0, 1 and 7 name nothing; all five in bit order", Record({0x00, 0x09, 0x06, 0x02, 0xFF, 0x00}),
         L"9/PSW_PROTECT/Port2/RVP,OTP,UVLO,SCP,OVP\n"},
        {"SMBus record: twelve lower-case payload bytes",
         Bytes{0x00, 0x0A, 0x07, 0x03, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF},
         L"10/SMBUS/idx3/0xab 0xcd 0xef 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0xff \n"},
        {"an image shorter than one record", Bytes(15, 0x01), L""},
        {"no image", Bytes{}, L""},
        {"types 0 and 8 give nothing, the records after them still decode",
         Join({Record({0x00, 0x01, 0x00, 0x01, 0x06}), Record({0x00, 0x02, 0x08, 0x01, 0x06}),
               Record({0x00, 0x03, 0x01, 0x01, 0x06}), Record({0x00, 0x04, 0xFF, 0x01, 0x06}),
               Record({0x00, 0x05, 0x02, 0x00, 0x01})}),
         L"3/INIT_HARD_RESET/Port1/HARD_RST\n5/RCV_HARD_RESET/Port0/PWR_NEGO\n"},
        {"a partial record at the end is ignored",
         Join({Record({0x00, 0x64, 0x01, 0x02, 0x06}), Bytes{0x00, 0x65, 0x01, 0x02, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
         L"100/INIT_HARD_RESET/Port2/HARD_RST\n"},
        {"an erased flash (all 0xFF) names no event", Bytes(64, 0xFF), L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.image), c.text) << c.name;
    }
}

// The type is overwritten with each record, so after types 3 and 9 the caller holds 9.
TEST(PdEventLog, KeepsTheTypeOfTheRecordBeingDecoded) {
    Bytes image = Join({Record({0x00, 0x01, 0x03, 0x00, 0x00}), Record({0x00, 0x02, 0x09, 0x00, 0x00})});
    BYTE type = 0;
    DecodePdEventRecords(image.data(), static_cast<DWORD>(image.size()), type);
    EXPECT_EQ(type, 0x09);
}

TEST(PdEventLog, NameTablesHoldWhatTheControllerReports) {
    // The 47 entries fit the keys 0 to 47 without 13: state 47 (0x2F) is INVALID above, and 48
    // (0x30) has no name.
    EXPECT_EQ(g_mapPdStateName.size(), 47u);
    EXPECT_EQ(g_mapPdStateName.count(13), 0u);
    EXPECT_EQ(g_mapPdStateName.at(12), L"VDM_IN_PRO");
    EXPECT_EQ(g_mapPdStateName.at(14), L"DFP_TO_CB_IN_PRO");
    EXPECT_EQ(g_mapPdStateName.at(46), L"GET_SOURCE_INFO");
    // Indexes 0 to 3 are covered, which is why reason 4 above ends in a bare slash.
    EXPECT_EQ(g_vecErrRecoveryReason.size(), 4u);
    // One entry for each bit of the protection byte, including the bits 0, 1 and 7 that give no
    // name.
    EXPECT_EQ(g_vecPswProtectReason.size(), 8u);
}

}  // namespace
