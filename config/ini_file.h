// INI files as the program reads and writes them: a line grammar and a save
// format of its own (not the Windows profile functions), names compared
// ignoring the case of A to Z, everything else kept byte for byte.
//
// The argument orders of the getters are irregular on purpose and kept as
// every caller uses them: GetInt and GetIntAt take the default before the
// key, GetValue, GetValueAt and GetHex take it last.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// The keys, values and comments of one section. Value i belongs to key i.
struct CIniSection {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<std::string> comments;
};

class CIniFile {
public:
    explicit CIniFile(std::wstring path = std::wstring());
    virtual ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    void SetPath(const std::wstring& path);
    const std::wstring& GetPath() const { return m_strPath; }

    // Reads the file at the path into the object, adding to what it holds.
    // True when the whole file was read and the object then holds at least
    // one section. A line that starts with a byte outside 32..126 stops the
    // reading ("Failing on char %d" on standard output); what came before
    // it stays.
    bool Load();
    // True when the last Load opened the file and read it to its end; false
    // before any Load, when the file could not be opened, when a line
    // stopped the reading or when a read failed.
    bool WasReadWhole() const { return m_bReadWhole; }

    // Writes the whole object to the path in the normal form, replacing the
    // file only once the new content is complete on disk, as
    // WriteFileReplacing does (config/file_util.h): it is written to a file
    // beside it, flushed and renamed over it. False (with the last error
    // set) when anything fails; the old file is then untouched. Only where
    // the folder takes no new entry is a writable file written in place.
    bool Save();

    int FindSection(const std::string& section) const;
    int FindKey(int sectionIndex, const std::string& key) const;
    // Appends a new empty section, also when one of that name exists.
    int AddSection(const std::string& section);

    bool SetValue(const std::string& section, const std::string& key, const std::string& value);
    bool SetInt(const std::string& section, const std::string& key, INT value);
    bool SetHex(const std::string& section, const std::string& key, DWORD value);
    bool SetBool(const std::string& section, const std::string& key, BYTE flag);

    std::string GetValue(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
    DWORD GetInt(INT defaultValue, const std::string& section, const std::string& key) const;
    DWORD GetHex(const std::string& section, const std::string& key, DWORD defaultValue) const;
    std::string GetValueAt(int sectionIndex, const std::string& key,
                           const std::string& defaultValue) const;
    DWORD GetIntAt(int sectionIndex, INT defaultValue, const std::string& key) const;

    void AddHeaderComment(const std::string& text);
    bool AddSectionComment(const std::string& section, const std::string& text);

    // Removes every section and header comment; the path stays.
    void Clear();

    // Lower-cased copy; only A to Z change.
    static std::string FoldCase(const std::string& name);

    // The content, for readers that walk the whole file.
    const std::vector<std::string>& SectionNames() const { return m_sectionNames; }
    const std::vector<CIniSection>& Sections() const { return m_sections; }
    const std::vector<std::string>& HeaderComments() const { return m_headerComments; }

private:
    // The text Save writes, with LF line ends (the file gets CR LF).
    std::string FormatContent() const;
    void ParseLine(const std::string& line, std::string& currentSection);
    bool IsValidIndex(int sectionIndex) const;

    std::wstring m_strPath;
    std::vector<CIniSection> m_sections;
    std::vector<std::string> m_sectionNames;
    std::vector<std::string> m_headerComments;
    bool m_bReadWhole = false;
};

// The C library's strtoul as the 32-bit Windows C library gives it, whatever
// the width of the host's unsigned long: blanks skipped, a sign accepted
// ("-1" is 4294967295), base 0 meaning "0x" hexadecimal, "0" octal, else
// decimal, an optional "0x" in base 16, conversion up to the first byte
// that does not fit, 4294967295 on overflow.
DWORD StrToUL32(const std::string& text, int base);

// The settings file "config.ini" of the program folder; null before
// OpenConfigIni and after SaveAndCloseIniFiles.
extern CIniFile* g_pConfigIni;

// Start-up: removes the temporaries that killed saves left in the program
// folder, makes g_pConfigIni and reads "config.ini" of the program folder
// into it (when that does not exist, the first "*.ini" of the folder is read
// in its place, but the settings will still be saved as "config.ini").
void OpenConfigIni();
// Exit: saves g_pConfigIni to "config.ini", frees it and sets it to null.
// A "config.ini" that was not read to its end is left as it is; that and a
// failed save are reported on standard error.
void SaveAndCloseIniFiles();
