/*
 * Checks printf-style formatting in narrow and wide output, then formatting into a buffer of
 * limited size and forwarding captured arguments through a wrapper. The table test captures the
 * arguments of a row once and runs the same format through VFormatA and VFormatW, so a row shows
 * where the two widths agree and where they part. The later tests call FormatToBuffer, FormatW and
 * a small logging wrapper with plain variadic arguments instead.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace {

using platform::FormatArg;

// Captures arguments of mixed types into one vector, so that rows with different argument lists
// share a single type. Because the parameters are references, a char array reaches MakeFormatArgs
// as an array and not as a pointer. Args() gives an empty list, which the rows about missing
// arguments use.
template <class... A>
std::vector<FormatArg> Args(const A&... a) {
    // The captured container is local, so its elements are copied into the returned vector before
    // it goes away.
    auto captured = platform::MakeFormatArgs(a...);
    return {captured.begin(), captured.end()};
}

// Converts char by char without decoding, which is right for ASCII only. A byte above 0x7F would
// become a wrong character, so formats and expected buffer texts passed here must stay ASCII.
std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

// Narrow expectations are Windows-1252 bytes; kSkip leaves a width out where
// the same format means something else there.
constexpr std::nullptr_t kSkip = nullptr;

// One format with its arguments and the result expected in each width. A null expectation means
// that width is not run for the row.
struct Row {
    const char* format;  // ASCII; the wide format is the same characters
    std::vector<FormatArg> args;
    const char* narrow;
    const wchar_t* wide;
};

// The width of the output decides what plain %s, %c and their capitals mean. With 0x20AC, narrow
// %c keeps the low byte 0xAC, while narrow %C takes a wide character and converts it to the
// Windows-1252 byte 0x80. In wide output the roles swap: %c gives U+20AC and %C cuts to 0xAC. A
// character without a Windows-1252 form, such as U+4E00, becomes a question mark.
TEST(Format, TableOfConversionsInBothWidths) {
    const std::string narrowString = "narrow";
    const std::wstring wideString = L"wide";
    const char* nullText = nullptr;
    const wchar_t* nullWide = nullptr;
    // Has no terminating zero, so the %.4s row passes only if reading stops at the precision and
    // does not look for an end.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // Passed as a pointer so that the array size is not part of the argument's type; the precision
    // alone limits the read.
    const char* unterminatedPointer = unterminated;
    const char array[16] = "in array";
    // Needs more than 32 bits. %u, %Iu and %zu are all expected to print 5, the low half, so size
    // arguments count as 32-bit values here.
    const std::size_t big = 0x100000005ull;
    // Target for %n, which uses up its argument and prints nothing; the 5 after it therefore still
    // belongs to %d.
    int counted = 0;

    // Integers are cut to the size the conversion names, then read as signed or unsigned: %hd of
    // 0x18000 keeps 0x8000 and prints -32768, and %llu of -5 is widened with its sign first. A 0x
    // prefix counts towards the width, so %#06x of 5 gives 0x0005. A conversion without an
    // argument prints nothing, and a lone percent sign at the end stays. If the kinds differ, text
    // under %d prints as text, and -2.5 under %u becomes -2 and then 4294967294.
    const Row rows[] = {
        // Texts: the format's own width, the other one, and the explicit ones.
        {"[%s]", Args(narrowString), "[narrow]", kSkip},
        {"[%s]", Args(wideString), kSkip, L"[wide]"},
        {"[%S]", Args(wideString), "[wide]", kSkip},
        {"[%S]", Args(narrowString), kSkip, L"[narrow]"},
        {"[%hs]", Args("hs"), "[hs]", L"[hs]"},
        {"[%ls]", Args(L"ls"), "[ls]", L"[ls]"},
        {"[%ws]", Args(L"ws"), "[ws]", L"[ws]"},
        {"[%S]", Args("\xE9\x80"), kSkip, L"[\u00E9\u20AC]"},
        {"[%S]", Args(L"\u00E9\u20AC"), "[\xE9\x80]", kSkip},
        {"[%ls]", Args(L"\u4E00!"), "[?!]", L"[\u4E00!]"},
        {"%s|%s", Args(array, std::string_view("view")), "in array|view", L"in array|view"},
        {"%s", Args(nullText), "(null)", L"(null)"},
        {"%ls", Args(nullWide), "(null)", L"(null)"},
        {"%.3s", Args(nullText), "(nu", L"(nu"},
        {"%.3s|%.10s", Args("abcdef", "abc"), "abc|abc", L"abc|abc"},
        {"%.4s", Args(unterminatedPointer), "abcd", L"abcd"},
        {"[%6s][%-6s][%06s]", Args("ab", "ab", "ab"), "[    ab][ab    ][0000ab]", L"[    ab][ab    ][0000ab]"},
        {"[%*s][%*s][%.*s]", Args(4, "ab", -4, "ab", 2, "abcdef"), "[  ab][ab  ][ab]", L"[  ab][ab  ][ab]"},
        // Characters: %c is the format's width, %C the other, h/l/w explicit.
        {"%c%c", Args('x', L'y'), "xy", L"xy"},
        {"%c|%C", Args(L'\u20AC', L'\u20AC'), "\x80|\x80", L"\u20AC|\u20AC"},
        {"%c", Args(0x41), "A", L"A"},
        {"%c", Args(0x20AC), "\xAC", L"\u20AC"},
        {"%C|%C", Args(0x20AC, 0x4E41), "\x80|?", L"\u00AC|A"},
        {"%hc|%lc|%wc", Args(0xE9, 0x20AC, 0x20AC), "\xE9|\x80|\x80", L"\u00E9|\u20AC|\u20AC"},
        {"[%3c][%-3c]", Args('x', 'y'), "[  x][y  ]", L"[  x][y  ]"},
        // 32-bit integers, and what is cut to 32 bits.
        {"%d %i %u", Args(-5, 42, 4294967295u), "-5 42 4294967295", L"-5 42 4294967295"},
        {"%u|%Iu|%zu", Args(big, big, big), "5|5|5", L"5|5|5"},
        {"%d|%x", Args(std::int64_t{0x1FFFFFFFF}, -1), "-1|ffffffff", L"-1|ffffffff"},
        {"%ld|%lu|%lx", Args(-7L, 0x1FFFFFFFFUL, 0x1ABCDEF01L), "-7|4294967295|abcdef01", L"-7|4294967295|abcdef01"},
        {"%x %X %o", Args(255, 255, 8), "ff FF 10", L"ff FF 10"},
        // 64, 16 and 8 bits.
        {"%lld|%llu", Args(INT64_MIN, UINT64_MAX), "-9223372036854775808|18446744073709551615",
         L"-9223372036854775808|18446744073709551615"},
        {"%llx|%llu", Args(0x123456789ABCDEFull, -5), "123456789abcdef|18446744073709551611",
         L"123456789abcdef|18446744073709551611"},
        {"%I64d|%I64u|%I64x", Args(-1LL, 0x100000000ull, 0xFEDCBA9876543210ull),
         "-1|4294967296|fedcba9876543210", L"-1|4294967296|fedcba9876543210"},
        {"%hd|%hx|%hu", Args(0x18000, 0x12345, -1), "-32768|2345|65535", L"-32768|2345|65535"},
        {"%hhx|%hhd", Args(0x1FF, 0x80), "ff|-128", L"ff|-128"},
        // Flags, width and precision.
        {"%#x|%#x|%#X|%#02x|%#06x", Args(0, 255, 255, 5, 5), "0|0xff|0XFF|0x5|0x0005", L"0|0xff|0XFF|0x5|0x0005"},
        {"%#o|%#o", Args(8, 0), "010|0", L"010|0"},
        {"%04X|%03d|%05d", Args(0xAB, -5, 42), "00AB|-05|00042", L"00AB|-05|00042"},
        {"%+d|% d|%+d|%+u", Args(5, 5, -5, 5), "+5| 5|-5|5", L"+5| 5|-5|5"},
        {"[%5d][%-5d][%.3d][%05.3d][%.0d]", Args(42, 42, 7, 7, 0), "[   42][42   ][007][  007][]",
         L"[   42][42   ][007][  007][]"},
        {"[%*d][%-*d][%.*d]", Args(5, 42, 4, 1, 3, 7), "[   42][1   ][007]", L"[   42][1   ][007]"},
        // Pointers: 8 upper-case hex digits of the low 32 bits.
        {"%p|%p", Args(reinterpret_cast<void*>(0x12FF7C), reinterpret_cast<void*>(0xABCD0012FF7Cull)),
         "0012FF7C|0012FF7C", L"0012FF7C|0012FF7C"},
        {"%p|[%10p]|[%-10p]", Args(nullptr, reinterpret_cast<void*>(0xBEEF), 0x12FF7Cu),
         "00000000|[  0000BEEF]|[0012FF7C  ]", L"00000000|[  0000BEEF]|[0012FF7C  ]"},
        // Floating point, through the C library.
        {"%f|%.2f|%e|%E", Args(3.5, 3.14159, 12345.678, 0.5), "3.500000|3.14|1.234568e+04|5.000000E-01",
         L"3.500000|3.14|1.234568e+04|5.000000E-01"},
        {"%g|%g|%G|%F", Args(0.0001, 1e20, 1e-10, 2.0), "0.0001|1e+20|1E-10|2.000000",
         L"0.0001|1e+20|1E-10|2.000000"},
        {"[%8.3f][%-8.1f][%+.1f][%08.2f]", Args(3.14159, 2.0, 1.0, -3.5), "[   3.142][2.0     ][+1.0][-0003.50]",
         L"[   3.142][2.0     ][+1.0][-0003.50]"},
        {"%.2f|%lf|%Lf", Args(3, 1.5f, 0.25), "3.00|1.500000|0.250000", L"3.00|1.500000|0.250000"},
        // Percent signs, missing arguments and odd directives.
        {"100%% done", Args(), "100% done", L"100% done"},
        {"[%d|%s|%c|%p|%f]", Args(), "[||||]", L"[||||]"},
        {"%d %d", Args(1), "1 ", L"1 "},
        {"[%*d]", Args(5), "[]", L"[]"},
        {"%y%d|50%", Args(5), "%y5|50%", L"%y5|50%"},
        {"a%nb%d", Args(&counted, 5), "ab5", L"ab5"},
        // Arguments of another kind than the conversion.
        {"%d|%x", Args("text", wideString), "text|wide", L"text|wide"},
        {"%s|%s|%s|%s", Args(42, -1LL, 2.5, 'c'), "42|-1|2.5|c", L"42|-1|2.5|c"},
        {"%s|%s", Args(static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234)), "(null)|00001234",
         L"(null)|00001234"},
        {"%d|%d|%u|%d|%d", Args('A', 3.9, -2.5, true, L'\u00E9'), "65|3|4294967294|1|233",
         L"65|3|4294967294|1|233"},
    };

    for (const Row& row : rows) {
        // Compares the pointer and not the text, so an expected empty string would still be
        // checked.
        if (row.narrow != kSkip) {
            EXPECT_EQ(platform::VFormatA(row.format, row.args), row.narrow) << "narrow " << row.format;
        }
        if (row.wide != kSkip) {
            // Both sides go through UTF-8, so a mismatch is reported as narrow strings.
            EXPECT_EQ(platform::WideToUtf8(platform::VFormatW(Widen(row.format).c_str(), row.args)),
                      platform::WideToUtf8(row.wide))
                << "wide " << row.format;
        }
    }
}

// The result is the length without the terminator if everything fits, otherwise -1 with as much
// text as leaves room for the terminator. The text abc12 needs a count of 6; with 5 the buffer
// holds abc1 and the call returns -1.
TEST(Format, ToBufferTruncatesAndAlwaysTerminates) {
    struct Case {
        // Counted in characters, not bytes, since the wide call gets the same number.
        std::size_t count;
        int result;
        const char* text;  // what the buffer then holds
    };
    const Case cases[] = {
        {16, 5, "abc12"}, {6, 5, "abc12"}, {5, -1, "abc1"}, {2, -1, "a"}, {1, -1, ""},
    };
    for (const Case& c : cases) {
        char narrow[16];
        // The filler makes a write beyond the count visible in the checks below.
        std::fill(std::begin(narrow), std::end(narrow), '#');
        EXPECT_EQ(platform::FormatToBuffer(narrow, c.count, "abc%d", 12), c.result) << c.count;
        EXPECT_STREQ(narrow, c.text) << c.count;
        // A count of 16 covers the whole array, so there is no element behind it to look at.
        if (c.count < 16) {
            EXPECT_EQ(narrow[c.count], '#') << "wrote past count " << c.count;
        }

        wchar_t wide[16];
        std::fill(std::begin(wide), std::end(wide), L'#');
        EXPECT_EQ(platform::FormatToBuffer(wide, c.count, L"abc%d", 12), c.result) << c.count;
        EXPECT_EQ(std::wstring(wide), Widen(c.text)) << c.count;
        if (c.count < 16) {
            EXPECT_EQ(wide[c.count], L'#') << "wrote past count " << c.count;
        }
    }

    // With a count of zero not even a terminator may be written, so both marks must survive. This
    // check has to come before the null format below, which does write to the buffer.
    char untouched[4] = "##";
    EXPECT_EQ(platform::FormatToBuffer(untouched, 0, "abc"), -1);
    EXPECT_STREQ(untouched, "##");
    EXPECT_EQ(platform::FormatToBuffer(static_cast<wchar_t*>(nullptr), 8, L"abc"), -1);
    // A null format fails too, but there is room here, so the buffer is left as an empty string.
    EXPECT_EQ(platform::FormatToBuffer(untouched, 4, static_cast<const char*>(nullptr)), -1);
    EXPECT_STREQ(untouched, "");
}

// What a logging wrapper of the program does: capture once, pass the span on.
std::wstring LogLineV(const wchar_t* format, platform::FormatArgs args) {
    return L"[log] " + platform::VFormatW(format, args);
}
template <class... A>
std::wstring LogLine(const wchar_t* format, const A&... args) {
    // The captured arguments are a temporary that lives until the end of this statement, long
    // enough for LogLineV to finish formatting.
    return LogLineV(format, platform::MakeFormatArgs(args...));
}

// In a wide format %S takes the narrow text, so the wide path and the narrow word can stand in one
// line. WideText with length 3 prints only abc of abcdef.
TEST(Format, ForwardsThroughAVariadicWrapper) {
    std::wstring path = L"/fw/hub.bin";
    EXPECT_EQ(LogLine(L"%s: %S %u bytes at %08X", path, "read", 4096u, 0x1000), L"[log] /fw/hub.bin: read 4096 bytes at 00001000");
    EXPECT_EQ(LogLine(L"no arguments"), L"[log] no arguments");
    EXPECT_EQ(platform::FormatW(L"%s", platform::FormatArg::WideText(L"abcdef", 3)), L"abc");
}

}  // namespace
