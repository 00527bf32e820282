// libFuzzer target for the vendor-info accessors: any chip-type INI layout
// keys, any image and any vendor area inside it. Every accessor runs on the
// current object; none touches a byte outside the image, a getter changes
// nothing, and no writer changes a byte before the vendor area.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/dev_type_info.h"
#include "config/ic_type_ini.h"
#include "config/vendor_info_accessors.h"
#include "fuzz/fuzz_input.h"

namespace {

struct LayoutKey {
    const char* section;
    const char* key;
};

const char M1[] = "Vendor Info M1";
const char P2[] = "Vendor Info P2";

// A byte modulo the table size picks the entry, so adding one needs no change to the draw below,
// though saved inputs then map to other keys.
const LayoutKey kKeys[] = {
    {M1, "Config Addr"}, {M1, "Config DataMode"}, {M1, "PreOffset"}, {M1, "USBSTR Addr"},
    {M1, "Contain Addr"}, {M1, "FWVER AddrMode"}, {M1, "FWVER Addr"}, {M1, "FWVER Mask"},
    {M1, "FWVER DataMode"}, {M1, "StringTagAddrMode"}, {M1, "StringTagAddr"}, {M1, "StringTagMask"},
    {M1, "StringTagDataMode"}, {M1, "FunVIDEnableMode"}, {M1, "FunVIDEnableAddr"},
    {M1, "FunVIDEnableMask"}, {M1, "FunVIDEnableChecksum"}, {M1, "FunSSPIDEnableAddr"},
    {M1, "FunSSPIDEnableMask"}, {M1, "ManuStringEnableMode"}, {M1, "ManuStringEnableAddr"},
    {M1, "ManuStringEnableMask"}, {M1, "ContStringEnableMode"}, {M1, "ContStringEnableAddr"},
    {M1, "ContStringEnableMask"}, {M1, "FunEnableMode"}, {M1, "FunEnableAddr"}, {M1, "FunEnableMask"},
    {P2, "LUN AddrMode"}, {P2, "LUN DataMode"}, {P2, "LunAddr_0"}, {P2, "LunAddr_7"},
    {P2, "LUN FunEnableMode"}, {P2, "LUN FunEnableAddr"}, {P2, "LUN FunEnableMask"},
    {P2, "AllCombo Mode"}, {P2, "AllCombo Addr"}, {P2, "AllCombo Mask"}, {P2, "LunStr AddrMode"},
    {P2, "LunStr Addr"}, {P2, "LunStr Mask"}, {P2, "LunStr DataMode"}, {P2, "LunStr FunEnableMode"},
    {P2, "LunStr FunEnableAddr"}, {P2, "LunStr FunEnableMask"},
};

// The chip names whose string area is laid out differently.
const wchar_t* const kIcNames[] = {L"HX7382", L"HX8101", L"HX8111", L"HX8112"};

// Hands out whatever the target put in its two fields. The virtual base lets a class that also
// reaches IImageHost virtually by another path share this one.
class FuzzHost : public virtual IImageHost {
public:
    HostImage GetDevImage() override { return dev; }
    HostImage GetFileImage() override { return file; }
    HostImage dev;
    HostImage file;
};

// Joins the image getters to the accessor class, so that one object can be g_pDevTypeInfo and
// still have its images set by the target.
class FuzzChip : public FuzzHost, public CDevTypeInfoOps {};

void Require(bool condition) {
    // An abort, unlike an assert, also works in builds with NDEBUG, and libFuzzer keeps the input
    // that led to it.
    if (!condition) std::abort();
}

// Runs a getter and requires the image unchanged.
template <class F>
void Read(const std::vector<BYTE>& image, F get) {
    // The image is copied anew for each getter, so a failed comparison points at that one getter.
    // Its result is dropped.
    const std::vector<BYTE> before = image;
    get();
    Require(image == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The order of the draws is the layout of an input: first the keys, then the fixed values, and
    // the rest is the image. Changing it gives saved inputs another meaning.
    FuzzInput in(data, size);
    CIcTypeIni ini;
    const BYTE keyCount = in.Byte() & 0x3F;
    for (BYTE i = 0; i < keyCount; ++i) {
        const LayoutKey& key = kKeys[in.Byte() % (sizeof kKeys / sizeof kKeys[0])];
        ini.SetValue(key.section, key.key, std::to_string(in.Dword()));
    }
    ini.m_strIniName = L"FUZZ.INI";
    // The low two bits pick the chip name and bit 0x10 decides whether there is a vendor area.
    const BYTE choice = in.Byte();
    const std::wstring icName = kIcNames[choice % 4];
    const std::uint32_t vendorOffset = in.Dword();
    const BYTE lun = in.Byte() & 7;
    const BYTE mask = in.Byte();
    const BYTE value = in.Byte();
    const std::wstring text(in.Byte() & 0x3F, L'x');

    std::vector<BYTE> image(in.Rest(), in.Rest() + in.RestSize());
    // The modulus is one more than the size, so the area may also start right at the end and hold
    // no byte: with 100 bytes, offset 205 gives 3 and offset 100 stays 100.
    const std::size_t areaStart = image.empty() ? 0 : vendorOffset % (image.size() + 1);

    // The globals are saved because they outlive this call, while ini and chip, which they are
    // about to point to, do not.
    CIcTypeIni* savedIni = g_pIcTypeIni;
    const std::wstring savedIcName = g_strIcName;
    CDevTypeInfoOps* savedObject = g_pDevTypeInfo;
    FuzzChip chip;
    g_pIcTypeIni = &ini;
    g_strIcName = icName;
    g_pDevTypeInfo = &chip;
    BYTE* bytes = image.empty() ? nullptr : image.data();
    chip.dev = {bytes, static_cast<DWORD>(image.size()), (choice & 0x10) ? bytes + areaStart : nullptr};
    chip.file = chip.dev;
    // Kept for the check after the writers; it is empty when there is no area.
    const std::vector<BYTE> head(image.begin(), image.begin() + ((choice & 0x10) ? areaStart : 0));

    // The getters go first, while the image still holds the raw input.
    Read(image, [] { GetDevImgFwVersion(); });
    Read(image, [] { GetDevImgManuString(); });
    Read(image, [] { GetDevImgProdString(); });
    Read(image, [] { GetDevImgSeriString(); });
    Read(image, [] { IsDevImgStringTagSet(); });
    Read(image, [] { GetDevImgContainerId(); });
    Read(image, [] { GetDevImgFunVIDEnable(); });
    Read(image, [] { GetDevImgFunSSPIDEnable(); });
    Read(image, [] { GetDevImgManuStringEnable(); });
    Read(image, [] { GetDevImgContStringEnable(); });
    Read(image, [] { GetDevImgInquiryVendor(); });
    Read(image, [] { GetDevImgInquiryProduct(); });
    Read(image, [] { GetDevImgInquiryRevision(); });
    Read(image, [&] { GetDevImgLunProdString(lun); });
    Read(image, [] { GetDevImgConfigOffset(); });
    Read(image, [] { GetDevImgLunStrMode(); });
    Read(image, [&] { GetDevImgLunAddr(lun); });
    Read(image, [&] { GetDevImgLunConfig(lun, mask); });
    Read(image, [&] { chip.GetFileImgFwVersion(); });
    Read(image, [&] { chip.GetFileImgSeriString(); });
    Read(image, [] { GetFileImgManuString(); });
    Read(image, [] { GetFileImgContainerId(); });

    SetDevImgUsbStrings(text, L"Flux", L"42");
    SetDevImgFunVIDEnable();
    SetDevImgManuStringEnable();
    SetDevImgContStringEnable();
    SetDevImgInquiryVendor(text);
    SetDevImgInquiryProduct(text);
    SetDevImgInquiryRevision(text);
    SetDevImgLunProdString(lun, text);
    SetDevImgLunStrMode(value);
    SetDevImgLunConfig(lun, mask, value);
    SetDevImgAllComboMode(value);
    Require(std::equal(head.begin(), head.end(), image.begin()));

    g_pIcTypeIni = savedIni;
    g_strIcName = savedIcName;
    g_pDevTypeInfo = savedObject;
    return 0;
}
