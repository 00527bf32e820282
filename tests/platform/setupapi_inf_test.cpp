// INF files as SetupAPI reads them: sections, keys and fields, comments,
// quotes, continued lines, %strings%, both encodings and every line end,
// and the refusals of a file that is no INF of the asked style.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/setupapi_inf.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

class Inf : public TempFolderTest {
protected:
    void TearDown() override {
        if (inf != INVALID_HANDLE_VALUE) SetupCloseInfFile(inf);
    }
    HINF Open(const std::string& bytes, PUINT errorLine = nullptr) {
        const std::wstring path = Write("a.inf", bytes);
        inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, errorLine);
        return inf;
    }
    // Every field (0 the key) of every line of the section.
    std::vector<std::vector<std::wstring>> Lines(const wchar_t* section) {
        std::vector<std::vector<std::wstring>> out;
        INFCONTEXT context{};
        for (BOOL found = SetupFindFirstLineW(inf, section, nullptr, &context); found;
             found = SetupFindNextLine(&context, &context)) {
            std::vector<std::wstring> fields;
            for (DWORD i = 0; i <= SetupGetFieldCount(&context); ++i) {
                wchar_t buffer[64];
                EXPECT_TRUE(SetupGetStringFieldW(&context, i, buffer, 64, nullptr));
                fields.push_back(buffer);
            }
            out.push_back(fields);
        }
        EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND) << "the section ends";
        return out;
    }
    HINF inf = INVALID_HANDLE_VALUE;
};

std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

const char kText[] =
    "; leading comment\n"
    "[Version]\n"
    "Signature=\"$Windows NT$\" ; a comment after a field\n"
    "[models]\n"
    "  %Desc% = Install , USB\\VID_1 ,, \"a, \"\"quoted\"\" ;text \"  \n"
    "plain, fields\n"
    "\n"
    "Joined = one, \\\n"
    "   two\n"
    "[Strings]\n"
    "Desc = \"My Device\"\n"
    "[MODELS]\n"
    "Late = 100%%\n";

TEST_F(Inf, ReadsSectionsLinesAndFieldsAsSetupApiDoes) {
    const std::vector<std::vector<std::wstring>> expected = {
        {L"My Device", L"Install", L"USB\\VID_1", L"", L"a, \"quoted\" ;text "},
        {L"plain", L"plain", L"fields"},
        {L"Joined", L"one", L"two"},
        {L"Late", L"100%"},
    };
    for (const char* ending : {"\r\n", "\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(ending)));
        std::string text;
        for (char c : std::string(kText)) text += c == '\n' ? std::string(ending) : std::string(1, c);
        for (const std::string& bytes : {text, Utf16(text), "\xEF\xBB\xBF" + text}) {
            ASSERT_NE(Open(bytes), INVALID_HANDLE_VALUE);
            EXPECT_EQ(Lines(L"Models"), expected) << "a section given twice is one, names ignore case";
            SetupCloseInfFile(inf);
            inf = INVALID_HANDLE_VALUE;
        }
    }
}

TEST_F(Inf, FindsLinesByKeyAndRefusesWhatIsNotThere) {
    ASSERT_NE(Open(kText), INVALID_HANDLE_VALUE);
    INFCONTEXT context{};
    ASSERT_TRUE(SetupFindFirstLineW(inf, L"models", L"joined", &context));
    wchar_t buffer[8];
    DWORD needed = 0;
    EXPECT_TRUE(SetupGetStringFieldW(&context, 2, nullptr, 0, &needed));
    EXPECT_EQ(needed, 4u);
    EXPECT_FALSE(SetupGetStringFieldW(&context, 2, buffer, 3, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(SetupGetStringFieldW(&context, 3, buffer, 8, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetupFindFirstLineW(inf, L"models", L"missing", &context));
    EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
    EXPECT_FALSE(SetupFindFirstLineW(inf, L"nowhere", nullptr, &context));
    EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
}

TEST_F(Inf, RefusesFilesThatAreNoInfOfTheStyle) {
    struct Case {
        const char* name;
        std::string bytes;
        DWORD error;
        UINT line;
    };
    const Case cases[] = {
        {"no signature", "[Version]\r\nClass=USB\r\n[a]\r\nx=1\r\n", ERROR_WRONG_INF_STYLE, 0},
        {"other signature", "[Version]\r\nSignature=\"$Windows 3.1$\"\r\n", ERROR_WRONG_INF_STYLE, 0},
        {"text before a section", "x=1\r\n[Version]\r\nSignature=\"$Chicago$\"\r\n", ERROR_EXPECTED_SECTION_NAME, 1},
        {"open header", "[Version]\r\nSignature=\"$Chicago$\"\r\n\r\n[broken\r\n", ERROR_BAD_SECTION_NAME_LINE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UINT line = 99;
        EXPECT_EQ(Open(c.bytes, &line), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.line) {
            EXPECT_EQ(line, c.line);
        }
    }
    const std::wstring missing = Wide("missing.inf");
    EXPECT_EQ(SetupOpenInfFileW(missing.c_str(), nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Inf, AClosedInfIsGone) {
    ASSERT_NE(Open(kText), INVALID_HANDLE_VALUE);
    INFCONTEXT context{};
    ASSERT_TRUE(SetupFindFirstLineW(inf, L"models", nullptr, &context));
    SetupCloseInfFile(inf);
    inf = INVALID_HANDLE_VALUE;
    wchar_t buffer[8];
    EXPECT_FALSE(SetupGetStringFieldW(&context, 0, buffer, 8, nullptr));
    EXPECT_FALSE(SetupFindNextLine(&context, &context));
    EXPECT_FALSE(SetupFindFirstLineW(context.Inf, L"models", nullptr, &context));
}

}  // namespace
