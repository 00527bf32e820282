/*
 * Checks, byte by byte, the request record and the URBs handed to the proxy driver, each in a
 * 32-bit and a 64-bit layout chosen by a flag. No driver takes part: a test fills or builds an
 * object, copies its bytes out through Data() and Size(), and compares them with an image that is
 * zero except for listed fields, so a byte in the wrong place fails as surely as a wrong value.
 * Addresses too wide for the 32-bit layout must be refused and not shortened. The last test goes
 * the other way, writing a result into a URB and reading it through the accessors.
 */
#include "devicelib/kov_upx_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// An expected record or URB: zeros except where given.
using Fields = std::vector<std::pair<std::size_t, std::vector<BYTE>>>;
// Uses at(), so a field listed beyond the record's size throws and fails the test instead of
// writing past the end.
std::vector<BYTE> Expected(std::size_t size, const Fields& fields) {
    std::vector<BYTE> bytes(size, 0);
    for (const auto& [offset, value] : fields)
        for (std::size_t i = 0; i < value.size(); ++i) bytes.at(offset + i) = value[i];
    return bytes;
}

std::vector<BYTE> Actual(const BYTE* data, std::size_t size) { return {data, data + size}; }

// Makes a pointer out of a plain number. Such pointers are only stored and compared as bytes,
// never followed.
void* Low(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

// Handle, URB address and time-out take four bytes each at 4, 16 and 20, and the context keeps all
// eight at 8. 5000 is 0x1388 and so appears as 88 13.
TEST(KovUpxRequestTest, ThirtyTwoBitLayout) {
    KOV_UPX_REQUEST r(false);
    r.SetDeviceHandle(ULongToHandle(0x00000A04));
    r.SetContext(0x1122334455667788ull);
    ASSERT_TRUE(r.SetUrbAddress(Low(0x89ABCDEF)));
    r.SetTimeout(5000);
    r.SetMode(KOV_UPX_OPEN_MODE);
    ASSERT_EQ(r.Size(), 32u);
    EXPECT_EQ(Actual(r.Data(), r.Size()),
              Expected(32, {{4, {0x04, 0x0A, 0, 0}},
                            {8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                            {16, {0xEF, 0xCD, 0xAB, 0x89}},
                            {20, {0x88, 0x13, 0, 0}},
                            {24, {2, 0, 0, 0}}}));
    EXPECT_EQ(r.Context(), 0x1122334455667788ull);
}

// Handle and URB address grow to eight bytes, which moves the context to 16, the address to 24,
// the time-out to 32 and the mode to 36. The handle's upper four bytes must be written as zero.
TEST(KovUpxRequestTest, SixtyFourBitLayoutZeroExtendsHandleAndAddress) {
    KOV_UPX_REQUEST r(true);
    r.SetDeviceHandle(ULongToHandle(0x00000A04));
    r.SetContext(0x1122334455667788ull);
    ASSERT_TRUE(r.SetUrbAddress(Low(0x00007FFF12345678ull)));
    r.SetTimeout(5000);
    r.SetMode(KOV_UPX_OPEN_MODE);
    ASSERT_EQ(r.Size(), 40u);
    EXPECT_EQ(Actual(r.Data(), r.Size()),
              Expected(40, {{8, {0x04, 0x0A, 0, 0, 0, 0, 0, 0}},
                            {16, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                            {24, {0x78, 0x56, 0x34, 0x12, 0xFF, 0x7F, 0, 0}},
                            {32, {0x88, 0x13, 0, 0}},
                            {36, {2, 0, 0, 0}}}));
    EXPECT_EQ(r.Context(), 0x1122334455667788ull);
}

// Cut to four bytes the address would become 0x12345678, which looks valid but points elsewhere.
// The setter returns false and leaves the record untouched.
TEST(KovUpxRequestTest, AnAddressTooWideForTheThirtyTwoBitLayoutIsRefusedNotCut) {
    KOV_UPX_REQUEST r(false);
    EXPECT_FALSE(r.SetUrbAddress(Low(0x00007FFF12345678ull)));
    EXPECT_EQ(Actual(r.Data(), r.Size()), Expected(32, {}));
}

BYTE g_buffer[64];
// The top bit of the first byte gives the direction, set for device to host. The last two bytes
// are the length, low byte first: 16 here and 0 in the packet below.
const BYTE kSetupIn[8] = {0xC0, 0xF6, 0x34, 0x12, 0x78, 0x56, 0x10, 0x00};
const BYTE kSetupOut[8] = {0x40, 0xF6, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00};

// Holds a builder instead of a finished URB, so the test supplies the buffer address. wow64 must
// agree with the layout chosen inside build and with the size of expected.
struct UrbCase {
    std::string name;
    bool wow64;
    std::function<KOV_UPX_URB(void* buffer)> build;
    std::vector<BYTE> expected;
};

// Builds the table for two buffer addresses, one for each layout. The caller must give build the
// same address again, as it is already written into the expected bytes.
std::vector<UrbCase> UrbCases(std::uintptr_t narrowBuffer, std::uintptr_t wideBuffer) {
    auto le32 = [](std::uintptr_t v) {
        return std::vector<BYTE>{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    };
    auto le64 = [](std::uintptr_t v) {
        std::vector<BYTE> b;
        for (int i = 0; i < 8; ++i) b.push_back(BYTE(std::uint64_t(v) >> (8 * i)));
        return b;
    };
    auto descriptor = [](bool w) {
        return [w](void* b) { return KOV_UPX_URB::DescriptorRequest(w, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, b, 18); };
    };
    // Captures the setup packet by reference, which holds because both packets passed in are
    // namespace constants that outlive the table.
    auto control = [](bool w, const BYTE (&setup)[8]) {
        return [w, &setup](void* b) { return KOV_UPX_URB::ControlTransfer(w, setup, b); };
    };
    auto vendor = [](bool w, BYTE type) {
        return [w, type](void* b) { return KOV_UPX_URB::VendorRequest(w, type, 0xDC, 0xABCD, 0x0102, b, 300); };
    };
    // Each URB begins with its own size, 0x50 for 80 bytes or 0x88 for 136. Between the layouts
    // the flags move from 20 to 32, the length from 24 to 36, the buffer address from 28 to 40 and
    // the setup bytes from 72 to 128. The lowest flag bit is set for IN and clear for OUT. The
    // ControlOut rows expect no address although build receives one, because their setup packet
    // has length 0. The vendor length, 300 or 0x012C, appears only in the length field.
    return {
        {"Descriptor32", false, descriptor(false),
         Expected(80, {{0, {0x50, 0, 0x0B, 0}}, {24, {18, 0, 0, 0}}, {28, le32(narrowBuffer)}, {75, {1}}})},
        {"Descriptor64", true, descriptor(true),
         Expected(136, {{0, {0x88, 0, 0x0B, 0}}, {36, {18, 0, 0, 0}}, {40, le64(wideBuffer)}, {131, {1}}})},
        {"ControlIn32", false, control(false, kSetupIn),
         Expected(80, {{0, {0x50, 0, 0x08, 0}},
                       {20, {9, 0, 0, 0}},
                       {24, {0x10, 0, 0, 0}},
                       {28, le32(narrowBuffer)},
                       {72, {0xC0, 0xF6, 0x34, 0x12, 0x78, 0x56, 0x10, 0x00}}})},
        {"ControlIn64", true, control(true, kSetupIn),
         Expected(136, {{0, {0x88, 0, 0x08, 0}},
                        {32, {9, 0, 0, 0}},
                        {36, {0x10, 0, 0, 0}},
                        {40, le64(wideBuffer)},
                        {128, {0xC0, 0xF6, 0x34, 0x12, 0x78, 0x56, 0x10, 0x00}}})},
        {"ControlOut32", false, control(false, kSetupOut),
         Expected(80, {{0, {0x50, 0, 0x08, 0}},
                       {20, {8, 0, 0, 0}},
                       {72, {0x40, 0xF6, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}}})},
        {"ControlOut64", true, control(true, kSetupOut),
         Expected(136, {{0, {0x88, 0, 0x08, 0}},
                        {32, {8, 0, 0, 0}},
                        {128, {0x40, 0xF6, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}}})},
        {"VendorIn32", false, vendor(false, 0xC0),
         Expected(80, {{0, {0x50, 0, 0x17, 0}},
                       {20, {3, 0, 0, 0}},
                       {24, {0x2C, 0x01, 0, 0}},
                       {28, le32(narrowBuffer)},
                       {72, {0xC0, 0xDC, 0xCD, 0xAB, 0x02, 0x01}}})},
        {"VendorIn64", true, vendor(true, 0xC0),
         Expected(136, {{0, {0x88, 0, 0x17, 0}},
                        {32, {3, 0, 0, 0}},
                        {36, {0x2C, 0x01, 0, 0}},
                        {40, le64(wideBuffer)},
                        {128, {0xC0, 0xDC, 0xCD, 0xAB, 0x02, 0x01}}})},
        {"VendorOut32", false, vendor(false, 0x40),
         Expected(80, {{0, {0x50, 0, 0x17, 0}},
                       {20, {2, 0, 0, 0}},
                       {24, {0x2C, 0x01, 0, 0}},
                       {28, le32(narrowBuffer)},
                       {72, {0x40, 0xDC, 0xCD, 0xAB, 0x02, 0x01}}})},
        {"VendorOut64", true, vendor(true, 0x40),
         Expected(136, {{0, {0x88, 0, 0x17, 0}},
                        {32, {2, 0, 0, 0}},
                        {36, {0x2C, 0x01, 0, 0}},
                        {40, le64(wideBuffer)},
                        {128, {0x40, 0xDC, 0xCD, 0xAB, 0x02, 0x01}}})},
    };
}

TEST(KovUpxUrbTest, EveryKindInBothLayoutsByteForByte) {
    const std::uintptr_t narrow = 0x0012FF7C;
    // A real address, so the 64-bit rows carry whatever width the process uses; the 32-bit rows
    // need the fixed one, which fits in four bytes.
    const std::uintptr_t wide = reinterpret_cast<std::uintptr_t>(g_buffer);
    for (const UrbCase& c : UrbCases(narrow, wide)) {
        KOV_UPX_URB urb = c.build(Low(c.wow64 ? wide : narrow));
        EXPECT_TRUE(urb.Fits()) << c.name;
        EXPECT_EQ(Actual(urb.Data(), urb.Size()), c.expected) << c.name;
    }
}

// The arguments come as type, index, language, but the bytes hold the index first: 2, then 3, then
// 0x0409 as 09 04. They start two bytes into the setup packet, at 72 + 2 and 128 + 2.
TEST(KovUpxUrbTest, TheLanguageAndIndexOfADescriptorRequestHaveTheirPlaces) {
    KOV_UPX_URB narrow = KOV_UPX_URB::DescriptorRequest(false, 3, 2, 0x0409, Low(0x1000), 255);
    KOV_UPX_URB wide = KOV_UPX_URB::DescriptorRequest(true, 3, 2, 0x0409, Low(0x1000), 255);
    EXPECT_EQ(Actual(narrow.Data() + 74, 4), (std::vector<BYTE>{2, 3, 0x09, 0x04}));
    EXPECT_EQ(Actual(wide.Data() + 130, 4), (std::vector<BYTE>{2, 3, 0x09, 0x04}));
}

TEST(KovUpxUrbTest, ABufferAddressTooWideForTheThirtyTwoBitLayoutDoesNotFit) {
    KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(false, 0xC0, 0x09, 0, 0, Low(0x00007FFF00001000ull), 20);
    // The builder returns a URB even when the address does not fit, so a caller has to ask Fits()
    // before sending it. The address field stays zero and does not hold the cut value 0x1000.
    EXPECT_FALSE(urb.Fits());
    EXPECT_EQ(Actual(urb.Data() + 28, 4), (std::vector<BYTE>{0, 0, 0, 0}));
    // No data stage needs no address.
    EXPECT_TRUE(KOV_UPX_URB::ControlTransfer(false, kSetupOut, nullptr).Fits());
}

TEST(KovUpxUrbTest, StatusAndLengthAreReadWhereTheDriverWritesThem) {
    for (bool wow64 : {false, true}) {
        KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(wow64, 0xC0, 0x09, 0, 0, nullptr, 20);
        // The status sits at offset 4 in both layouts, low byte first; only the length moves.
        const BYTE status[4] = {0x04, 0x00, 0x00, 0xC0};  // USBD_STATUS_STALL_PID
        std::copy(status, status + 4, urb.Data() + 4);
        // Stands for a short transfer, 17 bytes of the 20 asked for. Writing one byte is enough
        // because 20 leaves the upper three at zero.
        urb.Data()[wow64 ? 36 : 24] = 17;
        EXPECT_EQ(urb.Status(), 0xC0000004u);
        EXPECT_EQ(urb.TransferBufferLength(), 17u);
    }
}

}  // namespace
