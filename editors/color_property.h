// A property-grid item whose name and value cells can be painted in a
// colour of their own: the setting items of the property page and of the
// PDO editor, coloured by whether the firmware function they belong to is
// in force.
#pragma once

#include <string>

#include "platform/ui/property_grid.h"

class CColorProperty : public CMFCPropertyGridProperty {
public:
    // No colour of its own: the cells look like a plain grid item's.
    static constexpr COLORREF kNoColor = static_cast<COLORREF>(-1);

    CColorProperty(const std::wstring& name, const std::wstring& value, const std::wstring& description,
                   DWORD_PTR data = 0);
    ~CColorProperty() override;

    // kNoColor (-1) takes the colour away.
    void SetColor(COLORREF color);
    COLORREF GetColor() const { return m_color; }

    // The cells are filled with the colour first, then drawn as a plain
    // item's over it; without a colour they are drawn as a plain item's.
    COLORREF GetCellColor() const override;

private:
    COLORREF m_color = kNoColor;
};
