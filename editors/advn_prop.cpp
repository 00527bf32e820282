#include "editors/advn_prop.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cwctype>

#include "platform/format.h"

CAdvnProp::CAdvnProp() = default;

// The grid owns the groups and the items; the lists only point at them.
CAdvnProp::~CAdvnProp() = default;

CMFCPropertyGridProperty* CAdvnProp::FindGroupProperty(const std::wstring& name) const {
    for (CMFCPropertyGridProperty* group : m_listGroups)
        if (group && group->GetName() == name) return group;
    return nullptr;
}

namespace {

DWORD HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return static_cast<DWORD>(c - L'0');
    if (c >= L'a' && c <= L'f') return static_cast<DWORD>(c - L'a' + 10);
    if (c >= L'A' && c <= L'F') return static_cast<DWORD>(c - L'A' + 10);
    return 0;
}

// As the Windows C library's _wtoi: blanks, a sign, digits; a number past
// the 32-bit range gives INT_MAX or INT_MIN.
INT DecimalNumber(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - L'0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) magnitude = static_cast<long long>(INT_MAX) + 1;
    }
    long long value = negative ? -magnitude : magnitude;
    return static_cast<INT>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The largest value the bits under the mask hold.
DWORD FieldMaximum(DWORD mask) { return mask == 0 ? 0 : mask >> std::countr_zero(mask); }

}  // namespace

DWORD ParseTypedNumber(const std::wstring& text) {
    if (text.rfind(L"0x", 0) == 0) {
        DWORD value = 0;
        for (wchar_t c : text) value = (value << 4) | HexDigit(c);
        return value;
    }
    return static_cast<DWORD>(DecimalNumber(text));
}

DWORD CAdvnProp::ParseOptionValue(std::size_t itemPosition, const std::wstring& text) const {
    if (itemPosition >= m_listItems.size()) return 0;
    const AdvnPropItem& item = m_listItems[itemPosition];
    if (!item.optionTexts.empty()) {
        auto at = std::find(item.optionTexts.begin(), item.optionTexts.end(), text);
        if (at == item.optionTexts.end()) return static_cast<DWORD>(item.optionTexts.size() - 1);
        return static_cast<DWORD>(at - item.optionTexts.begin());
    }
    // A scale of 0 never comes from the item tables; it is taken as 1 rather
    // than dividing by it.
    const DWORD scale = item.scale == 0 ? 1 : item.scale;
    // Without a maximum of its own an item is limited by its field: a larger
    // number is stored as the largest value the field holds, not cut to its
    // low bits (nor to 0).
    const DWORD limit = item.maximum != 0 ? item.maximum : FieldMaximum(item.PropMask);
    return std::min(ParseTypedNumber(text) / scale, limit);
}

namespace {

// The value as the data mode shapes it for showing.
DWORD Shaped(DWORD value, BYTE dataMode) {
    if (dataMode == 13) return std::min<DWORD>(value, 0xFF);
    if (dataMode == 23 || dataMode == 24) return value > 0xFFFF ? 0 : value;
    return value;
}

INT SignedOf(DWORD shaped, BYTE dataMode) {
    if (dataMode == 13) return static_cast<signed char>(static_cast<BYTE>(shaped));
    if (dataMode == 23 || dataMode == 24) return static_cast<SHORT>(static_cast<WORD>(shaped));
    return static_cast<INT>(shaped);
}

}  // namespace

std::wstring FormatItemValue(DWORD value, BYTE dataMode) {
    const DWORD shaped = Shaped(value, dataMode);
    return platform::FormatW(L"0x%02X (%d)", shaped, SignedOf(shaped, dataMode));
}

std::wstring FormatScaledValue(DWORD value, BYTE dataMode, DWORD scale) {
    return platform::FormatW(L"%d", static_cast<INT>(Shaped(value, dataMode) * scale));
}
