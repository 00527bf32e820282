// A chip memory (flash, EEPROM, e-fuse) that keeps its bytes across runs
// of the program on one bench, the way the part keeps them across a power
// loss: every change reaches the memory's file when it is made, through a
// shared mapping of the file, so a run killed part-way leaves the memory as
// far as it got and the next run starts there.
//
// - A memory whose file does not exist yet reads its fill bytes; the file
//   is made at the first change, whole (through a flushed temporary file
//   and a rename), so no run ever finds it half made.
// - A file that is there but cannot serve (a link to nothing, a directory,
//   a FIFO or any other non-regular file, one the process may not read and
//   write, one of another size) is refused with "<file>: <reason>", the
//   system's own text where the system gave one; the memory is then not
//   used at all, so a bench never starts with a blank memory in its place.
// - Save flushes the mapping to disk (or makes the file when a change
//   could not make it earlier, reporting why not).
// A memory without a file lives only as long as the bench.
#pragma once

#include <algorithm>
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
    ~PersistentMemory();
    PersistentMemory(const PersistentMemory&) = delete;
    PersistentMemory& operator=(const PersistentMemory&) = delete;

    std::size_t Size() const { return m_size; }
    const std::filesystem::path& File() const { return m_file; }

    // Maps the file when it exists. False, with the reason, when it cannot
    // serve as this memory; the memory must then not be used.
    bool Load(std::string* error);
    // Flushes what changed since the last save to disk.
    bool Save(std::string* error);
    // Changes not yet flushed by Save.
    bool Dirty() const;
    // Nothing was ever stored: no file was found and nothing changed yet.
    bool Fresh() const;

    // Out-of-range accesses are refused (false); a device decides how to
    // answer them.
    bool Read(std::size_t offset, std::span<BYTE> out) const;
    bool Write(std::size_t offset, std::span<const BYTE> in);
    bool Fill(std::size_t offset, std::size_t length, BYTE value);
    // Programs flash cells: each byte keeps only the bits `in` leaves set
    // (programming takes a bit from 1 to 0, never back).
    bool Program(std::size_t offset, std::span<const BYTE> in);
    std::vector<BYTE> Contents() const;
    // `look` over the bytes from `offset`, as many as the memory has up to
    // `length` (none from an offset past its end), where the memory keeps
    // them, under its lock: for a reader that only looks, without a copy.
    // `look` must not use this memory.
    template <class Look>
    decltype(auto) Inspect(std::size_t offset, std::size_t length, Look&& look) const {
        std::lock_guard lock(m_mutex);
        const BYTE* bytes = m_mapped ? m_mapped : m_bytes.data();
        const std::size_t count = offset < m_size ? std::min(length, m_size - offset) : 0;
        return look(std::span<const BYTE>(count ? bytes + offset : bytes, count));
    }

private:
    bool InRange(std::size_t offset, std::size_t length) const;
    // Before a change: the file exists and is mapped, or the reason it
    // could not be made is kept for Save. Lock held.
    void MakeFile();
    void Unmap();

    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    std::size_t m_size;
    std::vector<BYTE> m_bytes;  // until the file is mapped
    BYTE* m_mapped = nullptr;
    bool m_dirty = false;
    bool m_fresh = true;
    std::string m_makeError;  // why the file could not be made at a change
};

// Replaces `file` with `bytes` through a flushed temporary file and a rename.
bool WriteFileAtomically(const std::filesystem::path& file, std::span<const BYTE> bytes, std::string* error);

// Why `file` cannot be opened for reading and writing as a regular file of
// `size` bytes ("" when it can, or when it does not exist and `missingOk`).
// The descriptor, when it could, in *fd (else -1).
std::string OpenStateFile(const std::filesystem::path& file, std::size_t size, bool missingOk, int* fd);

}  // namespace sim
