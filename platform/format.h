// The one printf-style formatter of the program.
//
// The program's formats follow the Windows C library of a 32-bit program,
// not glibc:
//   - In a wide format %s is a wide string and %S a narrow one; in a narrow
//     format the other way round. %ls/%ws are always wide, %hs always narrow.
//     %c is a character of the format's own width, %C of the other; %lc/%wc
//     wide, %hc narrow.
//   - %d %i %u %x %X %o take 32 bits (also with l: long is 32 bits there and
//     so are I, z and t); ll, I64 and j take 64, h 16 and hh 8. A wider
//     argument is cut to that width, so a size_t under %u prints its low 32
//     bits.
//   - %p prints the low 32 bits as 8 upper-case hex digits ("0012FF7C").
//   - %e %E %f %F %g %G go through the C library; L and l change nothing.
//   - The '0' flag pads strings and characters with zeros too.
//   - A null string prints "(null)"; precision cuts strings.
//
// Arguments are captured into FormatArg values, so nothing is read that was
// not passed:
//   - A missing argument prints nothing for its conversion (a missing '*'
//     width or precision counts as none).
//   - A text (any string type) always prints as text, whatever the
//     conversion, except under %p, which prints its address. Narrow text is
//     Windows-1252; wide text printed into a narrow result becomes
//     Windows-1252 with '?' for what the code page lacks.
//   - A number under %s prints in decimal (a double as %g); a pointer under
//     %s prints as %p would, or "(null)".
//   - A character under a numeric conversion is its code; a double under an
//     integer conversion is truncated (NaN as 0); a pointer under a numeric
//     conversion is its address.
//   - An integer under %c is a character code of the conversion's width: 8
//     bits (a Windows-1252 byte) for a narrow one, 16 bits for a wide one.
//   - %n prints nothing and writes nothing; an unknown conversion is copied
//     as it stands and takes no argument.
//
// Forwarding: a variadic wrapper captures with MakeFormatArgs and passes the
// FormatArgs span on:
//   template <class... A> void Log(const wchar_t* f, const A&... a) {
//       LogV(f, platform::MakeFormatArgs(a...));   // LogV takes FormatArgs
//   }
// FormatArg values point into the arguments, so they live only as long as
// the call's full expression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

class FormatArg {
public:
    enum class Kind : std::uint8_t { Signed, Unsigned, Double, Char, WideChar, Text, WideText, Pointer };
    // The length of a C string that is measured only when printed (up to the
    // precision, if any, so an unterminated buffer with a precision is safe).
    static constexpr std::size_t kUnmeasured = static_cast<std::size_t>(-1);

    static FormatArg Signed(std::int64_t value, std::size_t size);
    static FormatArg Unsigned(std::uint64_t value, std::size_t size);
    static FormatArg Double(double value);
    static FormatArg Char(char c);
    static FormatArg WideChar(wchar_t c);
    static FormatArg Text(const char* text, std::size_t length = kUnmeasured);
    static FormatArg WideText(const wchar_t* text, std::size_t length = kUnmeasured);
    static FormatArg Pointer(const void* pointer);

    Kind kind() const { return m_kind; }
    // The argument's size in bytes, for integers.
    std::size_t size() const { return m_size; }
    // The integer's two's-complement bits, signed values sign-extended.
    std::uint64_t Bits() const { return m_bits; }
    double AsDouble() const { return m_double; }
    char AsChar() const { return static_cast<char>(m_bits); }
    wchar_t AsWideChar() const { return static_cast<wchar_t>(m_bits); }
    const char* TextData() const { return m_text; }
    const wchar_t* WideTextData() const { return m_wideText; }
    std::size_t Length() const { return m_length; }
    const void* AsPointer() const { return m_pointer; }

private:
    FormatArg() = default;
    Kind m_kind = Kind::Unsigned;
    std::uint8_t m_size = 0;
    std::uint64_t m_bits = 0;
    double m_double = 0;
    const char* m_text = nullptr;
    const wchar_t* m_wideText = nullptr;
    const void* m_pointer = nullptr;
    std::size_t m_length = 0;
};

using FormatArgs = std::span<const FormatArg>;

namespace detail {
template <class>
inline constexpr bool kUnformattable = false;
}

// Captures one argument. Arrays of char or wchar_t are texts that end at
// their first NUL or at the array's end.
template <class T>
FormatArg MakeFormatArg(const T& value) {
    using D = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<D, FormatArg>) {
        return value;
    } else if constexpr (std::is_array_v<D>) {
        using E = std::remove_cv_t<std::remove_extent_t<D>>;
        constexpr std::size_t n = std::extent_v<D>;
        if constexpr (std::is_same_v<E, char>) return FormatArg::Text(value, ::strnlen(value, n));
        else if constexpr (std::is_same_v<E, wchar_t>) return FormatArg::WideText(value, ::wcsnlen(value, n));
        else return FormatArg::Pointer(value);
    } else if constexpr (std::is_same_v<D, bool>) {
        return FormatArg::Unsigned(value ? 1 : 0, sizeof(int));  // promoted, as a vararg would be
    } else if constexpr (std::is_same_v<D, char>) {
        return FormatArg::Char(value);
    } else if constexpr (std::is_same_v<D, wchar_t> || std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t>) {
        return FormatArg::WideChar(static_cast<wchar_t>(value));
    } else if constexpr (std::is_enum_v<D>) {
        return MakeFormatArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return FormatArg::Signed(value, sizeof(D));
    } else if constexpr (std::is_integral_v<D>) {
        return FormatArg::Unsigned(value, sizeof(D));
    } else if constexpr (std::is_floating_point_v<D>) {
        return FormatArg::Double(static_cast<double>(value));
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        return FormatArg::Text(value.data(), value.size());
    } else if constexpr (std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view>) {
        return FormatArg::WideText(value.data(), value.size());
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        return FormatArg::Pointer(nullptr);
    } else if constexpr (std::is_pointer_v<D>) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        if constexpr (std::is_same_v<P, char>) return FormatArg::Text(value);
        else if constexpr (std::is_same_v<P, wchar_t>) return FormatArg::WideText(value);
        else return FormatArg::Pointer(reinterpret_cast<const void*>(value));
    } else {
        static_assert(detail::kUnformattable<T>, "this type cannot be formatted");
    }
}

template <class... Args>
std::array<FormatArg, sizeof...(Args)> MakeFormatArgs(const Args&... args) {
    return {MakeFormatArg(args)...};
}

// A null format gives an empty text.
std::wstring VFormatW(const wchar_t* format, FormatArgs args);
std::string VFormatA(const char* format, FormatArgs args);

// Formats into buf as _snwprintf_s(buf, count, _TRUNCATE, ...) does: the
// result is cut to count-1 units and always terminated. Returns the length
// written, or -1 when the result was cut. count 0 (or a null buffer) writes
// nothing and returns -1; a null format leaves an empty text and returns -1.
int VFormatToBuffer(wchar_t* buf, std::size_t count, const wchar_t* format, FormatArgs args);
int VFormatToBuffer(char* buf, std::size_t count, const char* format, FormatArgs args);

template <class... Args>
std::wstring FormatW(const wchar_t* format, const Args&... args) {
    return VFormatW(format, MakeFormatArgs(args...));
}

template <class... Args>
std::string FormatA(const char* format, const Args&... args) {
    return VFormatA(format, MakeFormatArgs(args...));
}

template <class... Args>
int FormatToBuffer(wchar_t* buf, std::size_t count, const wchar_t* format, const Args&... args) {
    return VFormatToBuffer(buf, count, format, MakeFormatArgs(args...));
}

template <class... Args>
int FormatToBuffer(char* buf, std::size_t count, const char* format, const Args&... args) {
    return VFormatToBuffer(buf, count, format, MakeFormatArgs(args...));
}

}  // namespace platform
