// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/utf.h"

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cabraflux-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made != nullptr) m_path = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        // Give write access back first, so a test's locked folder goes too.
        for (auto& entry : std::filesystem::recursive_directory_iterator(m_path, ignored))
            if (entry.is_directory(ignored)) chmod(entry.path().c_str(), 0755);
        chmod(m_path.c_str(), 0755);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder's path, without a final '/'.
    const std::string& Native() const { return m_path; }
    std::wstring Wide() const { return platform::Utf8ToWide(m_path); }
    std::wstring Wide(const std::string& relative) const { return platform::Utf8ToWide(m_path + "/" + relative); }
    std::string Native(const std::string& relative) const { return m_path + "/" + relative; }

    void WriteFile(const std::string& relative, const std::string& bytes) const {
        std::ofstream out(Native(relative), std::ios::binary);
        out << bytes;
    }
    std::string ReadFile(const std::string& relative) const {
        std::ifstream in(Native(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool IsFolder(const std::string& relative) const { return std::filesystem::is_directory(Native(relative)); }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(Native(relative)); }

private:
    std::string m_path;
};
