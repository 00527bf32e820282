/*
 * Checks the hex view inside a running detail dialog. The view is given a byte buffer, a start
 * pointer and a length, Render turns them into text, and the result is compared line by line or by
 * the formatting of its runs. Highlight marks characters in the text that Render has built, and a
 * new Render drops the grey again, so the order of these calls matters. The buffers belong to the
 * tests and must outlive the dialog run.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "editors/binary_edit_ctrl.h"
#include "platform/format.h"
#include "tests/editors/detail_fixture.h"

namespace editortest {
namespace {

// Splits at LF and drops a CR before it. getline yields no extra line after a final line break, so
// the line count is the same with or without one.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstringstream in(text);
    for (std::wstring line; std::getline(in, line, L'\n');) {
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The values wrap after 0xFF, so the byte at offset 0x100 is 00 again and the one at 0x250 is 50.
std::vector<BYTE> Counting(std::size_t n) {
    std::vector<BYTE> bytes(n);
    std::iota(bytes.begin(), bytes.end(), BYTE{0});
    return bytes;
}

// The characters of the view's text that carry the grey background.
std::set<int> GreyCharacters(const CRichEditCtrl& view) {
    std::set<int> grey;
    // The position runs on from one run to the next, which makes it an index into the whole text,
    // comparable with what LineIndex returns.
    int at = 0;
    for (const CRichEditCtrl::Run& run : view.GetRuns()) {
        for (std::size_t i = 0; i < run.text.size(); ++i, ++at)
            if (!run.autoBackground && run.backColor == CBinaryEditCtrl::kHighlightColor) grey.insert(at);
    }
    return grey;
}

struct RenderCase {
    const char* name;
    std::vector<BYTE> bytes;
    std::size_t viewAt;  // the vendor area's offset; npos: none
    bool withData;
    std::size_t lines;   // header included
    std::wstring firstRow;
    std::wstring lastRow;
};

class HexView : public DetailTest {
protected:
    // Renders in the detail dialog's own hex view and hands back its lines.
    std::vector<std::wstring> Render(std::vector<BYTE> bytes, std::size_t viewAt, bool withData,
                                     std::function<void(CBinaryEditCtrl&)> more = nullptr) {
        std::vector<std::wstring> lines;
        Run({[&](OwnerStandIn& o) {
            CBinaryEditCtrl& view = o.detail.m_hexView;
            view.m_pData = withData ? bytes.data() : nullptr;
            view.m_pViewStart = viewAt == std::string::npos ? nullptr : bytes.data() + viewAt;
            view.m_dwLength = static_cast<DWORD>(bytes.size());
            view.Render();
            lines = Lines(view.GetWindowText());
            if (more) more(view);
        }});
        return lines;
    }
};

TEST_F(HexView, RendersAHeaderAndRowsOfEightBytes) {
    constexpr std::size_t none = std::string::npos;
    std::vector<BYTE> vendorImage = Counting(600);
    // From 0x100, 600 - 256 = 344 bytes remain, which fill 43 rows; with the header that is 44
    // lines. 1024 bytes stop at 64 rows, or 512 bytes, so the last row begins at 0x1F8.
    const RenderCase cases[] = {
        {"40 bytes", Counting(40), none, true, 6, L"0000h:  00 01 02 03 04 05 06 07 ; ........",
         L"0020h:  20 21 22 23 24 25 26 27 ; .!\"#$%&'"},
        {"37 bytes: a short last row keeps its columns", Counting(37), none, true, 6,
         L"0000h:  00 01 02 03 04 05 06 07 ; ........", L"0020h:  20 21 22 23 24          ; .!\"#$"},
        {"1024 bytes: 64 rows at most", Counting(1024), none, true, 65,
         L"0000h:  00 01 02 03 04 05 06 07 ; ........", L"01F8h:  F8 F9 FA FB FC FD FE FF ; ........"},
        {"600 bytes from a vendor area at 0x100", vendorImage, 0x100, true, 44,
         L"0100h:  00 01 02 03 04 05 06 07 ; ........", L"0250h:  50 51 52 53 54 55 56 57 ; PQRSTUVW"},
        {"characters 33 to 126 as themselves", {0x20, 0x41, 0x7E, 0x7F, 0x21}, none, true, 2,
         L"0000h:  20 41 7E 7F 21          ; .A~.!", L"0000h:  20 41 7E 7F 21          ; .A~.!"},
        {"no bytes", {}, none, true, 1, L"", L""},
        {"no data", Counting(16), none, false, 1, L"", L""},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> bytes = c.bytes;
        const std::vector<std::wstring> lines = Render(bytes, c.viewAt, c.withData);
        ASSERT_EQ(lines.size(), c.lines);
        // The header counts the whole image, even where the rows start later, are cut off or are
        // missing.
        EXPECT_EQ(lines[0], platform::FormatW(L"---- :  BINARY DATA (%d BYTES)", static_cast<int>(c.bytes.size())));
        if (c.lines > 1) {
            EXPECT_EQ(lines[1], c.firstRow);
            EXPECT_EQ(lines.back(), c.lastRow);
        }
    }
}

TEST_F(HexView, AViewStartOutsideTheImageShowsTheHeaderOnly) {
    std::vector<BYTE> bytes = Counting(64);
    std::vector<std::wstring> lines;
    Run({[&](OwnerStandIn& o) {
        CBinaryEditCtrl& view = o.detail.m_hexView;
        view.m_pData = bytes.data();
        view.m_pViewStart = bytes.data() + 65;
        view.m_dwLength = 64;
        view.Render();
        lines = Lines(view.GetWindowText());
    }});
    EXPECT_EQ(lines, std::vector<std::wstring>{L"---- :  BINARY DATA (64 BYTES)"});
}

TEST_F(HexView, HighlightGreysTheHexFieldsOfTheBytes) {
    std::set<int> grey, afterRender, past, partly;
    int row1 = 0;
    Render(Counting(600), std::string::npos, true, [&](CBinaryEditCtrl& view) {
        row1 = view.LineIndex(2);
        view.Highlight(9, 2);
        grey = GreyCharacters(view);
        view.Render();
        afterRender = GreyCharacters(view);
        view.Highlight(600, 4);  // past the image
        view.Highlight(512, 1);  // inside it, but not shown
        past = GreyCharacters(view);
        view.Highlight(510, 4);  // only the two shown bytes
        partly = GreyCharacters(view);
    });
    // The offset text takes 8 characters and a byte field 3, so byte 9, second in its row, has its
    // digits at 8 + 3 = 11 and 12, and byte 10 at 14 and 15. The blank between them stays plain.
    EXPECT_EQ(grey, (std::set<int>{row1 + 11, row1 + 12, row1 + 14, row1 + 15}));
    EXPECT_TRUE(afterRender.empty());
    EXPECT_TRUE(past.empty());
    EXPECT_EQ(partly.size(), 4u);
}

TEST_F(HexView, RebuildingThePagesRendersTheDeviceImageInBoldCourier) {
    AcceptingChip chip;
    Hold(chip, Counting(40));
    std::vector<CRichEditCtrl::Run> runs;
    // No Render call here: the runs come from what the dialog itself put into the view.
    Run({[&](OwnerStandIn& o) { runs = o.detail.m_hexView.GetRuns(); }});
    ASSERT_FALSE(runs.empty());
    for (const auto& run : runs) {
        EXPECT_TRUE(run.bold);
        EXPECT_EQ(run.face, L"Courier New");
        // Twips are twentieths of a point, so this is 10 points.
        EXPECT_EQ(run.heightTwips, 200);
        EXPECT_EQ(run.textColor, RGB(0, 0, 0));
        EXPECT_TRUE(run.autoBackground);
    }
}

}  // namespace
}  // namespace editortest
