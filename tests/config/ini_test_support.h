// Helpers shared by the INI tests: a temporary program folder that the
// process's image path points into, and whole-file byte access.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/utf.h"

namespace ini_test {

inline std::string FixturePath(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder that GetExeDirectory reports as the program folder for the
// object's lifetime.
class ProgramFolder {
public:
    ProgramFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cabraflux-ini-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        m_path = pattern + "/";
        m_previousImage = platform::CurrentProcess().ImagePath();
        platform::CurrentProcess().SetImagePath(platform::Utf8ToWide(m_path + "cabraflux"));
    }
    ~ProgramFolder() {
        platform::CurrentProcess().SetImagePath(m_previousImage);
        ::chmod(m_path.c_str(), 0755);
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    // Folder path with its trailing '/'.
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + name; }
    std::wstring WideFile(const std::string& name) const { return platform::Utf8ToWide(File(name)); }
    void Write(const std::string& name, const std::string& bytes) const { WriteBytes(File(name), bytes); }
    std::string Read(const std::string& name) const { return ReadBytes(File(name)); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

private:
    std::string m_path;
    std::wstring m_previousImage;
};

}  // namespace ini_test
