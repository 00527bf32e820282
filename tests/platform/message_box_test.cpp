/*
 * Runs MessageBoxW where no one can press a button: the call prints caption and text as one line
 * on standard error and returns an answer at once. Most tests go through Show, which captures that
 * line and hands back the answer through its last parameter. The answer follows from the type
 * flags alone, unless a handler is installed; the last test installs one and takes it out again,
 * because the handler outlives the call that set it.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

// Shows the box and returns what reached standard error.
std::string Show(LPCWSTR text, LPCWSTR caption, UINT type, int& answer) {
    ::testing::internal::CaptureStderr();
    answer = MessageBoxW(nullptr, text, caption, type);
    return ::testing::internal::GetCapturedStderr();
}

TEST(MessageBox, PrintsCaptionAndTextAndAnswersOkAtOnce) {
    int answer = 0;
    EXPECT_EQ(Show(L"Create Directory (/x/) : Failed !", L"Cabraflux", MB_OK, answer),
              "Cabraflux: Create Directory (/x/) : Failed !\n");
    EXPECT_EQ(answer, IDOK);
}

TEST(MessageBox, NullCaptionReadsErrorAndNullTextIsEmpty) {
    int answer = 0;
    // U+00E9 comes out as the two UTF-8 bytes C3 A9, so wide text is converted and not cut down to
    // single bytes.
    EXPECT_EQ(Show(L"caf\u00E9", nullptr, MB_OK, answer), "Error: caf\xC3\xA9\n");
    EXPECT_EQ(Show(nullptr, L"Cabraflux", MB_OK, answer), "Cabraflux: \n");
}

struct DefaultCase {
    UINT type;
    int answer;
};

class MessageBoxDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(MessageBoxDefault, AnswersWithTheDefaultButton) {
    int answer = 0;
    Show(L"text", L"caption", GetParam().type, answer);
    EXPECT_EQ(answer, GetParam().answer) << "type " << std::hex << GetParam().type;
}

// The default flag counts the buttons from the left: MB_YESNO offers Yes and No, so MB_DEFBUTTON2
// gives IDNO, while MB_DEFBUTTON3 finds no third button and gives IDYES.
INSTANTIATE_TEST_SUITE_P(
    Types, MessageBoxDefault,
    ::testing::Values(DefaultCase{MB_OK, IDOK}, DefaultCase{MB_OKCANCEL, IDOK},
                      DefaultCase{MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, DefaultCase{MB_YESNO, IDYES},
                      DefaultCase{MB_YESNO | MB_DEFBUTTON2, IDNO}, DefaultCase{MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                      DefaultCase{MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY}, DefaultCase{MB_RETRYCANCEL, IDRETRY},
                      DefaultCase{MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
                      // A default past the last button is the first one.
                      DefaultCase{MB_YESNO | MB_DEFBUTTON3, IDYES}, DefaultCase{MB_OK | MB_DEFBUTTON4, IDOK}));

TEST(MessageBox, UnknownButtonsAreRefused) {
    SetLastError(NO_ERROR);
    // Starting at -1 shows that the 0 below was returned by the call.
    int answer = -1;
    EXPECT_EQ(Show(L"text", L"caption", 0x7, answer), "");
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

int g_handled = 0;
int AnswerNo(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
    ++g_handled;
    // A handler gets the texts with the nulls already replaced: the test passes null for both, and
    // they arrive as an empty text and the caption "Error".
    EXPECT_STREQ(text, L"");
    EXPECT_STREQ(caption, L"Error");
    return IDNO;
}

TEST(MessageBox, AHandlerAnswersOnceTheTypeIsChecked) {
    platform::SetMessageBoxHandler(&AnswerNo);
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, L"x", L"y", 0x7), 0);  // refused before the handler
    platform::SetMessageBoxHandler(nullptr);
    EXPECT_EQ(g_handled, 1);
}

}  // namespace
