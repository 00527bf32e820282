/*
 * Expands printf-style format strings against a list of typed arguments, producing narrow or wide
 * text. The FormatArg factories tag each value with its kind. Formatter walks the format once,
 * parses a directive, takes the next argument and lets the argument's kind, not only the
 * conversion letter, decide how it is read, so a text under %d prints as text instead of being
 * misread as a number. Widths and precisions given as '*' come from the same argument sequence,
 * ahead of the value they apply to. The VFormat functions return the whole text, while the
 * VFormatToBuffer overloads cut it to fit the caller's buffer.
 */
#include "platform/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/text.h"

namespace platform {

// The value arrives sign-extended to 64 bits, which lets a conversion cut it to its own width
// later: -1 prints as -1 under %d and as 255 under %hhu.
FormatArg FormatArg::Signed(std::int64_t value, std::size_t size) {
    FormatArg a;
    a.m_kind = Kind::Signed;
    a.m_size = static_cast<std::uint8_t>(size);
    a.m_bits = static_cast<std::uint64_t>(value);
    return a;
}

FormatArg FormatArg::Unsigned(std::uint64_t value, std::size_t size) {
    FormatArg a;
    a.m_kind = Kind::Unsigned;
    a.m_size = static_cast<std::uint8_t>(size);
    a.m_bits = value;
    return a;
}

FormatArg FormatArg::Double(double value) {
    FormatArg a;
    a.m_kind = Kind::Double;
    a.m_size = sizeof(double);
    a.m_double = value;
    return a;
}

FormatArg FormatArg::Char(char c) {
    FormatArg a;
    a.m_kind = Kind::Char;
    a.m_size = 1;
    // char is signed in both C libraries, so 'é' under %d is -23 as there.
    a.m_bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    return a;
}

FormatArg FormatArg::WideChar(wchar_t c) {
    FormatArg a;
    a.m_kind = Kind::WideChar;
    a.m_size = 2;
    // Going through 32 unsigned bits keeps a signed wchar_t from spreading its sign into the upper
    // half.
    a.m_bits = static_cast<std::uint32_t>(c);
    return a;
}

// Only the pointer and the length are kept, so the characters must outlive the formatting call. A
// null pointer is allowed and prints as (null); a length of kUnmeasured means the text ends at its
// terminator.
FormatArg FormatArg::Text(const char* text, std::size_t length) {
    FormatArg a;
    a.m_kind = Kind::Text;
    a.m_text = text;
    a.m_length = length;
    return a;
}

FormatArg FormatArg::WideText(const wchar_t* text, std::size_t length) {
    FormatArg a;
    a.m_kind = Kind::WideText;
    a.m_wideText = text;
    a.m_length = length;
    return a;
}

FormatArg FormatArg::Pointer(const void* pointer) {
    FormatArg a;
    a.m_kind = Kind::Pointer;
    a.m_size = 4;  // as in the 32-bit program
    a.m_pointer = pointer;
    return a;
}

namespace {

using Kind = FormatArg::Kind;

// Widths and precisions beyond this are taken as this: no format of the
// program needs more, and a wild '*' argument must not exhaust memory.
constexpr int kMaxField = 1 << 20;

// Default means that no length prefix was given, so the case of the letter and the formatter's own
// character type decide.
enum class CharWidth { Default, Narrow, Wide };

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: a zero value under %.0d prints no
    // digits at all.
    int precision = -1;
    // An integer without a length prefix is 32 bits wide.
    int bits = 32;
    CharWidth charWidth = CharWidth::Default;
    char conv = 0;
};

bool IsText(const FormatArg& a) { return a.kind() == Kind::Text || a.kind() == Kind::WideText; }

std::uint64_t Address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Converting a double outside the 64-bit range to an integer is undefined in C++, so such values
// are clamped and NaN becomes 0. The upper limit is rounded to 2^63 as a double, hence >= and not
// >. Values in range lose their fraction: -3.9 gives -3.
std::uint64_t TruncatedDouble(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return static_cast<std::uint64_t>(INT64_MAX);
    if (d <= -9223372036854775808.0) return static_cast<std::uint64_t>(INT64_MIN);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
}

// The value a numeric conversion sees, as 64 two's-complement bits.
std::uint64_t IntegerBits(const FormatArg& a) {
    switch (a.kind()) {
        case Kind::Double: return TruncatedDouble(a.AsDouble());
        case Kind::Pointer: return Address(a.AsPointer());
        case Kind::Text: return Address(a.TextData());
        case Kind::WideText: return Address(a.WideTextData());
        default: return a.Bits();
    }
}

// Signed and Char bits must be read back as signed, else -1 under %f would print as about 1.8e19.
double DoubleValue(const FormatArg& a) {
    switch (a.kind()) {
        case Kind::Double: return a.AsDouble();
        case Kind::Signed:
        case Kind::Char: return static_cast<double>(static_cast<std::int64_t>(a.Bits()));
        default: return static_cast<double>(IntegerBits(a));
    }
}

// The test for 64 is needed because shifting a 64-bit value by 64 is undefined. 300 cut to 8 bits
// gives 44.
std::uint64_t CutToBits(std::uint64_t v, int bits) {
    return bits >= 64 ? v : v & ((std::uint64_t{1} << bits) - 1);
}

// Expects v already cut to the given bits. Flipping the sign bit and subtracting it carries the
// sign upwards: for 8 bits, 0xFF becomes 0x7F, and minus 0x80 that is -1, while 0x7F comes back as
// 0x7F.
std::int64_t SignExtend(std::uint64_t v, int bits) {
    if (bits >= 64) return static_cast<std::int64_t>(v);
    std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((v ^ sign) - sign);
}

std::string Digits(std::uint64_t v, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    // The loop runs at least once so that 0 gives "0". Digits come out lowest first and are
    // reversed afterwards: 26 in base 16 yields "a1", then "1a".
    do {
        s += set[v % base];
        v /= base;
    } while (v != 0);
    std::reverse(s.begin(), s.end());
    return s;
}

// The mask limits the value to eight digits, which keeps 8 - s.size() from wrapping. 0x1234 gives
// "00001234".
std::string Hex8(std::uint64_t v) {
    std::string s = Digits(v & 0xFFFFFFFFu, 16, true);
    return std::string(8 - s.size(), '0') + s;
}

// The format must hold exactly one conversion, and that for a double. The first call only
// measures; the second needs one extra place for the terminator, which is then trimmed off.
std::string CFormatDouble(const std::string& format, double d) {
    int n = std::snprintf(nullptr, 0, format.c_str(), d);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format.c_str(), d);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool IsConversion(char c) {
    // strchr also finds the terminator of the list, so 0, which stands for a non-ASCII letter, has
    // to be ruled out first.
    return c != 0 && std::strchr("diuoxXcCsSpeEfFgGn", c) != nullptr;
}

// Conversions of single characters and texts into the result's width.
char ToUnit(char c, char*) { return c; }
char ToUnit(wchar_t c, char*) {
    // Stays the result if WideCharToAnsi leaves out untouched.
    char out = '?';
    WideCharToAnsi(c, out);
    return out;
}
wchar_t ToUnit(char c, wchar_t*) { return AnsiCharToWide(c); }
wchar_t ToUnit(wchar_t c, wchar_t*) { return c; }

std::string ToText(const std::string& s, char*) { return s; }
std::string ToText(const std::wstring& s, char*) { return WideToAnsi(s); }
std::wstring ToText(const std::string& s, wchar_t*) { return AnsiToWide(s); }
std::wstring ToText(const std::wstring& s, wchar_t*) { return s; }

// The search stops at the limit, so a text printed with a precision needs no terminator within
// that many characters.
std::size_t Measure(const char* s, std::size_t limit) { return ::strnlen(s, limit); }
std::size_t Measure(const wchar_t* s, std::size_t limit) { return ::wcsnlen(s, limit); }

// A captured C string or string, no longer than the precision asks for.
template <class Src>
std::basic_string<Src> CapturedText(const Src* data, std::size_t length, int precision) {
    // Spelled out by character because a string literal would fit only one of the two character
    // types. The precision applies to it as well: null under %.3s prints "(nu".
    static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (data == nullptr) {
        data = kNull;
        length = 6;
    }
    std::size_t limit = precision < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(precision);
    if (length == FormatArg::kUnmeasured) return std::basic_string<Src>(data, Measure(data, limit));
    return std::basic_string<Src>(data, std::min(length, limit));
}

// Serves a single Run: the output is moved out and the argument cursor is not reset, so callers
// build a new one for each format.
template <class Ch>
class Formatter {
public:
    explicit Formatter(FormatArgs args) : m_args(args) {}

    std::basic_string<Ch> Run(const Ch* format) {
        if (format == nullptr) return {};
        const Ch* p = format;
        while (*p != 0) {
            if (*p != '%') {
                m_out += *p++;
                continue;
            }
            // The start is remembered so that a directive that cannot be carried out can be copied
            // to the output as written.
            const Ch* start = p++;
            if (*p == '%') {
                m_out += Ch('%');
                ++p;
                continue;
            }
            Directive directive;
            p = ParseDirective(p, directive);
            if (*p == 0) {  // a directive cut off by the end of the format
                m_out.append(start, p);
                break;
            }
            // Units from 0x80 up become 0 before narrowing; otherwise the wide character 0x164
            // would be cut to 0x64 and taken for 'd'.
            auto unit = static_cast<std::make_unsigned_t<Ch>>(*p);
            directive.conv = unit < 0x80 ? static_cast<char>(unit) : 0;
            ++p;
            // An unknown letter is printed with its directive and takes no value: "%5y" comes out
            // as "%5y". A '*' in it has already used up its argument.
            if (!IsConversion(directive.conv)) {
                m_out.append(start, p);
                continue;
            }
            // When the arguments have run out, the directive prints nothing and the rest of the
            // format still goes through.
            if (const FormatArg* arg = Next()) Convert(directive, *arg);
        }
        return std::move(m_out);
    }

private:
    using String = std::basic_string<Ch>;
    static constexpr bool kWide = std::is_same_v<Ch, wchar_t>;
    // Never dereferenced: its type alone picks the ToUnit and ToText overload for the result's
    // character type.
    static constexpr Ch* kTag = nullptr;

    const FormatArg* Next() { return m_next < m_args.size() ? &m_args[m_next++] : nullptr; }

    // Copies each char as a number, which is right only for ASCII such as digits, signs and
    // prefixes.
    static String Widen(const std::string& ascii) { return String(ascii.begin(), ascii.end()); }

    static int ParseNumber(const Ch*& p) {
        int n = 0;
        // Clamping at each step keeps n * 10 + 9 far inside an int however long the number is.
        // Without any digits the result is 0, so "%.f" means precision 0.
        for (; *p >= '0' && *p <= '9'; ++p) n = std::min(kMaxField, n * 10 + static_cast<int>(*p - '0'));
        return n;
    }

    // A '*' argument as the 32-bit int the program passes; null when missing.
    const FormatArg* StarArgument(long long& value) {
        const FormatArg* a = Next();
        if (a != nullptr)
            value = IsText(*a) ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(IntegerBits(*a)));
        return a;
    }

    // Reads flags, width, precision and length prefix in that order and returns the position of
    // the conversion letter, which may be the end of the format. Leading zeros are consumed as
    // flags, so "%08d" gives the zero flag and width 8.
    const Ch* ParseDirective(const Ch* p, Directive& s) {
        for (;; ++p) {
            if (*p == '-') s.left = true;
            else if (*p == '+') s.plus = true;
            else if (*p == ' ') s.space = true;
            else if (*p == '#') s.alt = true;
            else if (*p == '0') s.zero = true;
            else break;
        }
        long long star = 0;
        if (*p == '*') {
            ++p;
            if (StarArgument(star)) {
                // A negative '*' width means left alignment in its absolute value: -6 acts like
                // "%-6". The long long makes negating the smallest 32-bit int harmless.
                if (star < 0) s.left = true;
                s.width = static_cast<int>(std::min<long long>(kMaxField, star < 0 ? -star : star));
            }
        } else {
            s.width = ParseNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                // A negative '*' precision counts as none given, but its argument is still
                // consumed.
                if (StarArgument(star) && star >= 0) s.precision = static_cast<int>(std::min<long long>(kMaxField, star));
            } else {
                s.precision = ParseNumber(p);
            }
        }
        return ParseLength(p, s);
    }

    // Looks ahead only after the preceding character has matched, so it cannot read past the
    // terminator.
    static const Ch* ParseLength(const Ch* p, Directive& s) {
        switch (*p) {
            case 'h':
                s.bits = p[1] == 'h' ? 8 : 16;
                s.charWidth = CharWidth::Narrow;
                return p + (p[1] == 'h' ? 2 : 1);
            case 'l':
                // A single l stays at 32 bits because long has that size on Windows, unlike on
                // 64-bit Linux.
                s.bits = p[1] == 'l' ? 64 : 32;
                s.charWidth = CharWidth::Wide;
                return p + (p[1] == 'l' ? 2 : 1);
            case 'w':
                s.charWidth = CharWidth::Wide;
                return p + 1;
            case 'I':
                if (p[1] == '6' && p[2] == '4') {
                    s.bits = 64;
                    return p + 3;
                }
                return p + ((p[1] == '3' && p[2] == '2') ? 3 : 1);
            case 'j':
                s.bits = 64;
                return p + 1;
            case 'L':
            case 'z':
            case 't':
                return p + 1;
            default:
                return p;
        }
    }

    void Convert(const Directive& s, const FormatArg& a) {
        switch (s.conv) {
            case 'p': return Pointer(s, a);
            case 'c':
            case 'C': return Character(s, a);
            case 's':
            case 'S': return Textual(s, a);
            case 'n': return;  // counts nothing, writes nothing
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': return Floating(s, a);
            default: return Integer(s, a);
        }
    }

    // The prefix is passed apart from the body so that zeros go between them: -42 under %06d gives
    // "-00042". Left alignment overrides the zero flag, and a body wider than the field is never
    // cut.
    void Pad(const Directive& s, const String& prefix, const String& body, bool zeroAllowed) {
        std::size_t length = prefix.size() + body.size();
        std::size_t fill = static_cast<std::size_t>(s.width) > length ? s.width - length : 0;
        if (s.left) {
            m_out += prefix;
            m_out += body;
            m_out.append(fill, Ch(' '));
        } else if (s.zero && zeroAllowed) {
            m_out += prefix;
            m_out.append(fill, Ch('0'));
            m_out += body;
        } else {
            m_out.append(fill, Ch(' '));
            m_out += prefix;
            m_out += body;
        }
    }

    void Integer(const Directive& s, const FormatArg& a) {
        if (IsText(a)) return Textual(s, a);
        std::uint64_t v = CutToBits(IntegerBits(a), s.bits);
        bool isSigned = s.conv == 'd' || s.conv == 'i';
        bool negative = isSigned && SignExtend(v, s.bits) < 0;
        // Negating in unsigned arithmetic also works for the smallest value, whose magnitude has
        // no signed counterpart at 64 bits. With 65535 under %hd, the cut value 0xFFFF extends to
        // -1, giving magnitude 1 and a minus sign.
        std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(SignExtend(v, s.bits)) : v;
        unsigned base = s.conv == 'o' ? 8 : (s.conv == 'x' || s.conv == 'X') ? 16 : 10;

        std::string digits;
        if (magnitude != 0 || s.precision != 0) digits = Digits(magnitude, base, s.conv == 'X');
        if (s.precision > 0 && digits.size() < static_cast<std::size_t>(s.precision))
            digits.insert(0, static_cast<std::size_t>(s.precision) - digits.size(), '0');
        // Comes after the precision padding, so a zero is added only if none leads already: 8
        // under %#.3o is "010", not "0010".
        if (s.alt && base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, 1, '0');

        std::string prefix;
        if (negative) prefix = "-";
        else if (isSigned && s.plus) prefix = "+";
        else if (isSigned && s.space) prefix = " ";
        if (s.alt && base == 16 && magnitude != 0) prefix += s.conv == 'X' ? "0X" : "0x";
        // An explicit precision switches the zero flag off: 5 under %08.3d is "005" after five
        // spaces.
        Pad(s, Widen(prefix), Widen(digits), s.precision < 0);
    }

    // Prints the low 32 bits as eight upper-case digits. Text arguments show their address here,
    // and the zero flag is ignored.
    void Pointer(const Directive& s, const FormatArg& a) { Pad(s, {}, Widen(Hex8(IntegerBits(a))), false); }

    // Rebuilds the directive for the host's snprintf, which then does the sign, width and padding
    // itself, so Pad is not involved. 3.14159 under %+08.2f gives "+0003.14".
    void Floating(const Directive& s, const FormatArg& a) {
        if (IsText(a)) return Textual(s, a);
        std::string format = "%";
        if (s.left) format += '-';
        if (s.plus) format += '+';
        if (s.space) format += ' ';
        if (s.alt) format += '#';
        if (s.zero) format += '0';
        if (s.width > 0) format += std::to_string(s.width);
        if (s.precision >= 0) {
            format += '.';
            format += std::to_string(s.precision);
        }
        format += s.conv;
        m_out += Widen(CFormatDouble(format, DoubleValue(a)));
    }

    // The lower-case letters mean the formatter's own character width and the upper-case ones the
    // other, so %C is wide in a narrow format and narrow in a wide one. A length prefix overrides
    // both.
    bool ConversionIsWide(const Directive& s) const {
        if (s.charWidth != CharWidth::Default) return s.charWidth == CharWidth::Wide;
        bool own = s.conv == 'c' || s.conv == 's';
        return own == kWide;
    }

    void Character(const Directive& s, const FormatArg& a) {
        if (IsText(a)) return Textual(s, a);
        Ch c;
        // Character arguments know their own width; only plain numbers depend on the directive.
        // 321 (0x141) under %c in a narrow format is cut to 0x41, 'A'.
        if (a.kind() == Kind::Char) {
            c = ToUnit(a.AsChar(), kTag);
        } else if (a.kind() == Kind::WideChar) {
            c = ToUnit(a.AsWideChar(), kTag);
        } else if (ConversionIsWide(s)) {
            c = ToUnit(static_cast<wchar_t>(IntegerBits(a) & 0xFFFF), kTag);
        } else {
            c = ToUnit(static_cast<char>(IntegerBits(a) & 0xFF), kTag);
        }
        Pad(s, {}, String(1, c), true);
    }

    // Numbers are written from their full stored value, whatever the length prefix says. For texts
    // the precision already limits how much of the source is read, before any conversion.
    String TextOf(const Directive& s, const FormatArg& a) const {
        switch (a.kind()) {
            case Kind::Text: return ToText(CapturedText(a.TextData(), a.Length(), s.precision), kTag);
            case Kind::WideText: return ToText(CapturedText(a.WideTextData(), a.Length(), s.precision), kTag);
            case Kind::Signed: return Widen(std::to_string(static_cast<std::int64_t>(a.Bits())));
            case Kind::Unsigned: return Widen(std::to_string(a.Bits()));
            case Kind::Double: return Widen(CFormatDouble("%g", a.AsDouble()));
            case Kind::Char: return String(1, ToUnit(a.AsChar(), kTag));
            case Kind::WideChar: return String(1, ToUnit(a.AsWideChar(), kTag));
            case Kind::Pointer: return a.AsPointer() == nullptr ? Widen("(null)") : Widen(Hex8(Address(a.AsPointer())));
        }
        return {};
    }

    void Textual(const Directive& s, const FormatArg& a) {
        String body = TextOf(s, a);
        // Cuts again in units of the result, which also covers arguments that were not texts:
        // 12345 under %.2s prints "12".
        if (s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision))
            body.resize(static_cast<std::size_t>(s.precision));
        Pad(s, {}, body, true);
    }

    FormatArgs m_args;
    // Shared by values and '*' arguments, so the order of the calls to Next must follow the format
    // from left to right.
    std::size_t m_next = 0;
    String m_out;
};

// Returns the length without the terminator, or -1 if the text did not fit. A text of 4 characters
// needs a count of 5; with a count of 4 the buffer gets the first 3 and a terminator. A null
// format leaves an empty string and returns -1.
template <class Ch>
int CopyTruncated(Ch* buf, std::size_t count, const Ch* format, FormatArgs args) {
    if (buf == nullptr || count == 0) return -1;
    if (format == nullptr) {
        buf[0] = 0;
        return -1;
    }
    std::basic_string<Ch> text = Formatter<Ch>(args).Run(format);
    if (text.size() < count && text.size() <= static_cast<std::size_t>(INT32_MAX)) {
        std::copy(text.begin(), text.end(), buf);
        buf[text.size()] = 0;
        return static_cast<int>(text.size());
    }
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count - 1), buf);
    buf[count - 1] = 0;
    return -1;
}

}  // namespace

// A null format gives an empty string.
std::wstring VFormatW(const wchar_t* format, FormatArgs args) { return Formatter<wchar_t>(args).Run(format); }

std::string VFormatA(const char* format, FormatArgs args) { return Formatter<char>(args).Run(format); }

// The count is in characters, not bytes, and includes the terminator.
int VFormatToBuffer(wchar_t* buf, std::size_t count, const wchar_t* format, FormatArgs args) {
    return CopyTruncated(buf, count, format, args);
}

int VFormatToBuffer(char* buf, std::size_t count, const char* format, FormatArgs args) {
    return CopyTruncated(buf, count, format, args);
}

}  // namespace platform
