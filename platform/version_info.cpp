/*
 * Answers version queries in two stages. The first finds a file's version record, from the build
 * for the running program and from the image file otherwise, and serialises it into one flat block
 * in the caller's buffer. The second, VerQueryValueW, needs nothing but that block: it walks the
 * block by offsets and hands out pointers into it. Writer and reader share only the layout
 * described below, so BuildBlock and the query code must change together. No state is kept between
 * calls, and each size or fill call looks the file up afresh.
 */
#include "platform/version_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string_view>
#include <string>
#include <vector>

#include "platform/image_file.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

using platform::VersionRecord;

// Block layout, every part 4-byte aligned:
//   DWORD magic, DWORD size of the block
//   VS_FIXEDFILEINFO
//   DWORD n, n x DWORD (language | code page << 16)
//   DWORD m, m x entry: DWORD entry bytes, DWORD key characters, DWORD value
//     characters, WCHAR key[] and WCHAR value[] with their terminators;
//     the key is "StringFileInfo\040904b0\FileVersion"
constexpr DWORD kBlockMagic = 0x42564643;  // "CFVB"
constexpr DWORD kHeaderBytes = 8;
constexpr DWORD kFixedOffset = kHeaderBytes;
// 8 + 13 fields of 4 bytes = 60; the translation count sits here, and whatever follows the
// translations has no fixed offset.
constexpr DWORD kTranslationsOffset = kFixedOffset + sizeof(VS_FIXEDFILEINFO);
constexpr DWORD kEntryHeaderBytes = 12;

struct VersionSource {
    VersionRecord record;
    DWORD fileType = VFT_APP;
};

// The build's version, "1.318.0.0", as four fields.
VersionRecord ProgramRecord() {
    // A field that is missing or does not parse keeps its 0, since from_chars leaves the value
    // alone on failure.
    WORD fields[4] = {0, 0, 0, 0};
    std::string_view text = CABRAFLUX_FILE_VERSION;
    for (WORD& field : fields) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), field);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    }
    return platform::MakeVersionRecord(fields[0], fields[1], fields[2], fields[3]);
}

// Whether lexically_normal() leaves a path as it is: no repeated separator
// and no "." or ".." component.
bool LexicallyNormal(std::string_view path) {
    // "<=" lets the empty component after a final '/' be visited too. In "/a//b" the empty part at
    // 3 is neither first nor last, so the path is not normal; "/a/" passes.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        // An empty component is the root before the first '/' or what
        // follows a final one; anywhere else a repeated separator.
        if (part == "." || part == ".." || (part.empty() && start != 0 && end != path.size())) return false;
        start = end + 1;
    }
    return true;
}

// Compares the names first and asks the file system only when they differ. Two paths that are
// already normal are compared as plain strings, which gives the same answer without building path
// objects. Hard links and symbolic links are caught by the device and inode numbers at the end.
bool IsProgramFile(const std::wstring& path) {
    const std::string file = platform::WideToUtf8(path);
    const std::string program = platform::WideToUtf8(platform::CurrentProcess().ImagePath());
    if (LexicallyNormal(file) && LexicallyNormal(program) ? file == program
                                                          : std::filesystem::path(file).lexically_normal() ==
                                                                std::filesystem::path(program).lexically_normal())
        return true;
    // The same file under another name. The program is looked at first: where
    // it is no file, no other name can be it.
    // Like std::filesystem::equivalent, a device, pipe or socket is nobody's
    // other name.
    auto plain = [](const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); };
    struct stat programStatus, fileStatus;
    return stat(program.c_str(), &programStatus) == 0 && plain(programStatus) &&
           stat(file.c_str(), &fileStatus) == 0 && plain(fileStatus) && programStatus.st_dev == fileStatus.st_dev &&
           programStatus.st_ino == fileStatus.st_ino;
}

// The version record of a file, or the Win32 code that says why none.
DWORD FindVersionSource(LPCWSTR fileName, VersionSource* source) {
    // Every failure leaves as a return value; the exported functions turn it into the last error.
    if (fileName == nullptr || *fileName == 0) return ERROR_INVALID_PARAMETER;
    std::wstring path(fileName);
    // Has to come before the image is read: the running program's version comes from the build,
    // not from its file.
    if (IsProgramFile(path)) {
        source->record = ProgramRecord();
        source->fileType = VFT_APP;
        return ERROR_SUCCESS;
    }
    platform::ImageFile image = platform::ReadImageFile(path);
    // An error from reading the file is passed on as it is, so a caller can tell it from a
    // readable file that has no version record.
    if (image.error != ERROR_SUCCESS) return image.error;
    if (image.parse != platform::ImageParse::Ok || !image.record.version) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    source->record = *image.record.version;
    source->fileType = image.record.driverName.empty() ? VFT_APP : VFT_DRV;
    return ERROR_SUCCESS;
}

std::wstring TranslationKey(const platform::Translation& t) {
    // Eight hex digits and the terminator: language 0x0409 with code page 0x04B0 gives "040904b0".
    // The digits are lower case, which does not matter to queries because both sides are folded.
    wchar_t text[9];
    std::swprintf(text, 9, L"%04x%04x", t.language, t.codePage);
    return text;
}

// Grows the block and copies the bytes in; inserting from a pointer range
// makes GCC's optimiser warn about bounds it cannot see.
void PutBytes(std::vector<BYTE>& block, const void* bytes, std::size_t count) {
    const std::size_t at = block.size();
    block.resize(at + count);
    std::memcpy(block.data() + at, bytes, count);
}

void PutDword(std::vector<BYTE>& block, DWORD value) { PutBytes(block, &value, sizeof value); }

// The terminator is stored too, so a query can return a pointer straight into the block as a C
// string.
void PutText(std::vector<BYTE>& block, const std::wstring& text) {
    PutBytes(block, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

// MAKELONG takes the low word first, hence v[1] before v[0]: 1.318 becomes 0x0001013E. The product
// version repeats the file version, and fields not set here stay zero.
VS_FIXEDFILEINFO FixedInfo(const VersionSource& source) {
    const WORD* v = source.record.fileVersion;
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = MAKELONG(v[1], v[0]);
    fixed.dwFileVersionLS = MAKELONG(v[3], v[2]);
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = source.fileType;
    fixed.dwFileSubtype = source.fileType == VFT_DRV ? VFT2_DRV_SYSTEM : 0;
    return fixed;
}

std::vector<BYTE> BuildBlock(const VersionSource& source) {
    // The header's room is reserved first and filled in last, when the total size is known.
    std::vector<BYTE> block(kHeaderBytes);
    VS_FIXEDFILEINFO fixed = FixedInfo(source);
    PutBytes(block, &fixed, sizeof fixed);
    PutDword(block, static_cast<DWORD>(source.record.translations.size()));
    for (const platform::Translation& t : source.record.translations) PutDword(block, MAKELONG(t.language, t.codePage));
    PutDword(block, static_cast<DWORD>(source.record.strings.size()));
    for (const platform::VersionString& s : source.record.strings) {
        std::wstring key = L"StringFileInfo\\" + TranslationKey(s.translation) + L"\\" + s.name;
        DWORD keyChars = static_cast<DWORD>(key.size() + 1);
        DWORD valueChars = static_cast<DWORD>(s.value.size() + 1);
        PutDword(block, kEntryHeaderBytes + (keyChars + valueChars) * sizeof(WCHAR));
        PutDword(block, keyChars);
        PutDword(block, valueChars);
        PutText(block, key);
        PutText(block, s.value);
    }
    DWORD header[2] = {kBlockMagic, static_cast<DWORD>(block.size())};
    std::memcpy(block.data(), header, sizeof header);
    return block;
}

// A bounded view of a block as VerQueryValueW reads it.
class BlockView {
public:
    // Reads eight bytes before anything can be checked, so the block must be at least that long;
    // GetFileVersionInfoW refuses smaller buffers for this reason. The size is taken from the
    // block itself, as VerQueryValueW is not told one.
    explicit BlockView(const BYTE* block) : m_block(block) {
        DWORD header[2];
        std::memcpy(header, block, sizeof header);
        m_valid = header[0] == kBlockMagic && header[1] >= kHeaderBytes;
        m_size = m_valid ? header[1] : 0;
    }
    bool Valid() const { return m_valid; }
    // Subtracting after the first test avoids the overflow that offset + bytes could have. With a
    // size of 100, offset 96 holds 4 bytes but not 5.
    bool Holds(std::size_t offset, std::size_t bytes) const { return offset <= m_size && bytes <= m_size - offset; }
    const BYTE* At(std::size_t offset) const { return m_block + offset; }
    // Does no bounds check, and neither does At: call Holds for the range first.
    DWORD Dword(std::size_t offset) const {
        DWORD v;
        std::memcpy(&v, m_block + offset, 4);
        return v;
    }

private:
    const BYTE* m_block;
    DWORD m_size = 0;
    bool m_valid = false;
};

// Folds ASCII letters only, so the result does not depend on the locale.
std::wstring Folded(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// The caller gets a pointer into its own block, not a copy: it is valid only as long as that
// buffer is, and must not be freed separately.
BOOL Answer(LPVOID* buffer, UINT* length, const void* data, UINT size) {
    *buffer = const_cast<void*>(data);
    *length = size;
    return TRUE;
}

BOOL NotFound() {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
}

// Scans the entries in order for a key that is already folded and has no leading backslash. The
// first match wins.
BOOL QueryString(const BlockView& view, std::size_t offset, const std::wstring& key, LPVOID* buffer,
                 UINT* length) {
    if (!view.Holds(offset, 4)) return NotFound();
    DWORD count = view.Dword(offset);
    offset += 4;
    for (DWORD i = 0; i < count && view.Holds(offset, kEntryHeaderBytes); ++i) {
        DWORD entryBytes = view.Dword(offset);
        DWORD keyChars = view.Dword(offset + 4);
        DWORD valueChars = view.Dword(offset + 8);
        // An entry must lie wholly inside the block, so a value cut in half is never returned. The
        // sum is done in size_t so that large counts cannot wrap round to a matching 32-bit size.
        // Zero counts are refused because even an empty text has its terminator, and keyChars - 1
        // below relies on that.
        if (keyChars == 0 || valueChars == 0 || !view.Holds(offset, entryBytes) ||
            entryBytes != kEntryHeaderBytes + (std::size_t{keyChars} + valueChars) * sizeof(WCHAR))
            return NotFound();
        const auto* entryKey = reinterpret_cast<const WCHAR*>(view.At(offset + kEntryHeaderBytes));
        if (Folded(std::wstring(entryKey, keyChars - 1)) == key)
            return Answer(buffer, length, entryKey + keyChars, valueChars);
        offset += entryBytes;
    }
    return NotFound();
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    VersionSource source;
    DWORD error = FindVersionSource(fileName, &source);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    // Building the whole block just to measure it keeps this size equal to what
    // GetFileVersionInfoW builds from the same record.
    return static_cast<DWORD>(BuildBlock(source).size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
    // Room for the header is the least that can be accepted, since a shortened block still needs
    // its magic and size.
    if (data == nullptr || size < kHeaderBytes) {
        SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    VersionSource source;
    DWORD error = FindVersionSource(fileName, &source);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    std::vector<BYTE> block = BuildBlock(source);
    if (size < block.size()) {
        // Cut short: the block then says it ends where the buffer does.
        block.resize(size);
        // Offset 4 is the header's size field. With a 64-byte buffer the fixed info, which ends at
        // 60, can still be queried, while a non-empty translation list and the strings are
        // reported as not found.
        std::memcpy(block.data() + 4, &size, 4);
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BlockView view(static_cast<const BYTE*>(block));
    if (!view.Valid()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::wstring key(subBlock);
    // Built keys have no leading backslash. For "\" or an empty name nothing is left, which
    // selects the fixed info below.
    key.erase(0, key.find_first_not_of(L'\\'));
    key = Folded(key);

    if (key.empty()) {
        if (!view.Holds(kFixedOffset, sizeof(VS_FIXEDFILEINFO))) return NotFound();
        return Answer(buffer, length, view.At(kFixedOffset), sizeof(VS_FIXEDFILEINFO));
    }
    if (!view.Holds(kTranslationsOffset, 4)) return NotFound();
    DWORD translations = view.Dword(kTranslationsOffset);
    // Needed for string queries as well: the string table starts right behind this list, so a list
    // that does not fit leaves no way to find it.
    std::size_t translationBytes = std::size_t{translations} * 4;
    if (!view.Holds(kTranslationsOffset + 4, translationBytes)) return NotFound();
    if (key == L"varfileinfo\\translation") {
        if (translations == 0) return NotFound();
        return Answer(buffer, length, view.At(kTranslationsOffset + 4), static_cast<UINT>(translationBytes));
    }
    // Tests for the prefix; any other name fails here without a scan.
    if (key.rfind(L"stringfileinfo\\", 0) != 0) return NotFound();
    return QueryString(view, kTranslationsOffset + 4 + translationBytes, key, buffer, length);
}
