// The C library's stream files as the Windows C library behaves: text mode
// (the default) writes each LF as CR LF and reads CR LF as LF; binary mode
// ("b") passes bytes unchanged. Paths are resolved like every other file
// path of the platform layer (letter case ignored where the name exists in
// another case).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class CrtFile {
public:
    // mode as fopen's: "r", "w", "a", "r+", "w+", "a+", each optionally with
    // "b" or "t". Returns null and sets the last error when the file cannot
    // be opened.
    static std::unique_ptr<CrtFile> Open(const std::wstring& path, const char* mode);

    ~CrtFile();
    CrtFile(const CrtFile&) = delete;
    CrtFile& operator=(const CrtFile&) = delete;

    // Writes the bytes (translated in text mode); returns how many of the
    // caller's bytes were written.
    std::size_t Write(const void* data, std::size_t size);
    std::size_t Write(const std::string& text) { return Write(text.data(), text.size()); }
    // Reads up to size bytes (translated in text mode).
    std::size_t Read(void* data, std::size_t size);
    // Reads one line without its line end (the LF; in text mode a CR LF
    // pair). False at the end of the file with nothing read.
    bool ReadLine(std::string& line);

    bool Flush();
    // Flushes and closes; false when a pending write failed.
    bool Close();
    bool Error() const;
    bool Eof() const;

private:
    struct Impl;
    explicit CrtFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
