// A fresh host folder for one test under $TMPDIR (else /tmp), removed with
// everything in it at the end. Tests take write bits away to make writes
// fail, so the removal gives them back first.
//
// Names inside the folder are relative host paths ("a/b.bin"); "" names the
// folder itself, without a final '/'.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_types.h"

class TempFolder {
public:
    TempFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cabraflux-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
        m_root = pattern;
    }
    ~TempFolder() {
        GiveWriteBitsBack();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The host path of a name inside the folder.
    std::string Host(const std::string& name = "") const { return name.empty() ? m_root : m_root + "/" + name; }
    // The same path as the program is given it.
    std::wstring Wide(const std::string& name = "") const { return platform::Utf8ToWide(Host(name)); }

    // Writes a file, making the folders on its way; its wide path.
    std::wstring Write(const std::string& name, std::span<const BYTE> bytes) const {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(Host(name)).parent_path(), ignored);
        std::ofstream out(Host(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Wide(name);
    }
    std::wstring Write(const std::string& name, const std::string& bytes) const {
        return Write(name, std::span<const BYTE>(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()));
    }
    // The whole file; empty when it cannot be read.
    std::string Read(const std::string& name) const {
        std::ifstream in(Host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool Exists(const std::string& name) const { return std::filesystem::exists(Host(name)); }
    bool IsFolder(const std::string& name) const { return std::filesystem::is_directory(Host(name)); }
    // Makes a folder and the ones on its way.
    void MakeFolder(const std::string& name) const { std::filesystem::create_directories(Host(name)); }
    void SetMode(const std::string& name, std::filesystem::perms perms) const {
        std::filesystem::permissions(Host(name), perms);
    }
    // The entries of a folder inside, exact names, sorted by byte.
    std::vector<std::string> Names(const std::string& folder = "") const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Host(folder)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Each folder gets its bits back before the walk goes into it; links
    // are left alone, since a mode change would reach their targets.
    void GiveWriteBitsBack() const {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ignored);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(m_root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::end(it); it.increment(ec)) {
            if (it->is_symlink(ignored)) continue;
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }

    std::string m_root;
};

// A temporary folder that GetExeDirectory reports as the program folder:
// the current process's program file is "<folder>/cabraflux" while it lives.
class ProgramFolder : public TempFolder {
public:
    ProgramFolder() : m_previousImage(platform::CurrentProcess().ImagePath()) {
        platform::CurrentProcess().SetImagePath(Wide("cabraflux"));
    }
    ~ProgramFolder() { platform::CurrentProcess().SetImagePath(m_previousImage); }

private:
    std::wstring m_previousImage;
};

// The fixture form: a test with its own temporary folder, whose accessors
// the test calls directly.
class TempFolderTest : public ::testing::Test, public TempFolder {};
