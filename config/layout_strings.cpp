#include "config/layout_strings.h"

#include <algorithm>
#include <cstring>

#include "config/layout_readers.h"
#include "config/text_convert.h"

namespace {

// The string getters and the LUN string setter demand at least this much
// image.
constexpr DWORD kMinStringImage = 128;
constexpr INT kNoConfigByte = 255;
constexpr BYTE kMaxLunIndex = 7;

const LayoutEnableKeys kLunProdStringEnable{"FunEnableMode", "FunEnableAddr", "FunEnableMask", ""};

// Where the string area lies: "USBSTR Addr", "Config Addr" and "PreOffset",
// each taken as a byte.
struct StringAreaKeys {
    BYTE stringAddr;
    BYTE configAddr;
    BYTE preOffset;
};

DWORD KeyM1(const char* key, INT defaultValue) {
    const int section = g_pIcTypeIni->FindSection(kVendorInfoM1);
    return g_pIcTypeIni->GetIntAt(section, defaultValue, key);
}

// Whether the layout gives the image a string area: "Config DataMode"
// other than 255.
bool LayoutHasStringArea() {
    return static_cast<BYTE>(KeyM1("Config DataMode", kNoConfigByte)) != kNoConfigByte;
}

StringAreaKeys StringAreaOfLayout() {
    return {static_cast<BYTE>(KeyM1("USBSTR Addr", 9)), static_cast<BYTE>(KeyM1("Config Addr", 8)),
            static_cast<BYTE>(KeyM1("PreOffset", 0))};
}

// False when the image has no string area to work on: no chip-type
// description, no buffer, no string area in the layout or fewer than 128
// bytes.
bool FindStringArea(const BYTE* buffer, DWORD length, StringAreaKeys& area) {
    if (g_pIcTypeIni == nullptr || buffer == nullptr) return false;
    if (!LayoutHasStringArea() || length < kMinStringImage) return false;
    area = StringAreaOfLayout();
    return true;
}

void ParseArea(const BYTE* buffer, DWORD length, const StringAreaKeys& area) {
    g_pIcTypeIni->ParseStrings(buffer, length, area.stringAddr, area.configAddr, area.preOffset);
}

bool BuildArea(BYTE* buffer, DWORD length, const StringAreaKeys& area) {
    g_pIcTypeIni->m_byLastWritePos = area.stringAddr;
    return g_pIcTypeIni->BuildStrings(buffer, length, area.stringAddr, area.configAddr, area.preOffset);
}

bool TakeText(const std::wstring& found, std::wstring& text) {
    text = found;
    return !text.empty();
}

bool GetMainString(const BYTE* buffer, DWORD length, int index, std::wstring& text) {
    StringAreaKeys area{};
    if (!FindStringArea(buffer, length, area)) return false;
    ParseArea(buffer, length, area);
    return TakeText(g_pIcTypeIni->m_strMain[index], text);
}

// Position of the container id; 0 when the image has none.
DWORD ContainerIdAddr() {
    return static_cast<BYTE>(KeyM1("Contain Addr", 0));
}

bool ContainerIdFits(const BYTE* buffer, DWORD length, DWORD position) {
    return buffer != nullptr && position + kContainerIdBytes <= length;
}

// Bytes per group of the text form, between the dashes.
constexpr int kContainerIdGroups[] = {4, 2, 2, 2, 6};

std::wstring FormatContainerId(const BYTE* bytes) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text = L"{";
    for (int group : kContainerIdGroups) {
        if (text.size() > 1) text += L'-';
        for (int i = 0; i < group; ++i, ++bytes) {
            text += kDigits[*bytes >> 4];
            text += kDigits[*bytes & 0x0F];
        }
    }
    return text + L'}';
}

// The characters between the braces and dashes are not examined.
void ParseContainerId(const std::wstring& text, BYTE* bytes) {
    std::size_t pos = 1;
    for (int group : kContainerIdGroups) {
        for (int i = 0; i < group; ++i, pos += 2) *bytes++ = static_cast<BYTE>(HexTextToWord(text.substr(pos, 2)));
        ++pos;
    }
}

// An inquiry text's field: it starts this many bytes below the
// configuration offset and holds this many bytes.
struct InquiryField {
    DWORD below;
    DWORD size;
};

constexpr InquiryField kInquiryVendor{28, 8};
constexpr InquiryField kInquiryProduct{20, 16};
constexpr InquiryField kInquiryRevision{4, 4};
constexpr BYTE kInquiryBlockBytes = 28;

bool InquiryFieldStart(const BYTE* buffer, DWORD length, const InquiryField& field, DWORD& start) {
    BYTE offset = 0;
    if (buffer == nullptr || !g_pIcTypeIni->GetConfigOffset(buffer, length, &offset)) return false;
    if (offset < kInquiryBlockBytes) return false;
    start = offset - field.below;
    return start + field.size <= length;
}

bool GetInquiry(const BYTE* buffer, DWORD length, const InquiryField& field, std::wstring& text) {
    DWORD start = 0;
    if (g_pIcTypeIni == nullptr || !InquiryFieldStart(buffer, length, field, start)) return false;
    std::string bytes(reinterpret_cast<const char*>(buffer + start), field.size);
    // Trailing spaces go first, so blanks before a zero byte stay.
    bytes.erase(bytes.find_last_not_of(' ') + 1);
    bytes.erase(std::min(bytes.find('\0'), bytes.size()));
    text = AnsiToCString(bytes);
    return true;
}

bool SetInquiry(BYTE* buffer, DWORD length, const InquiryField& field, const std::wstring& text) {
    if (g_pIcTypeIni == nullptr) return false;
    g_pIcTypeIni->SetLunStrEnable(buffer, length);
    DWORD start = 0;
    if (!InquiryFieldStart(buffer, length, field, start)) return false;
    const std::string ansi = CStringToAnsi(text);
    std::memset(buffer + start, ' ', field.size);
    std::memcpy(buffer + start, ansi.data(), std::min<std::size_t>(ansi.size(), field.size));
    g_pIcTypeIni->m_byLastWritePos = static_cast<BYTE>(start);
    return true;
}

}  // namespace

bool LayoutGetManuString(const BYTE* buffer, DWORD length, std::wstring& text) {
    return GetMainString(buffer, length, 0, text);
}

bool LayoutGetProdString(const BYTE* buffer, DWORD length, std::wstring& text) {
    return GetMainString(buffer, length, 1, text);
}

bool LayoutGetSeriString(const BYTE* buffer, DWORD length, std::wstring& text) {
    return GetMainString(buffer, length, 2, text);
}

bool LayoutSetUsbStrings(BYTE* buffer, DWORD length, const std::wstring& manufacturer,
                         const std::wstring& product, const std::wstring& serialNumber) {
    if (g_pIcTypeIni == nullptr || buffer == nullptr) return false;
    // A layout without a string area has nothing to write, at any length:
    // that is done. Otherwise the area is rebuilt wherever it lies inside
    // the image, however short the image; an area that does not fit (or
    // strings that do not fit the area) fail the build, which then writes
    // nothing.
    if (!LayoutHasStringArea()) return true;
    const StringAreaKeys area = StringAreaOfLayout();
    ParseArea(buffer, length, area);
    g_pIcTypeIni->SetManuString(manufacturer);
    g_pIcTypeIni->SetProdString(product);
    g_pIcTypeIni->SetSeriString(serialNumber);
    return BuildArea(buffer, length, area);
}

bool LayoutGetLunProdString(const BYTE* buffer, DWORD length, BYTE lun, std::wstring& text) {
    StringAreaKeys area{};
    if (lun > kMaxLunIndex || !FindStringArea(buffer, length, area)) return false;
    ParseArea(buffer, length, area);
    return TakeText(g_pIcTypeIni->m_strIndexed[lun], text);
}

bool LayoutSetLunProdString(BYTE* buffer, DWORD length, BYTE lun, const std::wstring& text) {
    StringAreaKeys area{};
    if (lun > kMaxLunIndex || !FindStringArea(buffer, length, area)) return false;
    LayoutWriteEnableItem(kVendorInfoM1, kLunProdStringEnable, buffer, length);
    ParseArea(buffer, length, area);
    g_pIcTypeIni->SetIndexedString(lun, text);
    return BuildArea(buffer, length, area);
}

bool LayoutGetContainerId(const BYTE* buffer, DWORD length, std::wstring& text) {
    if (g_pIcTypeIni == nullptr) return false;
    const DWORD position = ContainerIdAddr();
    if (position == 0) return true;
    if (!ContainerIdFits(buffer, length, position)) return false;
    text = FormatContainerId(buffer + position);
    return true;
}

bool LayoutSetContainerId(BYTE* buffer, DWORD length, const std::wstring& text) {
    if (g_pIcTypeIni == nullptr) return false;
    const DWORD position = ContainerIdAddr();
    if (position == 0) return true;
    if (text.size() != kContainerIdTextLength || !ContainerIdFits(buffer, length, position)) return false;
    ParseContainerId(text, buffer + position);
    g_pIcTypeIni->m_byLastWritePos = static_cast<BYTE>(position);
    return true;
}

bool LayoutGetInquiryVendor(const BYTE* buffer, DWORD length, std::wstring& text) {
    return GetInquiry(buffer, length, kInquiryVendor, text);
}

bool LayoutGetInquiryProduct(const BYTE* buffer, DWORD length, std::wstring& text) {
    return GetInquiry(buffer, length, kInquiryProduct, text);
}

bool LayoutGetInquiryRevision(const BYTE* buffer, DWORD length, std::wstring& text) {
    return GetInquiry(buffer, length, kInquiryRevision, text);
}

bool LayoutSetInquiryVendor(BYTE* buffer, DWORD length, const std::wstring& text) {
    return SetInquiry(buffer, length, kInquiryVendor, text);
}

bool LayoutSetInquiryProduct(BYTE* buffer, DWORD length, const std::wstring& text) {
    return SetInquiry(buffer, length, kInquiryProduct, text);
}

bool LayoutSetInquiryRevision(BYTE* buffer, DWORD length, const std::wstring& text) {
    return SetInquiry(buffer, length, kInquiryRevision, text);
}
