#include "platform/crt_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

struct ParsedMode {
    DWORD access;
    DWORD disposition;
    bool append;
    bool text;
};

// fopen's mode: one of r, w, a, then '+', 'b' and 't' in any order, each at
// most once and not both 'b' and 't'. False for anything else.
bool ParseMode(const char* mode, ParsedMode& out) {
    if (!mode || !*mode) return false;
    switch (mode[0]) {
    case 'r': out = {GENERIC_READ, OPEN_EXISTING, false, true}; break;
    case 'w': out = {GENERIC_WRITE, CREATE_ALWAYS, false, true}; break;
    case 'a': out = {GENERIC_WRITE, OPEN_ALWAYS, true, true}; break;
    default: return false;
    }
    bool plus = false, binary = false, text = false;
    for (const char* p = mode + 1; *p; ++p) {
        bool* seen = *p == '+' ? &plus : *p == 'b' ? &binary : *p == 't' ? &text : nullptr;
        if (!seen || *seen) return false;
        *seen = true;
    }
    if (binary && text) return false;
    if (plus) out.access = GENERIC_READ | GENERIC_WRITE;
    out.text = !binary;
    return true;
}

// Writes all bytes unless the host refuses; how many went out.
std::size_t WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

constexpr std::size_t kChunk = 4096;

}  // namespace

// Writes go straight to the host file (nothing is held back), so a failed
// write is seen by the call that made it; Close then reports it as well.
// Reads go through a buffer, given back to the file before a write so that
// "r+" writes land where the reading stopped.
struct CrtFile::Impl {
    std::unique_ptr<HostFile> file;
    bool text = true;
    bool error = false;
    bool eof = false;
    DWORD writeFailure = ERROR_SUCCESS;  // the first failed write's code
    std::vector<char> buffer = std::vector<char>(kChunk);
    std::size_t pos = 0;
    std::size_t len = 0;

    bool Usable(bool forWrite) {
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (forWrite ? !file->CanWrite() : !file->CanRead()) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else {
            return true;
        }
        error = true;
        return false;
    }

    void GiveBackReadBuffer() {
        if (len > pos) lseek(file->Fd(), -static_cast<off_t>(len - pos), SEEK_CUR);
        pos = len = 0;
    }

    // The next raw byte, or -1 at the end of the file or on an error.
    int RawByte() {
        if (pos == len && !Refill()) return -1;
        return static_cast<unsigned char>(buffer[pos++]);
    }
    int PeekRawByte() {
        if (pos == len && !Refill()) return -1;
        return static_cast<unsigned char>(buffer[pos]);
    }
    bool Refill() {
        pos = len = 0;
        for (;;) {
            ssize_t n = ::read(file->Fd(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = true;
                SetLastError(Win32ErrorFromErrno(errno));
                return false;
            }
            if (n == 0) {
                eof = true;
                return false;
            }
            len = static_cast<std::size_t>(n);
            return true;
        }
    }

    // The next character as the program reads it: CR LF becomes LF in text
    // mode; a lone CR, and every other byte, passes as it is.
    int NextChar() {
        int c = RawByte();
        if (c == '\r' && text && PeekRawByte() == '\n') {
            ++pos;
            return '\n';
        }
        return c;
    }

    std::size_t Write(const char* data, std::size_t size) {
        std::size_t consumed = 0;
        std::string out;
        while (consumed < size) {
            const std::size_t n = std::min(kChunk, size - consumed);
            out.clear();
            for (std::size_t i = 0; i < n; ++i) {
                if (text && data[consumed + i] == '\n') out += '\r';
                out += data[consumed + i];
            }
            const std::size_t written = WriteAll(file->Fd(), out.data(), out.size());
            if (written < out.size()) {
                const DWORD code = Win32ErrorFromErrno(errno);
                error = true;
                if (writeFailure == ERROR_SUCCESS) writeFailure = code;
                SetLastError(code);
                return consumed + CallerBytesIn(data + consumed, written);
            }
            consumed += n;
        }
        return consumed;
    }

    // How many of the caller's bytes the first `written` translated bytes
    // carry in full (a LF counts only once both of its bytes are out).
    std::size_t CallerBytesIn(const char* data, std::size_t written) const {
        std::size_t count = 0, bytes = 0;
        for (;; ++count) {
            const std::size_t cost = text && data[count] == '\n' ? 2 : 1;
            if (bytes + cost > written) return count;
            bytes += cost;
        }
    }
};

CrtFile::CrtFile(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CrtFile::~CrtFile() = default;

std::unique_ptr<CrtFile> CrtFile::Open(const std::wstring& path, const char* mode) {
    ParsedMode parsed;
    if (!ParseMode(mode, parsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The C library opens its files sharing reading and writing.
    auto file = HostFile::Open(path, parsed.access, FILE_SHARE_READ | FILE_SHARE_WRITE, parsed.disposition, 0);
    if (!file) return nullptr;
    if (parsed.append) {
        const int flags = fcntl(file->Fd(), F_GETFL);
        if (flags < 0 || fcntl(file->Fd(), F_SETFL, flags | O_APPEND) < 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return nullptr;
        }
    }
    auto impl = std::make_unique<Impl>();
    impl->file = std::move(file);
    impl->text = parsed.text;
    return std::unique_ptr<CrtFile>(new CrtFile(std::move(impl)));
}

std::size_t CrtFile::Write(const void* data, std::size_t size) {
    Impl& s = *m_impl;
    if (!s.Usable(true)) return 0;
    if (!data && size) {
        s.error = true;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    s.GiveBackReadBuffer();
    s.eof = false;
    return s.Write(static_cast<const char*>(data), size);
}

std::size_t CrtFile::Read(void* data, std::size_t size) {
    Impl& s = *m_impl;
    if (!s.Usable(false)) return 0;
    if (!data && size) {
        s.error = true;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        int c = s.NextChar();
        if (c < 0) break;
        out[done++] = static_cast<char>(c);
    }
    return done;
}

bool CrtFile::ReadLine(std::string& line) {
    line.clear();
    Impl& s = *m_impl;
    if (!s.Usable(false)) return false;
    bool any = false;
    for (int c; (c = s.NextChar()) >= 0;) {
        any = true;
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return any;
}

bool CrtFile::Flush() {
    if (!m_impl->file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_impl->GiveBackReadBuffer();
    return true;
}

bool CrtFile::Close() {
    if (!m_impl->file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_impl->file.reset();
    if (m_impl->writeFailure == ERROR_SUCCESS) return true;
    SetLastError(m_impl->writeFailure);
    return false;
}

bool CrtFile::Error() const { return m_impl->error; }
bool CrtFile::Eof() const { return m_impl->eof; }

}  // namespace platform
