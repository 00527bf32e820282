#include "engine/mp_config.h"

#include <cstdlib>
#include <cstring>

#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/paths.h"
#include "platform/files.h"
#include "platform/resources.h"

namespace {

constexpr DWORD kKeepBufferSize = 22;
// A firmware file of exactly 256 KB carries a 128 KB image.
constexpr DWORD kDoubleImageFileSize = 0x40000;
constexpr DWORD kImageSize = 0x20000;
// Images that carry one of these words at 0x7EFB are not downloaded.
constexpr DWORD kRefusedWordAt = 0x7EFB;
constexpr WORD kRefusedWords[] = {0x6551, 0x6560};

void FreeBuffer(BYTE*& buffer) {
    if (buffer) std::free(buffer);
    buffer = nullptr;
}

// The length of the file at the path, when it names a file whose length
// fits an image length.
bool ImageFileLength(const std::wstring& path, DWORD& length) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (data.nFileSizeHigh != 0) return false;
    length = data.nFileSizeLow;
    return true;
}

// Reads the first bytes of the file at path into a new image: the steps the
// device image and the file image share. The old image is freed and its
// vendor area forgotten first; the file's whole length, or `readLength`
// when given, is what is read. 0 with no image when the path is empty, does
// not name a file, or the file is empty, too long or unreadable.
int LoadImageFile(std::wstring path, BYTE*& image, DWORD& imageLength, BYTE*& vendorArea,
                  DWORD (*readLength)(DWORD fileLength)) {
    if (path.empty() || !MakeAbsolutePath(path) || !FileExists(path)) return 0;
    FreeBuffer(image);
    imageLength = 0;
    vendorArea = nullptr;
    DWORD fileLength = 0;
    if (!ImageFileLength(path, fileLength) || fileLength == 0) return 0;
    const DWORD length = readLength(fileLength);
    BYTE* bytes = static_cast<BYTE*>(std::malloc(length));
    if (bytes == nullptr) return 0;
    if (!ReadFileData(path, bytes, length)) {
        std::free(bytes);
        return 0;
    }
    image = bytes;
    imageLength = length;
    return 1;
}

DWORD WholeFile(DWORD fileLength) { return fileLength; }

DWORD DownloadLength(DWORD fileLength) { return fileLength == kDoubleImageFileSize ? kImageSize : fileLength; }

}  // namespace

CMpConfig::CMpConfig() = default;

CMpConfig::~CMpConfig() { ReleaseConfig(); }

void CMpConfig::ReleaseConfig() {
    FreeBuffer(m_pDevImage);
    FreeBuffer(m_pFileImage);
    m_dwDevImageLen = 0;
    m_dwFileImageLen = 0;
    m_pDevVendorArea = nullptr;
    m_pFileVendorArea = nullptr;
    FreeFlowBuffers();
    for (std::wstring* text : {&m_strVersionText, &m_strFw2Path, &m_strFw1Path, &m_strDownloadFilePath,
                               &m_strDevImagePath}) {
        text->clear();
        text->shrink_to_fit();
    }
}

void CMpConfig::FreeFlowBuffers() {
    FreeBuffer(m_pKeepBuffer1);
    FreeBuffer(m_pKeepBuffer2);
    FreeBuffer(m_pReadBackBuffer1);
    FreeBuffer(m_pReadBackBuffer2);
}

void CMpConfig::LoadDefaultBin() {
    int resourceId = 0;
    if (g_pIcTypeIni && !g_pIcTypeIni->m_listIniNames.empty() && GetDefBinResourceId(resourceId)) {
        HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(static_cast<WORD>(resourceId)), L"BINARY");
        if (resource == nullptr) return;
        HGLOBAL loaded = LoadResource(nullptr, resource);
        const BYTE* bytes = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
        if (bytes == nullptr) return;
        const DWORD size = SizeofResource(nullptr, resource);
        BYTE* image = nullptr;
        if (size != 0) {
            image = static_cast<BYTE*>(std::malloc(size));
            // Without memory the old image stays, as for a missing resource.
            if (image == nullptr) return;
            std::memcpy(image, bytes, size);
        }
        FreeBuffer(m_pDevImage);
        m_pDevVendorArea = nullptr;
        m_pDevImage = image;
        m_dwDevImageLen = size;
        return;
    }
    if (m_pDevImage) std::memset(m_pDevImage, 0xFF, m_dwDevImageLen);
}

int CMpConfig::LoadDevImage() {
    return LoadImageFile(m_strDevImagePath, m_pDevImage, m_dwDevImageLen, m_pDevVendorArea, WholeFile);
}

int CMpConfig::LoadDownloadFile() {
    if (!LoadImageFile(m_strDownloadFilePath, m_pFileImage, m_dwFileImageLen, m_pFileVendorArea, DownloadLength))
        return 0;
    if (m_dwFileImageLen >= kImageSize) {
        const WORD word = static_cast<WORD>((m_pFileImage[kRefusedWordAt] << 8) | m_pFileImage[kRefusedWordAt + 1]);
        for (WORD refused : kRefusedWords)
            if (word == refused) return 0;
    }
    return 1;
}

int CMpConfig::GetFileChecksum() {
    if (m_pFileImage == nullptr) return 0;
    DWORD sum = 0;
    for (DWORD i = 0; i < m_dwFileImageLen; ++i) sum += m_pFileImage[i];
    return static_cast<int>(sum);
}

void CMpConfig::SetDownloadFilePath(const std::wstring& path) { m_strDownloadFilePath = path; }

int CMpConfig::AllocFlowBuffers(DWORD length) {
    FreeFlowBuffers();
    if (SMHostType == 0) {
        if (!(m_pKeepBuffer1 = static_cast<BYTE*>(std::malloc(kKeepBufferSize)))) return 0;
        if (!(m_pKeepBuffer2 = static_cast<BYTE*>(std::malloc(kKeepBufferSize)))) return 0;
    }
    // malloc(0) may give null; a zero-length buffer is still one that exists.
    const std::size_t size = length ? length : 1;
    if (!(m_pReadBackBuffer1 = static_cast<BYTE*>(std::malloc(size)))) return 0;
    if (!(m_pReadBackBuffer2 = static_cast<BYTE*>(std::malloc(size)))) return 0;
    return 1;
}

HostImage CMpConfig::GetDevImage() { return HostImage{m_pDevImage, m_dwDevImageLen, m_pDevVendorArea}; }

HostImage CMpConfig::GetFileImage() { return HostImage{m_pFileImage, m_dwFileImageLen, m_pFileVendorArea}; }
