// Fuzz targets that touch files keep them in memory: a flush or a rename on
// a disk would bound a target to a few hundred inputs a second.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// A folder for this process in RAM (/dev/shm) when the host has one, else
// in the temporary folder; made once.
inline std::string RamFolder(const std::string& purpose) {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
        base = std::filesystem::temp_directory_path();
    const auto folder = base / ("cabraflux-" + purpose + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder, ec);
    // Gone when the fuzzer exits, as RAM is scarcer than disk.
    struct Folders {
        std::vector<std::filesystem::path> paths;
        ~Folders() {
            std::error_code ignored;
            for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
        }
    };
    static Folders made;
    made.paths.push_back(folder);
    return folder.string() + "/";
}

// Points TMPDIR (the machine root of a bench without a file, temporary
// files) at such a folder.
inline void UseRamFolderForTemporaryFiles() {
    const std::string folder = RamFolder("tmp");
    ::setenv("TMPDIR", folder.c_str(), 1);
}
