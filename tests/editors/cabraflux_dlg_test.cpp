// The standard main window over the real worker: control states, captions
// and layout by chip type, the device field edits and their enable bits,
// the refusals, the reload prompt, the result boxes and Enter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/ini_file.h"
#include "config/shell_globals.h"
#include "config/text_convert.h"
#include "config/status_broadcast.h"
#include "tests/editors/cabraflux_dlg_fixture.h"
#include "tests/support/temp_folder.h"

namespace maindlgtest {
namespace {

using D = CCabrafluxDlg;

// One step walks through all 128 states in the open window. Bits 0 to 2 are the three busy
// arguments, bits 3 to 6 the detail dialog, path, file and device. Pass 37 (32 + 4 + 1), for
// example, gives a and c busy with a valid file, no path and no valid device.
TEST_F(MainDlgTest, ControlStateFollowsTheBusyFlagsTheDetailDialogThePathAndBothImages) {
    StepDlg dialog;
    dialog.steps = {[this](StepDlg& d) {
        // ScriptChip::CheckImage answers 0 for a null image, so without this image deviceValid
        // would have no effect. The file side needs none, because m_bFileValid is set directly.
        chip.SetImage(chip.m_pDevImage, chip.m_dwDevImageLen, SampleImage());
        for (int bits = 0; bits < 128; ++bits) {
            const int a = bits & 1, b = bits >> 1 & 1, c = bits >> 2 & 1;
            const bool detail = bits >> 3 & 1, path = bits >> 4 & 1, file = bits >> 5 & 1, device = bits >> 6 & 1;
            SCOPED_TRACE(testing::Message() << "a b c " << a << b << c << " detail " << detail << " path " << path
                                            << " file " << file << " device " << device);
            chip.deviceValid = device;
            d.m_bDetailShown = detail;
            d.m_bFileValid = file;
            d.SetDlgItemText(D::IDC_PATH, path ? L"fw.bin" : L"");
            d.UpdateControlState(a, b, c);
            const bool idle = !a && !b && !c, free = idle && !detail;
            EXPECT_EQ(d.Enabled(D::IDC_READ), idle);
            EXPECT_EQ(d.Enabled(D::IDC_ERASE), idle);
            EXPECT_EQ(d.Enabled(D::IDC_DETAIL), idle);
            EXPECT_EQ(d.Text(D::IDC_UPDATE), a ? L"Cancel" : L"Update");
            // While a is set this button is the Cancel, so it ignores c and the device and is
            // blocked by b alone. With a = 1, b = 0, c = 1 and no valid device it is still
            // enabled.
            EXPECT_EQ(d.Enabled(D::IDC_UPDATE), a ? !b : !b && !c && device);
            if (c && !a) {
                EXPECT_FALSE(d.Enabled(D::IDC_UPDATE));
            }
            EXPECT_EQ(d.Enabled(D::IDC_DEV_VID), idle && device);
            EXPECT_EQ(d.Enabled(D::IDC_DEV_CONTAINER), idle && device);
            EXPECT_EQ(d.Enabled(D::IDC_BROWSE), free);
            EXPECT_EQ(d.Enabled(D::IDC_PATH), free);
            // b is left out because it turns this button into its own Cancel, and c is left out
            // for ScalarUp in the same way. File validity plays no part here: a file that failed
            // the check is dealt with at the click.
            EXPECT_EQ(d.Enabled(D::IDC_DOWNLOAD), !a && !c && !detail && path);
            EXPECT_EQ(d.Text(D::IDC_DOWNLOAD), b ? L"Cancel" : L"Download");
            EXPECT_EQ(d.Enabled(D::IDC_SCALAR_UP), !a && !b && !detail && path);
            EXPECT_EQ(d.Text(D::IDC_SCALAR_UP), c ? L"Cancel" : L"ScalarUp");
            EXPECT_EQ(d.Enabled(D::IDC_FILE_MANU), free && path && file);
            EXPECT_EQ(d.Enabled(D::IDC_FILE_FSPID), free && path && file);
        }
        // Pass 127 leaves every flag set, so the window goes back to idle before the runner posts
        // its close.
        d.m_bDetailShown = 0;
        chip.deviceValid = 1;
        d.UpdateControlState(0, 0, 0);
    }};
    Run(dialog);
}

// One expected look of the window. The first three fields are the input, written to the globals
// before the window is made. The rest is what the open window must show.
struct LayoutCase {
    int project, bus, chipFamily;
    const wchar_t* caption;
    const wchar_t* erase;
    const wchar_t* vidLabel;
    const wchar_t* sspidLabel;
    // The flags combine: the device's strings need both strings and deviceIds, while the file's
    // strings need strings alone. FLASH on SM therefore shows the file's manufacturer and hides
    // the device's.
    bool strings, deviceIds, versions, resetChecks, efuseTip, fspid;
};

TEST_F(MainDlgTest, CaptionsAndLayoutFollowTheChipTypeAndTheChipFamily) {
    std::strcpy(g_szExeVersion, "1.2.3.4");
    const LayoutCase cases[] = {
        {EEPROM, USB, 0, L"TypeCEE 1.2.3.4 (Movanta USB TypeC)", L"Erase", L"VID", L"SSPID", true, true, false, false,
         false, true},
        {EFUSE, USB, 0, L"TypeCEfuse 1.2.3.4 (Movanta USB TypeC)", L"Check", L"VID", L"SSPID", false, true, false,
         false, true, true},
        {EFUSE, PCIE, 0, L"TypeCEfuse 1.2.3.4 (Movanta PCIE TypeC)", L"Check", L"SSVID", L"SSDID", false, true, false,
         false, true, true},
        {FLASH, PCIE, 0, L"TypeCFF 1.2.3.4 (Movanta PCIE TypeC)", L"Erase", L"SSVID", L"SSDID", false, true, true,
         false, false, true},
        {FLASH, SM, 0, L"TypeCFF 1.2.3.4 (Movanta SM TypeC)", L"Erase", L"VID", L"SSPID", true, false, false, true,
         false, true},
        {FLASH, USB, 1, L"TypeCFF 1.2.3.4 (Movanta USB TypeC)", L"Erase", L"VID", L"SSPID", true, true, true, true,
         false, false},
        {SERIALFLASH, CC, 0, L"TypeCSF 1.2.3.4 (Movanta CC TypeC)", L"Erase", L"VID", L"SSPID", true, true, false,
         false, false, true},
    };
    for (const LayoutCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "project " << k.project << " bus " << k.bus << " family " << k.chipFamily);
        // The globals must be in place before StepDlg is constructed, so that both its constructor
        // and its opening see this case. Each case gets a window of its own for that reason.
        g_nProjectType = k.project;
        g_nBusType = k.bus;
        g_pIcTypeIni->m_nChipFamily = k.chipFamily;
        StepDlg dialog;
        dialog.steps = {[&](StepDlg& d) {
            EXPECT_EQ(d.Text(0), L"") << "the window itself has no id";
            std::wstring caption = d.GetWindowText();
            EXPECT_EQ(caption, k.caption);
            EXPECT_EQ(d.Text(D::IDC_ERASE), k.erase);
            EXPECT_EQ(d.Text(D::IDC_DEV_VID_LABEL), k.vidLabel);
            EXPECT_EQ(d.Text(D::IDC_FILE_VID_LABEL), k.vidLabel);
            EXPECT_EQ(d.Text(D::IDC_DEV_SSPID_LABEL), k.sspidLabel);
            EXPECT_EQ(d.Text(D::IDC_FILE_SSPID_LABEL), k.sspidLabel);
            EXPECT_EQ(d.Shown(D::IDC_FILE_MANU), k.strings);
            EXPECT_EQ(d.Shown(D::IDC_DEV_MANU), k.strings && k.deviceIds);
            EXPECT_EQ(d.Shown(D::IDC_DEV_VID), k.deviceIds);
            // The file's version has one more way to appear than the device's. FLASH on SM has
            // versions and deviceIds both false, and shows the file's version next to a hidden
            // device version; EFUSE has versions false but deviceIds true, and shows neither.
            EXPECT_EQ(d.Shown(D::IDC_FILE_VERSION), k.versions || (k.project == FLASH && !k.deviceIds));
            EXPECT_EQ(d.Shown(D::IDC_DEV_VERSION), k.versions);
            EXPECT_EQ(d.Shown(D::IDC_DIS_TPC), k.resetChecks);
            EXPECT_EQ(d.Shown(D::IDC_FILE_FSPID), k.fspid);
            EXPECT_EQ(d.m_pToolTip->GetToolText(d.Item(D::IDC_ERASE)).empty(), !k.efuseTip);
            if (k.efuseTip) {
                // Only the first 19 characters are compared, the length of the expected opening,
                // so the rest of the tip may change freely.
                EXPECT_EQ(d.m_pToolTip->GetToolText(d.Item(D::IDC_ERASE)).substr(0, 19), L"1  Read EFUSE Data.");
            }
            EXPECT_TRUE(d.Shown(D::IDC_DETAIL)) << "the chip-type list is not empty";
            const std::wstring group = d.Text(D::IDC_FILE_GROUP);
            EXPECT_EQ(group.substr(group.size() - 17), L" From Binary File");
        }};
        Run(dialog);
    }
    // The family sits in a global object that outlives these windows, so it is put back by hand.
    g_pIcTypeIni->m_nChipFamily = 0;
}

// The versions are neighbours, 0x10F and 0x110, and so pin the border: the container pair is
// hidden at the first and shown at the second. SampleImage stores 0x110 as the bytes 0x01, 0x10 at
// 0x80.
TEST_F(MainDlgTest, WithoutTheChipFamilyTheContainerPairsFollowTheVersions) {
    Bytes device110 = SampleImage(0x110), device10F = SampleImage(0x10F);
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) {
            chip.SetImage(chip.m_pDevImage, chip.m_dwDevImageLen, device110);
            d.SendMessage(WM_DEVICE_READY);
            EXPECT_TRUE(d.Shown(D::IDC_DEV_CONTAINER)) << "its own version";
            EXPECT_TRUE(d.Shown(D::IDC_FILE_CONTAINER)) << "the device's version before a file";
            ReadIn(d, chip, device10F);
            EXPECT_FALSE(d.Shown(D::IDC_DEV_CONTAINER));
            EXPECT_FALSE(d.Shown(D::IDC_DEV_CONTAINER_LABEL));
            // The file's pair was decided when the device became ready, and the later read of
            // 0x10F must not take it away. The device's pair alone follows that read.
            EXPECT_TRUE(d.Shown(D::IDC_FILE_CONTAINER));
            chip.SetImage(chip.m_pFileImage, chip.m_dwFileImageLen, SampleImage(0x10F));
            d.SendMessage(WM_FILE_LOADED, 1);
            EXPECT_FALSE(d.Shown(D::IDC_FILE_CONTAINER)) << "the file's own version";
            EXPECT_EQ(d.Text(D::IDC_FILE_VERSION), L"Ver: 010F");
            // A second load with 0x110 shows that hiding is not final: the pair is decided anew
            // for each loaded file.
            chip.SetImage(chip.m_pFileImage, chip.m_dwFileImageLen, SampleImage(0x110));
            d.SendMessage(WM_FILE_LOADED, 1);
            EXPECT_TRUE(d.Shown(D::IDC_FILE_CONTAINER));
            EXPECT_EQ(d.Text(D::IDC_FILE_VID), L"1234");
            EXPECT_EQ(d.Text(D::IDC_FILE_MANU), L"Acme");
        },
    };
    Run(dialog);
}

// Windows edits also send a change notification when a program sets their text, so the dialog has
// to tell its own filling from typing. The checks wait for the second step, by which time messages
// queued by the fill have been handled.
TEST_F(MainDlgTest, ARefreshByTheProgramChangesNoByteAndNoChangeFlag) {
    const Bytes image = SampleImage();
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) { ReadIn(d, chip, image); },
        [&](StepDlg& d) {
            EXPECT_EQ(d.Text(D::IDC_DEV_VID), L"1234");
            EXPECT_EQ(d.Text(D::IDC_DEV_MANU), L"Acme");
            EXPECT_EQ(d.Text(D::IDC_DEV_PROD), L"X1");
            EXPECT_EQ(d.Text(D::IDC_DEV_SERI), L"7");
            EXPECT_EQ(chip.DevBytes(), image);
            for (int flag : d.m_bChanged) EXPECT_EQ(flag, 0);
            // The bytes stay in place and just the check's answer changes. The fields go blank
            // because the image is refused, and that blanking must not be stored as an empty id or
            // string.
            chip.deviceValid = 0;
            d.SendMessage(WM_DATA_CHANGED, 0);
            EXPECT_EQ(d.Text(D::IDC_DEV_VID), L"");
            EXPECT_EQ(d.Text(D::IDC_DEV_VERSION), L"Ver: N/A");
            EXPECT_EQ(chip.DevBytes(), image) << "emptied fields write nothing";
            for (int flag : d.m_bChanged) EXPECT_EQ(flag, 0);
            chip.deviceValid = 1;
        },
    };
    Run(dialog);
}

// An id is written in two stages: the two id bytes follow the typing at once, and the enable bit
// in byte 0x83 waits until the focus leaves the field.
TEST_F(MainDlgTest, TypingAnIdWritesItAndLeavingTheFieldSetsItsEnableBit) {
    Bytes image = SampleImage();
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) { ReadIn(d, chip, image); },
        [&](StepDlg&) {},
        [&](StepDlg& d) { ui::op::Type(d.Item(D::IDC_DEV_VID)->m_hWnd, L"\b\b\b\bABCD"); },
        [&](StepDlg& d) {
            // Four backspaces remove 1234 before ABCD goes in. The id is kept high byte first, so
            // 0xABCD becomes 0xAB at 2 and 0xCD at 3.
            EXPECT_EQ(chip.DevBytes()[2], 0xAB);
            EXPECT_EQ(chip.DevBytes()[3], 0xCD);
            EXPECT_EQ(chip.DevBytes()[0x83] & 0x01, 0) << "not before the field is left";
            EXPECT_EQ(d.m_bChanged[D::VID], 1);
            ui::op::Focus(d.Item(D::IDC_DEV_HSPID)->m_hWnd);
        },
        [&](StepDlg& d) {
            const Bytes now = chip.DevBytes();
            EXPECT_EQ(now[0x83] & 0x01, 0x01);
            // The expected image is the original with the two id bytes replaced. Byte 0x83 is
            // taken over from the result because its bit has just been checked by itself.
            Bytes expected = image;
            expected[2] = 0xAB, expected[3] = 0xCD, expected[0x83] = now[0x83];
            EXPECT_EQ(now, expected) << "every other byte as read";
            EXPECT_EQ(d.m_bDetailShown, 0);
        },
    };
    Run(dialog);
}

// The first round enters and leaves the product field without typing, the second types and leaves.
// Just the second may set the bit and show the box, so one box is scripted.
TEST_F(MainDlgTest, WithTheChipFamilyLeavingAChangedStringSetsItsBitOnceWithABox) {
    g_pIcTypeIni->m_nChipFamily = 1;
    StepDlg dialog;
    ExpectBox(L"Product String Bit Set\n");
    dialog.steps = {
        [&](StepDlg& d) { ReadIn(d, chip, SampleImage()); },
        [&](StepDlg& d) {
            // Leaving an unchanged field writes nothing.
            ui::op::Focus(d.Item(D::IDC_DEV_PROD)->m_hWnd);
            ui::op::Focus(d.Item(D::IDC_DEV_VID)->m_hWnd);
        },
        [&](StepDlg& d) {
            EXPECT_EQ(chip.DevBytes()[0x83], 0);
            ui::op::Type(d.Item(D::IDC_DEV_PROD)->m_hWnd, L"2");
        },
        [&](StepDlg& d) {
            // The typed 2 has taken the place of X1 and was not added to it.
            EXPECT_EQ(d.Text(D::IDC_DEV_PROD), L"2");
            ui::op::Focus(d.Item(D::IDC_DEV_VID)->m_hWnd);
        },
        [&](StepDlg& d) {
            // In the fixture's section 0x04 is the product's mask and 0x02 the manufacturer's,
            // both at address 0x83. Testing the two together shows that the right string's bit was
            // set.
            EXPECT_EQ(chip.DevBytes()[0x83] & 0x04, 0x04);
            EXPECT_EQ(chip.DevBytes()[0x83] & 0x02, 0) << "the product's own writer: its bit was the failed test";
            // The flag has to be cleared along with setting the bit. The focus returns to this
            // field, and a flag still set would bring the same box when the field is left again.
            EXPECT_EQ(d.m_bChanged[D::Product], 0);
            EXPECT_EQ(CWnd::GetFocus(), d.Item(D::IDC_DEV_PROD)) << "the focus goes back";
        },
    };
    Run(dialog);
    // back() on an empty list is undefined, so the test stops here if no call was recorded.
    ASSERT_FALSE(services.Calls().empty());
    EXPECT_EQ(services.Calls().back().caption, L"");
    g_pIcTypeIni->m_nChipFamily = 0;
}

// Two boxes are scripted for three attempts that write nothing: the overlong manufacturer and the
// container without a layout are refused aloud, while the incomplete container is passed over
// quietly.
TEST_F(MainDlgTest, TextsThatDoNotFitAreRefusedAndTheOldTextComesBack) {
    const Bytes image = SampleImage();
    const std::wstring container = L"{00112233-4455-6677-8899-AABBCCDDEEFF}";
    // 38 is 32 hexadecimal digits, four hyphens and two braces. The container steps depend on this
    // length.
    ASSERT_EQ(container.size(), 38u);
    ExpectBox(L"Too many characters to be download!");
    ExpectBox(L"Too many characters to be download!");
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) { ReadIn(d, chip, image); },
        [&](StepDlg& d) { Replace(d.Item(D::IDC_DEV_MANU), std::wstring(60, L'M')); },
        [&](StepDlg& d) {
            // The string area runs from 0x28 to 0x60, which is 56 bytes. Stored like the sample
            // strings, with two leading bytes, 60 letters would need 62 bytes before the product
            // and serial strings are counted.
            EXPECT_EQ(d.Text(D::IDC_DEV_MANU), L"Acme");
            EXPECT_EQ(chip.DevBytes(), image);
            // This is the container without its closing brace. A text still being typed must stay
            // in the edit, with no box and no write.
            Replace(d.Item(D::IDC_DEV_CONTAINER), container.substr(0, 37));
        },
        [&](StepDlg& d) {
            EXPECT_EQ(d.Text(D::IDC_DEV_CONTAINER), container.substr(0, 37)) << "37 characters change nothing";
            EXPECT_EQ(d.m_bChanged[D::Container], 0);
            EXPECT_EQ(chip.DevBytes(), image);
            Replace(d.Item(D::IDC_DEV_CONTAINER), container);
        },
        [&](StepDlg& d) {
            const Bytes now = chip.DevBytes();
            // The 16 bytes fill 0x70 to 0x7F in the order they are read in the text. The first
            // three groups are not byte-swapped as they would be in a GUID structure on Windows.
            // The version begins right behind them at 0x80.
            EXPECT_EQ(Bytes(now.begin() + 0x70, now.begin() + 0x80),
                      (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
            EXPECT_EQ(d.Text(D::IDC_DEV_CONTAINER), container);
            EXPECT_EQ(d.m_bChanged[D::Container], 1);
            // Reading the image in again undoes the successful write, so the last step can compare
            // with the original bytes. The container text is the one just accepted, which leaves
            // the cleared layout name as the cause of the refusal.
            ReadIn(d, chip, image);
            g_pIcTypeIni->m_strIniName.clear();  // no layout
            Replace(d.Item(D::IDC_DEV_CONTAINER), container);
        },
        [&](StepDlg& d) {
            EXPECT_NE(d.Text(D::IDC_DEV_CONTAINER), container) << "the old text is back";
            EXPECT_EQ(chip.DevBytes(), image);
            g_pIcTypeIni->m_strIniName = L"CHIP.INI";
        },
    };
    Run(dialog);
}

// The conversion is checked alone first, then through the edit. 0xd4 is 13 * 16 + 4 = 212, so the
// first two texts are two spellings of one address.
TEST_F(MainDlgTest, TheSlaveAddressTextIsHexadecimalAfter0xElseDecimal) {
    for (const auto& [text, value] : {std::pair{L"0xd4", 212}, {L"212", 212}, {L"0xcc", 0xCC}, {L"0", 0}}) {
        SCOPED_TRACE(testing::Message() << value);
        EXPECT_EQ(ReadSlaveAddrText(text), value);
    }
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) { Replace(d.Item(D::IDC_SLAVE_ADDR), L"0xd4"); },
        [&](StepDlg& d) {
            // A change of the text reaches the chip object directly, without a button or leaving
            // the field.
            EXPECT_EQ(chip.m_nSlaveAddr, 212);
            Replace(d.Item(D::IDC_SLAVE_ADDR), L"212");
        },
        [&](StepDlg& d) {
            EXPECT_EQ(chip.m_nSlaveAddr, 212);
            EXPECT_EQ(d.m_nSlaveAddr, 212);
        },
    };
    Run(dialog);
}

// No window is opened here: the constructor alone must supply these values.
TEST_F(MainDlgTest, AnAbsentSlaveAddressIs0xCC) {
    CCabrafluxDlg dialog;
    EXPECT_EQ(dialog.m_nSlaveAddr, 0xCC);
    EXPECT_EQ(dialog.m_strSlaveAddr, L"0xcc");
    EXPECT_EQ(dialog.m_nFlashType, 1);
    EXPECT_EQ(dialog.m_bDisTPCPDBefRst2Rom, 1) << "\"Check Status Enable\" absent";
}

// The same click is made twice on the same refused file. With blank file fields the download
// reaches the worker; with one field filled in it does not.
TEST_F(MainDlgTest, DownloadOfAFileThatFailedTheCheckStartsOnlyWithAllFileFieldsEmpty) {
    TempFolder folder;
    const std::wstring path = folder.Wide("fw.bin");
    folder.Write("fw.bin", std::string(256, '\x11'));
    // The verdict comes from this flag and not from the file's contents, so the 256 bytes written
    // above can be arbitrary.
    chip.fileValid = 0;
    services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
    ExpectBox(L"Vendor Info of File is invalid!");
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) { ui::op::Click(d.Item(D::IDC_BROWSE)->m_hWnd); },
        [&](StepDlg& d) {
            EXPECT_EQ(d.m_bFileValid, 0);
            EXPECT_EQ(d.Text(D::IDC_PATH), path);
            EXPECT_TRUE(d.Enabled(D::IDC_DOWNLOAD));
            ui::op::Click(d.Item(D::IDC_DOWNLOAD)->m_hWnd);
        },
        [&](StepDlg& d) {
            EXPECT_EQ(chip.Calls(), std::vector<std::string>{"download"});
            // ScriptChip just notes the call and reports no result, so the window still counts as
            // downloading. Without this line the next click would land on Cancel instead of asking
            // for a second download.
            d.UpdateControlState(0, 0, 0);  // as its result would
            d.SetDlgItemText(D::IDC_FILE_PROD, L"left over");
            ui::op::Click(d.Item(D::IDC_DOWNLOAD)->m_hWnd);
        },
        [&](StepDlg& d) {
            EXPECT_EQ(chip.Calls(), std::vector<std::string>{"download"}) << "the worker received nothing";
            // A refused click must not leave the busy flag set, or the button would read Cancel
            // with nothing running.
            EXPECT_EQ(d.m_bDownloadBusy, 0);
        },
    };
    Run(dialog);
}

TEST_F(MainDlgTest, TheReloadPromptComesOncePerChangeAndNotWhileBusyOrWithTheDetailDialog) {
    TempFolder folder;
    const std::wstring path = folder.Wide("fw.bin");
    folder.Write("fw.bin", "first");
    services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
    // The prompt is answered with Cancel, so the file is not reloaded and the new time stays
    // different from that of the loaded file. Even so the second tick below must not ask again.
    services.Expect({Kind::MessageBox, path + L"\n has modified outside. Do you want to reload it?", IDCANCEL, {}, {}});
    auto touch = [&](int seconds) {
        // The time is set ahead of now by whole seconds, so it differs from the one seen at
        // loading even where file times are coarse.
        std::filesystem::last_write_time(std::filesystem::path(path),
                                         std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
    };
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) { ui::op::Click(d.Item(D::IDC_BROWSE)->m_hWnd); },
        [&](StepDlg& d) {
            touch(10);
            d.UpdateControlState(1, 0, 0);
            d.SendMessage(WM_TIMER, 1);
            d.UpdateControlState(0, 0, 0);
            d.m_bDetailShown = 1;
            d.SendMessage(WM_TIMER, 1);
            d.m_bDetailShown = 0;
            // The one call so far is the file dialog that opened the file.
            EXPECT_EQ(services.Calls().size(), 1u) << "no prompt while busy or with the detail dialog";
            // The two ticks held back above must not use up the change, or this one would find
            // nothing new. It brings the prompt, and the tick after it stays silent.
            d.SendMessage(WM_TIMER, 1);
            d.SendMessage(WM_TIMER, 1);
            EXPECT_EQ(services.Calls().size(), 2u) << "once for the change";
        },
    };
    Run(dialog);
}

// The click starts the measured time and the success message ends it. The chip object reports
// nothing itself, so the test sends both result messages by hand.
TEST_F(MainDlgTest, ResultBoxesCarryTheCaptionAndSuccessTheTimeTaken) {
    ExpectBox(L"Firmware Update Succeed.");
    ExpectBox(L"Load File Data Fail!");
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) {
            ReadIn(d, chip, SampleImage());
            ui::op::Click(d.Item(D::IDC_UPDATE)->m_hWnd);
        },
        [&](StepDlg& d) {
            EXPECT_EQ(chip.Calls(), std::vector<std::string>{"update"});
            EXPECT_EQ(d.Text(D::IDC_UPDATE), L"Cancel");
            // This wait is the whole of the time expected in the caption, which is compared to the
            // millisecond.
            Sleep(1500);
            d.SendMessage(WM_SHOW_SUCCESS, 41754);
            EXPECT_EQ(d.Text(D::IDC_UPDATE), L"Update");
            // Unlike the success just before, this message does not return the window to idle: the
            // operations stay disabled although nothing is running.
            d.SendMessage(WM_SHOW_ERROR_KEEP, 41530);
            EXPECT_FALSE(d.Enabled(D::IDC_READ)) << "every operation stays disabled";
            EXPECT_FALSE(d.Enabled(D::IDC_DOWNLOAD));
        },
    };
    Run(dialog);
    const auto calls = services.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].caption, L"TypeCEE - 1500 ms");
    EXPECT_EQ(calls[1].caption, L"TypeCEE");
    // The type also carries the button bits, so it is masked before the comparison.
    EXPECT_EQ(calls[1].type & MB_ICONERROR, static_cast<UINT>(MB_ICONERROR));
}

TEST_F(MainDlgTest, EnterPressesDownloadOnceTheDeviceIsReady) {
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) {
            EXPECT_EQ(d.GetDefID(), static_cast<DWORD>(D::IDC_DOWNLOAD));
            d.SetDlgItemText(D::IDC_PATH, L"fw.bin");
            // Download is enabled only with a path, so the states are refreshed after the path is
            // set and before Enter arrives.
            d.UpdateControlState(0, 0, 0);
            // The focus is put in an edit, not on the button, so that Enter has to go through the
            // dialog's default id.
            ui::op::Focus(d.Item(D::IDC_SLAVE_ADDR)->m_hWnd);
            ui::op::Key(VK_RETURN);
        },
        [&](StepDlg&) { EXPECT_EQ(chip.Calls(), std::vector<std::string>{"download"}); },
    };
    Run(dialog);
}

TEST_F(MainDlgTest, EnterBeforeTheDeviceIsReadyEndsTheProgram) {
    // Without an object the worker reports and never says the device is
    // ready; Enter then reaches IDOK, which stops the worker.
    g_pDevFlow = nullptr;
    g_pDevTypeInfo = nullptr;
    ExpectBox(L"Not Support!");
    StepDlg dialog;
    dialog.steps = {[&](StepDlg& d) {
        EXPECT_EQ(d.GetDefID(), static_cast<DWORD>(IDOK));
        // Without this extra step the runner would find its list finished and post IDCANCEL
        // itself, and a window that ignored Enter would end with the same result.
        d.steps.push_back([](StepDlg&) { ADD_FAILURE() << "the window should have ended"; });
        ui::op::Key(VK_RETURN);
    }};
    // The result is IDCANCEL although Enter went to IDOK, so the value alone does not tell which
    // way the window was closed. IsStop shows that the stop was asked for, and the null pointer
    // that the worker has gone.
    EXPECT_EQ(Run(dialog), IDCANCEL);
    EXPECT_TRUE(dialog.IsStop());
    EXPECT_EQ(g_pKovThread.load(), nullptr);
}

TEST_F(MainDlgTest, WithoutAnObjectTheOperationsReportNotSupport) {
    ExpectBox(L"Not Support!");
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) {
            // The pointers can be changed here because a step starts only after the worker has
            // gone idle. They stay null until the next step, since the click is handled later, on
            // the worker's thread.
            g_pDevFlow = nullptr;
            g_pDevTypeInfo = nullptr;
            ui::op::Click(d.Item(D::IDC_READ)->m_hWnd);
        },
        [&](StepDlg& d) {
            EXPECT_TRUE(d.Enabled(D::IDC_READ)) << "idle again";
            // The object is given back before the window closes, so closing runs as it does in the
            // other tests.
            g_pDevFlow = &chip;
            g_pDevTypeInfo = &chip;
        },
    };
    Run(dialog);
    EXPECT_TRUE(chip.Calls().empty());
}

// The detail dialog exists before its button is first clicked, and the button just shows and hides
// it. The global pointer refers to the same object and is null again once the main window has
// ended.
TEST_F(MainDlgTest, TheDetailDialogOpensAtTheRightEdgeAndItsCloseHidesIt) {
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) {
            ASSERT_NE(d.m_pDetailDlg, nullptr);
            EXPECT_EQ(g_pDetailDlg, d.m_pDetailDlg.get());
            ui::op::Click(d.Item(D::IDC_DETAIL)->m_hWnd);
        },
        [&](StepDlg& d) {
            EXPECT_EQ(d.m_bDetailShown, 1);
            EXPECT_TRUE(d.m_pDetailDlg->IsWindowVisible());
            EXPECT_EQ(d.IsDlgButtonChecked(D::IDC_DETAIL), static_cast<UINT>(BST_CHECKED));
            RECT mine, its;
            d.GetWindowRect(&mine);
            d.m_pDetailDlg->GetWindowRect(&its);
            // The dialogs touch without overlapping: the right edge of a RECT is exclusive, so
            // equal values mean adjacent columns.
            EXPECT_EQ(its.left, mine.right);
            EXPECT_EQ(its.top, mine.top);
            EXPECT_FALSE(d.Enabled(D::IDC_BROWSE));
            // The detail dialog's own close comes back as the ">" command.
            d.m_pDetailDlg->PostMessage(WM_COMMAND, IDCANCEL);
        },
        [&](StepDlg& d) {
            EXPECT_EQ(d.m_bDetailShown, 0);
            // The object is still used after its close, so IDCANCEL has to hide it and not destroy
            // it.
            EXPECT_FALSE(d.m_pDetailDlg->IsWindowVisible());
            EXPECT_EQ(d.IsDlgButtonChecked(D::IDC_DETAIL), static_cast<UINT>(BST_UNCHECKED));
        },
    };
    Run(dialog);
    EXPECT_EQ(g_pDetailDlg, nullptr);
}

// The detail dialog's close can come while an operation runs (its pages are
// disabled, its close is not): hiding it must not end the busy state, or
// "Update" would start a second run and clear the operator's Cancel.
TEST_F(MainDlgTest, HidingTheDetailDialogDuringAnOperationKeepsItBusy) {
    // One busy flag with the button that turns into Cancel for it. The flags are set by hand, so
    // no operation reaches the chip object.
    struct BusyCase {
        int a, b, c;
        int cancelButton;
    };
    const BusyCase cases[] = {{1, 0, 0, D::IDC_UPDATE}, {0, 1, 0, D::IDC_DOWNLOAD}, {0, 0, 1, D::IDC_SCALAR_UP}};
    for (const BusyCase& busy : cases) {
        SCOPED_TRACE(testing::Message() << "a b c " << busy.a << busy.b << busy.c);
        StepDlg dialog;
        dialog.steps = {
            [&](StepDlg& d) {
                ReadIn(d, chip, SampleImage());
                d.SetDlgItemText(D::IDC_PATH, L"fw.bin");
                ui::op::Click(d.Item(D::IDC_DETAIL)->m_hWnd);
            },
            [&](StepDlg& d) {
                ASSERT_EQ(d.m_bDetailShown, 1);
                d.UpdateControlState(busy.a, busy.b, busy.c);  // as the operation's start leaves it
                d.m_pDetailDlg->PostMessage(WM_COMMAND, IDCANCEL);
            },
            [&](StepDlg& d) {
                EXPECT_EQ(d.m_bDetailShown, 0);
                EXPECT_EQ(d.m_bUpdateBusy, busy.a);
                EXPECT_EQ(d.m_bDownloadBusy, busy.b);
                EXPECT_EQ(d.m_bScalarBusy, busy.c);
                EXPECT_FALSE(d.Enabled(D::IDC_READ));
                EXPECT_EQ(d.Text(busy.cancelButton), L"Cancel");
                // In the first case the button is enabled but reads Cancel; in the other two it
                // reads Update but is disabled. The one forbidden state is both at once, which
                // would let a second run start.
                EXPECT_FALSE(d.Enabled(D::IDC_UPDATE) && d.Text(D::IDC_UPDATE) == L"Update");
                d.UpdateControlState(0, 0, 0);
            },
        };
        Run(dialog);
    }
    EXPECT_TRUE(chip.Calls().empty());
}

TEST_F(MainDlgTest, TheWindowStoresTheDownloadFileAndNoExitCodeWhileOpen) {
    TempFolder folder;
    const std::wstring path = folder.Wide("fw.bin");
    folder.Write("fw.bin", "bytes");
    // The settings object must exist and hold the path before the window is made, since the window
    // fills its path field from it when it opens.
    g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
    g_pConfigIni->SetValue("Cabraflux Config", "Download File", CStringToAnsi(path));
    g_dwErrorCode = 0;
    ExpectBox(L"Load File Data Fail!");
    StepDlg dialog;
    dialog.steps = {
        [&](StepDlg& d) {
            // The cast gives the address of the base part, which is what the global holds and can
            // differ from the address of the dialog itself.
            EXPECT_EQ(g_pMainDlg.load(), static_cast<IStatusWindow*>(&d));
            EXPECT_EQ(d.Text(D::IDC_PATH), path);
            // With the window open the error goes to a box, and the exit code has to stay 0.
            BroadcastStatus(WM_SHOW_ERROR, 41530, 0);
        },
        [&](StepDlg& d) { d.SetDlgItemText(D::IDC_PATH, path + L"2"); },
    };
    Run(dialog);
    EXPECT_EQ(g_dwErrorCode.load(), 0u);
    // The path edited in the last step is stored by the time Run returns. The settings object is
    // therefore deleted only afterwards.
    EXPECT_EQ(g_pConfigIni->GetValue("Cabraflux Config", "Download File", ""), CStringToAnsi(path + L"2"));
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
}

}  // namespace
}  // namespace maindlgtest
