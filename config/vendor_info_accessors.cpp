/*
 * Reads and writes vendor-info fields of the device and file images, answering either from the
 * chip-type INI's layout or from the chip operation object's own operations. An accessor builds a
 * Target with DevImage or FileImage and hands it, with two lambdas, to Get or Set. Those two
 * templates make the whole choice, so the lambdas run only on a non-empty view and the layout one
 * only after LayoutPresent succeeded. The state behind it is global: g_pDevTypeInfo supplies the
 * object and g_pIcTypeIni the layout, and both must stay unchanged while a call runs.
 */
#include "config/vendor_info_accessors.h"

#include "config/dev_type_info.h"
#include "config/ic_type_ini.h"
#include "config/layout_identity.h"
#include "config/layout_lun_port.h"
#include "config/layout_readers.h"
#include "config/layout_strings.h"
#include "config/user_ini.h"

namespace {

// The two values differ so that a caller can tell a missing image (0) from a layout without a
// version field (0xFFFF).
constexpr WORD kNoVersionImage = 0;
constexpr WORD kNoVersionField = 0xFFFF;
constexpr BYTE kNoLunItem = 0xFF;
// Neither value is reserved: a real offset is a sum modulo 256 and can also come out as 0xFF or 0.
// A stored byte of 0xFE with a PreOffset of 1 gives 0xFF, the same as no image.
constexpr BYTE kNoConfigOffsetImage = 0xFF;
constexpr BYTE kNoConfigOffsetField = 0;

// The operator can choose another chip-type INI at any time, so this is
// asked on every call.
bool LayoutPresent(const char* section) {
    // The order matters: the null test must come before the two uses of the pointer. A true result
    // is also what lets the layout lambdas use g_pIcTypeIni without testing it again.
    return g_pIcTypeIni != nullptr && !g_pIcTypeIni->m_strIniName.empty() &&
           g_pIcTypeIni->FindSection(section) != -1;
}

// The object and view an accessor works on; view empty without either.
struct Target {
    // Null only together with an empty view, so testing the view is enough before dereferencing
    // this pointer. Code that builds a Target has to keep that pairing.
    CDevTypeInfoOps* object;
    ImageView view;
};

Target DevImage() {
    if (g_pDevTypeInfo == nullptr) return {nullptr, {}};
    return {g_pDevTypeInfo, MakeImageView(g_pDevTypeInfo->GetDevImage())};
}

// Takes the object as a parameter, unlike DevImage, so that the CDevTypeInfoOps methods can pass
// themselves while the free functions pass the current object.
Target FileImage(CDevTypeInfoOps* object) {
    if (object == nullptr) return {nullptr, {}};
    return {object, MakeImageView(object->GetFileImage())};
}

// The common steps of a getter: the no-image value, else the layout reader
// on a result preset to "nothing found", else the built-in operation.
template <class T, class FromLayout, class BuiltIn>
T Get(const Target& t, const char* section, T noImage, T notFound, FromLayout fromLayout,
      BuiltIn builtIn) {
    // Must stay first: with an empty view the object may be null, and the last step dereferences
    // it.
    if (t.view.Empty()) return noImage;
    if (LayoutPresent(section)) {
        // The lambdas drop the layout reader's success flag, so this preset is how a miss reaches
        // the caller. For a version field the layout lacks, result stays 0xFFFF and is returned as
        // it is, without trying the built-in operation.
        T result = notFound;
        fromLayout(t.view.data, t.view.length, result);
        return result;
    }
    // notFound plays no part here; whatever the built-in operation returns goes to the caller
    // unchanged.
    return builtIn(*t.object, t.view.data, t.view.length);
}

// The common steps of a writer with a result; a writer without one gives
// the same shape a dummy result.
template <class R, class ToLayout, class BuiltIn>
R Set(const Target& t, const char* section, R noImage, ToLayout toLayout, BuiltIn builtIn) {
    if (t.view.Empty()) return noImage;
    // A layout writer that fails ends the call with its own result; the built-in writer is not
    // tried as a second choice.
    if (LayoutPresent(section)) return toLayout(t.view.data, t.view.length);
    return builtIn(*t.object, t.view.data, t.view.length);
}

using TextReader = bool (*)(const BYTE*, DWORD, std::wstring&);

std::wstring GetText(const Target& t, TextReader fromLayout,
                     std::wstring (CDevTypeInfoOps::*builtIn)(const BYTE*, DWORD)) {
    // The result type is spelled out because the empty braces give the template nothing to deduce
    // T from. The member pointer is applied to the target's object, so one helper serves both
    // images.
    return Get<std::wstring>(
        t, kVendorInfoM1, {}, {},
        [fromLayout](const BYTE* b, DWORD n, std::wstring& text) { fromLayout(b, n, text); },
        [builtIn](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return (o.*builtIn)(b, n); });
}

// A text getter that has no built-in counterpart.
std::wstring GetLayoutOnlyText(const Target& t, TextReader fromLayout) {
    return Get<std::wstring>(
        t, kVendorInfoM1, {}, {},
        [fromLayout](const BYTE* b, DWORD n, std::wstring& text) { fromLayout(b, n, text); },
        [](CDevTypeInfoOps&, const BYTE*, DWORD) { return std::wstring(); });
}

WORD GetVersion(const Target& t) {
    return Get<WORD>(
        t, kVendorInfoM1, kNoVersionImage, kNoVersionField,
        [](const BYTE* b, DWORD n, WORD& v) { LayoutGetFwVersion(b, n, &v); },
        [](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return o.GetFwVersion(b, n); });
}

using TextWriter = bool (*)(BYTE*, DWORD, const std::wstring&);

int SetText(const std::wstring& text, TextWriter toLayout,
            int (CDevTypeInfoOps::*builtIn)(BYTE*, DWORD, const std::wstring&)) {
    // The layout's bool becomes 1 or 0, while the built-in operation's int passes through
    // untouched, so callers should test for non-zero rather than for 1. Capturing by reference
    // works because Set runs the lambda before it returns.
    return Set<int>(
        DevImage(), kVendorInfoM1, 0,
        [&](BYTE* b, DWORD n) { return toLayout(b, n, text) ? 1 : 0; },
        [&](CDevTypeInfoOps& o, BYTE* b, DWORD n) { return (o.*builtIn)(b, n, text); });
}

// The enable writers have no built-in counterpart.
using EnableWriter = bool (*)(BYTE*, DWORD);

void SetEnable(EnableWriter enable, bool stringTag) {
    Set<int>(
        DevImage(), kVendorInfoM1, 0,
        [&](BYTE* b, DWORD n) {
            // The tag is stored before the enable bit. It needs a named variable because the
            // layout writer takes its address.
            if (stringTag) {
                const BYTE tag = STRING_TAG_VALID;
                LayoutSetStringTag(b, n, &tag);
            }
            enable(b, n);
            return 0;
        },
        [](CDevTypeInfoOps&, BYTE*, DWORD) { return 0; });
}

// Enable bits are read raw: the mode key names how the bits mean "in
// force", and the callers apply it themselves.
BYTE GetEnableBits(const char* modeKey, const char* addrKey, const char* maskKey) {
    // BYTE must be named here: the two plain zeros would make T an int, and the lambda's BYTE
    // reference could not bind to it.
    return Get<BYTE>(
        DevImage(), kVendorInfoM1, 0, 0,
        [&](const BYTE* b, DWORD n, BYTE& bits) {
            const int section = g_pIcTypeIni->FindSection(kVendorInfoM1);
            g_pIcTypeIni->GetIntAt(section, 0, modeKey);
            // Only the low byte of the INI value counts, so an address of 300 reads position 44
            // (300 - 256). Positions count from the start of the view.
            const DWORD position = g_pIcTypeIni->GetIntAt(section, 0, addrKey) & 0xFFu;
            const BYTE mask = static_cast<BYTE>(g_pIcTypeIni->GetIntAt(section, 0, maskKey));
            // With a byte of 0x2A and a mask of 0x30, the masked bits are 0x20 and the result is
            // 2. A result of 0 does not mean the field is off: under ENABLEMODE_CLEAR, 0 is the
            // value that puts it in force.
            bits = ReadMaskedBits(b, n, position, mask);
        },
        [](CDevTypeInfoOps&, const BYTE*, DWORD) { return BYTE{0}; });
}

}  // namespace

WORD GetDevImgFwVersion() { return GetVersion(DevImage()); }

std::wstring GetDevImgManuString() {
    return GetText(DevImage(), LayoutGetManuString, &CDevTypeInfoOps::GetManuString);
}

std::wstring GetDevImgProdString() {
    return GetText(DevImage(), LayoutGetProdString, &CDevTypeInfoOps::GetProdString);
}

std::wstring GetDevImgSeriString() {
    return GetText(DevImage(), LayoutGetSeriString, &CDevTypeInfoOps::GetSeriString);
}

int SetDevImgUsbStrings(const std::wstring& manufacturer, const std::wstring& product,
                        const std::wstring& serialNumber) {
    // The three texts go down in one call, so SetText, which carries a single text, does not fit.
    // All three have the same type, so the compiler will not catch a changed order.
    return Set<int>(
        DevImage(), kVendorInfoM1, 0,
        [&](BYTE* b, DWORD n) {
            return LayoutSetUsbStrings(b, n, manufacturer, product, serialNumber) ? 1 : 0;
        },
        [&](CDevTypeInfoOps& o, BYTE* b, DWORD n) {
            return o.SetUsbStrings(b, n, manufacturer, product, serialNumber);
        });
}

void SetDevImgFunVIDEnable() { SetEnable(LayoutSetFunVIDEnable, false); }
void SetDevImgManuStringEnable() { SetEnable(LayoutSetManuStringEnable, true); }
void SetDevImgProdStringEnable() { SetEnable(LayoutSetProdStringEnable, true); }
void SetDevImgSeriStringEnable() { SetEnable(LayoutSetSeriStringEnable, true); }
void SetDevImgContStringEnable() { SetEnable(LayoutSetContStringEnable, true); }

// False has three causes that the caller cannot tell apart: no image, no layout section, or a
// different tag in the image.
bool IsDevImgStringTagSet() {
    return Get<bool>(
        DevImage(), kVendorInfoM1, false, false,
        [](const BYTE* b, DWORD n, bool& set) { set = LayoutIsStringTagSet(b, n); },
        [](CDevTypeInfoOps&, const BYTE*, DWORD) { return false; });
}

std::wstring GetDevImgContainerId() { return GetLayoutOnlyText(DevImage(), LayoutGetContainerId); }

BYTE GetDevImgFunVIDEnable() {
    return GetEnableBits("FunVIDEnableMode", "FunVIDEnableAddr", "FunVIDEnableMask");
}
BYTE GetDevImgFunSSPIDEnable() {
    return GetEnableBits("FunSSPIDEnableMode", "FunSSPIDEnableAddr", "FunSSPIDEnableMask");
}
BYTE GetDevImgFunHSPIDEnable() {
    return GetEnableBits("FunHSPIDEnableMode", "FunHSPIDEnableAddr", "FunHSPIDEnableMask");
}
BYTE GetDevImgFunFSPIDEnable() {
    return GetEnableBits("FunFSPIDEnableMode", "FunFSPIDEnableAddr", "FunFSPIDEnableMask");
}
BYTE GetDevImgManuStringEnable() {
    return GetEnableBits("ManuStringEnableMode", "ManuStringEnableAddr", "ManuStringEnableMask");
}
BYTE GetDevImgProdStringEnable() {
    return GetEnableBits("ProdStringEnableMode", "ProdStringEnableAddr", "ProdStringEnableMask");
}
BYTE GetDevImgSeriStringEnable() {
    return GetEnableBits("SeriStringEnableMode", "SeriStringEnableAddr", "SeriStringEnableMask");
}
BYTE GetDevImgContStringEnable() {
    return GetEnableBits("ContStringEnableMode", "ContStringEnableAddr", "ContStringEnableMask");
}

std::wstring GetDevImgInquiryVendor() {
    return GetText(DevImage(), LayoutGetInquiryVendor, &CDevTypeInfoOps::GetInquiryVendor);
}

std::wstring GetDevImgInquiryProduct() {
    return GetText(DevImage(), LayoutGetInquiryProduct, &CDevTypeInfoOps::GetInquiryProduct);
}

std::wstring GetDevImgInquiryRevision() {
    return GetText(DevImage(), LayoutGetInquiryRevision, &CDevTypeInfoOps::GetInquiryRevision);
}

int SetDevImgInquiryVendor(const std::wstring& text) {
    return SetText(text, LayoutSetInquiryVendor, &CDevTypeInfoOps::SetInquiryVendor);
}

int SetDevImgInquiryProduct(const std::wstring& text) {
    return SetText(text, LayoutSetInquiryProduct, &CDevTypeInfoOps::SetInquiryProduct);
}

int SetDevImgInquiryRevision(const std::wstring& text) {
    return SetText(text, LayoutSetInquiryRevision, &CDevTypeInfoOps::SetInquiryRevision);
}

std::wstring GetDevImgLunProdString(BYTE lun) {
    // This looks for the M1 section, not P2 as the other per-LUN accessors do. With an INI that
    // has only P2, the LUN product strings come from the built-in operation while LUN addresses
    // come from the layout.
    return Get<std::wstring>(
        DevImage(), kVendorInfoM1, {}, {},
        [lun](const BYTE* b, DWORD n, std::wstring& text) { LayoutGetLunProdString(b, n, lun, text); },
        [lun](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return o.GetLunProdString(b, n, lun); });
}

int SetDevImgLunProdString(BYTE lun, const std::wstring& text) {
    return Set<int>(
        DevImage(), kVendorInfoM1, 0,
        [&](BYTE* b, DWORD n) { return LayoutSetLunProdString(b, n, lun, text) ? 1 : 0; },
        [&](CDevTypeInfoOps& o, BYTE* b, DWORD n) { return o.SetLunProdString(b, n, lun, text); });
}

BYTE GetDevImgConfigOffset() {
    // The offset reader's result is ignored, so the preset 0 stands for a layout without the
    // field. When there is one, a stored byte of 0xFE with a PreOffset of 3 gives 0x01.
    return Get<BYTE>(
        DevImage(), kVendorInfoM1, kNoConfigOffsetImage, kNoConfigOffsetField,
        [](const BYTE* b, DWORD n, BYTE& offset) { g_pIcTypeIni->GetConfigOffset(b, n, &offset); },
        [](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return o.GetConfigOffset(b, n); });
}

BYTE GetDevImgLunStrMode() {
    // Both presets are 0xFF, so unlike the firmware version a caller cannot tell a missing image
    // from a missing field.
    return Get<BYTE>(
        DevImage(), kVendorInfoP2, kNoLunItem, kNoLunItem,
        [](const BYTE* b, DWORD n, BYTE& mode) { LayoutGetLunStrMode(b, n, &mode); },
        [](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return o.GetLunStrMode(b, n); });
}

void SetDevImgLunStrMode(BYTE mode) {
    // The lambda holds its own const copy of mode, so the pointer given to the layout writer is to
    // const and is valid only during that call. The int result is a dummy that Set needs for its
    // shape.
    Set<int>(
        DevImage(), kVendorInfoP2, 0,
        [mode](BYTE* b, DWORD n) { return LayoutSetLunStrMode(b, n, &mode) ? 1 : 0; },
        [mode](CDevTypeInfoOps& o, BYTE* b, DWORD n) {
            o.SetLunStrMode(b, n, mode);
            return 0;
        });
}

BYTE GetDevImgLunAddr(BYTE lun) {
    return Get<BYTE>(
        DevImage(), kVendorInfoP2, kNoLunItem, kNoLunItem,
        [lun](const BYTE* b, DWORD n, BYTE& addr) { LayoutGetLunAddr(b, n, lun, &addr); },
        [lun](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return o.GetLunAddr(b, n, lun); });
}

BYTE GetDevImgLunConfig(BYTE lun, BYTE mask) {
    return Get<BYTE>(
        DevImage(), kVendorInfoP2, kNoLunItem, kNoLunItem,
        [=](const BYTE* b, DWORD n, BYTE& value) { LayoutGetLunConfig(b, n, lun, mask, &value); },
        [=](CDevTypeInfoOps& o, const BYTE* b, DWORD n) { return o.GetLunConfig(b, n, lun, mask); });
}

// All three parameters are BYTEs, so a call with mask and value swapped still compiles; keep the
// order when adding callers.
void SetDevImgLunConfig(BYTE lun, BYTE mask, BYTE value) {
    Set<int>(
        DevImage(), kVendorInfoP2, 0,
        [=](BYTE* b, DWORD n) { return LayoutSetLunConfig(b, n, lun, mask, &value) ? 1 : 0; },
        [=](CDevTypeInfoOps& o, BYTE* b, DWORD n) {
            o.SetLunConfig(b, n, lun, mask, value);
            return 0;
        });
}

void SetDevImgAllComboMode(BYTE value) {
    Set<int>(
        DevImage(), kVendorInfoP2, 0,
        [value](BYTE* b, DWORD n) { return LayoutSetAllComboMode(b, n, &value) ? 1 : 0; },
        [value](CDevTypeInfoOps& o, BYTE* b, DWORD n) {
            o.SetAllComboMode(b, n, value);
            return 0;
        });
}

std::wstring GetFileImgManuString() {
    // A null g_pDevTypeInfo needs no test here, since FileImage turns it into an empty view and
    // Get then returns an empty text.
    return GetText(FileImage(g_pDevTypeInfo), LayoutGetManuString, &CDevTypeInfoOps::GetManuString);
}

std::wstring GetFileImgProdString() {
    return GetText(FileImage(g_pDevTypeInfo), LayoutGetProdString, &CDevTypeInfoOps::GetProdString);
}

std::wstring GetFileImgContainerId() {
    return GetLayoutOnlyText(FileImage(g_pDevTypeInfo), LayoutGetContainerId);
}

// Works on this object's file image even when it is not the current g_pDevTypeInfo. The layout
// still comes from the global g_pIcTypeIni, so the chosen INI has to suit this object.
WORD CDevTypeInfoOps::GetFileImgFwVersion() { return GetVersion(FileImage(this)); }

std::wstring CDevTypeInfoOps::GetFileImgSeriString() {
    return GetText(FileImage(this), LayoutGetSeriString, &CDevTypeInfoOps::GetSeriString);
}
