/*
 * Builds and parses a tagged container that describes a driver image: a magic, a version word and
 * a zero word, then records of a four-byte tag, a 32-bit payload length and the payload.
 * BuildImage assembles it with Writer, and ParseImage walks it with Reader. An optional SIGN
 * record comes last and holds a hash of the bytes before it, which parsing computes again and
 * compares. ReadImageFile and ReadImage load a file up to a size limit, by descriptor or by
 * handle, and end in Parsed, which keeps the record only if the whole file parsed.
 */
#include "platform/image_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/path_resolve.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

// Eight characters without a terminating zero, so sizeof is exactly the length in the file.
constexpr char kMagic[8] = {'C', 'F', 'X', 'I', 'M', 'A', 'G', 'E'};
constexpr WORD kFormatVersion = 1;
// Larger files are not images of ours; reading them whole would only waste
// memory.
constexpr std::size_t kMaxImageBytes = 16u << 20;

// 64-bit FNV-1a: the xor comes before the multiplication, which wraps modulo 2^64. Swapping the
// two steps would change the digests, and signatures already written would no longer match.
std::uint64_t Fnv1a64(std::span<const BYTE> bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (BYTE b : bytes) {
        hash ^= b;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Appends to one growing buffer. Numbers go out low byte first, the wider ones built from the
// narrower, so U32(0x04B00409) writes 09 04 B0 04 on any host.
class Writer {
public:
    void Bytes(const void* data, std::size_t size) {
        auto p = static_cast<const BYTE*>(data);
        m_out.insert(m_out.end(), p, p + size);
    }
    void U8(BYTE v) { m_out.push_back(v); }
    void U16(WORD v) {
        U8(static_cast<BYTE>(v));
        U8(static_cast<BYTE>(v >> 8));
    }
    void U32(DWORD v) {
        U16(static_cast<WORD>(v));
        U16(static_cast<WORD>(v >> 16));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<DWORD>(v));
        U32(static_cast<DWORD>(v >> 32));
    }
    // A 16-bit count of UTF-16 units, then the units without a terminator: "ab" becomes 02 00 61
    // 00 62 00. A character outside the 16-bit range counts as two units. The caller keeps texts
    // within the 65535 units the count can hold.
    void Text(const std::wstring& text) {
        std::string utf16 = WideToUtf16Le(text);
        U16(static_cast<WORD>(utf16.size() / 2));
        Bytes(utf16.data(), utf16.size());
    }
    // The array reference makes the compiler insist on four-letter literals; their terminating
    // zero is not written. The payload must be complete beforehand, because its length goes in
    // front of it.
    void Record(const char (&tag)[5], const std::vector<BYTE>& payload) {
        Bytes(tag, 4);
        U32(static_cast<DWORD>(payload.size()));
        Bytes(payload.data(), payload.size());
    }
    std::vector<BYTE>& Out() { return m_out; }

private:
    std::vector<BYTE> m_out;
};

// A cursor over bytes it does not own, which must outlive it. After the first read past the end
// m_ok stays false and later reads give zero or empty, so a parser can read a run of fields and
// test Ok once.
class Reader {
public:
    explicit Reader(std::span<const BYTE> bytes) : m_bytes(bytes) {}
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_pos == m_bytes.size(); }
    std::size_t Pos() const { return m_pos; }
    std::span<const BYTE> Take(std::size_t size) {
        // Compares with what is left instead of adding size to m_pos, so a huge length from the
        // file cannot overflow. m_pos never passes the end, so the subtraction cannot wrap.
        if (!m_ok || m_bytes.size() - m_pos < size) {
            m_ok = false;
            return {};
        }
        auto part = m_bytes.subspan(m_pos, size);
        m_pos += size;
        return part;
    }
    BYTE U8() {
        auto b = Take(1);
        return b.empty() ? 0 : b[0];
    }
    WORD U16() { return static_cast<WORD>(U8() | (U8() << 8)); }
    DWORD U32() { return U16() | (static_cast<DWORD>(U16()) << 16); }
    std::uint64_t U64() { return U32() | (static_cast<std::uint64_t>(U32()) << 32); }
    std::wstring Text() {
        WORD units = U16();
        auto b = Take(std::size_t{units} * 2);
        return Utf16LeToWide(std::string(b.begin(), b.end()));
    }

private:
    std::span<const BYTE> m_bytes;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// ParseVersion reads these fields back in the same order, so a change here needs the same change
// there.
std::vector<BYTE> VersionPayload(const VersionRecord& version) {
    Writer w;
    for (WORD field : version.fileVersion) w.U16(field);
    w.U16(static_cast<WORD>(version.translations.size()));
    for (const Translation& t : version.translations) {
        w.U16(t.language);
        w.U16(t.codePage);
    }
    w.U16(static_cast<WORD>(version.strings.size()));
    for (const VersionString& s : version.strings) {
        w.U16(s.translation.language);
        w.U16(s.translation.codePage);
        w.Text(s.name);
        w.Text(s.value);
    }
    // Out returns a reference, so without the move the whole buffer would be copied.
    return std::move(w.Out());
}

VersionRecord ParseVersion(Reader& r) {
    VersionRecord version;
    for (WORD& field : version.fileVersion) field = r.U16();
    WORD translations = r.U16();
    // The count comes from the file. Testing Ok ends the loop at the first short read, so a count
    // of 65535 in a truncated payload does not add thousands of zero entries; ParseRecord then
    // refuses the record.
    for (WORD i = 0; i < translations && r.Ok(); ++i) {
        Translation t;
        t.language = r.U16();
        t.codePage = r.U16();
        version.translations.push_back(t);
    }
    WORD strings = r.U16();
    for (WORD i = 0; i < strings && r.Ok(); ++i) {
        VersionString s;
        s.translation.language = r.U16();
        s.translation.codePage = r.U16();
        s.name = r.Text();
        s.value = r.Text();
        version.strings.push_back(std::move(s));
    }
    return version;
}

// One record's payload; false when it does not parse or is a second copy.
bool ParseRecord(std::string_view tag, std::span<const BYTE> payload, ImageRecord* record, bool* seenMachine) {
    Reader r(payload);
    if (tag == "NAME") {
        // A name that is still empty means no NAME record was seen. An empty NAME is therefore
        // refused as well, or a second one could follow it unnoticed.
        if (!record->driverName.empty()) return false;
        record->driverName = r.Text();
        if (record->driverName.empty()) return false;
    } else if (tag == "MACH") {
        // The payload may hold any 16-bit value, including the one the field starts with, so only
        // a separate flag can reveal a second copy.
        if (*seenMachine) return false;
        *seenMachine = true;
        record->machine = r.U16();
    } else if (tag == "VERS") {
        if (record->version) return false;
        record->version = ParseVersion(r);
    } else {
        // An unknown tag makes the image malformed instead of being skipped, so a new kind of
        // record has to be added here as well as in BuildImage.
        return false;
    }
    // Ok catches a payload that is too short, AtEnd one with bytes left over.
    return r.Ok() && r.AtEnd();
}

// Up to `limit` bytes from the start of an open file; *whole tells whether
// that was all of it.
DWORD ReadFilePrefix(HANDLE file, std::size_t limit, std::vector<BYTE>* bytes, bool* whole) {
    // Starts at the beginning wherever the handle stood; the position is not restored afterwards.
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return GetLastError();
    bytes->clear();
    *whole = true;
    BYTE chunk[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &read, nullptr)) return GetLastError();
        if (read == 0) return ERROR_SUCCESS;
        // The chunk that would pass the limit is dropped entirely. With 16 MiB, 256 full chunks
        // fit and the next read returns 0, so *whole stays true; one byte more makes the 257th
        // read clear it.
        if (bytes->size() + read > limit) {
            *whole = false;
            return ERROR_SUCCESS;
        }
        bytes->insert(bytes->end(), chunk, chunk + read);
        // A file read short of the count has reached its end.
        if (read < sizeof chunk) return ERROR_SUCCESS;
    }
}

// Up to `limit` bytes of a file just opened, from its start; *whole tells
// whether that was all of it. The buffer is one byte longer than the file was
// at open, so that a file that kept its length is read, and found to end, in
// one read: a regular file read short has reached its end.
DWORD ReadOpenedFile(const HostFile& file, std::size_t limit, std::vector<BYTE>* bytes, bool* whole) {
    const struct stat& status = file.OpenedStatus();
    const bool regular = S_ISREG(status.st_mode);
    // A 100-byte file gets 101 bytes; one above the limit gets limit + 1, just enough to show that
    // it is too long. Other kinds of file start with 65536, as their size is no guide.
    bytes->resize(regular ? static_cast<std::size_t>(std::clamp<off_t>(status.st_size, 0, static_cast<off_t>(limit))) + 1 : 65536);
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(file.Fd(), bytes->data() + have, bytes->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes->clear();
            return Win32ErrorFromErrno(errno);
        }
        // Must be worked out before have grows. Pipes and devices may return less than asked with
        // more to come, so for them only 0 means the end.
        const bool end = n == 0 || (regular && have + static_cast<std::size_t>(n) < bytes->size());
        have += static_cast<std::size_t>(n);
        if (have > limit) {
            bytes->resize(limit);
            *whole = false;
            return ERROR_SUCCESS;
        }
        if (end) break;
        // A full buffer would make the next read ask for 0 bytes, and its 0 would look like the
        // end. The cap of limit + 1 leaves room for the byte that proves the file too long.
        if (have == bytes->size()) bytes->resize(std::min(have * 2, limit + 1));
    }
    bytes->resize(have);
    *whole = true;
    return ERROR_SUCCESS;
}

}  // namespace

VersionRecord MakeVersionRecord(WORD major, WORD minor, WORD build, WORD revision) {
    VersionRecord version;
    version.fileVersion[0] = major;
    version.fileVersion[1] = minor;
    version.fileVersion[2] = build;
    version.fileVersion[3] = revision;
    Translation english{0x0409, 0x04B0};
    version.translations.push_back(english);
    version.strings.push_back({english, L"FileVersion",
                               std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." +
                                   std::to_wstring(build) + L"." + std::to_wstring(revision)});
    return version;
}

// Only what is set gets a record, so an empty ImageRecord gives just the 12-byte header, which
// ParseImage accepts.
std::vector<BYTE> BuildImage(const ImageRecord& record) {
    Writer w;
    w.Bytes(kMagic, sizeof kMagic);
    w.U16(kFormatVersion);
    w.U16(0);
    if (!record.driverName.empty()) {
        Writer name;
        name.Text(record.driverName);
        w.Record("NAME", name.Out());
    }
    if (record.machine != IMAGE_FILE_MACHINE_UNKNOWN) {
        Writer machine;
        machine.U16(record.machine);
        w.Record("MACH", machine.Out());
    }
    if (record.version) w.Record("VERS", VersionPayload(*record.version));
    // Has to stay the last record: the digest covers all that w holds so far, header included, and
    // ParseImage refuses anything after SIGN.
    if (record.signature) {
        std::uint64_t digest = Fnv1a64(w.Out());
        // With every bit flipped the digest cannot equal the real hash, so the signature reads
        // back as not valid.
        if (!record.signature->valid) digest = ~digest;
        Writer sign;
        sign.U8(1);
        sign.U64(digest);
        sign.Text(record.signature->signer);
        w.Record("SIGN", sign.Out());
    }
    return std::move(w.Out());
}

ImageParse ParseImage(std::span<const BYTE> bytes, ImageRecord* record) {
    *record = ImageRecord{};
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return ImageParse::NotAnImage;
    Reader r(bytes);
    r.Take(sizeof kMagic);
    // A file that ends after the version word reads 0 for the next one, which would pass; only Ok
    // catches it.
    if (r.U16() != kFormatVersion || r.U16() != 0 || !r.Ok()) return ImageParse::Malformed;
    bool seenMachine = false;
    while (!r.AtEnd()) {
        // Taken before the tag is read, because the digest covers the bytes up to the SIGN tag but
        // not the tag itself.
        std::size_t tagPos = r.Pos();
        auto tagBytes = r.Take(4);
        DWORD size = r.U32();
        auto payload = r.Take(size);
        // One test covers tag, length and payload. It must precede the use of tagBytes, which is
        // empty after a failed Take.
        if (!r.Ok()) return ImageParse::Malformed;
        std::string_view tag(reinterpret_cast<const char*>(tagBytes.data()), 4);
        if (tag == "SIGN") {
            // The signature covers everything before it, so nothing may follow.
            Reader s(payload);
            BYTE present = s.U8();
            std::uint64_t digest = s.U64();
            std::wstring signer = s.Text();
            if (!s.Ok() || !s.AtEnd() || present != 1 || !r.AtEnd()) return ImageParse::Malformed;
            // A digest that does not match is no parse error: the result is still Ok, with the
            // signature marked not valid.
            record->signature = SignatureRecord{digest == Fnv1a64(bytes.first(tagPos)), signer};
            break;
        }
        if (!ParseRecord(tag, payload, record, &seenMachine)) return ImageParse::Malformed;
    }
    return ImageParse::Ok;
}

namespace {

ImageFile Parsed(const std::vector<BYTE>& bytes, bool whole) {
    ImageFile file;
    file.parse = ParseImage(bytes, &file.record);
    // A file cut at the limit could still parse if the cut fell between two records, so it is
    // turned down here. NotAnImage stays as it is.
    if (!whole && file.parse == ImageParse::Ok) file.parse = ImageParse::Malformed;
    if (file.parse != ImageParse::Ok) file.record = ImageRecord{};
    return file;
}

}  // namespace

ImageFile ReadImageFile(const std::wstring& path) {
    // Shared with every other open: a loader may still hold the file it has
    // just written when it asks for its version or signature.
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (IsDeviceNamespacePath(path)) {
        HANDLE handle =
            CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            ImageFile file;
            file.error = GetLastError();
            return file;
        }
        ImageFile file = ReadImage(handle);
        CloseHandle(handle);
        return file;
    }
    // A file goes straight to its descriptor, without a handle: CreateFileW's
    // rules, and a read sized by the file's length at open.
    const auto host = HostFile::Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    std::vector<BYTE> bytes;
    bool whole = false;
    // When the open fails, the last error holds the reason and has to be fetched before another
    // call can change it.
    const DWORD error = host ? ReadOpenedFile(*host, kMaxImageBytes, &bytes, &whole) : GetLastError();
    if (error != ERROR_SUCCESS) {
        ImageFile file;
        file.error = error;
        return file;
    }
    return Parsed(bytes, whole);
}

// The handle stays open and remains the caller's to close, but its file position moves.
ImageFile ReadImage(HANDLE handle) {
    std::vector<BYTE> bytes;
    bool whole = false;
    const DWORD error = ReadFilePrefix(handle, kMaxImageBytes, &bytes, &whole);
    if (error != ERROR_SUCCESS) {
        ImageFile file;
        file.error = error;
        return file;
    }
    return Parsed(bytes, whole);
}

}  // namespace platform
