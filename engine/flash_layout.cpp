#include "engine/flash_layout.h"

#include "config/ic_type_ini.h"
#include "config/layout_identity.h"

namespace {

constexpr DWORD kTagBlockSize = 256;

bool TagMark(const BYTE* block) {
    return (block[0] == 0x55 && block[1] == 0xAA) || (block[0] == 0xAA && block[1] == 0x55);
}

// The tag block nearest the end of the image; blocks are counted back from
// the end, so an image whose length is not a whole number of blocks is
// searched at offsets aligned to its end.
BYTE* TagBlock(BYTE* image, DWORD length) {
    if (image == nullptr || length < kTagBlockSize) return nullptr;
    for (DWORD back = kTagBlockSize; back <= length; back += kTagBlockSize) {
        BYTE* block = image + (length - back);
        if (TagMark(block)) return block;
    }
    return nullptr;
}

bool HaveChipTypeIni() { return g_pIcTypeIni != nullptr && !g_pIcTypeIni->m_listIniNames.empty(); }

// The vendor area `preOffset` bytes (its low byte) before the tag block;
// an area that would begin before the image is absent.
BYTE* VendorArea(BYTE* image, BYTE* tag, DWORD preOffset) {
    const DWORD back = preOffset & 0xFF;
    if (static_cast<DWORD>(tag - image) < back) return nullptr;
    return tag - back;
}

}  // namespace

BYTE* FindTagBlock(BYTE* image, DWORD length) {
    BYTE* tag = TagBlock(image, length);
    if (tag == nullptr || !HaveChipTypeIni()) return tag;
    return VendorArea(image, tag, static_cast<DWORD>(LayoutGetPreOffset()));
}

BYTE* LocateVendorInfo(BYTE* image, DWORD length) {
    BYTE* tag = TagBlock(image, length);
    if (tag == nullptr || !HaveChipTypeIni()) return tag;
    const int section = g_pIcTypeIni->FindSection("Vendor Info M1");
    return VendorArea(image, tag, g_pIcTypeIni->GetIntAt(section, 0, "PreOffset"));
}
