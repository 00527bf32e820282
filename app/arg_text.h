// The command line as the option parser reads it: the arguments joined with
// single blanks behind one leading blank, in two copies of equal length.
// Options are looked for in the matching copy (letters upper-cased, and a
// '/' that starts a word holding no other '/' read as '-', so "/x" works and
// "/home/me/fw.bin" stays a path); operands are cut from the same places of
// the operand copy, which keeps the text as typed.
//
// Each character remembers which argument it came from, so an option or a
// marker counts only where its word is a whole argument: text inside an
// operand ("my -e dir/fw.bin" given as one argument) never chooses a command
// or a switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CArgText {
public:
    CArgText() = default;
    // " " + the arguments joined with single blanks.
    static CArgText FromArgs(const std::vector<std::wstring>& args);

    const std::wstring& Upper() const { return m_upper; }
    const std::wstring& Operand() const { return m_operand; }
    std::size_t Size() const { return m_upper.size(); }
    bool Empty() const { return m_upper.empty(); }

    // Where the first occurrence of the marker (upper case) begins whose
    // word, the marker without its outer blanks, is a whole argument; npos
    // when there is none. A marker with an outer blank needs a blank there.
    std::size_t FindMarker(std::wstring_view marker) const;
    // Plain first occurrence in the matching copy, for texts that are not
    // words of their own ("128.").
    bool Contains(std::wstring_view text) const;

    // The text from pos on, or the part of length n.
    CArgText Sub(std::size_t pos, std::size_t n = std::wstring::npos) const;
    // The text after the first marker; false (and unchanged) without one.
    bool After(std::wstring_view marker, CArgText& rest) const;
    // Removes n characters at pos.
    void Erase(std::size_t pos, std::size_t n);

private:
    std::wstring m_upper;
    std::wstring m_operand;
    // The argument each character belongs to; -1 for a joining blank.
    std::vector<int> m_argument;
};

// Reads tokens one after another from a text, as the parser's operands are
// read: a token is the next run of characters outside the delimiters after
// any leading delimiters, and the delimiter that ends it is passed over.
// Once the text has run out every read yields nothing.
class CArgTokens {
public:
    explicit CArgTokens(const CArgText& text) : m_text(text) {}

    static constexpr std::wstring_view kBlanks = L" \t\n";

    // True with the token's operand text (and its matching text) when there
    // was one.
    bool Next(std::wstring* operand, std::wstring_view delimiters = kBlanks, std::wstring* upper = nullptr);
    // The operand text from the position after the last token read to the
    // end, blanks kept; the whole text when the last read found nothing.
    std::wstring Rest() const;

private:
    const CArgText& m_text;
    std::size_t m_position = 0;
    bool m_exhausted = false;
    bool m_lastFound = false;
};
