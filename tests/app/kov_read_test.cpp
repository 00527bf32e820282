/*
 * Checks what follows a read of the chip: the offer to save the bytes and, for the event log area,
 * a second offer to save them decoded as text. Each test scripts the image the chip returns and
 * the answers to the save dialogs, in the order they are expected, then posts one read and looks
 * at the files, the dialogs and the broadcast. The text offer depends on the start address in the
 * request, on the image holding events and on the first dialog not being cancelled.
 */
#include <gtest/gtest.h>

#include "app/pd_event_log.h"
#include "tests/app/worker_fixture.h"
#include "tests/support/temp_folder.h"

namespace workertest {
namespace {

using Bytes = std::vector<BYTE>;

// Event records as the controller keeps them, with a partial record after
// them: two events and one slot of no event.
Bytes EventImage() {
    // Records are 16 bytes long and start with a number, high byte first: 0x00 0x64 gives 100 and
    // 0x01 0x00 gives 256. The fourth byte is the port. The three bytes at the end would be number
    // 7, which must not show up in the text.
    Bytes image = {
        0x00, 0x64, 0x01, 0x02, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x01, 0x00, 0x06, 0x01, 0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x07, 0x01,
    };
    return image;
}

class KovRead : public WorkerTest {
protected:
    // The chip reads the image at the start address the request names.
    void ReadsImage(const Bytes& image, int startAddr = kPdEventLogAddress) {
        WorkerRequestFields fields;
        fields.readStartAddr = startAddr;
        SetWorkerRequestFields(fields);
        // The image is captured by value because the action runs later, when a temporary passed by
        // the caller is gone.
        chip->actions["ReadDevice"] = [image](CTestChip& c) { c.SetDevImage(image); };
    }
    Lines RunRead() {
        CWorkerTestDlg dialog;
        return Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_READ); });
    }
    // Leaves out message boxes, and takes the script as an argument because one test uses a script
    // of its own.
    static std::vector<ui::ScriptedServices::Call> FileDialogs(const ui::ScriptedServices& script) {
        std::vector<ui::ScriptedServices::Call> out;
        for (const auto& call : script.Calls())
            if (call.kind == Kind::SaveFile) out.push_back(call);
        return out;
    }
    TempFolder files;
};

TEST_F(KovRead, AnEventLogReadSavesTheBytesAndTheirTextWithLineEndsOfCrLf) {
    ReadsImage(EventImage());
    services.Expect(Save(files.Wide("read.bin")));
    services.Expect(Save(files.Wide("read.txt")));
    EXPECT_EQ(RunRead(), Lines{"WM_DATA_CHANGED 1"});
    const Bytes image = EventImage();
    // The binary file keeps all 51 bytes, including the partial record and the empty slot that the
    // text leaves out.
    EXPECT_EQ(files.Read("read.bin"), std::string(image.begin(), image.end()));
    EXPECT_EQ(files.Read("read.txt"), "100/INIT_HARD_RESET/Port2/HARD_RST\r\n256/PSW_PROTECT/Port1/RVP,UVLO,OCP\r\n");

    const auto dialogs = FileDialogs(services);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].file.defaultExtension, L"bin");
    EXPECT_EQ(dialogs[0].file.filter, L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||");
    EXPECT_EQ(dialogs[0].file.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    EXPECT_EQ(dialogs[1].file.defaultExtension, L"txt");
    EXPECT_EQ(dialogs[1].file.filter, L"Txt Files (*.txt)|*.txt|All Files (*.*)|*.*||");
    EXPECT_EQ(dialogs[1].file.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    for (const auto& d : dialogs) EXPECT_FALSE(d.file.open);
}

// Only the presence of binAnswer counts: the test saves to case.bin whatever name the row gives.
struct SecondDialogCase {
    const char* name;
    Bytes image;
    int startAddr;
    std::optional<std::wstring> binAnswer;  // nothing: cancelled
};

TEST_F(KovRead, NoTextIsOfferedWithoutSavedBytesEventsOrTheEventLogArea) {
    const SecondDialogCase cases[] = {
        {"the bytes' dialog cancelled", EventImage(), static_cast<int>(kPdEventLogAddress), std::nullopt},
        {"only slots of no event", Bytes(64, 0x00), static_cast<int>(kPdEventLogAddress), L"read.bin"},
        {"an erased event area", Bytes(64, 0xFF), static_cast<int>(kPdEventLogAddress), L"read.bin"},
        {"a read of another area", EventImage(), 0, L"read.bin"},
    };
    for (const SecondDialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReadsImage(c.image, c.startAddr);
        std::optional<std::wstring> answer;
        if (c.binAnswer) answer = files.Wide("case.bin");
        // A script for each case keeps its calls and pending answers apart from the others. The
        // fixture's services must be put back before this local object goes out of scope.
        ui::ScriptedServices script([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&script);
        // Just one answer is scripted, so an offer of the text would be a call the script does not
        // expect.
        script.Expect(Save(answer));
        RunRead();
        ui::SetModalServices(&services);
        EXPECT_EQ(FileDialogs(script).size(), 1u);
        EXPECT_EQ(script.Pending(), 0u);
        EXPECT_EQ(files.Exists("case.bin"), c.binAnswer.has_value());
        // Removed so that the next case's check for the file starts from nothing; removing a file
        // that was never made is no error.
        std::filesystem::remove(files.Host("case.bin"));
    }
}

TEST_F(KovRead, AFailedReadOffersNoSave) {
    chip->results["ReadDevice"] = 0;
    // The chip still gets a full event image, so it is the failed result, and not a lack of data,
    // that stops the save.
    ReadsImage(EventImage());
    RunRead();
    EXPECT_TRUE(services.Calls().empty());
}

TEST_F(KovRead, AChosenFileThatCannotBeWrittenIsSaidSoAndTheReadStaysGood) {
    ReadsImage(EventImage());
    const std::wstring bin = files.Wide("no such folder/read.bin");
    const std::wstring txt = files.Wide("no such folder/read.txt");
    services.Expect(Save(bin));
    services.Expect(Box(L"Cannot write file " + bin + L"\n"));
    // Unlike a cancelled dialog, a failed write of the bytes does not withdraw the offer of the
    // text.
    services.Expect(Save(txt));
    services.Expect(Box(L"Cannot write file " + txt + L"\n"));
    EXPECT_EQ(RunRead(), Lines{"WM_DATA_CHANGED 1"});
    EXPECT_EQ(chip->DevImage(), EventImage());
    for (const auto& call : services.Calls()) {
        if (call.kind == Kind::MessageBox) {
            EXPECT_EQ(call.type, MB_ICONERROR);
        }
    }
    EXPECT_EQ(files.Names(), std::vector<std::string>{});
}

TEST_F(KovRead, TheTextFileReplacesAnOldOneWhole) {
    ReadsImage(EventImage());
    // The old file is longer than the 72 bytes of new text, so writing without truncating would
    // leave 428 of its characters behind.
    const std::wstring txt = files.Write("old.txt", std::string(500, 'x'));
    services.Expect(Save(files.Wide("read.bin")));
    services.Expect(Save(txt));
    RunRead();
    EXPECT_EQ(files.Read("old.txt"), "100/INIT_HARD_RESET/Port2/HARD_RST\r\n256/PSW_PROTECT/Port1/RVP,UVLO,OCP\r\n");
}

}  // namespace
}  // namespace workertest
