/*
 * Checks how modal calls are answered when no operator is there: message boxes, file dialogs and
 * prompts. SetModalServices(nullptr) selects the headless answers, which print boxes to stderr and
 * take defaults; a ScriptedServices object answers from the expectations queued with Expect and
 * records each call. The setting is global, so a test with a local ScriptedServices sets it back
 * to nullptr before that object goes. The last test covers the check for a display.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ui/display.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/ui/test_dialog.h"

// A prompt like the flash-size one: OK is its own command 1775.
class SizePrompt : public CDialog {
public:
    SizePrompt() : CDialog(377) {}
    bool IsPrompt() const override { return true; }
    UINT m_size = 128;
    DECLARE_MESSAGE_MAP()
protected:
    void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, 1811, m_size); }
    void OnOkButton() { OnOK(); }
};

// 1775 is not IDOK, so without this entry a click on the button would not reach OnOK, which reads
// the edit into m_size and ends the dialog.
BEGIN_MESSAGE_MAP(SizePrompt, CDialog)
    ON_BN_CLICKED(1775, OnOkButton)
END_MESSAGE_MAP()

namespace {

TEST(HeadlessServices, ABoxPrintsCaptionAndTextAndAnswersItsDefaultButton) {
    ui::SetModalServices(nullptr);
    struct Case {
        UINT type;
        int answer;
    };
    // The default button is the answer: the second of OK and Cancel is Cancel, the second of Yes
    // and No is No. The icon bits do not matter.
    const Case cases[] = {{MB_OK, IDOK}, {MB_OKCANCEL | MB_ICONERROR, IDOK},
                          {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, {MB_YESNO | MB_DEFBUTTON2, IDNO}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(AfxMessageBox(L"Load File Data Fail!", c.type), c.answer);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cabraflux: Load File Data Fail!\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, L"Erase Flash Fail!", L"TypeCFF", MB_OK), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TypeCFF: Erase Flash Fail!\n");
}

TEST(HeadlessServices, FileDialogsCancelAndPromptsTakeTheirProposal) {
    ui::SetModalServices(nullptr);
    CFileDialog open(TRUE, L"bin", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                     L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||");
    EXPECT_EQ(open.DoModal(), IDCANCEL);
    EXPECT_EQ(open.GetPathName(), L"");

    struct Prompt : CDialog {
        Prompt() : CDialog(377) {}
        bool IsPrompt() const override { return true; }
    } prompt;
    // IsPrompt sets this dialog apart: it gets IDOK without a window, so its members keep the
    // values they were given.
    EXPECT_EQ(prompt.DoModal(), IDOK);
    EXPECT_EQ(prompt.m_hWnd, nullptr);  // nothing was shown
}

TEST(ScriptedServices, AnUnexpectedOrWrongCallFailsAndEveryCallIsRecorded) {
    std::vector<std::string> failures;
    ui::ScriptedServices services([&](const std::string& f) { failures.push_back(f); });
    ui::SetModalServices(&services);
    services.Expect({ui::ScriptedServices::Kind::SaveFile, {}, IDOK, std::wstring(L"/tmp/read.bin"), {}});
    // The scripted answer is IDCANCEL while the headless one for MB_OKCANCEL is IDOK, so the IDOK
    // below shows that the wrong text did not get the scripted answer.
    services.Expect({ui::ScriptedServices::Kind::MessageBox, std::wstring(L"Right text"), IDCANCEL, {}, {}});

    CFileDialog save(FALSE, L"bin", L"ReadFlash.bin", OFN_OVERWRITEPROMPT);
    EXPECT_EQ(save.DoModal(), IDOK);
    EXPECT_EQ(save.GetPathName(), L"/tmp/read.bin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox(L"Wrong text", MB_OKCANCEL), IDOK);  // answered as headless
    EXPECT_EQ(AfxMessageBox(L"Unasked", MB_OK), IDOK);
    testing::internal::GetCapturedStderr();
    ui::SetModalServices(nullptr);

    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("Wrong text"), std::string::npos);
    // The refused call took nothing off the script: the next one meets the
    // same expectation.
    EXPECT_NE(failures[1].find("Unasked"), std::string::npos);
    auto calls = services.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, ui::ScriptedServices::Kind::SaveFile);
    EXPECT_EQ(calls[0].file.fileName, L"ReadFlash.bin");
    EXPECT_EQ(calls[0].file.flags, OFN_OVERWRITEPROMPT);
    EXPECT_EQ(calls[1].type, static_cast<UINT>(MB_OKCANCEL));
    EXPECT_EQ(calls[2].threadId, GetCurrentThreadId());
    // Of three calls one matched; the box expectation is still waiting after two refusals.
    EXPECT_EQ(services.Pending(), 1u);
}

TEST(ScriptedServices, APromptRunsItsDialogWithTheScriptsInput) {
    ui::ScriptedServices services([](const std::string& f) { ADD_FAILURE() << f; });
    ui::SetModalServices(&services);
    services.Expect({ui::ScriptedServices::Kind::Prompt, {}, IDOK, {}, [](CDialog& d) {
                         CWnd* edit = d.GetDlgItem(1811);
                         // Empties the edit first, so the value read is the typed 256 and not
                         // digits added to what it held.
                         edit->SetWindowText(L"");
                         ui::op::Type(edit->m_hWnd, L"256");
                         ui::op::Key(VK_RETURN);
                     }});
    SizePrompt prompt;
    EXPECT_EQ(prompt.DoModal(), IDOK);
    EXPECT_EQ(prompt.m_size, 256u);
    ui::SetModalServices(nullptr);
}


TEST(DisplayCheck, WithoutADisplayTheDialogPathSaysSoAndDrawsNothing) {
    const char* saved = std::getenv("DISPLAY");
    // Copied before unsetenv, because the storage getenv points to may change with the
    // environment. After that `saved` serves only as the sign that there was a value to put back.
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ui::OpenDisplayForDialogs());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cabraflux: no display to show the window on; the command line works without one (cabraflux -?)\n");
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
