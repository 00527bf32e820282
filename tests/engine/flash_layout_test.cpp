// The tag block search: blocks counted back from the image's end, the one
// nearest the end winning, and the vendor area "PreOffset" bytes before
// it, never before the image.
#include "engine/flash_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// An image of `length` bytes of 0x00 with tag marks at the given offsets.
Bytes Image(std::size_t length, std::initializer_list<std::pair<std::size_t, bool>> marks) {
    Bytes image(length, 0x00);
    for (const auto& [at, swapped] : marks) {
        image[at] = swapped ? 0xAA : 0x55;
        image[at + 1] = swapped ? 0x55 : 0xAA;
    }
    return image;
}

class TagBlock : public EngineTest {
protected:
    // A chip-type INI listed beside the program, with that "PreOffset".
    static void WithPreOffset(const char* value) {
        UseChipType({});
        g_pIcTypeIni->SetValue("Vendor Info M1", "PreOffset", value);
    }
    // Offset of the area each search finds, -1 for none.
    static std::vector<long> Found(Bytes& image) {
        std::vector<long> out;
        for (BYTE* (*search)(BYTE*, DWORD) : {FindTagBlock, LocateVendorInfo}) {
            BYTE* area = search(image.data(), static_cast<DWORD>(image.size()));
            out.push_back(area ? static_cast<long>(area - image.data()) : -1);
        }
        return out;
    }
};

TEST_F(TagBlock, IsFoundFromTheEndOfTheImage) {
    struct Case {
        const char* name;
        Bytes image;
        long tag;
    };
    const Case cases[] = {
        {"one block starting AA 55", Image(256, {{0, true}}), 0},
        {"one block starting 55 AA", Image(256, {{0, false}}), 0},
        {"two marks: the one nearer the end", Image(0x1000, {{0x200, false}, {0xE00, false}}), 0xE00},
        {"blocks aligned to the end, not the start", Image(0x20080, {{0x1FE80, false}}), 0x1FE80},
        {"the last block of an end-aligned image", Image(0x20080, {{0x1FF80, true}}), 0x1FF80},
        {"a mark off the end's grid is no tag", Image(0x20080, {{0x1FF00, false}}), -1},
        {"no mark", Image(0x1000, {}), -1},
        {"one mark byte only", [] { Bytes b(512, 0); b[256] = 0x55; return b; }(), -1},
        {"shorter than one block", Image(255, {{0, false}}), -1},
    };
    UseChipType({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = c.image;
        EXPECT_EQ(Found(image), (std::vector<long>{c.tag, c.tag}));
    }
}

TEST_F(TagBlock, TheVendorAreaStartsTheLowByteOfPreOffsetBefore) {
    struct Case {
        const char* preOffset;
        long area;
    };
    const Case cases[] = {
        {"0", 0x300}, {"0x40", 0x2C0}, {"0x1C0", 0x240}, {"0x300", 0x300}, {"0xFF", 0x201}, {"0x20", 0x2E0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preOffset);
        WithPreOffset(c.preOffset);
        Bytes image = Image(0x400, {{0x300, false}});
        EXPECT_EQ(Found(image), (std::vector<long>{c.area, c.area}));
    }
}

TEST_F(TagBlock, AnAreaBeforeTheImageIsAbsent) {
    WithPreOffset("0x80");
    Bytes image = Image(0x200, {{0x100, false}});
    EXPECT_EQ(Found(image), (std::vector<long>{0x80, 0x80}));
    Bytes first = Image(0x200, {{0x000, false}});
    EXPECT_EQ(Found(first), (std::vector<long>{-1, -1}));
    WithPreOffset("0x01");
    EXPECT_EQ(Found(first), (std::vector<long>{-1, -1}));
}

TEST_F(TagBlock, WithoutAChipTypeIniTheAreaIsTheTagItself) {
    g_pIcTypeIni = new CIcTypeIni;  // no INI found beside the program
    g_pIcTypeIni->SetValue("Vendor Info M1", "PreOffset", "0x40");
    Bytes image = Image(0x400, {{0x300, false}});
    EXPECT_EQ(Found(image), (std::vector<long>{0x300, 0x300}));
}

TEST_F(TagBlock, NoImageFindsNothing) {
    UseChipType({});
    EXPECT_EQ(FindTagBlock(nullptr, 0x1000), nullptr);
    EXPECT_EQ(LocateVendorInfo(nullptr, 0x1000), nullptr);
}

}  // namespace
