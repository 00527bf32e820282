// The setting items of the vendor-info editors: one record per item (a bit
// field of the device image shown as a pick list or a number), and the base
// the property page and the PDO editor share, which keeps the grid groups,
// the items and the group combo box and turns a typed or picked text into
// the field value.
#pragma once

#include <string>
#include <vector>

#include "editors/color_property.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_grid.h"
#include "platform/win_types.h"

// One setting item. The fields keep the order and widths the chip-type INI
// fills them in.
struct AdvnPropItem {
    BYTE index = 255;  // low byte of the item's section number
    // The second enable condition.
    BYTE FunFunEnableMode = 0;
    INT FunFunEnableAddr = 0;
    BYTE FunFunEnableMask = 0;
    // The enable condition: 0 or 13 always in force, 11 when the bit is set,
    // 12 when it is clear.
    BYTE FunEnableMode = 0;
    INT FunEnableAddr = 0;
    BYTE FunEnableMask = 0;
    // The field, in the codec's terms.
    BYTE PropAddrMode = 0;
    BYTE PropAddr = 0;  // one byte: a larger INI value keeps its low byte
    DWORD PropMask = 0;
    BYTE DataMode = 0;
    BYTE PropChecksum = 0;
    std::wstring GroupName;
    std::wstring PropName;
    std::wstring PropDesp;
    // The options' names, and their field values (only where the position is
    // not the value).
    std::vector<std::wstring> optionTexts;
    std::vector<DWORD> optionValues;
    // The grid's objects (the grid owns them).
    CMFCPropertyGridProperty* group = nullptr;
    CColorProperty* property = nullptr;
    // Limits of a typed value: divided by the scale, then at most the
    // maximum (0: the largest value the field holds).
    DWORD maximum = 0;
    DWORD scale = 1;
    BYTE disabled = 0;  // shown but not editable
    // Fields that bound a typed value from below and above (mask 0: none).
    INT lowerBoundAddr = 0;
    DWORD lowerBoundMask = 0;
    INT upperBoundAddr = 0;
    DWORD upperBoundMask = 0;
};

class CAdvnProp {
public:
    CAdvnProp();
    virtual ~CAdvnProp();
    CAdvnProp(const CAdvnProp&) = delete;
    CAdvnProp& operator=(const CAdvnProp&) = delete;

    // The first group of the group list named exactly so (letter case
    // counts), or null.
    CMFCPropertyGridProperty* FindGroupProperty(const std::wstring& name) const;

    // The field value of an item's text. With options: the position of the
    // first option named exactly so, else the last position. Without: the
    // number the text writes ("0x..." hexadecimal, else decimal), divided by
    // the scale and limited to the maximum. An item position outside the
    // list gives 0.
    DWORD ParseOptionValue(std::size_t itemPosition, const std::wstring& text) const;

    // The grid groups in order of creation (the grid owns them), the items
    // in the order they were read, the group combo box.
    std::vector<CMFCPropertyGridProperty*> m_listGroups;
    std::vector<AdvnPropItem> m_listItems;
    CComboBox m_comboGroup;
};

// "0x%02X (%d)": data mode 13 shows the value as one byte (above 255: 255),
// in decimal as a signed byte; 23 and 24 as 16 bits (above 0xFFFF: 0),
// signed in decimal; any other mode the whole value.
std::wstring FormatItemValue(DWORD value, BYTE dataMode);
// "%d" of the value times the scale, the value taken as for FormatItemValue
// but unsigned.
std::wstring FormatScaledValue(DWORD value, BYTE dataMode, DWORD scale);

// The number a typed text writes, before scale and limit: a text that
// starts with "0x" is hexadecimal, each character one digit (the "0x" too;
// 'x' and anything not a hexadecimal digit count 0), kept in 32 bits so
// leading digits of a long text shift out; any other text is decimal, with
// leading blanks and a sign, 0 when no digit follows.
DWORD ParseTypedNumber(const std::wstring& text);
