/*
 * Builds the searchable form of the command line and cuts operands out of it. Three parallel
 * sequences (upper-cased text, text as typed, argument number of each character) are grown, cut
 * and erased together, so a position found in one holds in the others. Marker searches run on the
 * upper-cased copy and use the argument numbers to reject matches inside operands. The token
 * reader finds its boundaries in that same copy but hands back the typed text.
 */
#include "app/arg_text.h"

namespace {

// Letters outside a to z stay as they are, and one character always gives one character, which
// keeps the two copies equally long.
wchar_t UpperAscii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
    return text;
}

}  // namespace

CArgText CArgText::FromArgs(const std::vector<std::wstring>& args) {
    CArgText text;
    auto append = [&text](wchar_t c, int argument) {
        text.m_operand += c;
        text.m_upper += UpperAscii(c);
        text.m_argument.push_back(argument);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The arguments "-x" and "a b" give " -X A B" with the numbers -1, 0, 0, -1, 1, 1, 1: a
        // blank typed inside an argument keeps that argument's number.
        append(L' ', -1);
        for (wchar_t c : args[i]) append(c, static_cast<int>(i));
    }
    if (args.empty()) append(L' ', -1);
    // A '/' reads as '-' only where it starts a word that holds no other
    // '/': an option written the Windows way, never a path.
    std::size_t start = 0;
    while (start < text.m_upper.size()) {
        while (start < text.m_upper.size() && IsBlank(text.m_upper[start])) ++start;
        std::size_t end = start;
        while (end < text.m_upper.size() && !IsBlank(text.m_upper[end])) ++end;
        // When there is no further '/', find gives npos, which also passes the comparison. A '/'
        // in a later word lies at or beyond end and does not count against this one.
        if (end > start && text.m_upper[start] == L'/' &&
            text.m_upper.find(L'/', start + 1) >= end)
            text.m_upper[start] = L'-';
        start = end;
    }
    return text;
}

std::size_t CArgText::FindMarker(std::wstring_view marker) const {
    const std::wstring_view word = TrimBlanks(marker);
    // The number of blanks before the word: for " -E " it is 1, so a match at 0 puts the word at 1
    // and its end at 3.
    const std::size_t lead = marker.find(word);
    for (std::size_t at = m_upper.find(marker); at != std::wstring::npos; at = m_upper.find(marker, at + 1)) {
        const std::size_t begin = at + lead;
        const std::size_t end = begin + word.size();
        const int argument = m_argument[begin];
        if (argument < 0) continue;
        // The neighbours on both sides must carry another number, or the word is just a piece of a
        // longer argument.
        bool whole = (begin == 0 || m_argument[begin - 1] != argument) &&
                     (end == m_argument.size() || m_argument[end] != argument);
        // Rejects a word that runs across a joining blank into the next argument.
        for (std::size_t i = begin; whole && i < end; ++i) whole = m_argument[i] == argument;
        if (whole) return at;
    }
    return std::wstring::npos;
}

bool CArgText::Contains(std::wstring_view text) const { return m_upper.find(text) != std::wstring::npos; }

CArgText CArgText::Sub(std::size_t pos, std::size_t n) const {
    CArgText part;
    if (pos >= m_upper.size()) return part;
    part.m_upper = m_upper.substr(pos, n);
    part.m_operand = m_operand.substr(pos, n);
    // The length comes from the substring actually cut, since pos + n would overflow for the
    // default npos.
    part.m_argument.assign(m_argument.begin() + static_cast<std::ptrdiff_t>(pos),
                           m_argument.begin() + static_cast<std::ptrdiff_t>(pos + part.m_upper.size()));
    return part;
}

bool CArgText::After(std::wstring_view marker, CArgText& rest) const {
    const std::size_t at = FindMarker(marker);
    if (at == std::wstring::npos) return false;
    // Sub builds a separate object first, so rest may be the very text that is being searched.
    rest = Sub(at + marker.size());
    return true;
}

void CArgText::Erase(std::size_t pos, std::size_t n) {
    if (pos >= m_upper.size()) return;
    // Without the clamp the iterator range below would run past the end of the vector, which the
    // string calls tolerate but the vector does not.
    n = std::min(n, m_upper.size() - pos);
    m_upper.erase(pos, n);
    m_operand.erase(pos, n);
    m_argument.erase(m_argument.begin() + static_cast<std::ptrdiff_t>(pos),
                     m_argument.begin() + static_cast<std::ptrdiff_t>(pos + n));
}

bool CArgTokens::Next(std::wstring* operand, std::wstring_view delimiters, std::wstring* upper) {
    m_lastFound = false;
    if (m_exhausted) return false;
    // The text is looked up through a reference on each call, so it must outlive the reader and
    // must not be shortened between reads.
    const std::wstring& text = m_text.Upper();
    std::size_t begin = m_position;
    while (begin < text.size() && delimiters.find(text[begin]) != std::wstring_view::npos) ++begin;
    if (begin >= text.size()) {
        // This is final: a later call with other delimiters yields nothing either.
        m_exhausted = true;
        m_position = text.size();
        return false;
    }
    std::size_t end = begin;
    while (end < text.size() && delimiters.find(text[end]) == std::wstring_view::npos) ++end;
    if (operand) *operand = m_text.Operand().substr(begin, end - begin);
    if (upper) *upper = text.substr(begin, end - begin);
    // The delimiter that ends the token is used up with it.
    m_position = end < text.size() ? end + 1 : end;
    m_lastFound = true;
    return true;
}

std::wstring CArgTokens::Rest() const {
    if (!m_lastFound) return m_text.Operand();
    return m_text.Operand().substr(m_position);
}
