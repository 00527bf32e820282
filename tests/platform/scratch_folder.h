// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "platform/win_types.h"

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cabraflux-test-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        m_path = mkdtemp(buf.data());
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The native path of a name inside the folder, as a wide string.
    std::wstring Path(const std::string& name) const { return platform::Utf8ToWide((m_path / name).string()); }

    std::wstring Write(const std::string& name, std::span<const BYTE> bytes) const {
        std::filesystem::create_directories((m_path / name).parent_path());
        std::ofstream out(m_path / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }
    std::wstring Write(const std::string& name, const std::string& text) const {
        return Write(name, std::span<const BYTE>(reinterpret_cast<const BYTE*>(text.data()), text.size()));
    }

private:
    std::filesystem::path m_path;
};
