#include "config/ini_file.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

CIniFile::CIniFile(std::wstring path) : m_strPath(std::move(path)) {}

CIniFile::~CIniFile() = default;

std::string CIniFile::FoldCase(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool CIniFile::IsValidIndex(int sectionIndex) const {
    return sectionIndex >= 0 && static_cast<std::size_t>(sectionIndex) < m_sections.size();
}

int CIniFile::FindSection(const std::string& section) const {
    const std::string wanted = FoldCase(section);
    for (std::size_t i = 0; i < m_sectionNames.size(); ++i)
        if (FoldCase(m_sectionNames[i]) == wanted) return static_cast<int>(i);
    return -1;
}

int CIniFile::FindKey(int sectionIndex, const std::string& key) const {
    if (!IsValidIndex(sectionIndex)) return -1;
    const std::string wanted = FoldCase(key);
    const auto& keys = m_sections[static_cast<std::size_t>(sectionIndex)].keys;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (FoldCase(keys[k]) == wanted) return static_cast<int>(k);
    return -1;
}

int CIniFile::AddSection(const std::string& section) {
    m_sectionNames.push_back(section);
    m_sections.emplace_back();
    return static_cast<int>(m_sections.size() - 1);
}

bool CIniFile::SetValue(const std::string& section, const std::string& key,
                        const std::string& value) {
    int index = FindSection(section);
    if (index < 0) index = AddSection(section);
    CIniSection& record = m_sections[static_cast<std::size_t>(index)];
    const int k = FindKey(index, key);
    if (k < 0) {
        record.keys.push_back(key);
        record.values.push_back(value);
    } else {
        record.values[static_cast<std::size_t>(k)] = value;
    }
    return true;
}

std::string CIniFile::GetValueAt(int sectionIndex, const std::string& key,
                                 const std::string& defaultValue) const {
    const int k = FindKey(sectionIndex, key);
    if (k < 0) return defaultValue;
    return m_sections[static_cast<std::size_t>(sectionIndex)].values[static_cast<std::size_t>(k)];
}

DWORD CIniFile::GetIntAt(int sectionIndex, INT defaultValue, const std::string& key) const {
    const std::string text = GetValueAt(sectionIndex, key, std::to_string(defaultValue));
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 0);
    if (errno == ERANGE || value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return static_cast<DWORD>(value);
}

void CIniFile::Clear() {
    m_sections.clear();
    m_sectionNames.clear();
}
