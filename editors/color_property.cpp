#include "editors/color_property.h"

CColorProperty::CColorProperty(const std::wstring& name, const std::wstring& value, const std::wstring& description,
                               DWORD_PTR data)
    : CMFCPropertyGridProperty(name, value, description, data) {}

CColorProperty::~CColorProperty() = default;

void CColorProperty::SetColor(COLORREF color) {
    m_color = color;
    // The base keeps the colour the drawing layer fills the cells with.
    SetCellColor(GetCellColor());
}

COLORREF CColorProperty::GetCellColor() const { return m_color == kNoColor ? CLR_DEFAULT : m_color; }
