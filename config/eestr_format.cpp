#include "config/eestr_format.h"

#include <cstring>

#include "config/ic_type_ini.h"
#include "config/text_convert.h"

namespace {

constexpr BYTE kStringDescriptorType = 3;
constexpr int kMainLengthCap = 64;
constexpr int kMinDescriptorLength = 2;
constexpr int kInquiryTextsLength = 28;  // vendor 8, product 16, revision 4

// The text of the work area up to its first zero byte.
std::wstring WorkText(const BYTE* work) {
    const char* text = reinterpret_cast<const char*>(work);
    return AnsiToCString(std::string(text, strnlen(text, kStringAreaMax)));
}

// Area length of the chips whose string area runs up to a fixed position.
bool EndsAtConfigAddr(const std::wstring& icName) {
    return icName == L"HX8111" || icName == L"HX8112";
}

int ClampAreaLength(int length) {
    return (length >= 0 && length <= kStringAreaMax) ? length : 0;
}

// One text as it goes into a descriptor; false when it cannot be read back
// from one (its length would not fit the length byte).
bool DescriptorText(const std::wstring& text, std::size_t maxBytes, std::string& ansi) {
    ansi = CStringToAnsi(text);
    return ansi.size() <= maxBytes;
}

}  // namespace

int GetStringAreaLength(const BYTE* image, DWORD imageLength, BYTE stringAddr, BYTE configAddr,
                        BYTE preOffset) {
    if (EndsAtConfigAddr(g_strIcName)) return ClampAreaLength(configAddr - stringAddr);
    if (image == nullptr || configAddr >= imageLength) return 0;
    int length = image[configAddr] + preOffset - stringAddr;
    if (g_strIcName == L"HX8101") {
        if (imageLength <= 10) return 0;
        if (image[9] * 256 + image[10] >= 0x0110) length -= 16;
    }
    return ClampAreaLength(length);
}

CEestrFormat::CEestrFormat() {
    std::memset(m_byWork, 0, sizeof(m_byWork));
}

void CEestrFormat::ClearStrings() {
    for (auto& text : m_strMain) text.clear();
    for (auto& text : m_strIndexed) text.clear();
}

bool CEestrFormat::CopyDescriptorText(const BYTE* area, DWORD bytesLeft, int pos, int n) {
    if (static_cast<DWORD>(pos + n) > bytesLeft) return false;
    std::memcpy(m_byWork, area + pos + 2, static_cast<std::size_t>(n - 2));
    return true;
}

void CEestrFormat::ParseStrings(const BYTE* image, DWORD imageLength, BYTE stringAddr,
                                BYTE configAddr, BYTE preOffset) {
    ClearStrings();
    const int length = GetStringAreaLength(image, imageLength, stringAddr, configAddr, preOffset);
    if (image == nullptr || length == 0 || stringAddr >= imageLength) return;
    const BYTE* area = image + stringAddr;
    const DWORD bytesLeft = imageLength - stringAddr;

    int pos = 0;
    for (auto& text : m_strMain) {
        if (pos >= length || static_cast<DWORD>(pos) >= bytesLeft) return;
        std::memset(m_byWork, 0, sizeof(m_byWork));
        int n = area[pos];
        if (n >= length) return;
        if (n >= kMainLengthCap) {
            n = kMainLengthCap;
        } else if (n < kMinDescriptorLength) {
            return;
        }
        if (!CopyDescriptorText(area, bytesLeft, pos, n)) return;
        text = WorkText(m_byWork);
        pos += n;
    }

    for (int count = 0; count < 8; ++count) {
        if (pos >= length || static_cast<DWORD>(pos) >= bytesLeft) return;
        std::memset(m_byWork, 0, sizeof(m_byWork));
        const BYTE head = area[pos];
        const int n = head & 0x1F;
        const int index = head >> 5;
        if (n >= length || n < kMinDescriptorLength) return;
        if (!CopyDescriptorText(area, bytesLeft, pos, n)) return;
        m_strIndexed[index] = WorkText(m_byWork);
        pos += n;
    }
}

namespace {

// The SCSI inquiry texts fill the 28 bytes before the configuration offset,
// which for most chips are the last 28 bytes of the string area. A build
// whose descriptors end before them clears only the bytes up to them, so
// writing a USB or LUN string leaves the inquiry texts as they were. At
// least one zero byte must end the descriptors, or a parse would read the
// vendor text as one more; descriptors that leave no room for it take the
// whole area, as they always did.
std::size_t WrittenLength(const BYTE* image, DWORD imageLength, BYTE stringAddr, BYTE configAddr,
                          BYTE preOffset, int length, int used) {
    if (configAddr >= imageLength) return static_cast<std::size_t>(length);
    const int offset = (image[configAddr] + preOffset) & 0xFF;
    const int inquiryAt = offset - kInquiryTextsLength - stringAddr;
    if (offset >= kInquiryTextsLength && inquiryAt > used && inquiryAt < length) {
        return static_cast<std::size_t>(inquiryAt);
    }
    return static_cast<std::size_t>(length);
}

}  // namespace

bool CEestrFormat::BuildStrings(BYTE* image, DWORD imageLength, BYTE stringAddr, BYTE configAddr,
                                BYTE preOffset) {
    const int length = GetStringAreaLength(image, imageLength, stringAddr, configAddr, preOffset);

    std::string main[3];
    std::string indexed[8];
    int needed = 0;
    for (int i = 0; i < 3; ++i) {
        if (m_strMain[i].empty()) continue;
        if (!DescriptorText(m_strMain[i], kMaxMainStringBytes, main[i])) return false;
        needed += static_cast<int>(main[i].size()) + 2;
    }
    for (int k = 0; k < 8; ++k) {
        if (m_strIndexed[k].empty()) continue;
        if (!DescriptorText(m_strIndexed[k], kMaxIndexedStringBytes, indexed[k])) return false;
        needed += static_cast<int>(indexed[k].size()) + 2;
    }
    if (needed > length) return false;
    if (length > 0 && (image == nullptr || stringAddr + static_cast<DWORD>(length) > imageLength)) {
        return false;
    }

    std::memset(m_byWork, 0, sizeof(m_byWork));
    std::size_t p = 0;
    auto put = [&](BYTE head, const std::string& text) {
        m_byWork[p] = head;
        m_byWork[p + 1] = kStringDescriptorType;
        std::memcpy(m_byWork + p + 2, text.data(), text.size());
        p += text.size() + 2;
    };
    bool allMain = true;
    for (int i = 0; i < 3 && allMain; ++i) {
        if (m_strMain[i].empty()) {
            allMain = false;
        } else {
            put(static_cast<BYTE>(main[i].size() + 2), main[i]);
        }
    }
    for (int k = 0; k < 8 && allMain; ++k) {
        if (m_strIndexed[k].empty()) continue;
        put(static_cast<BYTE>(((indexed[k].size() + 2) & 0x1F) | (k << 5)), indexed[k]);
    }

    if (length > 0) std::memcpy(image + stringAddr, m_byWork, WrittenLength(image, imageLength, stringAddr,
                                                                         configAddr, preOffset, length,
                                                                         static_cast<int>(p)));
    return true;
}

void CEestrFormat::SetManuString(const std::wstring& text) {
    m_strMain[0] = text;
}

void CEestrFormat::SetProdString(const std::wstring& text) {
    m_strMain[1] = text;
}

void CEestrFormat::SetSeriString(const std::wstring& text) {
    m_strMain[2] = text;
}

void CEestrFormat::SetIndexedString(int index, const std::wstring& text) {
    if (index < 0 || index >= 8) return;
    m_strIndexed[index] = text;
}
