// The built-in field layouts of the EEPROM and e-fuse classes, through the
// chip operation object's accessors: one table of reads and writes over
// images of 256 and 128 bytes (and a few shorter ones), each row naming
// every byte it changes; the string area; the image checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/memory_images.h"

namespace {

// Neither 0x00 nor 0xFF, so a stray write of either shows. In masked writes the untouched bits
// stay visible too: 0x11 given 7 under mask 0xF0 becomes 0x71.
constexpr BYTE kFill = 0x11;

using Act = std::function<std::string(CDevFlow& flow, BYTE* image, DWORD length)>;

// One access to one image: the project and bus type choose the layout, `size` and `preset` build
// the image, and `act` is run once. Both its text result and the bytes left behind are compared.
struct LayoutRow {
    const char* name;
    int projectType;
    int busType;
    DWORD size;
    std::map<DWORD, std::vector<BYTE>> preset;  // bytes over the fill, by offset
    Act act;
    // What the act returns as text: numbers through Hex or to_string, an empty string for setters
    // without a result.
    std::string result;
    std::map<DWORD, BYTE> changed;  // every byte the act changes, with its new value
};

// Upper-case digits without leading zeros, so a masked value of 2 reads "0x2". The longest text,
// "0xFFFFFFFF", fits the buffer with its end mark.
std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// Converts character by character, which is enough for the plain ASCII texts of these tables.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The bytes of a text at an offset, as the changed bytes of a row.
std::map<DWORD, BYTE> TextAt(DWORD offset, const std::string& text) {
    std::map<DWORD, BYTE> out;
    // For example "1.23" at 0x3C gives four entries, 0x3C to 0x3F, one for each character.
    for (std::size_t i = 0; i < text.size(); ++i) out[offset + static_cast<DWORD>(i)] = static_cast<BYTE>(text[i]);
    return out;
}

// These helpers return the access as a function, because the table is built before any object or
// image exists.
Act GetVid() { return [](CDevFlow& f, BYTE* i, DWORD n) { return Hex(f.GetVID(i, n)); }; }
Act GetPid() { return [](CDevFlow& f, BYTE* i, DWORD n) { return Hex(f.GetPID(i, n)); }; }
Act SetVid(WORD v) {
    // The value is captured by copy: the helper has long returned when the row is run.
    return [v](CDevFlow& f, BYTE* i, DWORD n) {
        f.SetVID(i, n, v);
        return std::string();
    };
}
Act SetPid(WORD v) {
    return [v](CDevFlow& f, BYTE* i, DWORD n) {
        f.SetPID(i, n, v);
        return std::string();
    };
}
Act GetLun(BYTE lun, BYTE mask) {
    // Copies again, for the same reason. The getter's result comes shifted down to the mask's
    // lowest bit: 0x20 under mask 0x30 reads as 2.
    return [=](CDevFlow& f, BYTE* i, DWORD n) { return Hex(f.GetLunConfig(i, n, lun, mask)); };
}
Act SetLun(BYTE lun, BYTE mask, BYTE value) {
    return [=](CDevFlow& f, BYTE* i, DWORD n) {
        // The value is shifted up to the mask and the other bits stay: 3 under mask 0x30 turns
        // 0x81 into 0xB1.
        f.SetLunConfig(i, n, lun, mask, value);
        return std::string();
    };
}

// The first four bytes are the signature the PCIe image check asks for. The vendor id is split,
// low byte 0x34 at offset 4 and high byte 0x12 at offset 8, so nine bytes are the shortest image
// that holds it.
const std::vector<BYTE> kPcieStart = {0x0C, 0x00, 0x0C, 0xAA, 0x34, 0x00, 0x00, 0x00, 0x12};

// In the USB rows C is the value of byte 8. Vendor, product and revision texts lie at C - 28, C -
// 20 and C - 4, modulo 256: C = 0x10 puts the vendor at 0xF4. LUN bytes wrap likewise, 0xFA + 10
// giving 0x04. An access that does not fit the image changes nothing; a numeric read then gives
// all ones and a text read an empty string.
std::vector<LayoutRow> Rows() {
    return {
        // USB EEPROM ids, high byte first.
        {"usb vid", EEPROM, USB, 256, {{2, {0x12, 0x34}}}, GetVid(), "0x1234", {}},
        {"usb pid", EEPROM, USB, 128, {{4, {0xAB, 0xCD}}}, GetPid(), "0xABCD", {}},
        {"usb set vid", EEPROM, USB, 128, {}, SetVid(0xE4A2), "", {{2, 0xE4}, {3, 0xA2}}},
        {"usb set pid", EEPROM, USB, 256, {}, SetPid(0x7101), "", {{4, 0x71}, {5, 0x01}}},
        {"usb pid past a 5-byte image", EEPROM, USB, 5, {}, GetPid(), "0xFFFF", {}},
        {"usb set pid past a 5-byte image", EEPROM, USB, 5, {}, SetPid(0x7101), "", {}},
        {"usb vid of no image", EEPROM, USB, 0, {}, GetVid(), "0xFFFF", {}},
        // The inquiry texts before C, modulo 256.
        {"inquiry vendor at C - 28 wraps to 0xF4", EEPROM, USB, 256, {{8, {0x10}}, {0xF4, Bytes("ACME    ")}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return Narrow(f.GetInquiryVendor(i, n)); }, "ACME", {}},
        {"inquiry vendor at 0xF4 lies past a 128-byte image", EEPROM, USB, 128, {{8, {0x10}}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return Narrow(f.GetInquiryVendor(i, n)); }, "", {}},
        {"inquiry vendor not written past a 128-byte image", EEPROM, USB, 128, {{8, {0x10}}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return std::to_string(f.SetInquiryVendor(i, n, L"XY")); }, "0", {}},
        {"inquiry product cut to 16", EEPROM, USB, 128, {{8, {0x40}}},
         [](CDevFlow& f, BYTE* i, DWORD n) {
             // Twenty letters are given and sixteen stored, 0x2C to 0x3B. One more would run into
             // the revision at 0x3C.
             return std::to_string(f.SetInquiryProduct(i, n, L"ABCDEFGHIJKLMNOPQRST"));
         },
         "1", TextAt(0x2C, "ABCDEFGHIJKLMNOP")},
        {"inquiry product padded with blanks and read back", EEPROM, USB, 128, {{8, {0x40}}},
         [](CDevFlow& f, BYTE* i, DWORD n) {
             // Written in a statement of its own, so that it surely happens before the read. The
             // field is filled up with 13 blanks, which the getter drops again.
             const std::string set = std::to_string(f.SetInquiryProduct(i, n, L"ABC"));
             return set + " " + Narrow(f.GetInquiryProduct(i, n));
         },
         "1 ABC", TextAt(0x2C, "ABC             ")},
        {"inquiry revision at C - 4", EEPROM, USB, 128, {{8, {0x40}}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return std::to_string(f.SetInquiryRevision(i, n, L"1.23456")); }, "1",
         TextAt(0x3C, "1.23")},
        {"inquiry revision of blanks is empty", EEPROM, USB, 128, {{8, {0x40}}, {0x3C, Bytes("    ")}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return "[" + Narrow(f.GetInquiryRevision(i, n)) + "]"; }, "[]", {}},
        {"inquiry text ends at a zero byte", EEPROM, USB, 128, {{8, {0x40}}, {0x3C, {'1', '.', 0, 'x'}}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return Narrow(f.GetInquiryRevision(i, n)); }, "1.", {}},
        {"inquiry revision running past the image end", EEPROM, USB, 256, {{8, {0x02}}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return std::to_string(f.SetInquiryRevision(i, n, L"9")); }, "0", {}},
        {"inquiry without byte 8", EEPROM, USB, 8, {},
         [](CDevFlow& f, BYTE* i, DWORD n) { return std::to_string(f.SetInquiryVendor(i, n, L"A")); }, "0", {}},
        // LUN configuration bytes at C + 0, 1, 2, 6, 10 under a mask.
        {"lun 3 reads C + 6", EEPROM, USB, 128, {{8, {0x40}}, {0x46, {0x5A}}}, GetLun(3, 0xFF), "0x5A", {}},
        {"lun 5 is none", EEPROM, USB, 128, {{8, {0x40}}}, GetLun(5, 0xFF), "0xFF", {}},
        {"mask 0x30 on 0x20", EEPROM, USB, 128, {{8, {0x40}}, {0x42, {0x20}}}, GetLun(2, 0x30), "0x2", {}},
        {"set lun 1 under mask 0x30", EEPROM, USB, 128, {{8, {0x40}}, {0x41, {0x81}}}, SetLun(1, 0x30, 3), "",
         {{0x41, 0xB1}}},
        {"set under mask 0 changes nothing", EEPROM, USB, 128, {{8, {0x40}}}, SetLun(0, 0x00, 0xFF), "", {}},
        {"lun 4 wraps past 255", EEPROM, USB, 256, {{8, {0xFA}}, {0x04, {0x66}}}, GetLun(4, 0x0F), "0x6", {}},
        {"set lun 4 wraps past 255", EEPROM, USB, 128, {{8, {0xFA}}}, SetLun(4, 0xF0, 0x7), "", {{0x04, 0x71}}},
        {"lun 4 past a 128-byte image", EEPROM, USB, 128, {{8, {0x7A}}}, GetLun(4, 0xFF), "0xFF", {}},
        {"set lun 4 past a 128-byte image", EEPROM, USB, 128, {{8, {0x7A}}}, SetLun(4, 0xFF, 0), "", {}},
        {"set lun 5 is none", EEPROM, USB, 128, {{8, {0x40}}}, SetLun(5, 0xFF, 0), "", {}},
        // The LUN string mode in the high nibble of byte 7.
        {"lun string mode", EEPROM, USB, 128, {{7, {0xA5}}},
         [](CDevFlow& f, BYTE* i, DWORD n) { return Hex(f.GetLunStrMode(i, n)); }, "0xA", {}},
        {"set lun string mode keeps the low nibble", EEPROM, USB, 128, {{7, {0xA5}}},
         [](CDevFlow& f, BYTE* i, DWORD n) {
             // Just the low nibble of the value counts: 3 goes into the high nibble of byte 7, and
             // 0xA5 becomes 0x35.
             f.SetLunStrMode(i, n, 0x13);
             return std::string();
         },
         "", {{7, 0x35}}},
        {"lun string mode past a 7-byte image", EEPROM, USB, 7, {},
         [](CDevFlow& f, BYTE* i, DWORD n) { return Hex(f.GetLunStrMode(i, n)); }, "0xFF", {}},
        // PCIe EEPROM: ids in bytes apart.
        {"pcie vid", EEPROM, PCIE, 9, {{0, kPcieStart}}, GetVid(), "0x1234", {}},
        {"pcie set pid", EEPROM, PCIE, 128, {}, SetPid(0xBEEF), "", {{16, 0xBE}, {12, 0xEF}}},
        {"pcie pid past a 16-byte image", EEPROM, PCIE, 16, {}, GetPid(), "0xFFFF", {}},
        {"pcie set vid past an 8-byte image", EEPROM, PCIE, 8, {}, SetVid(0x1234), "", {}},
        {"pcie strings are none", EEPROM, PCIE, 128, {},
         [](CDevFlow& f, BYTE* i, DWORD n) {
             // The expected "10" is the 1 of this call, two empty texts, and the 0 of the inquiry
             // setter. The string setter thus answers 1 although the row lists no changed byte.
             std::string out = std::to_string(f.SetUsbStrings(i, n, L"a", L"b", L"c"));
             out += Narrow(f.GetManuString(i, n));
             out += Narrow(f.GetInquiryVendor(i, n));
             return out + std::to_string(f.SetInquiryVendor(i, n, L"x"));
         },
         "10", {}},
        // E-fuse blocks: low byte first.
        {"efuse usb vid", EFUSE, USB, 40, {{0, {0x34, 0x12}}}, GetVid(), "0x1234", {}},
        {"efuse usb set pid", EFUSE, USB, 40, {}, SetPid(0x5678), "", {{2, 0x78}, {3, 0x56}}},
        {"efuse usb pid past a 3-byte image", EFUSE, USB, 3, {}, GetPid(), "0xFFFF", {}},
        {"efuse pcie vid", EFUSE, PCIE, 8, {{0, {0x00, 0x34, 0x12}}}, GetVid(), "0x1234", {}},
        {"efuse pcie set vid", EFUSE, PCIE, 8, {}, SetVid(0xA2E4), "", {{1, 0xE4}, {2, 0xA2}}},
        {"efuse pcie set pid past a 4-byte image", EFUSE, PCIE, 4, {}, SetPid(0x1111), "", {}},
        {"efuse strings", EFUSE, USB, 40, {},
         [](CDevFlow& f, BYTE* i, DWORD n) { return std::to_string(f.SetUsbStrings(i, n, L"a", L"b", L"c")); }, "1",
         {}},
    };
}

class Layouts : public EngineTest {};

TEST_F(Layouts, EachAccessorReadsAndWritesOnlyItsBytesInsideTheImage) {
    for (const LayoutRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        // Each row gets an object of its own, since the project and bus type given here decide
        // which layout answers.
        CDevFlow* flow = Create(row.projectType, row.busType);
        ASSERT_NE(flow, nullptr);
        std::vector<BYTE> image(row.size, kFill);
        // Preset bytes beyond a short image are dropped, so a row may reuse a longer pattern.
        for (const auto& [offset, bytes] : row.preset)
            for (std::size_t i = 0; i < bytes.size() && offset + i < image.size(); ++i) image[offset + i] = bytes[i];
        // Copied after the preset, so that the expectation differs from the start just in the
        // bytes the row names.
        std::vector<BYTE> expected = image;
        // at() throws for an offset outside the image, so a mistaken row fails instead of writing
        // past the vector.
        for (const auto& [offset, value] : row.changed) expected.at(offset) = value;

        // A row of size 0 stands for having no image, and is passed as a null pointer with length
        // 0.
        BYTE* data = image.empty() ? nullptr : image.data();
        EXPECT_EQ(row.act(*flow, data, static_cast<DWORD>(image.size())), row.result);
        // Comparing the whole image catches a write to a neighbouring byte as well as a missing
        // one.
        EXPECT_EQ(image, expected);
    }
}

// The string area from byte 9 to C: three main strings, then the indexed
// LUN strings once all three are there.
TEST_F(Layouts, UsbStringsGoIntoTheStringAreaAndComeBack) {
    CDevFlow* flow = Create(EEPROM, USB);
    std::vector<BYTE> image(128, kFill);
    // Byte 8 sets the end of the area: with 0x40 it runs from 9 to 0x3F, 55 bytes in all.
    image[8] = 0x40;
    ASSERT_EQ(flow->SetUsbStrings(image.data(), 128, L"Maker", L"Hub", L"0001"), 1);
    std::vector<BYTE> head(9, kFill);
    head[8] = 0x40;
    // The bytes before the area, with the ids and byte 8 itself, must come through unchanged.
    EXPECT_EQ(std::vector<BYTE>(image.begin(), image.begin() + 9), head);
    // Each string starts with its length, the two leading bytes included, and the USB string
    // descriptor type 3; "Maker" gives 2 + 5 = 7. Characters take one byte each. The three strings
    // fill 18 bytes.
    const std::vector<BYTE> area = {7, 3, 'M', 'a', 'k', 'e', 'r', 5, 3, 'H', 'u', 'b', 6, 3, '0', '0', '0', '1'};
    EXPECT_EQ(std::vector<BYTE>(image.begin() + 9, image.begin() + 9 + area.size()), area);
    EXPECT_EQ(std::vector<BYTE>(image.begin() + 0x40, image.end()), std::vector<BYTE>(0x40, kFill))
        << "nothing from C on";
    EXPECT_EQ(flow->GetManuString(image.data(), 128), L"Maker");
    EXPECT_EQ(flow->GetProdString(image.data(), 128), L"Hub");
    EXPECT_EQ(flow->GetSeriString(image.data(), 128), L"0001");

    // Allowed now because all three main strings are present; the number 2 is the index under
    // which the string is found again.
    EXPECT_EQ(flow->SetLunProdString(image.data(), 128, 2, L"SD"), 1);
    EXPECT_EQ(flow->GetLunProdString(image.data(), 128, 2), L"SD");
    EXPECT_EQ(flow->GetSeriString(image.data(), 128), L"0001") << "the other strings stay";
    // An index for which no string was stored reads as empty.
    EXPECT_EQ(flow->GetLunProdString(image.data(), 128, 8), L"");

    // Texts that do not fit: the image stays as it was; the LUN string
    // writer still answers 1.
    const std::vector<BYTE> before = image;
    // Two texts of 40 characters need at least 84 bytes with their leading bytes. Even one needs
    // 42, more than the 55 less the 18 already used by the main strings.
    const std::wstring tooLong(40, L'x');
    EXPECT_EQ(flow->SetUsbStrings(image.data(), 128, tooLong, tooLong, L"1"), 0);
    // The answer is 1 even though nothing was stored, so a caller has to read the string back to
    // learn whether it went in.
    EXPECT_EQ(flow->SetLunProdString(image.data(), 128, 3, tooLong), 1);
    EXPECT_EQ(image, before);

    // An area that ends past the image is neither read nor written.
    std::vector<BYTE> shortImage(32, kFill);
    // The area would end at 64, but the image has just 32 bytes. The setter refuses although three
    // one-letter strings would fit into the bytes that are there.
    shortImage[8] = 0x40;
    const std::vector<BYTE> shortBefore = shortImage;
    EXPECT_EQ(flow->SetUsbStrings(shortImage.data(), 32, L"M", L"P", L"S"), 0);
    EXPECT_EQ(shortImage, shortBefore);
    // A missing image counts as success, unlike an image whose area is out of bounds.
    EXPECT_EQ(flow->SetUsbStrings(nullptr, 0, L"M", L"P", L"S"), 1) << "no image: nothing to write";
    EXPECT_EQ(flow->GetManuString(nullptr, 0), L"");
}

struct CheckRow {
    const char* name;
    int projectType;
    int busType;
    std::vector<BYTE> image;
    // The answer expected from CheckImage, 1 for accepted and 0 for refused, for the device image
    // and the file image alike.
    int valid;
};

// Pads the given first bytes with zeros to the wanted length, so a row has to spell out its
// signature alone.
std::vector<BYTE> Starting(std::vector<BYTE> head, std::size_t size) {
    head.resize(size, 0x00);
    return head;
}

TEST_F(Layouts, ImageChecksJudgeSignatureAndLength) {
    // USB goes by the first two bytes, and an image of just those two passes. PCIe EEPROM needs
    // its four signature bytes and no more. The PCIe e-fuse is judged by length: exactly 8 bytes,
    // even when all are 0xFF.
    const std::vector<CheckRow> rows = {
        {"usb 10 08", EEPROM, USB, Starting({0x10, 0x08}, 128), 1},
        {"usb 10 07", EEPROM, USB, Starting({0x10, 0x07}, 128), 0},
        {"usb 08 07", EEPROM, USB, Starting({0x08, 0x07}, 2), 1},
        {"usb 08 09", EEPROM, USB, Starting({0x08, 0x09}, 128), 1},
        {"usb 08 0B", EEPROM, USB, Starting({0x08, 0x0B}, 128), 1},
        {"usb 10 06", EEPROM, USB, Starting({0x10, 0x06}, 128), 1},
        {"usb 10 0A", EEPROM, USB, Starting({0x10, 0x0A}, 128), 1},
        {"usb 07 08 (low byte first)", EEPROM, USB, Starting({0x08, 0x10}, 128), 0},
        {"usb one byte", EEPROM, USB, {0x10}, 0},
        {"pcie 4 bytes", EEPROM, PCIE, {0x0C, 0x00, 0x0C, 0xAA}, 1},
        {"pcie 3 bytes", EEPROM, PCIE, {0x0C, 0x00, 0x0C}, 0},
        {"pcie other signature", EEPROM, PCIE, {0x0C, 0x00, 0x0C, 0xAB, 0}, 0},
        {"efuse pcie 8 bytes", EFUSE, PCIE, std::vector<BYTE>(8, 0xFF), 1},
        {"efuse pcie 7 bytes", EFUSE, PCIE, std::vector<BYTE>(7, 0), 0},
        {"efuse pcie 9 bytes", EFUSE, PCIE, std::vector<BYTE>(9, 0), 0},
    };
    for (const CheckRow& row : rows) {
        SCOPED_TRACE(row.name);
        CDevFlow* flow = Create(row.projectType, row.busType);
        GiveDevImage(*flow, row.image);
        // Any non-null place will do: a check that cleared or moved the vendor area would be
        // noticed. Each row has at least one byte, so the pointer stays valid.
        BYTE* marker = flow->m_pDevImage + 1;
        flow->m_pDevVendorArea = marker;
        // No length is passed. The object has to know the buffer as its own image and use the
        // length it keeps for it, which is why the member pointer itself is handed over.
        EXPECT_EQ(flow->CheckImage(flow->m_pDevImage), row.valid);
        EXPECT_EQ(flow->m_pDevVendorArea, marker) << "the EEPROM and PCIe checks leave the vendor area alone";
        // The same bytes once more as the file image, whose length is kept separately.
        GiveFileImage(*flow, row.image);
        EXPECT_EQ(flow->CheckImage(flow->m_pFileImage), row.valid);
    }
}

// A USB e-fuse image is the 40-byte block itself, or a longer image whose
// tag block (55 AA) holds it.
TEST_F(Layouts, EfuseCheckFindsTheBlockInALongerImage) {
    struct Row {
        const char* name;
        std::size_t size;
        // Whether a chip type INI is loaded while the check runs.
        bool listed;
        // Text as the INI would hold it; null leaves the key unset.
        const char* preOffset;
        int valid;
        long vendorArea;  // offset, -1 for none
    };
    // The tag bytes sit at 256 in the 512-byte images. Without an INI the vendor area is the tag
    // itself, with one it starts behind the two tag bytes, at 258. The last two rows show that
    // PreOffset does not move it. The bare block passes with no vendor area.
    const Row rows[] = {
        {"the bare block", 40, false, nullptr, 1, -1},
        {"39 bytes", 39, false, nullptr, 0, -1},
        {"200 bytes", 200, false, nullptr, 0, -1},
        {"512 bytes, no INI listed", 512, false, nullptr, 1, 256},
        {"512 bytes, INI listed", 512, true, nullptr, 1, 258},
        {"512 bytes, INI listed, PreOffset 16", 512, true, "16", 1, 258},
        {"512 bytes, INI listed, PreOffset 0x120", 512, true, "288", 1, 258},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.listed) {
            UseChipType({});
            if (row.preOffset) g_pIcTypeIni->SetValue("Vendor Info M1", "PreOffset", row.preOffset);
        } else {
            // The INI pointer is global and survives from row to row. It has to be null after the
            // delete, or the next use would reach freed memory.
            delete g_pIcTypeIni;
            g_pIcTypeIni = nullptr;
        }
        CDevFlow* flow = Create(EFUSE, USB);
        std::vector<BYTE> image(row.size, 0x00);
        // The shorter images stay all zero and carry no tag, so 200 bytes are refused while 40
        // pass by their length.
        if (row.size == 512) {
            image[256] = 0x55;
            image[257] = 0xAA;
        }
        for (bool file : {false, true}) {
            SCOPED_TRACE(file ? "file image" : "device image");
            (file ? GiveFileImage : GiveDevImage)(*flow, image);
            BYTE* start = file ? flow->m_pFileImage : flow->m_pDevImage;
            // A reference to the member pointer, so the assignment and the final comparison both
            // act on the object's own field.
            BYTE*& area = file ? flow->m_pFileVendorArea : flow->m_pDevVendorArea;
            // Set to a non-null value that no row expects, so the check must really store its
            // answer, null included.
            area = start;
            EXPECT_EQ(flow->CheckImage(start), row.valid);
            // The place is compared as an address within this very image, which also shows that
            // the file and device images do not mix up their areas.
            EXPECT_EQ(area, row.vendorArea < 0 ? nullptr : start + row.vendorArea);
        }
    }
    // Any other buffer passes and touches nothing.
    CDevFlow* flow = Create(EFUSE, USB);
    // Neither the device image nor the file image, and too short for a block, yet accepted: the
    // object has no length for a buffer it does not hold.
    BYTE other[3] = {};
    EXPECT_EQ(flow->CheckImage(other), 1);
    EXPECT_EQ(flow->m_pDevVendorArea, nullptr);
}

}  // namespace
