/*
 * Reads an INF file into memory once and answers later queries from that copy. Opening decodes the
 * bytes, cuts them into physical and then logical lines, splits each into fields and files it
 * under its section; the result goes into the current process's handle table. Queries pass an
 * INFCONTEXT, which holds the handle with a section and a line index and is checked against the
 * tables on each use. Fields stay raw in the tables, and %name% is replaced when a value is
 * compared or handed out.
 */
#include "platform/setupapi_inf.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

struct InfLine {
    // Tells a line without '=' from one such as "= a", whose key is present but empty.
    bool hasKey = false;
    std::wstring key;
    std::vector<std::wstring> fields;  // raw, %name% not yet replaced
};

constexpr DWORD ERROR_CLASS_MISMATCH = 0xE0000203;

struct InfSection {
    std::vector<InfLine> lines;
};

// Names are compared by lowering both sides, so a map filled with lowered keys has to be searched
// with a lowered key too.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

bool Blank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring Trim(const std::wstring& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && Blank(text[begin])) ++begin;
    while (end > begin && Blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The opened INF: its sections by lower-case name, in file order.
class InfFile : public platform::KernelObject {
public:
    bool ClosesWithCloseHandle() const override { return false; }

    // INFCONTEXT stores indexes into this vector and into a section's lines, so neither may be
    // reordered or shortened while the handle is open.
    std::vector<InfSection> sections;
    // Holds an index, not a pointer, because sections grows during parsing and may move its
    // elements.
    std::map<std::wstring, UINT> byName;
    std::map<std::wstring, std::wstring> strings;  // [Strings], lower-case keys

    // A field with its %name% references replaced.
    std::wstring Expand(const std::wstring& raw) const {
        std::wstring out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != L'%') {
                out += raw[i];
                continue;
            }
            // The text up to the next '%' is the name. With "disk" defined as "Drive", "%Disk%
            // 100%%" becomes "Drive 100%". Replacement text is not scanned again, so a string that
            // mentions itself cannot loop.
            const std::size_t end = raw.find(L'%', i + 1);
            if (end == std::wstring::npos) {
                // A '%' without a partner starts no reference; the rest is copied as written.
                out += raw.substr(i);
                break;
            }
            const std::wstring name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out += L'%';
            } else if (auto it = strings.find(Lower(name)); it != strings.end()) {
                out += it->second;
            } else {
                out += raw.substr(i, end - i + 1);  // an unknown name stays as written
            }
            // Moves to the closing '%', and the loop's ++i steps past it, so it cannot open
            // another reference.
            i = end;
        }
        return out;
    }
};

std::wstring Decode(const std::string& bytes) {
    // char may be signed, so without the casts the byte 0xFF would compare as -1 and the mark
    // would be missed.
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
        std::wstring out;
        // Starts behind the two-byte mark and takes the low byte first: 41 00 gives 0x0041, 'A'. A
        // single byte left over at the end is dropped.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<wchar_t>(static_cast<BYTE>(bytes[i]) | static_cast<BYTE>(bytes[i + 1]) << 8);
        return out;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return platform::Utf8ToWide(bytes.substr(3));
    return platform::AnsiToWide(bytes);
}

// The physical lines of the text, CR LF, LF and CR each ending one.
std::vector<std::wstring> PhysicalLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstring line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r' || c == L'\n') {
            lines.push_back(line);
            line.clear();
            // CR LF is one line end; counted as two it would add an empty line and shift the
            // numbers reported through errorLine.
            if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The line without its comment: from the first ';' outside quotes.
std::wstring WithoutComment(const std::wstring& line) {
    // The quote state starts afresh on each physical line. A doubled quote flips it twice and so
    // leaves it unchanged.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'"') quoted = !quoted;
        else if (line[i] == L';' && !quoted) return line.substr(0, i);
    }
    return line;
}

// The logical lines: comments dropped, a line whose text ends in '\' joined
// with the next one. Each keeps the number of its first physical line.
std::vector<std::pair<std::wstring, UINT>> LogicalLines(const std::vector<std::wstring>& physical) {
    std::vector<std::pair<std::wstring, UINT>> out;
    std::wstring pending;
    UINT first = 0;
    bool joining = false;
    for (std::size_t n = 0; n < physical.size(); ++n) {
        // The comment goes first and the blanks next, so a '\' followed by either is still the
        // last character and continues the line.
        std::wstring text = Trim(WithoutComment(physical[n]));
        if (!joining) first = static_cast<UINT>(n + 1);
        if (!text.empty() && text.back() == L'\\') {
            text.pop_back();
            // "a = b, \" followed by "c" gives "a = b, c", numbered as the first of the two lines.
            pending += text;
            joining = true;
            continue;
        }
        pending += text;
        joining = false;
        out.emplace_back(pending, first);
        pending.clear();
    }
    // A '\' on the last line has nothing to join with; what was collected still counts as a line.
    if (joining) out.emplace_back(pending, first);
    return out;
}

// A line of fields: "key = a, b" or "a, b"; quotes taken off (two quotes in
// a quoted text are one), blanks around unquoted text dropped.
InfLine SplitLine(const std::wstring& line) {
    InfLine out;
    std::wstring field;
    bool quoted = false;
    std::size_t keep = 0;  // length of field up to its last quoted character
    // Ends the current field. Trailing blanks are cut back only as far as keep, so those before a
    // closing quote survive: after "x " in quotes and two more blanks, field has four characters,
    // keep is 2, and the result is "x ".
    auto finish = [&] {
        std::wstring text = field;
        std::size_t begin = 0, end = text.size();
        while (begin < end && Blank(text[begin])) ++begin;
        while (end > std::max(begin, keep) && Blank(text[end - 1])) --end;
        out.fields.push_back(text.substr(begin, end - begin));
        field.clear();
        keep = 0;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const wchar_t c = line[i];
        if (quoted) {
            if (c == L'"' && i + 1 < line.size() && line[i + 1] == L'"') {
                field += L'"';
                ++i;
            } else if (c == L'"') {
                quoted = false;
            } else {
                field += c;
            }
            keep = field.size();
            continue;
        }
        if (c == L'"') {
            quoted = true;
        } else if (c == L',') {
            finish();
        } else if (c == L'=' && !out.hasKey && out.fields.empty()) {
            // Only an '=' before any comma, and only the first, ends a key: "a = b=c" has key "a"
            // and field "b=c", while "a, b=c" has no key. finish trims the key like a field, and
            // it is then moved out of fields.
            finish();
            out.hasKey = true;
            out.key = out.fields.back();
            out.fields.clear();
        } else {
            field += c;
        }
    }
    // The last field has no comma behind it. This call adds one in any case, so a split line has
    // at least one field; "a =" has a single empty one.
    finish();
    return out;
}

// Callers pass a null errorLine when the failure belongs to no line, which leaves the caller's
// variable untouched.
HINF Refuse(DWORD error, PUINT errorLine, UINT line) {
    if (errorLine) *errorLine = line;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

std::shared_ptr<InfFile> InfOf(const void* handle) {
    return platform::CurrentProcess().LookupAs<InfFile>(const_cast<void*>(handle));
}

// Resolves a context to its line, or null when the handle is no INF or an index is out of range.
// The pointer refers into the InfFile, so the caller must keep *inf for as long as it uses the
// line.
const InfLine* LineOf(const INFCONTEXT* context, std::shared_ptr<InfFile>* inf) {
    if (context == nullptr) return nullptr;
    *inf = InfOf(context->Inf);
    if (!*inf || context->Section >= (*inf)->sections.size()) return nullptr;
    const InfSection& section = (*inf)->sections[context->Section];
    return context->Line < section.lines.size() ? &section.lines[context->Line] : nullptr;
}

bool ReadWhole(LPCWSTR path, std::string& bytes) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char chunk[4096];
    DWORD read = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &read, nullptr) != 0) && read > 0) bytes.append(chunk, read);
    // Taken before CloseHandle, which may change the last error, and put back below if the read
    // failed.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) SetLastError(error);
    return ok;
}

}  // namespace

// The handle is made only after the whole file has been parsed and checked, so a failure leaves
// nothing to close; the partly filled InfFile goes with its shared_ptr.
HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, PUINT errorLine) {
    if (fileName == nullptr) return Refuse(ERROR_INVALID_PARAMETER, nullptr, 0);
    if ((infStyle & INF_STYLE_WIN4) == 0) return Refuse(ERROR_WRONG_INF_STYLE, nullptr, 0);
    std::string bytes;
    if (!ReadWhole(fileName, bytes)) return INVALID_HANDLE_VALUE;

    auto inf = std::make_shared<InfFile>();
    // Stays -1 until the first header, which is how text in front of it is noticed.
    int current = -1;
    for (const auto& [text, number] : LogicalLines(PhysicalLines(Decode(bytes)))) {
        if (text.empty()) continue;
        if (text[0] == L'[') {
            const std::size_t close = text.find(L']');
            if (close == std::wstring::npos) return Refuse(ERROR_BAD_SECTION_NAME_LINE, errorLine, number);
            // In "[Foo]" the ']' is at index 4, so three characters from index 1 are taken. Text
            // behind the ']' is ignored.
            const std::wstring name = Lower(Trim(text.substr(1, close - 1)));
            // For a repeated name emplace returns the existing index, and later lines are appended
            // to that section. For a new name the index equals the current size, so it becomes
            // valid only with the emplace_back that follows.
            auto [it, added] = inf->byName.emplace(name, static_cast<UINT>(inf->sections.size()));
            if (added) inf->sections.emplace_back();
            current = static_cast<int>(it->second);
            continue;
        }
        if (current < 0) return Refuse(ERROR_EXPECTED_SECTION_NAME, errorLine, number);
        inf->sections[current].lines.push_back(SplitLine(text));
    }
    // Done once all sections are read, since [Strings] may stand anywhere, and before [Version] is
    // examined, since its values are expanded. emplace keeps the first value of a name given
    // twice.
    if (auto it = inf->byName.find(L"strings"); it != inf->byName.end())
        for (const InfLine& line : inf->sections[it->second].lines)
            if (line.hasKey && !line.fields.empty()) inf->strings.emplace(Lower(line.key), line.fields[0]);

    // The style and class come from [Version].
    std::wstring signature, cls;
    if (auto it = inf->byName.find(L"version"); it != inf->byName.end()) {
        for (const InfLine& line : inf->sections[it->second].lines) {
            if (!line.hasKey || line.fields.empty()) continue;
            const std::wstring key = Lower(line.key);
            // Unlike in [Strings], a later line with the same key replaces the earlier value.
            if (key == L"signature") signature = Lower(inf->Expand(line.fields[0]));
            else if (key == L"class") cls = Lower(inf->Expand(line.fields[0]));
        }
    }
    if (signature != L"$windows nt$" && signature != L"$chicago$" && signature != L"$windows 95$")
        return Refuse(ERROR_WRONG_INF_STYLE, nullptr, 0);
    if (infClass != nullptr && Lower(infClass) != cls) return Refuse(ERROR_CLASS_MISMATCH, nullptr, 0);
    return platform::CurrentProcess().Insert(inf);
}

void SetupCloseInfFile(HINF inf) {
    // A handle that does not lead to an InfFile is left alone, so this call cannot close another
    // kind of object.
    if (InfOf(inf)) platform::CurrentProcess().Close(inf);
}

BOOL SetupFindFirstLineW(HINF handle, LPCWSTR section, LPCWSTR key, PINFCONTEXT context) {
    std::shared_ptr<InfFile> inf = InfOf(handle);
    if (!inf) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (section == nullptr || context == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto it = inf->byName.find(Lower(section));
    if (it == inf->byName.end()) {
        SetLastError(ERROR_SECTION_NOT_FOUND);
        return FALSE;
    }
    const std::vector<InfLine>& lines = inf->sections[it->second].lines;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // A null key accepts the first line, with or without a key. Stored keys are expanded
        // before the comparison; the caller's key is taken literally.
        if (key != nullptr && !(lines[n].hasKey && Lower(inf->Expand(lines[n].key)) == Lower(key))) continue;
        *context = {handle, handle, it->second, static_cast<UINT>(n)};
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(ERROR_LINE_NOT_FOUND);
    return FALSE;
}

// Moves on by position alone: a key given to SetupFindFirstLineW is not remembered, so the next
// line may have a different key or none.
BOOL SetupFindNextLine(const INFCONTEXT* contextIn, PINFCONTEXT contextOut) {
    std::shared_ptr<InfFile> inf;
    if (contextOut == nullptr || LineOf(contextIn, &inf) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (contextIn->Line + 1 >= inf->sections[contextIn->Section].lines.size()) {
        SetLastError(ERROR_LINE_NOT_FOUND);
        return FALSE;
    }
    const INFCONTEXT next = {contextIn->Inf, contextIn->CurrentInf, contextIn->Section, contextIn->Line + 1};
    *contextOut = next;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupGetStringFieldW(const INFCONTEXT* context, DWORD fieldIndex, PWSTR buffer, DWORD bufferSize,
                          PDWORD requiredSize) {
    std::shared_ptr<InfFile> inf;
    const InfLine* line = LineOf(context, &inf);
    if (line == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring raw;
    if (fieldIndex == 0) {
        // On a line without a key, indexes 0 and 1 give the same field.
        raw = line->hasKey ? line->key : (line->fields.empty() ? L"" : line->fields[0]);
    } else if (fieldIndex <= line->fields.size()) {
        raw = line->fields[fieldIndex - 1];
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring value = inf->Expand(raw);
    const DWORD needed = static_cast<DWORD>(value.size() + 1);
    // Set before the buffer is looked at, so a caller whose buffer is too small learns the size:
    // "abc" needs 4, and a bufferSize of 3 fails with 4 reported. The size is that of the expanded
    // text.
    if (requiredSize) *requiredSize = needed;
    if (buffer == nullptr) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (bufferSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(value.begin(), value.end(), buffer);
    buffer[value.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD SetupGetFieldCount(const INFCONTEXT* context) {
    std::shared_ptr<InfFile> inf;
    const InfLine* line = LineOf(context, &inf);
    // 0 stands for a context that leads to no line, as a parsed line has at least one field; the
    // last error is not set here.
    return line ? static_cast<DWORD>(line->fields.size()) : 0;
}
