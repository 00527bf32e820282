/*
 * Drives the source PDO editor through simulated clicks and typing, and checks both what its grid
 * shows and the bytes it leaves in the device image. A test queues the answers to the modal calls
 * in the order they will come, then hands over a list of steps, which the dialog runs one by one
 * by posting messages to itself. The edited image belongs to the fixture's chip and not to the
 * dialog, so the PDO words can still be read after the dialog has closed. One test goes on to
 * download the saved file with the command-line program.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "config/version_text.h"
#include "editors/pdo_config_dlg.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/operator.h"
#include "platform/window_messages.h"
#include "sim/firmware_image.h"
#include "tests/editors/editor_fixture.h"
#include "tests/blackbox/program_run.h"
#include "tests/support/temp_folder.h"

namespace editortest {
namespace {

using Kind = ui::ScriptedServices::Kind;
// The test's own message, which must stay clear of the messages the dialog itself handles.
constexpr UINT WM_STEP = WM_USER + 0x300;
constexpr std::size_t kTag = sim::kTagBlockAt;  // the vendor area of the fixture
// The first three are fixed supplies: 0x0001912C has 100 in bits 19 to 10, which is 5000 mV in 50
// mV units, and 0x12C = 300 in the low ten bits, which is 3000 mA in 10 mA units. The next two
// have 180 and 300 in the voltage field, so 9000 and 15000 mV.
constexpr DWORD kFixtureWords[7] = {0x0001912C, 0x0002D12C, 0x0004B12C, 0x990190C8, 0, 0, 0};
constexpr BYTE kCountByte = 0xF4;  // four PDOs; the other bits are not the count's

// The editor with a list of steps: each runs once what the steps before it
// posted (a load's own WM_DEVICE_READY too) has been handled.
class PdoUnderTest : public CPdoConfigDlg {
public:
    // Must be complete before Start. When the list is used up the dialog closes itself with IDOK.
    std::vector<std::function<void(PdoUnderTest&)>> steps;
    DECLARE_MESSAGE_MAP()

    void Start() { PostMessage(WM_STEP, 0, kHops); }
    HWND Grid() { return m_grid.m_hWnd; }
    // Item `number` (1 first) of a group, as the item tables count them.
    AdvnPropItem& Item(const std::wstring& group, int number) {
        // The number is counted down only on items of the wanted group, so number 5 of "PDO 3" is
        // the fifth item of that group in list order, wherever the group starts.
        for (AdvnPropItem& item : m_listItems)
            if (item.GroupName == group && --number == 0) return item;
        // A number past the end of its group throws, so a wrong index in a test cannot pass
        // unnoticed.
        throw std::out_of_range("no such item");
    }
    CMFCPropertyGridProperty* Property(const std::wstring& group, int number) {
        return Item(group, number).property;
    }
    // Hidden groups stay in the grid, so visibility has to be asked for each; the names come in
    // grid order.
    std::vector<std::wstring> ShownGroups() {
        std::vector<std::wstring> shown;
        for (int k = 0; k < m_grid.GetPropertyCount(); ++k)
            if (m_grid.GetProperty(k)->IsVisible()) shown.push_back(m_grid.GetProperty(k)->GetName());
        return shown;
    }
    std::vector<int> ShownItems(const std::wstring& group) {
        std::vector<int> shown;
        int number = 0;
        // Hidden items are counted too, so the numbers returned are those that Item takes. A PDO
        // set to Battery gives 1, 8, 9, 10.
        for (AdvnPropItem& item : m_listItems)
            if (item.GroupName == group && (++number, item.property->IsVisible())) shown.push_back(number);
        return shown;
    }

private:
    // How often a step's message goes round the queue before the step runs. Each round lets
    // messages posted meanwhile be handled, including those that their handlers post in turn.
    static constexpr LPARAM kHops = 3;
    // A message posted with 3 hops is posted again with 2, 1 and 0, and the step runs on the
    // fourth arrival. The next step is posted only after the current one returns, so it queues
    // behind the input that step produced.
    LRESULT OnStep(WPARAM index, LPARAM hops) {
        if (hops > 0) {
            PostMessage(WM_STEP, index, hops - 1);
        } else if (index < steps.size()) {
            steps[index](*this);
            PostMessage(WM_STEP, index + 1, kHops);
        } else {
            EndDialog(IDOK);
        }
        return 0;
    }
};

BEGIN_MESSAGE_MAP(PdoUnderTest, CPdoConfigDlg)
    ON_MESSAGE(WM_STEP, OnStep)
END_MESSAGE_MAP()

// A firmware image the bench's chips take, with source PDOs in its tag
// block: configuration offset C at byte 8 of the block.
std::vector<BYTE> FixtureImage(BYTE offset, const DWORD (&words)[7] = kFixtureWords, BYTE count = kCountByte) {
    std::vector<BYTE> image = sim::MakeStampedImage(sim::kImageMinLength, 7);
    // This byte tells the editor where the configuration lies in the block. UseConfigByte names
    // the same byte 8 in the INI.
    image[kTag + 8] = offset;
    image[kTag + offset + 0x55] = count;
    // The words are stored low byte first and without a gap after the count byte. With offset 0x10
    // the first byte of PDO 1 is at 0x10 + 0x56 + 4 = 0x6A of the block.
    for (int n = 0; n < 7; ++n)
        for (int b = 0; b < 4; ++b)
            image[kTag + offset + 0x56 + 4 * n + b] = static_cast<BYTE>(words[n] >> (8 * b));
    return image;
}

class PdoEditor : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        UseConfigByte(true);
        // The editor reaches the image through this global, so it has to point at the chip before
        // a dialog opens.
        g_pDevFlow = &chip;
    }
    // With named set, the configuration offset is taken from byte 8 of the tag block. Without it
    // the PDOs are expected at offset 0, and the fixture must be built with offset 0 to match.
    static void UseConfigByte(bool named) {
        Section("Vendor Info M1", {{"Config Addr", "8"}, {"Config DataMode", named ? "10" : "255"}, {"PreOffset", "0"}});
    }

    // Loads the file through Browser, then runs the steps; the check runs
    // last, while the windows live.
    void Run(const std::wstring& path, std::vector<std::function<void(PdoUnderTest&)>> steps) {
        PdoUnderTest dialog;
        // The Browser click is always the first step, so the caller's steps start on a loaded
        // file, or on a refused one.
        dialog.steps.push_back([](PdoUnderTest& d) { ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_BROWSER)->m_hWnd); });
        services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
        // Queued behind the open dialog, because the answers are listed in the order of the calls.
        // For the same reason the open dialog is entry 0 of services.Calls().
        for (auto& expected : afterOpen) services.Expect(std::move(expected));
        // Emptied so that a second Run in the same test does not expect the boxes of the first.
        afterOpen.clear();
        for (auto& step : steps) dialog.steps.push_back(std::move(step));
        // The cast relies on the editor being the only dialog that is shown while the hook is set.
        ui::SetDialogShownHook([](CDialog& d) { static_cast<PdoUnderTest&>(d).Start(); });
        dialog.DoModal();
        ui::SetDialogShownHook(nullptr);
    }
    // The file name is the same each time, so a new fixture overwrites the previous one.
    std::wstring Fixture(BYTE offset, const DWORD (&words)[7] = kFixtureWords, BYTE count = kCountByte) {
        return folder.Write("fixture.bin", FixtureImage(offset, words, count));
    }

    // Reads the image in memory that the editor changes, not the file, so a load must have
    // succeeded first. The top byte is widened before the shift, since shifting it as an int could
    // run into the sign bit.
    DWORD Word(BYTE offset, int n) const {
        const BYTE* at = chip.m_pDevImage + kTag + offset + 0x56 + 4 * n;
        return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<DWORD>(at[3]) << 24);
    }
    std::vector<DWORD> Words(BYTE offset) const {
        std::vector<DWORD> words;
        for (int n = 0; n < 7; ++n) words.push_back(Word(offset, n));
        return words;
    }
    // A modal call the steps make after the load's open dialog.
    void Expect(ui::ScriptedServices::Expected expected) { afterOpen.push_back(std::move(expected)); }
    // Covers the fixed first line of the report. Each line passed in has to end with its own line
    // break.
    void ExpectReport(const std::wstring& lines) {
        Expect({Kind::MessageBox, L"Please check following invalid setting:\n" + lines, IDOK, {}, {}});
    }

    TempFolder folder;
    // Holds the loaded image beyond the life of the dialog, which is why tests can compare words
    // after Run.
    TagCheckedChip chip;
    // Kept back here until Run has queued the open dialog that comes before them.
    std::vector<ui::ScriptedServices::Expected> afterOpen;
};

// ---- Before and after a load ----

TEST_F(PdoEditor, BeforeALoadEverythingIsShownAndNothingCanBeEdited) {
    // The window title carries this version, so it has to be filled in before the dialog builds
    // its title.
    GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
    PdoUnderTest dialog;
    dialog.steps.push_back([](PdoUnderTest& d) {
        EXPECT_EQ(d.GetWindowText(), platform::FormatW(L"Settings for USB-PD Source PDOs  %S", g_szExeVersion));
        EXPECT_EQ(d.GetIcon(TRUE), 128);
        EXPECT_EQ(d.GetIcon(FALSE), 128);
        EXPECT_FALSE(d.m_grid.IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->IsWindowEnabled());
        EXPECT_EQ(d.m_grid.GetLeftColumnWidth(), 360);
        ASSERT_EQ(d.m_grid.GetPropertyCount(), 8);
        EXPECT_EQ(d.ShownGroups().size(), 8u);
        // General has 6 items and each of the seven PDOs has 10. The items of all supply types
        // exist from the start, and the type only decides which are shown.
        EXPECT_EQ(d.m_listItems.size(), 6u + 7u * 10u);
        EXPECT_EQ(d.Property(L"General", 1)->GetValue(), L"7");  // the last option
        EXPECT_EQ(d.Property(L"PDO 3", 3)->GetValue(), L"");
        EXPECT_EQ(d.Property(L"PDO 3", 3)->GetDescription(),
                  L"Voltage in 50mV units, should be larger than previous Fixed supply Voltage\r\n");
        // The voltage can be typed in, while the supply type can only be picked from its list.
        EXPECT_TRUE(d.Property(L"PDO 3", 3)->IsAllowEdit());
        EXPECT_FALSE(d.Property(L"PDO 3", 1)->IsAllowEdit());
        EXPECT_NE(g_pKovThread.load(), nullptr);
    });
    // Run would load a file first, so this test starts the dialog itself.
    ui::SetDialogShownHook([](CDialog& d) { static_cast<PdoUnderTest&>(d).Start(); });
    dialog.DoModal();
    // The worker it started ended with its run.
    EXPECT_EQ(g_pKovThread.load(), nullptr);
}

TEST_F(PdoEditor, ALoadShowsEveryValueOfTheActivePdos) {
    const DWORD before = GetTickCount();
    DWORD loaded = 0;
    Run(Fixture(0x10), {[&](PdoUnderTest& d) {
        loaded = GetTickCount();
        EXPECT_TRUE(d.m_grid.IsWindowEnabled());
        EXPECT_TRUE(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->IsWindowEnabled());
        EXPECT_EQ(d.GetDlgItemText(CPdoConfigDlg::IDC_PATH), folder.Wide("fixture.bin"));
        EXPECT_EQ(d.NumberOfSourcePdos, 4);
        // The count is 4, so the groups of PDO 4 to PDO 6 are hidden.
        EXPECT_EQ(d.ShownGroups(), (std::vector<std::wstring>{L"General", L"PDO 0", L"PDO 1", L"PDO 2", L"PDO 3"}));
        EXPECT_EQ(d.Property(L"General", 1)->GetValue(), L"4");
        EXPECT_EQ(d.Property(L"General", 2)->GetValue(), L"0: Disable");
        EXPECT_EQ(d.Property(L"PDO 0", 1)->GetValue(), L"Fixed Supply");
        EXPECT_EQ(d.Property(L"PDO 0", 2)->GetValue(), L"100% IOC");
        EXPECT_EQ(d.Property(L"PDO 0", 3)->GetValue(), L"5000");
        EXPECT_EQ(d.Property(L"PDO 0", 4)->GetValue(), L"3000");
        EXPECT_EQ(d.Property(L"PDO 1", 3)->GetValue(), L"9000");
        EXPECT_EQ(d.Property(L"PDO 2", 3)->GetValue(), L"15000");
        EXPECT_EQ(d.Property(L"PDO 3", 1)->GetValue(), L"Variable Supply");
        // 0x990190C8 has 10 in its top two bits, a variable supply. Bits 29 to 20 hold 400, which
        // is 20000 mV, bits 19 to 10 hold 100, which is 5000 mV, and the low ten bits hold 200,
        // which is 2000 mA.
        EXPECT_EQ(d.Property(L"PDO 3", 5)->GetValue(), L"20000");
        EXPECT_EQ(d.Property(L"PDO 3", 6)->GetValue(), L"5000");
        EXPECT_EQ(d.Property(L"PDO 3", 7)->GetValue(), L"2000");
        // Items 2 to 4 belong to a fixed supply, 5 to 7 to a variable one and 8 to 10 to a
        // battery. Item 1, the type, is shown for all three.
        EXPECT_EQ(d.ShownItems(L"PDO 0"), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(d.ShownItems(L"PDO 3"), (std::vector<int>{1, 5, 6, 7}));
        // PDO 0's type and voltage are shown only.
        EXPECT_FALSE(d.Property(L"PDO 0", 1)->IsEnabled());
        EXPECT_FALSE(d.Property(L"PDO 0", 3)->IsEnabled());
        EXPECT_TRUE(d.Property(L"PDO 0", 4)->IsEnabled());
    }});
    EXPECT_EQ(loaded - before, 1000u);  // the load's pause, in virtual time
    // Loading and showing the values must not change a word.
    EXPECT_EQ(Words(0x10), std::vector<DWORD>(std::begin(kFixtureWords), std::end(kFixtureWords)));
}

TEST_F(PdoEditor, AFileThatCannotBeLoadedIsRefusedAndEditingStaysOff) {
    // The refusal comes after the open dialog has been answered, so it goes through Expect and not
    // straight to the services.
    Expect({Kind::MessageBox, L"Invalid Firmware File, Pls check again", IDOK, {}, {}});
    Run(folder.Wide("missing.bin"), {[](PdoUnderTest& d) {
        EXPECT_EQ(d.bFileLoadSuccess, 0);
        EXPECT_FALSE(d.m_grid.IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->IsWindowEnabled());
    }});
}

TEST_F(PdoEditor, StoredValuesThatMatchNoOption) {
    DWORD words[7] = {0x8001912C, 0x0002D12C, 0xC004B12C, 0, 0, 0, 0};  // PDO 0 Variable, PDO 2 type 3
    Run(Fixture(0x10, words, 0x00), {[](PdoUnderTest& d) {
            // Count 0: no option has the value, so position 0 is shown.
            EXPECT_EQ(d.Property(L"General", 1)->GetValue(), L"1");
            EXPECT_EQ(d.ShownGroups(), std::vector<std::wstring>{L"General"});
            // A count of 0 hides the PDO groups, so the test sets the count itself and refreshes
            // the items to look at the stored types.
            d.NumberOfSourcePdos = 3;
            d.UpdateItemVisibility();
            // The type list of PDO 0 has no entry for Variable, although PDO 3 shows that type
            // without trouble.
            EXPECT_EQ(d.Property(L"PDO 0", 1)->GetValue(), L"Cann't find correct option");
            EXPECT_EQ(d.Property(L"PDO 2", 1)->GetValue(), L"Cann't find correct option");
            // Type 3 matches none of the three supply types, so only the type item is left
            // visible.
            EXPECT_EQ(d.ShownItems(L"PDO 2"), std::vector<int>{1});
        }});
}

// ---- Edits ----

struct EditRow {
    // Names the row in the output of a failed check.
    const char* what;
    const wchar_t* group;
    int item;
    const wchar_t* text;  // typed; null: pick `option`
    // Position in the option list, counted from 0: position 6 of the PDO count picks "7". It is -1
    // in rows that type a text.
    int option;
    // Pairs of PDO index and new word. PDOs not listed must keep their fixture word.
    std::vector<std::pair<int, DWORD>> words;  // the PDO words that change
    std::optional<BYTE> count;                 // the count byte when it changes
    const wchar_t* shown;                      // the item's text afterwards
    // Left empty when no box may appear; the test then sets no expectation for one.
    std::wstring report;                       // the lines of the check's report
    std::vector<std::wstring> groups;          // the groups shown afterwards
};

const std::vector<std::wstring> kFour{L"General", L"PDO 0", L"PDO 1", L"PDO 2", L"PDO 3"};
const std::vector<std::wstring> kAll{L"General", L"PDO 0", L"PDO 1", L"PDO 2", L"PDO 3", L"PDO 4", L"PDO 5", L"PDO 6"};

// The expected words follow from the limits. A typed 21000 is cut to 20000 mV, which is 400 units,
// and 400 << 10 with 0x12C gives 0x0006412C; PDO 2 stood at 15000 and is raised to match. A value
// corrected in the edited item itself brings no report, only one changed in another item or by a
// new type or count does.
std::vector<EditRow> EditRows() {
    // Voltages are rounded down to whole 50 mV units: 4990 gives 99 units, shown as 4950, and 0x64
    // is 100 mV, so 2 units. Changing the type replaces the top two bits and leaves the other
    // fields, so PDO 3 as Fixed reads its 100 units as 5000 mV and is raised to the 15000 of PDO
    // 2. New PDOs start at 0 and are raised to 5000 mV, the word 0x00019000.
    return {
        {"a voltage above the maximum raises the next PDO", L"PDO 1", 3, L"21000", -1,
         {{1, 0x0006412C}, {2, 0x0006412C}}, {}, L"20000",
         L"PDO 2:Voltage (mV) 15000 conflit with limitation 20000\n", kFour},
        {"a voltage below the previous PDO's", L"PDO 1", 3, L"4990", -1, {{1, 0x0001912C}}, {}, L"5000", L"", kFour},
        {"a minimum voltage rounded down", L"PDO 3", 6, L"4990", -1, {{3, 0x99018CC8}}, {}, L"4950", L"", kFour},
        {"a hexadecimal minimum voltage", L"PDO 3", 6, L"0x64", -1, {{3, 0x990008C8}}, {}, L"100", L"", kFour},
        {"seven PDOs raise the new ones to 5 V", L"General", 1, nullptr, 6,
         {{4, 0x00019000}, {5, 0x00019000}, {6, 0x00019000}}, BYTE{0xF7}, L"7",
         L"PDO 4:Voltage (mV) 0 conflit with limitation 5000\n"
         L"PDO 5:Voltage (mV) 0 conflit with limitation 5000\n"
         L"PDO 6:Voltage (mV) 0 conflit with limitation 5000\n",
         kAll},
        {"two PDOs", L"General", 1, nullptr, 1, {}, BYTE{0xF2}, L"2", L"", {L"General", L"PDO 0", L"PDO 1"}},
        {"Battery", L"PDO 3", 1, nullptr, 1, {{3, 0x590190C8}}, {}, L"Battery", L"", kFour},
        {"Fixed keeps bits 29 to 22", L"PDO 3", 1, nullptr, 0, {{3, 0x1904B0C8}}, {}, L"Fixed Supply",
         L"PDO 3:Voltage (mV) 5000 conflit with limitation 15000\n", kFour},
        {"a peak current of PDO 0 stays in PDO 0", L"PDO 0", 2, nullptr, 2, {{0, 0x0021912C}}, {}, L"150% IOC", L"",
         kFour},
        {"dual role power", L"General", 2, nullptr, 1, {{0, 0x2001912C}}, {}, L"1: Enable", L"", kFour},
        {"a current above the maximum", L"PDO 2", 4, L"6000", -1, {{2, 0x0004B1F4}}, {}, L"5000", L"", kFour},
    };
}

// Each row on a fresh copy of the fixture, with the PDOs at configuration
// offsets 0x10 and 0x20 and with an INI that names no offset: the same
// words every time.
TEST_F(PdoEditor, EachEditWritesThePublicEncodingAndChecksItsLimits) {
    struct Placement {
        const char* what;
        bool named;
        BYTE offset;
    };
    for (const Placement& placement : {Placement{"offset 0x10", true, 0x10}, Placement{"offset 0x20", true, 0x20},
                                       Placement{"no offset named", false, 0x00}}) {
        SCOPED_TRACE(placement.what);
        UseConfigByte(placement.named);
        for (const EditRow& row : EditRows()) {
            SCOPED_TRACE(row.what);
            // Set only for rows with a report, so a box in another row is an unexpected call and
            // fails the test.
            if (!row.report.empty()) ExpectReport(row.report);
            Run(Fixture(placement.offset), {[&](PdoUnderTest& d) {
                                                CMFCPropertyGridProperty* p = d.Property(row.group, row.item);
                                                if (row.text) {
                                                    // Typing alone leaves the text in the cell's editor;
                                                    // the Return key commits it. The result is checked
                                                    // in a step of its own, once that input has been
                                                    // handled.
                                                    ui::op::EditGridValue(d.Grid(), p, row.text);
                                                    ui::op::Key(VK_RETURN);
                                                } else {
                                                    ui::op::PickGridOption(d.Grid(), p, row.option);
                                                }
                                            },
                                            [&](PdoUnderTest& d) {
                                                EXPECT_EQ(d.Property(row.group, row.item)->GetValue(), row.shown);
                                                EXPECT_EQ(d.ShownGroups(), row.groups);
                                            }});
            std::vector<DWORD> expected(std::begin(kFixtureWords), std::end(kFixtureWords));
            for (auto [n, word] : row.words) expected[static_cast<std::size_t>(n)] = word;
            // Words reads through this pointer, so without an image the test has to stop here.
            ASSERT_NE(chip.m_pDevImage, nullptr);
            EXPECT_EQ(Words(placement.offset), expected);
            // Nothing else of the image changed.
            std::vector<BYTE> image = FixtureImage(placement.offset);
            for (int n = 0; n < 7; ++n)
                for (int b = 0; b < 4; ++b)
                    image[kTag + placement.offset + 0x56 + 4 * n + b] = static_cast<BYTE>(expected[n] >> (8 * b));
            image[kTag + placement.offset + 0x55] = row.count.value_or(kCountByte);
            EXPECT_EQ(Image(chip), image);
        }
    }
}

TEST_F(PdoEditor, BatteryShowsItsOwnItems) {
    Run(Fixture(0x10), {[](PdoUnderTest& d) { ui::op::PickGridOption(d.Grid(), d.Property(L"PDO 3", 1), 1); },
                        [](PdoUnderTest& d) {
                            EXPECT_EQ(d.ShownItems(L"PDO 3"), (std::vector<int>{1, 8, 9, 10}));
                            // The low ten bits still hold 200. As a variable supply they meant
                            // 2000 mA, and as a battery they count in 250 mW units, so 50000 mW.
                            EXPECT_EQ(d.Property(L"PDO 3", 10)->GetValue(), L"50000");
                        }});
}

// ---- Save and Cancel ----

TEST_F(PdoEditor, SaveIsRefusedOnceForAValueOverItsLimitThenWritesTheWholeImage) {
    // The low ten bits of PDO 2 are 0x3FF = 1023, so 10230 mA. The first Save reports it and sets
    // the field to 500, which is 5000 mA and the word 0x0004B1F4.
    DWORD words[7] = {0x0001912C, 0x0002D12C, 0x0004B3FF, 0x990190C8, 0, 0, 0};
    const std::wstring saved = folder.Wide("saved.bin");
    ExpectReport(L"PDO 2:Maximum Current (mA) 10230 conflit with limitation 5000\n");
    Expect({Kind::SaveFile, {}, IDOK, saved, {}});
    Run(Fixture(0x10, words), {[](PdoUnderTest& d) { ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->m_hWnd); },
                               [&](PdoUnderTest& d) {
                                   // The first click only brought the report: no save dialog came
                                   // and no file was written. The second finds the values within
                                   // their limits.
                                   EXPECT_FALSE(folder.Exists("saved.bin"));
                                   EXPECT_EQ(Word(0x10, 2), 0x0004B1F4u);
                                   ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->m_hWnd);
                               }});
    const std::string file = folder.Read("saved.bin");
    ASSERT_EQ(file.size(), chip.m_dwDevImageLen);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), reinterpret_cast<const char*>(chip.m_pDevImage)));
    const auto calls = services.Calls();
    // The calls are the open dialog, the report and the save dialog, in that order.
    EXPECT_EQ(calls[2].file.filter, CPdoConfigDlg::kFilter);
    EXPECT_EQ(calls[2].file.defaultExtension, L"bin");
    EXPECT_EQ(calls[2].file.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    EXPECT_EQ(calls[0].file.flags, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST);
    // Still an image the bench's chips boot: only its tag block changed.
    std::vector<BYTE> bytes(file.begin(), file.end());
    EXPECT_TRUE(sim::Bootable(bytes));
}

TEST_F(PdoEditor, AFailedSaveSaysSoAndACancelledOneSaysNothing) {
    // The parent folder does not exist, so the dialog is answered with OK but the file cannot be
    // created.
    Expect({Kind::SaveFile, {}, IDOK, folder.Wide("no/such/folder/saved.bin"), {}});
    Expect({Kind::MessageBox,
                     platform::FormatW(L"Cannot write file %s\n", folder.Wide("no/such/folder/saved.bin")), IDOK, {}, {}});
    Expect({Kind::SaveFile, {}, IDCANCEL, std::nullopt, {}});
    Run(Fixture(0x10), {[](PdoUnderTest& d) { ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->m_hWnd); },
                        [](PdoUnderTest& d) { ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->m_hWnd); }});
    const auto calls = services.Calls();
    // Open dialog, first save dialog, error box and second save dialog. The cancelled save adds no
    // box of its own.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].caption, L"TypeCFF");
    EXPECT_EQ(calls[2].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_FALSE(folder.Exists("no"));
}

// The saved image goes to the PD controller of the default bench by the
// command line: the chip's flash then holds it, edited words included.
TEST_F(PdoEditor, TheSavedImageReachesABlankChip) {
    ExpectReport(L"PDO 2:Voltage (mV) 15000 conflit with limitation 20000\n");
    Expect({Kind::SaveFile, {}, IDOK, folder.Wide("run/saved.bin"), {}});
    // A save does not create folders, so this one has to exist before the steps run.
    folder.MakeFolder("run");
    Run(Fixture(0x10), {[](PdoUnderTest& d) {
                            // Raising PDO 1 to 20000 mV also raises PDO 2 from 15000, which is why
                            // two words differ in the flash at the end.
                            ui::op::EditGridValue(d.Grid(), d.Property(L"PDO 1", 3), L"20000");
                            ui::op::Key(VK_RETURN);
                        },
                        [](PdoUnderTest& d) { ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_SAVE)->m_hWnd); }});
    const std::string saved = folder.Read("run/saved.bin");
    ASSERT_EQ(saved.size(), sim::kImageMinLength);

    // The bench has a PD controller at 0xCC, the address given on the command line below. Its id
    // "pd" comes back in the name of the flash file.
    folder.Write("run/bench.json", std::string(R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "roothub", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1,
     "smbus": [{"id": "pd", "address": "CC", "cc": true}]}
  ]
})"));
    // The program runs as its own process and finds the bench through the environment variable.
    // The timeout keeps a hanging run from blocking the tests.
    const ProgramRun run = RunProgram("cd '" + folder.Host("run") + "' && env CABRAFLUX_BENCH='" +
                                          folder.Host("run/bench.json") + "' timeout 100",
                                      "-x -f 0 -t 0 0xCC " + folder.Host("run/saved.bin"));
    // A relative name would be looked for in the program folder, so the
    // saved file is named by its whole path.
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string flash = folder.Read("run/bench.json.state/pd-flash0.bin");
    // The flash may be larger than the image, so only its first part is compared.
    ASSERT_GE(flash.size(), saved.size());
    EXPECT_EQ(flash.substr(0, saved.size()), saved);
    auto word = [&](int n) {
        const std::size_t at = kTag + 0x10 + 0x56 + 4 * static_cast<std::size_t>(n);
        DWORD value = 0;
        // Goes from the highest byte down, because the word is stored low byte first.
        for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<BYTE>(flash[at + static_cast<std::size_t>(b)]);
        return value;
    };
    EXPECT_EQ(word(1), 0x0006412Cu);
    EXPECT_EQ(word(2), 0x0006412Cu);
}

// Takes the place of the customer dialog with a bare message window, so the test can read from the
// queue what the editor posts to it. The window lives as long as the object.
class CustomerStandIn : public IStatusWindow {
public:
    CustomerStandIn() : m_hwnd(platform::CreateMessageWindow()) {}
    ~CustomerStandIn() { DestroyWindow(m_hwnd); }
    HWND GetSafeHwnd() const override { return m_hwnd; }

private:
    HWND m_hwnd;
};

TEST_F(PdoEditor, CancelAsksTheCustomerDialogToCopyTheFileImageBack) {
    for (bool customer : {true, false}) {
        SCOPED_TRACE(customer);
        CustomerStandIn standIn;
        g_pCusDlg = customer ? &standIn : nullptr;
        // No file is loaded here: Cancel asks for the copy even without one.
        PdoUnderTest dialog;
        dialog.steps.push_back(
            [](PdoUnderTest& d) { ui::op::Click(d.GetDlgItem(CPdoConfigDlg::IDC_CANCEL_BUTTON)->m_hWnd); });
        ui::SetDialogShownHook([](CDialog& d) { static_cast<PdoUnderTest&>(d).Start(); });
        // IDCANCEL shows that the button closed the dialog, since running out of steps would have
        // given IDOK.
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        std::vector<std::pair<UINT, WPARAM>> received;
        MSG m;
        while (PeekMessageW(&m, standIn.GetSafeHwnd(), 0, 0, PM_REMOVE)) received.push_back({m.message, m.wParam});
        if (customer) {
            // Then the worker the editor started tells the dialogs it ended.
            EXPECT_EQ(received, (std::vector<std::pair<UINT, WPARAM>>{{WM_COPY_FILE_IMAGE, 0}, {WM_THREAD_EXIT, 0}}));
        } else {
            EXPECT_TRUE(received.empty());
        }
        g_pCusDlg = nullptr;
    }
}

}  // namespace
}  // namespace editortest
