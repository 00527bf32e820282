// INI files as the program reads them: sections of keys and values, names
// compared ignoring the case of A to Z.
//
// Only what the vendor-info codec needs for now: finding a section, reading a
// number from it and setting values. Loading, saving and the settings file
// come with the INI file object itself.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// The keys and values of one section. Value i belongs to key i.
struct CIniSection {
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

class CIniFile {
public:
    explicit CIniFile(std::wstring path = std::wstring());
    virtual ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    int FindSection(const std::string& section) const;
    int FindKey(int sectionIndex, const std::string& key) const;
    // Appends a new empty section, also when one of that name exists.
    int AddSection(const std::string& section);

    bool SetValue(const std::string& section, const std::string& key, const std::string& value);

    std::string GetValueAt(int sectionIndex, const std::string& key,
                           const std::string& defaultValue) const;
    // The value read as a C-library unsigned number of 32 bits (base 0:
    // "0x" hexadecimal, "0" octal, else decimal); the default when the
    // section or key is missing.
    DWORD GetIntAt(int sectionIndex, INT defaultValue, const std::string& key) const;

    // Removes every section; the path stays.
    void Clear();

    // Lower-cased copy; only A to Z change.
    static std::string FoldCase(const std::string& name);

private:
    bool IsValidIndex(int sectionIndex) const;

    std::wstring m_strPath;
    std::vector<CIniSection> m_sections;
    std::vector<std::string> m_sectionNames;
};
