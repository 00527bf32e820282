// A chip memory (flash, EEPROM, e-fuse) that keeps its bytes across runs
// of the program on one bench. Its file is replaced atomically: the new
// contents go to a temporary file beside it, are flushed to disk and then
// renamed over the old file, so a run killed mid-write leaves the previous
// contents whole. A memory without a file lives only as long as the bench.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace sim {

class PersistentMemory {
public:
    // `file` empty: kept in memory only.
    PersistentMemory(std::filesystem::path file, std::size_t size, BYTE fill);

    std::size_t Size() const { return m_size; }
    const std::filesystem::path& File() const { return m_file; }

    // Reads the file when it exists. A file of another size is refused
    // (false, with the reason) and the memory keeps its fill bytes.
    bool Load(std::string* error);
    // Writes the contents when they changed since the last load or save.
    bool Save(std::string* error);
    bool Dirty() const;

    // Out-of-range accesses are refused (false); a device decides how to
    // answer them.
    bool Read(std::size_t offset, std::span<BYTE> out) const;
    bool Write(std::size_t offset, std::span<const BYTE> in);
    bool Fill(std::size_t offset, std::size_t length, BYTE value);
    std::vector<BYTE> Contents() const;

private:
    bool InRange(std::size_t offset, std::size_t length) const;

    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    std::size_t m_size;
    std::vector<BYTE> m_bytes;
    bool m_dirty = false;
};

// Replaces `file` with `bytes` through a flushed temporary file and a rename.
bool WriteFileAtomically(const std::filesystem::path& file, std::span<const BYTE> bytes, std::string* error);

}  // namespace sim
