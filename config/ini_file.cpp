/*
 * Holds an INI file in memory as parallel lists and converts between those lists and text. Load
 * hands its lines to ParseLine, which stores them through SetValue, AddSection and the comment
 * adders; FormatContent walks the same lists to give Save its text. Lookups go from section name
 * to index, then from key to index, with -1 meaning not found at either step. OpenConfigIni must
 * run before g_pConfigIni is used, and SaveAndCloseIniFiles ends its life, guided by a flag that
 * the opening set.
 */
#include "config/ini_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "config/file_util.h"
#include "config/paths.h"
#include "platform/crt_file.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

CIniFile* g_pConfigIni = nullptr;

namespace {

// The cast matters where char is signed: bytes from 128 up would otherwise be negative. A tab is
// outside the range too, so a line indented with one stops Load.
bool IsPrintable(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 32 && byte <= 126;
}

// The blanks the C library's isspace knows in the "C" locale.
bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than the highest base, 36, so the digit test in StrToUL32 ends the conversion here.
    return 99;
}

bool HasHexPrefix(const std::string& text, std::size_t i) {
    return i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
}

// Text-mode writing: each LF goes to the file as CR LF.
std::string ToCrLf(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

// Loops because one WriteFile call may take fewer bytes than asked. Chunks of at most 1 MiB also
// keep the size within a DWORD. Empty content succeeds without a write.
bool WriteAll(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return false;
        // A write that succeeds with zero bytes would repeat forever. WriteFile reported no error
        // here, so one is set for the message that SaveAndCloseIniFiles prints.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

DWORD StrToUL32(const std::string& text, int base) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // With base 0, "0x1F" gives 31, "017" gives 15 and "17" gives 17. The leading 0 of an octal
    // number is not skipped; it just counts as a zero digit.
    if (base == 0) {
        if (HasHexPrefix(text, i)) {
            base = 16;
            i += 2;
        } else if (i < text.size() && text[i] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && HasHexPrefix(text, i)) {
        i += 2;
    }
    // 64 bits leave room for one more step: the value is at most 0xFFFFFFFF before it is
    // multiplied by the base.
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i]);
        if (digit >= base) break;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // Overflow is decided before the sign. Otherwise "-4294967296" would negate the clamped value
    // and give 1.
    if (overflow) return 0xFFFFFFFFu;
    const auto result = static_cast<DWORD>(value);
    // Negation wraps at 32 bits: "-16" becomes 0xFFFFFFF0, which a caller can cast back to a
    // signed -16.
    return negative ? static_cast<DWORD>(0u - result) : result;
}

CIniFile::CIniFile(std::wstring path) : m_strPath(std::move(path)) {}

CIniFile::~CIniFile() = default;

void CIniFile::SetPath(const std::wstring& path) {
    m_strPath = path;
}

bool CIniFile::Load() {
    // Cleared first, so that each early return below leaves WasReadWhole false.
    m_bReadWhole = false;
    auto file = platform::CrtFile::Open(m_strPath, "r");
    if (!file) return false;
    // Keys ahead of the first header belong to a section with an empty name, which SetValue
    // creates when the first of them arrives.
    std::string currentSection;
    std::string line;
    while (file->ReadLine(line)) {
        // A carriage return still at the end would become part of the key or value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // The number printed is signed, so a first byte of 0xEF shows as -17.
        if (!IsPrintable(line.front())) {
            std::printf("Failing on char %d\n", static_cast<int>(static_cast<signed char>(line.front())));
            return false;
        }
        ParseLine(line, currentSection);
    }
    // The loop ends the same way at the end of the file and on a failed read; only this call tells
    // them apart.
    if (file->Error()) return false;
    m_bReadWhole = true;
    // An empty file is read whole and still gives false. OpenConfigIni therefore asks WasReadWhole
    // and ignores this result.
    return !m_sections.empty();
}

void CIniFile::ParseLine(const std::string& line, std::string& currentSection) {
    // The first of these marks decides what the line is, wherever it stands. "Name=a;b" stores the
    // value "a;b", while "Name;x=1" is the comment "x=1" and the text before the mark is dropped.
    const std::size_t pos = line.find_first_of(";#[=");
    if (pos == std::string::npos) {
        SetValue(currentSection, line, std::string());
        return;
    }
    switch (line[pos]) {
    case ';':
    case '#':
        // Comments belong to the header only until a section exists. AddSectionComment finds its
        // section by name, so under a repeated header the comment joins the first section of that
        // name.
        if (m_sections.empty())
            AddHeaderComment(line.substr(pos + 1));
        else
            AddSectionComment(currentSection, line.substr(pos + 1));
        break;
    case '[': {
        // Searching from the end lets a name contain a bracket: "[a]b]" names "a]b". A line
        // without a closing bracket is skipped, and the keys after it go on filling the previous
        // section.
        const std::size_t close = line.rfind(']');
        if (close == std::string::npos || close < pos) break;
        currentSection = line.substr(pos + 1, close - pos - 1);
        AddSection(currentSection);
        break;
    }
    default:
        // Nothing is trimmed: "A = 1" gives the key "A " and the value " 1".
        SetValue(currentSection, line.substr(0, pos), line.substr(pos + 1));
        break;
    }
}

// Comments are stored without their position, so a section's comments all come out ahead of its
// keys, and one that began with "#" now begins with ";".
std::string CIniFile::FormatContent() const {
    std::string text;
    for (const auto& comment : m_headerComments) text += ";" + comment + "\n";
    if (!m_headerComments.empty()) text += "\n";
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        const CIniSection& section = m_sections[i];
        text += "[" + m_sectionNames[i] + "]\n";
        for (const auto& comment : section.comments) text += ";" + comment + "\n";
        for (std::size_t k = 0; k < section.keys.size(); ++k) {
            text += section.keys[k];
            // A key with an empty value is written without "=", so "Key=" comes back as "Key";
            // ParseLine reads both alike.
            if (!section.values[k].empty()) text += "=" + section.values[k];
            text += "\n";
        }
        text += "\n";
    }
    return text;
}

bool CIniFile::Save() {
    const std::string bytes = ToCrLf(FormatContent());
    return WriteFileReplacing(m_strPath, [&](HANDLE file) { return WriteAll(file, bytes); });
}

std::string CIniFile::FoldCase(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool CIniFile::IsValidIndex(int sectionIndex) const {
    return sectionIndex >= 0 && static_cast<std::size_t>(sectionIndex) < m_sections.size();
}

// The first match wins, so later sections of the same name are reached only by index.
int CIniFile::FindSection(const std::string& section) const {
    const std::string wanted = FoldCase(section);
    for (std::size_t i = 0; i < m_sectionNames.size(); ++i)
        if (FoldCase(m_sectionNames[i]) == wanted) return static_cast<int>(i);
    return -1;
}

int CIniFile::FindKey(int sectionIndex, const std::string& key) const {
    // Lets callers pass on the -1 of FindSection unchecked: a missing section simply has no keys.
    if (!IsValidIndex(sectionIndex)) return -1;
    const std::string wanted = FoldCase(key);
    const auto& keys = m_sections[static_cast<std::size_t>(sectionIndex)].keys;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (FoldCase(keys[k]) == wanted) return static_cast<int>(k);
    return -1;
}

// Both lists grow together, because index i must mean the same section in each.
int CIniFile::AddSection(const std::string& section) {
    m_sectionNames.push_back(section);
    m_sections.emplace_back();
    return static_cast<int>(m_sections.size() - 1);
}

bool CIniFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
    int index = FindSection(section);
    if (index < 0) index = AddSection(section);
    // Taken only after AddSection, whose push can move the elements and leave an earlier reference
    // dangling.
    CIniSection& record = m_sections[static_cast<std::size_t>(index)];
    const int k = FindKey(index, key);
    if (k < 0) {
        record.keys.push_back(key);
        record.values.push_back(value);
    } else {
        // An existing key keeps its place and its spelling; only the value changes.
        record.values[static_cast<std::size_t>(k)] = value;
    }
    return true;
}

bool CIniFile::SetInt(const std::string& section, const std::string& key, INT value) {
    return SetValue(section, key, std::to_string(value));
}

bool CIniFile::SetHex(const std::string& section, const std::string& key, DWORD value) {
    char text[16];
    // 255 is stored as "0xff" and zero as plain "0". The longest text, "0xffffffff", fits the
    // buffer with its terminator.
    std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(value));
    return SetValue(section, key, text);
}

bool CIniFile::SetBool(const std::string& section, const std::string& key, BYTE flag) {
    return SetInt(section, key, flag);
}

std::string CIniFile::GetValue(const std::string& section, const std::string& key,
                               const std::string& defaultValue) const {
    return GetValueAt(FindSection(section), key, defaultValue);
}

DWORD CIniFile::GetInt(INT defaultValue, const std::string& section, const std::string& key) const {
    // The default takes the same path as a stored value: -1 becomes "-1" and then 4294967295. A
    // key that is present but empty gives 0, not the default.
    return StrToUL32(GetValue(section, key, std::to_string(defaultValue)), 0);
}

DWORD CIniFile::GetHex(const std::string& section, const std::string& key, DWORD defaultValue) const {
    const int index = FindSection(section);
    const int k = FindKey(index, key);
    if (k < 0) return defaultValue;
    // Read in base 16 with or without a prefix, so "10" is 16 here and 10 in GetInt.
    return StrToUL32(m_sections[static_cast<std::size_t>(index)].values[static_cast<std::size_t>(k)], 16);
}

std::string CIniFile::GetValueAt(int sectionIndex, const std::string& key,
                                 const std::string& defaultValue) const {
    const int k = FindKey(sectionIndex, key);
    if (k < 0) return defaultValue;
    return m_sections[static_cast<std::size_t>(sectionIndex)].values[static_cast<std::size_t>(k)];
}

DWORD CIniFile::GetIntAt(int sectionIndex, INT defaultValue, const std::string& key) const {
    return StrToUL32(GetValueAt(sectionIndex, key, std::to_string(defaultValue)), 0);
}

void CIniFile::AddHeaderComment(const std::string& text) {
    m_headerComments.push_back(text);
}

bool CIniFile::AddSectionComment(const std::string& section, const std::string& text) {
    const int index = FindSection(section);
    // Unlike SetValue, this does not create a missing section; the comment is dropped.
    if (index < 0) return false;
    m_sections[static_cast<std::size_t>(index)].comments.push_back(text);
    return true;
}

void CIniFile::Clear() {
    m_sections.clear();
    m_sectionNames.clear();
    m_headerComments.clear();
}

// ---------------------------------------------------------------------------
// The settings file

namespace {

// Set when "config.ini" exists but could not be read to its end: writing the
// object back would drop whatever came after the line that stopped the
// reading, so the file is kept as the operator left it.
bool s_bKeepConfigFile = false;

bool IsDotEntry(const wchar_t* name) {
    const std::wstring entry = name;
    return entry == L"." || entry == L"..";
}

// Full path of the first "*.ini" entry the folder listing returns, or empty.
std::wstring FirstIniFile(const std::wstring& folder) {
    WIN32_FIND_DATAW data{};
    // The pattern is appended directly, so the folder must end with a separator.
    HANDLE find = FindFirstFileW((folder + L"*.ini").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring found;
    do {
        if (!IsDotEntry(data.cFileName)) {
            found = folder + data.cFileName;
            break;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

// Removes just the read-only bit and keeps the other attributes. A missing file is left alone.
void ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

}  // namespace

void OpenConfigIni() {
    if (!g_pConfigIni) g_pConfigIni = new CIniFile(std::wstring());
    const std::wstring folder = GetExeDirectory();
    const std::wstring configPath = folder + L"config.ini";
    // What a save killed part-way left in the program folder goes first.
    platform::RemoveAbandonedTemporaries(folder);
    const bool configExists = GetFileAttributesW(configPath.c_str()) != INVALID_FILE_ATTRIBUTES;

    // Without a "config.ini" the first INI of the folder provides the
    // settings, but it is only read: it is usually a chip-type INI, whose
    // keys the front ends' settings would overwrite. The settings go to a
    // new "config.ini" at exit.
    std::wstring readPath = configPath;
    if (!configExists) {
        const std::wstring other = FirstIniFile(folder);
        if (!other.empty()) readPath = other;
    }
    g_pConfigIni->SetPath(readPath);
    g_pConfigIni->Load();
    // Points Save at "config.ini" whichever file was read.
    g_pConfigIni->SetPath(configPath);

    // A fallback INI that stopped part-way does not set the flag, since the save then creates a
    // new file and overwrites nothing.
    s_bKeepConfigFile = configExists && !g_pConfigIni->WasReadWhole();
    // A read-only file could block the save at exit. A file that is to be kept is never written,
    // so its attribute stays.
    if (configExists && !s_bKeepConfigFile) ClearReadOnly(configPath);
}

void SaveAndCloseIniFiles() {
    if (!g_pConfigIni) return;
    // Converted before Save, so that no other platform call comes between a failed Save and
    // GetLastError.
    const std::string path = platform::WideToUtf8(g_pConfigIni->GetPath());
    if (s_bKeepConfigFile) {
        std::fprintf(stderr,
                     "%s was not read to its end: it is left unchanged and the settings of this run "
                     "are not saved.\n",
                     path.c_str());
    } else if (!g_pConfigIni->Save()) {
        std::fprintf(stderr, "Cannot save the settings to %s (error %u).\n", path.c_str(),
                     static_cast<unsigned>(GetLastError()));
    }
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    s_bKeepConfigFile = false;
}
