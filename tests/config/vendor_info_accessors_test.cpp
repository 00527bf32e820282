/*
 * Checks that accessors for vendor data in a device or file image pick the right source: the
 * layout in the chosen chip-type INI, or the object's built-in operations. The fixture makes a
 * stub chip the current object, points it at the sample image and fills m_ini through Choose,
 * which has to run before the accessor calls because it settles the road. The stub gives fixed
 * answers and records what it was asked, so a case can be judged by its result, the recorded calls
 * and the changed image bytes together. Two tables drive the missing-image cases and one drives
 * the road cases; the last fixture uses separate device and file images whose vendor areas start
 * at different offsets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/dev_type_info.h"
#include "config/ic_type_ini.h"
#include "config/layout_identity.h"
#include "config/vendor_info_accessors.h"
#include "layout_sample.h"
#include "platform/utf.h"
#include "vendor_info_stub.h"

namespace {

using namespace layout_test;
using vendor_info_test::Call;
using vendor_info_test::PlainChip;
using vendor_info_test::StubChip;

constexpr char M1[] = "Vendor Info M1";
constexpr char P2[] = "Vendor Info P2";

// An accessor call with its result as text ("" for the writers without
// one).
using Accessor = std::function<std::wstring()>;

// Results become text so that accessors returning flags, numbers, strings or nothing can share one
// table type and one comparison.
std::wstring Flag(bool value) { return value ? L"true" : L"false"; }
// Gives plain decimal, used for the return values of writers: 0 when nothing was written, 1 from
// the layout, 7 from the stub's built-in writer.
std::wstring Number(int value) { return std::to_wstring(value); }

// Which chip-type INI is chosen for a case.
enum class Chosen {
    None,    // the sample is loaded but no name is chosen
    M1Only,  // the sample without "Vendor Info P2"
    Sample,  // the whole sample
};

// The sample INI, and the sample image as the current object's device image.
class AccessorTest : public LayoutTest {
protected:
    // The old pointer is saved in the initializer list, before the body replaces it; saving it
    // later would store the address of this fixture's own chip.
    AccessorTest() : m_savedObject(g_pDevTypeInfo) {
        g_pDevTypeInfo = &chip;
        // The chip gets a bare pointer into image, so image must not be resized while the test
        // runs. The null third member means that no separate vendor area is given, and positions
        // then count from the start of the image.
        chip.dev = {image.data(), kImageLength, nullptr};
    }
    // The global must stop pointing at chip before chip is destroyed. Members are destroyed after
    // this body, so restoring here is early enough, and it also undoes any pointer that a test
    // itself assigned.
    ~AccessorTest() override { g_pDevTypeInfo = m_savedObject; }

    // Loads the sample, leaving out one section, and chooses it unless
    // told otherwise.
    void Choose(Chosen chosen) {
        // Starts from an empty INI so that a second Choose in the same test leaves nothing of the
        // first; without this, M1Only after Sample would still hold the left-out section. The
        // chip's recorded calls are not reset here and go on adding up.
        m_ini.Clear();
        m_ini.m_strIniName.clear();
        CIniFile sample(platform::Utf8ToWide(SampleIniPath()));
        // A failed load returns from Choose only, not from the calling test, which then goes on
        // with an empty m_ini and no chosen name.
        ASSERT_TRUE(sample.Load());
        // SectionNames and Sections run in parallel, so one index serves both. The sections are
        // copied over one by one, which is what allows one of them to be left out.
        for (std::size_t i = 0; i < sample.SectionNames().size(); ++i) {
            const std::string& name = sample.SectionNames()[i];
            // Both names are folded, so a section written in different letter case in the sample
            // is left out as well.
            if (chosen == Chosen::M1Only && CIniFile::FoldCase(name) == CIniFile::FoldCase(P2)) continue;
            const CIniSection& section = sample.Sections()[i];
            for (std::size_t k = 0; k < section.keys.size(); ++k) {
                // Only keys are copied, so a section without keys leaves no trace in m_ini.
                m_ini.SetValue(name, section.keys[k], section.values[k]);
            }
        }
        // The name alone decides whether the layout counts as chosen. With None the sections are
        // all in m_ini, yet the accessors must still turn to the built-in operations.
        if (chosen != Chosen::None) m_ini.m_strIniName = L"SAMPLE.INI";
    }

    // The operations the chip was asked, as "name" or "name:arguments".
    std::vector<std::string> Asked() const {
        std::vector<std::string> asked;
        // Arguments appear as the stub recorded them, with numbers in decimal: a call with LUN 2,
        // mask 0x0F and value 3 reads "SetLunConfig:2,15,3". Without arguments there is no colon.
        for (const Call& c : chip.calls) asked.push_back(c.args.empty() ? c.op : c.op + ":" + c.args);
        return asked;
    }

    CDevTypeInfoOps* m_savedObject;
    StubChip chip;
};

// ---------------------------------------------------------------------------
// Without an image every accessor gives its own "no image" value, before the
// layout and the built-in operations are asked.

struct NoImage {
    // Added to each failure message, since one loop runs the whole table and the line number alone
    // would not tell the entries apart.
    const char* name;
    Accessor call;
    // The expected text. The values differ between accessors: a missing image gives 0x0000 for the
    // firmware version but 0x00FF for the config offset, so no common default would do.
    std::wstring value;
    // A method of the object, called on the current one.
    bool method = false;
};

// Writers are listed beside the readers because they must do nothing without an image. Those
// without a return value use the comma operator to yield an empty string, so their real check is
// that no image byte changes and no operation is recorded.
const std::vector<NoImage> kDeviceAccessors = {
    {"fw_version", [] { return HexValue(GetDevImgFwVersion()); }, L"0x0000"},
    {"manu_string", [] { return GetDevImgManuString(); }, L""},
    {"prod_string", [] { return GetDevImgProdString(); }, L""},
    {"seri_string", [] { return GetDevImgSeriString(); }, L""},
    {"set_usb_strings", [] { return Number(SetDevImgUsbStrings(L"a", L"b", L"c")); }, L"0"},
    {"set_fun_vid_enable", [] { return SetDevImgFunVIDEnable(), std::wstring(); }, L""},
    {"set_manu_enable", [] { return SetDevImgManuStringEnable(), std::wstring(); }, L""},
    {"set_prod_enable", [] { return SetDevImgProdStringEnable(), std::wstring(); }, L""},
    {"set_seri_enable", [] { return SetDevImgSeriStringEnable(), std::wstring(); }, L""},
    {"set_cont_enable", [] { return SetDevImgContStringEnable(), std::wstring(); }, L""},
    {"string_tag", [] { return Flag(IsDevImgStringTagSet()); }, L"false"},
    {"container_id", [] { return GetDevImgContainerId(); }, L""},
    {"fun_vid_enable", [] { return HexValue(GetDevImgFunVIDEnable()); }, L"0x0000"},
    {"fun_sspid_enable", [] { return HexValue(GetDevImgFunSSPIDEnable()); }, L"0x0000"},
    {"fun_hspid_enable", [] { return HexValue(GetDevImgFunHSPIDEnable()); }, L"0x0000"},
    {"fun_fspid_enable", [] { return HexValue(GetDevImgFunFSPIDEnable()); }, L"0x0000"},
    {"manu_enable", [] { return HexValue(GetDevImgManuStringEnable()); }, L"0x0000"},
    {"prod_enable", [] { return HexValue(GetDevImgProdStringEnable()); }, L"0x0000"},
    {"seri_enable", [] { return HexValue(GetDevImgSeriStringEnable()); }, L"0x0000"},
    {"cont_enable", [] { return HexValue(GetDevImgContStringEnable()); }, L"0x0000"},
    {"inquiry_vendor", [] { return GetDevImgInquiryVendor(); }, L""},
    {"inquiry_product", [] { return GetDevImgInquiryProduct(); }, L""},
    {"inquiry_revision", [] { return GetDevImgInquiryRevision(); }, L""},
    {"set_inquiry_vendor", [] { return Number(SetDevImgInquiryVendor(L"v")); }, L"0"},
    {"set_inquiry_product", [] { return Number(SetDevImgInquiryProduct(L"p")); }, L"0"},
    {"set_inquiry_revision", [] { return Number(SetDevImgInquiryRevision(L"r")); }, L"0"},
    {"lun_prod_string", [] { return GetDevImgLunProdString(2); }, L""},
    {"set_lun_prod_string", [] { return Number(SetDevImgLunProdString(2, L"l")); }, L"0"},
    {"config_offset", [] { return HexValue(GetDevImgConfigOffset()); }, L"0x00FF"},
    {"lun_str_mode", [] { return HexValue(GetDevImgLunStrMode()); }, L"0x00FF"},
    {"set_lun_str_mode", [] { return SetDevImgLunStrMode(5), std::wstring(); }, L""},
    {"lun_addr", [] { return HexValue(GetDevImgLunAddr(0)); }, L"0x00FF"},
    {"lun_config", [] { return HexValue(GetDevImgLunConfig(0, 0x0F)); }, L"0x00FF"},
    {"set_lun_config", [] { return SetDevImgLunConfig(2, 0x0F, 3), std::wstring(); }, L""},
    {"set_all_combo", [] { return SetDevImgAllComboMode(1), std::wstring(); }, L""},
};

// Entries marked true are called through g_pDevTypeInfo itself and need a current object. The
// others are free functions, which have to cope with a null pointer themselves.
const std::vector<NoImage> kFileAccessors = {
    {"file_fw_version", [] { return HexValue(g_pDevTypeInfo->GetFileImgFwVersion()); }, L"0x0000", true},
    {"file_manu_string", [] { return GetFileImgManuString(); }, L""},
    {"file_prod_string", [] { return GetFileImgProdString(); }, L""},
    {"file_seri_string", [] { return g_pDevTypeInfo->GetFileImgSeriString(); }, L"", true},
    {"file_container_id", [] { return GetFileImgContainerId(); }, L""},
};

class NoImageTest : public AccessorTest {
protected:
    // Runs every entry and checks value and image after each. The caller sets up the state
    // beforehand; state only labels the failures.
    void ExpectNoImageValues(const std::vector<NoImage>& accessors, const char* state) {
        for (const NoImage& a : accessors) {
            // A fresh copy for each entry, so that a stray write is charged to the accessor that
            // made it and not to those after it.
            const Bytes before = image;
            EXPECT_EQ(a.call(), a.value) << state << ": " << a.name;
            EXPECT_EQ(Differences(before, image), Changes{}) << state << ": " << a.name;
        }
        // One check after the loop is enough, as the stub's list only grows: a single built-in
        // call by any entry would show up here.
        EXPECT_EQ(Asked(), std::vector<std::string>{}) << state;
    }
};

TEST_F(NoImageTest, NullOrEmptyDeviceImageGivesTheNoImageValues) {
    Choose(Chosen::Sample);
    // Empty braces set the pointer, the length and the vendor area to null or zero.
    chip.dev = {};
    ExpectNoImageValues(kDeviceAccessors, "null pointer");
    chip.dev = {image.data(), 0, nullptr};
    ExpectNoImageValues(kDeviceAccessors, "pointer with length 0");
    // A vendor area that points at valid memory must not make up for a length of 0.
    chip.dev = {image.data(), 0, image.data()};
    ExpectNoImageValues(kDeviceAccessors, "length 0 with a vendor area");
    // The chip-type INI's choice does not matter without an image.
    Choose(Chosen::None);
    ExpectNoImageValues(kDeviceAccessors, "no chip-type INI");
}

TEST_F(NoImageTest, NullOrEmptyFileImageGivesTheNoImageValues) {
    Choose(Chosen::Sample);
    // The device image being there does not stand in for the file image.
    chip.file = {};
    // chip.dev still describes the full sample image here, so an accessor that fell back to the
    // device image would return "Acme" or another sample text instead of the empty value.
    ExpectNoImageValues(kFileAccessors, "null pointer");
    chip.file = {image.data(), 0, nullptr};
    ExpectNoImageValues(kFileAccessors, "pointer with length 0");
}

TEST_F(NoImageTest, VendorAreaOutsideItsImageHandsNoByteOn) {
    Choose(Chosen::Sample);
    // A separate buffer with a known fill. ExpectNoImageValues compares only image, so a write
    // that landed here has to be looked for separately at the end of the test.
    Bytes elsewhere(16, 0x11);
    // The image itself is present with its full length; only the vendor area pointer lies outside
    // it. The accessors must treat this like a missing image and must not compute a view from two
    // unrelated pointers.
    chip.dev = {image.data(), kImageLength, elsewhere.data()};
    ExpectNoImageValues(kDeviceAccessors, "vendor area elsewhere");
    EXPECT_EQ(elsewhere, Bytes(16, 0x11));
}

TEST_F(NoImageTest, NoCurrentObjectGivesTheNoImageValues) {
    Choose(Chosen::Sample);
    g_pDevTypeInfo = nullptr;
    // The stub is no longer current, but its call list is still checked, so it must not be reached
    // by some other way.
    ExpectNoImageValues(kDeviceAccessors, "no object");
    for (const NoImage& a : kFileAccessors) {
        // A method entry would call through the null pointer, which is undefined behaviour, so
        // only the free functions can be tried in this state.
        if (!a.method) {
            EXPECT_EQ(a.call(), a.value) << a.name;
        }
    }
}

// ---------------------------------------------------------------------------
// The road each accessor takes: the layout of the chosen chip-type INI, or
// the object's own operation, with the view it hands on.

struct RoadCase {
    // Also becomes the last part of the generated test name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    Chosen chosen;
    // Changes to the INI for this case, each given as section, key and value. Setting an address
    // mode to "255", for instance, makes the layout treat the item as absent.
    std::vector<IniEdit> edits;
    Accessor call;
    // The stub's answers differ from the sample's, so the value often shows the road by itself:
    // the manufacturer is "chip manu" from the stub and "Acme" from the layout, and the LUN string
    // mode is 5 against 2.
    std::wstring expected;
    // The built-in operations asked, in order ("name:arguments").
    std::vector<std::string> asked;
    // Every image byte the call changed.
    Changes changes;
    // Image bytes set before the call.
    Changes preset = {};
    // The length the chip reports, which may be shorter than the buffer. With 128, an enable
    // address of 200 lies past the view and reads 0 although the byte there is 0xFF, while address
    // 127 is the last one inside and reads its 0xAB.
    DWORD length = kImageLength;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the raw bytes of the struct on a failure.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

// The enable getters mask a byte and shift the result down to bit 0. Byte 0x83 holds 0xC4, so mask
// 0xC0 gives 0xC0 and then 3; the wide mask 0x1C0 also gives 3, since the byte has no ninth bit.
// Address 0x183 is cut to 0x83, where mask 0x40 gives 1. The product getter reads 1 before any
// enable is set, because it reports the bit as stored, whereas the product setter clears that bit
// and turns 0xC4 into 0xC0.
const std::vector<RoadCase> kRoads = {
    // No chip-type INI chosen: the built-in layout answers, the layout-only
    // accessors give their fixed values.
    {"none_fw_version", Chosen::None, {}, [] { return HexValue(GetDevImgFwVersion()); }, L"0x4242",
     {"GetFwVersion"}, {}},
    {"none_manu_string", Chosen::None, {}, [] { return GetDevImgManuString(); }, L"chip manu",
     {"GetManuString"}, {}},
    {"none_prod_string", Chosen::None, {}, [] { return GetDevImgProdString(); }, L"chip prod",
     {"GetProdString"}, {}},
    {"none_seri_string", Chosen::None, {}, [] { return GetDevImgSeriString(); }, L"chip seri",
     {"GetSeriString"}, {}},
    {"none_set_usb_strings", Chosen::None, {}, [] { return Number(SetDevImgUsbStrings(L"a", L"b", L"c")); },
     L"7", {"SetUsbStrings:a,b,c"}, {}},
    {"none_set_fun_vid_enable", Chosen::None, {}, [] { return SetDevImgFunVIDEnable(), std::wstring(); }, L"",
     {}, {}},
    {"none_set_manu_enable", Chosen::None, {}, [] { return SetDevImgManuStringEnable(), std::wstring(); }, L"",
     {}, {}},
    {"none_set_prod_enable", Chosen::None, {}, [] { return SetDevImgProdStringEnable(), std::wstring(); }, L"",
     {}, {}},
    {"none_set_seri_enable", Chosen::None, {}, [] { return SetDevImgSeriStringEnable(), std::wstring(); }, L"",
     {}, {}},
    {"none_set_cont_enable", Chosen::None, {}, [] { return SetDevImgContStringEnable(), std::wstring(); }, L"",
     {}, {}},
    {"none_string_tag", Chosen::None, {}, [] { return Flag(IsDevImgStringTagSet()); }, L"false", {}, {},
     {{0x82, STRING_TAG_VALID}}},
    {"none_container_id", Chosen::None, {}, [] { return GetDevImgContainerId(); }, L"", {}, {}},
    {"none_fun_vid_enable", Chosen::None, {}, [] { return HexValue(GetDevImgFunVIDEnable()); }, L"0x0000", {},
     {}, {{0x83, 0xFF}}},
    {"none_fun_sspid_enable", Chosen::None, {}, [] { return HexValue(GetDevImgFunSSPIDEnable()); }, L"0x0000",
     {}, {}, {{0x83, 0xFF}}},
    {"none_fun_hspid_enable", Chosen::None, {}, [] { return HexValue(GetDevImgFunHSPIDEnable()); }, L"0x0000",
     {}, {}, {{0x83, 0xFF}}},
    {"none_fun_fspid_enable", Chosen::None, {}, [] { return HexValue(GetDevImgFunFSPIDEnable()); }, L"0x0000",
     {}, {}, {{0x83, 0xFF}}},
    {"none_manu_enable", Chosen::None, {}, [] { return HexValue(GetDevImgManuStringEnable()); }, L"0x0000", {},
     {}, {{0x83, 0xFF}}},
    {"none_prod_enable", Chosen::None, {}, [] { return HexValue(GetDevImgProdStringEnable()); }, L"0x0000", {},
     {}, {{0x83, 0xFF}}},
    {"none_seri_enable", Chosen::None, {}, [] { return HexValue(GetDevImgSeriStringEnable()); }, L"0x0000", {},
     {}, {{0x83, 0xFF}}},
    {"none_cont_enable", Chosen::None, {}, [] { return HexValue(GetDevImgContStringEnable()); }, L"0x0000", {},
     {}, {{0x83, 0xFF}}},
    {"none_inquiry_vendor", Chosen::None, {}, [] { return GetDevImgInquiryVendor(); }, L"chip vendor",
     {"GetInquiryVendor"}, {}},
    {"none_inquiry_product", Chosen::None, {}, [] { return GetDevImgInquiryProduct(); }, L"chip product",
     {"GetInquiryProduct"}, {}},
    {"none_inquiry_revision", Chosen::None, {}, [] { return GetDevImgInquiryRevision(); }, L"chip revision",
     {"GetInquiryRevision"}, {}},
    {"none_set_inquiry_vendor", Chosen::None, {}, [] { return Number(SetDevImgInquiryVendor(L"v")); }, L"7",
     {"SetInquiryVendor:v"}, {}},
    {"none_set_inquiry_product", Chosen::None, {}, [] { return Number(SetDevImgInquiryProduct(L"p")); }, L"7",
     {"SetInquiryProduct:p"}, {}},
    {"none_set_inquiry_revision", Chosen::None, {}, [] { return Number(SetDevImgInquiryRevision(L"r")); }, L"7",
     {"SetInquiryRevision:r"}, {}},
    {"none_lun_prod_string", Chosen::None, {}, [] { return GetDevImgLunProdString(2); }, L"chip lun",
     {"GetLunProdString:2"}, {}},
    {"none_set_lun_prod_string", Chosen::None, {}, [] { return Number(SetDevImgLunProdString(3, L"l")); }, L"7",
     {"SetLunProdString:3,l"}, {}},
    {"none_config_offset", Chosen::None, {}, [] { return HexValue(GetDevImgConfigOffset()); }, L"0x0033",
     {"GetConfigOffset"}, {}},
    {"none_lun_str_mode", Chosen::None, {}, [] { return HexValue(GetDevImgLunStrMode()); }, L"0x0005",
     {"GetLunStrMode"}, {}},
    {"none_set_lun_str_mode", Chosen::None, {}, [] { return SetDevImgLunStrMode(9), std::wstring(); }, L"",
     {"SetLunStrMode:9"}, {}},
    {"none_lun_addr", Chosen::None, {}, [] { return HexValue(GetDevImgLunAddr(6)); }, L"0x0044",
     {"GetLunAddr:6"}, {}},
    {"none_lun_config", Chosen::None, {}, [] { return HexValue(GetDevImgLunConfig(2, 0x0F)); }, L"0x000A",
     {"GetLunConfig:2,15"}, {}},
    {"none_set_lun_config", Chosen::None, {}, [] { return SetDevImgLunConfig(2, 0x0F, 3), std::wstring(); },
     L"", {"SetLunConfig:2,15,3"}, {}},
    {"none_set_all_combo", Chosen::None, {}, [] { return SetDevImgAllComboMode(1), std::wstring(); }, L"",
     {"SetAllComboMode:1"}, {}},

    // "Vendor Info M1" without "Vendor Info P2": the strings follow the
    // layout, the LUN items go to the built-in layout.
    {"m1_fw_version", Chosen::M1Only, {}, [] { return HexValue(GetDevImgFwVersion()); }, L"0x0123", {}, {}},
    {"m1_manu_string", Chosen::M1Only, {}, [] { return GetDevImgManuString(); }, L"Acme", {}, {}},
    {"m1_prod_string", Chosen::M1Only, {}, [] { return GetDevImgProdString(); }, L"X1", {}, {}},
    {"m1_seri_string", Chosen::M1Only, {}, [] { return GetDevImgSeriString(); }, L"7", {}, {}},
    {"m1_inquiry_vendor", Chosen::M1Only, {}, [] { return GetDevImgInquiryVendor(); }, L"CABRA", {}, {}},
    {"m1_inquiry_product", Chosen::M1Only, {}, [] { return GetDevImgInquiryProduct(); }, L"Flux Reader", {},
     {}},
    {"m1_inquiry_revision", Chosen::M1Only, {}, [] { return GetDevImgInquiryRevision(); }, L"1.0", {}, {}},
    {"m1_lun_prod_string", Chosen::M1Only, {}, [] { return GetDevImgLunProdString(2); }, L"SD", {}, {}},
    {"m1_config_offset", Chosen::M1Only, {}, [] { return HexValue(GetDevImgConfigOffset()); }, L"0x0060", {},
     {}},
    {"m1_prod_enable", Chosen::M1Only, {}, [] { return HexValue(GetDevImgProdStringEnable()); }, L"0x0001", {},
     {}},
    // The inquiry-text enable lives in the missing section: only the text
    // is written.
    {"m1_set_inquiry_vendor", Chosen::M1Only, {}, [] { return Number(SetDevImgInquiryVendor(L"HUB")); }, L"1",
     {}, {{0x44, 'H'}, {0x45, 'U'}, {0x47, ' '}, {0x48, ' '}}},
    {"m1_lun_str_mode", Chosen::M1Only, {}, [] { return HexValue(GetDevImgLunStrMode()); }, L"0x0005",
     {"GetLunStrMode"}, {}},
    {"m1_set_lun_str_mode", Chosen::M1Only, {}, [] { return SetDevImgLunStrMode(9), std::wstring(); }, L"",
     {"SetLunStrMode:9"}, {}},
    {"m1_lun_addr", Chosen::M1Only, {}, [] { return HexValue(GetDevImgLunAddr(0)); }, L"0x0044",
     {"GetLunAddr:0"}, {}},
    {"m1_lun_config", Chosen::M1Only, {}, [] { return HexValue(GetDevImgLunConfig(0, 0x0F)); }, L"0x000A",
     {"GetLunConfig:0,15"}, {}},
    {"m1_set_lun_config", Chosen::M1Only, {}, [] { return SetDevImgLunConfig(2, 0x0F, 3), std::wstring(); }, L"",
     {"SetLunConfig:2,15,3"}, {}},
    {"m1_set_all_combo", Chosen::M1Only, {}, [] { return SetDevImgAllComboMode(1), std::wstring(); }, L"",
     {"SetAllComboMode:1"}, {}},

    // The whole sample: the LUN items follow the layout too.
    {"p2_lun_str_mode", Chosen::Sample, {}, [] { return HexValue(GetDevImgLunStrMode()); }, L"0x0002", {}, {}},
    {"p2_set_lun_str_mode", Chosen::Sample, {}, [] { return SetDevImgLunStrMode(5), std::wstring(); }, L"", {},
     {{0x84, 0x04}, {0x86, 0x05}}},
    {"p2_lun_addr_after_the_offset", Chosen::Sample, {}, [] { return HexValue(GetDevImgLunAddr(0)); }, L"0x0090",
     {}, {}},
    {"p2_lun_addr_wraps_at_256", Chosen::Sample, {}, [] { return HexValue(GetDevImgLunAddr(7)); }, L"0x0050", {},
     {}},
    {"p2_lun_config", Chosen::Sample, {}, [] { return HexValue(GetDevImgLunConfig(2, 0x0C)); }, L"0x0003", {},
     {}},
    {"p2_lun_config_not_found", Chosen::Sample, {}, [] { return HexValue(GetDevImgLunConfig(7, 0xFF)); },
     L"0x00FF", {}, {}},
    {"p2_set_lun_config", Chosen::Sample, {}, [] { return SetDevImgLunConfig(2, 0x0F, 3), std::wstring(); }, L"",
     {}, {{0x84, 0x01}, {0x92, 0x03}}},
    {"p2_set_all_combo_on", Chosen::Sample, {}, [] { return SetDevImgAllComboMode(1), std::wstring(); }, L"", {},
     {{0x85, 0x80}}},
    {"p2_set_all_combo_off", Chosen::Sample, {}, [] { return SetDevImgAllComboMode(0), std::wstring(); }, L"",
     {}, {{0x85, 0x7F}}, {{0x85, 0xFF}}},

    // What the layout does not find keeps the preset; the built-in layout is
    // not asked.
    {"fw_version_absent", Chosen::Sample, {{M1, "FWVER AddrMode", "255"}},
     [] { return HexValue(GetDevImgFwVersion()); }, L"0xFFFF", {}, {}},
    {"config_offset_absent", Chosen::Sample, {{M1, "Config DataMode", "255"}},
     [] { return HexValue(GetDevImgConfigOffset()); }, L"0x0000", {}, {}},
    {"no_string_area", Chosen::Sample, {{M1, "Config DataMode", "255"}}, [] { return GetDevImgManuString(); },
     L"", {}, {}},
    {"container_id", Chosen::Sample, {}, [] { return GetDevImgContainerId(); },
     L"{00112233-4455-6677-8899-aabbccddeeff}", {}, {}},
    {"container_id_past_the_end", Chosen::Sample, {{M1, "Contain Addr", "0xF1"}},
     [] { return GetDevImgContainerId(); }, L"", {}, {}},

    // String enables store the tag first; the id enable leaves it.
    {"set_fun_vid_enable", Chosen::Sample, {}, [] { return SetDevImgFunVIDEnable(), std::wstring(); }, L"", {},
     {{36, 0xCE}, {0x83, 0xC5}}},
    {"set_manu_enable_tags", Chosen::Sample, {}, [] { return SetDevImgManuStringEnable(), std::wstring(); }, L"",
     {}, {{0x82, 0x06}, {0x83, 0xC6}}},
    {"set_prod_enable_tags", Chosen::Sample, {}, [] { return SetDevImgProdStringEnable(), std::wstring(); }, L"",
     {}, {{0x82, 0x06}, {0x83, 0xC0}}},
    {"set_seri_enable_tags", Chosen::Sample, {}, [] { return SetDevImgSeriStringEnable(), std::wstring(); }, L"",
     {}, {{0x82, 0x06}, {0x83, 0xCC}}},
    {"set_cont_enable_tags", Chosen::Sample, {}, [] { return SetDevImgContStringEnable(), std::wstring(); }, L"",
     {}, {{0x82, 0x06}, {0x83, 0xD4}}},
    {"tag_set_after_a_string_enable", Chosen::Sample, {},
     [] { return SetDevImgManuStringEnable(), Flag(IsDevImgStringTagSet()); }, L"true", {},
     {{0x82, 0x06}, {0x83, 0xC6}}},
    {"tag_not_set", Chosen::Sample, {}, [] { return Flag(IsDevImgStringTagSet()); }, L"false", {}, {}},
    // Without the tag item the enable bit is still written.
    {"set_manu_enable_without_tag_item", Chosen::Sample, {{M1, "StringTagAddrMode", "255"}},
     [] { return SetDevImgManuStringEnable(), std::wstring(); }, L"", {}, {{0x83, 0xC6}}},

    // Enable getters give the raw bits of the view byte at the address's
    // low byte; byte 0x83 is 0xC4.
    {"enable_fun_vid", Chosen::Sample, {}, [] { return HexValue(GetDevImgFunVIDEnable()); }, L"0x0000", {}, {}},
    {"enable_manu", Chosen::Sample, {}, [] { return HexValue(GetDevImgManuStringEnable()); }, L"0x0000", {}, {}},
    {"enable_prod_mode_not_applied", Chosen::Sample, {}, [] { return HexValue(GetDevImgProdStringEnable()); },
     L"0x0001", {}, {}},
    {"enable_seri", Chosen::Sample, {}, [] { return HexValue(GetDevImgSeriStringEnable()); }, L"0x0001", {}, {},
     {{0x83, 0xCC}}},
    {"enable_cont", Chosen::Sample, {}, [] { return HexValue(GetDevImgContStringEnable()); }, L"0x0001", {}, {},
     {{0x83, 0xD4}}},
    {"enable_sspid_two_bits", Chosen::Sample,
     {{M1, "FunSSPIDEnableAddr", "0x83"}, {M1, "FunSSPIDEnableMask", "0xC0"}},
     [] { return HexValue(GetDevImgFunSSPIDEnable()); }, L"0x0003", {}, {}},
    {"enable_hspid_mask_missing", Chosen::Sample, {{M1, "FunHSPIDEnableAddr", "0x83"}},
     [] { return HexValue(GetDevImgFunHSPIDEnable()); }, L"0x0000", {}, {}, {{0x83, 0xFF}}},
    {"enable_fspid_address_low_byte", Chosen::Sample,
     {{M1, "FunFSPIDEnableAddr", "0x183"}, {M1, "FunFSPIDEnableMask", "0x40"}},
     [] { return HexValue(GetDevImgFunFSPIDEnable()); }, L"0x0001", {}, {}},
    {"enable_wide_mask", Chosen::Sample, {{M1, "ManuStringEnableMask", "0x1C0"}},
     [] { return HexValue(GetDevImgManuStringEnable()); }, L"0x0003", {}, {}},
    {"enable_past_the_view", Chosen::Sample,
     {{M1, "ContStringEnableAddr", "200"}, {M1, "ContStringEnableMask", "0xFF"}},
     [] { return HexValue(GetDevImgContStringEnable()); }, L"0x0000", {}, {}, {{200, 0xFF}}, 128},
    {"enable_inside_the_view", Chosen::Sample,
     {{M1, "ContStringEnableAddr", "127"}, {M1, "ContStringEnableMask", "0xFF"}},
     [] { return HexValue(GetDevImgContStringEnable()); }, L"0x00AB", {}, {}, {{127, 0xAB}}, 128},
};

// Joins the fixture with the table parameter and adds nothing of its own, so each case gets a new
// chip, an empty call list and a fresh fixture state.
class AccessorRoads : public AccessorTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(AccessorRoads, TakeTheirRoadAndChangeOnlyTheirBytes) {
    const RoadCase& c = GetParam();
    Choose(c.chosen);
    // The edits have to follow Choose, which empties m_ini and fills it from the file again; in
    // the other order they would be lost.
    Apply(c.edits);
    // Presets go in before the copy is taken, so they do not count as changes. The case that turns
    // all-combo off needs one: byte 0x85 is first set to 0xFF, and the expected 0x7F then proves
    // that only the top bit is cleared.
    for (const auto& [pos, value] : c.preset) image[static_cast<std::size_t>(pos)] = static_cast<BYTE>(value);
    chip.dev.length = c.length;
    const Bytes before = image;

    // The call comes first among the checks because the recorded operations and the changed bytes
    // below are its effects.
    EXPECT_EQ(c.call(), c.expected);
    // An empty list is a real expectation: the layout must answer alone, even where it finds
    // nothing and the result is only a preset such as 0xFFFF.
    EXPECT_EQ(Asked(), c.asked);
    // Compares the full set of differences, so a missing write fails as well as an extra one.
    // Bytes rewritten with the same value do not appear: writing "HUB" over "CABRA" from 0x44
    // lists 0x44, 0x45, 0x47 and 0x48, but not 0x46, which holds 'B' both times. The two blanks
    // pad the shorter text.
    EXPECT_EQ(Differences(before, image), c.changes);
    for (const Call& call : chip.calls) {
        // Compares addresses, not contents: a built-in operation must work on the image itself,
        // because a writer given a copy would lose its changes.
        EXPECT_EQ(call.view, image.data()) << call.op;
        EXPECT_EQ(call.length, c.length) << call.op;
    }
}

// The generator turns the name field into the test name, so one case can be selected with a filter
// instead of by its index.
INSTANTIATE_TEST_SUITE_P(Cases, AccessorRoads, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(AccessorTest, DefaultBodiesAnswerWithoutAChosenIni) {
    Choose(Chosen::None);
    // PlainChip stands in for an object that leaves the operations at their default bodies, where
    // StubChip answers each with a recognisable value. It takes over the same device image, so the
    // image is present and only the operations differ.
    PlainChip plain;
    plain.dev = chip.dev;
    g_pDevTypeInfo = &plain;
    const Bytes before = image;

    // 0xFFFF and the 0 below for the config offset show that the default bodies really answered:
    // without an image the same two accessors give 0x0000 and 0x00FF.
    EXPECT_EQ(GetDevImgFwVersion(), 0xFFFF);
    EXPECT_EQ(GetDevImgConfigOffset(), 0);
    EXPECT_EQ(GetDevImgManuString(), L"");
    EXPECT_EQ(SetDevImgUsbStrings(L"a", L"b", L"c"), 0);
    EXPECT_EQ(SetDevImgInquiryVendor(L"v"), 0);
    EXPECT_EQ(GetDevImgLunStrMode(), 0xFF);
    EXPECT_EQ(GetDevImgLunAddr(0), 0xFF);
    EXPECT_EQ(GetDevImgLunConfig(0, 0x0F), 0xFF);
    // These two return nothing, so the image comparison after them is the only evidence that the
    // default bodies write nothing.
    SetDevImgAllComboMode(1);
    SetDevImgLunConfig(0, 0x0F, 1);
    EXPECT_EQ(image, before);
}

TEST_F(AccessorTest, ChoosingAnotherIniBetweenCallsChangesTheRoad) {
    Choose(Chosen::Sample);
    EXPECT_EQ(GetDevImgLunStrMode(), 2);
    EXPECT_EQ(GetDevImgManuString(), L"Acme");
    // Both answers came from the layout, so the stub has not been asked so far. Later checks in
    // this test build on this list, which is never cleared.
    EXPECT_EQ(Asked(), std::vector<std::string>{});

    Choose(Chosen::M1Only);
    // The section with the LUN items is now gone, so the stub's 5 replaces the layout's 2, while
    // the manufacturer still comes from the layout. The road is settled for each item anew and
    // nothing is kept from the earlier calls.
    EXPECT_EQ(GetDevImgLunStrMode(), 5);
    EXPECT_EQ(GetDevImgManuString(), L"Acme");
    EXPECT_EQ(Asked(), std::vector<std::string>{"GetLunStrMode"});

    // The same content, but no name chosen.
    m_ini.m_strIniName.clear();
    EXPECT_EQ(GetDevImgManuString(), L"chip manu");

    // No file of this name is loaded; m_ini still holds the sample's sections. Any non-empty name
    // is enough to bring the layout back.
    m_ini.m_strIniName = L"OTHER.INI";
    EXPECT_EQ(GetDevImgManuString(), L"Acme");
    EXPECT_EQ(Asked(), (std::vector<std::string>{"GetLunStrMode", "GetManuString"}));
}

TEST_F(AccessorTest, UsbAndLunStringsWrittenThroughTheLayoutReadBack) {
    Choose(Chosen::Sample);
    // The result 1 already points to the layout, as the stub's writer would return 7.
    EXPECT_EQ(SetDevImgUsbStrings(L"Cabra", L"Flux", L"42"), 1);
    EXPECT_EQ(SetDevImgLunProdString(1, L"MMC"), 1);
    EXPECT_EQ(GetDevImgManuString(), L"Cabra");
    EXPECT_EQ(GetDevImgProdString(), L"Flux");
    EXPECT_EQ(GetDevImgSeriString(), L"42");
    EXPECT_EQ(GetDevImgLunProdString(1), L"MMC");
    // LUN 2 was not written and keeps its sample text, so writing the string of LUN 1 must leave
    // its neighbour alone.
    EXPECT_EQ(GetDevImgLunProdString(2), L"SD");
    // Strings that do not fit are refused with 0 and the area stays.
    const Bytes before = image;
    // Only the first string is too long, yet the short ones must not be stored either: the strings
    // are written together or not at all.
    EXPECT_EQ(SetDevImgUsbStrings(std::wstring(60, L'x'), L"Flux", L"42"), 0);
    EXPECT_EQ(image, before);
    EXPECT_EQ(Asked(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Positions count from the vendor area, in each image its own.

class VendorAreaTest : public AccessorTest {
protected:
    // The two offsets differ on purpose of the checks: an accessor that used the device offset on
    // the file image, or the reverse, would read other bytes and fail.
    static constexpr std::size_t kDevArea = 200;
    static constexpr std::size_t kFileArea = 100;

    // Each image is its offset plus 256 bytes: 200 + 256 = 456 and 100 + 256 = 356. The fill bytes
    // 0xEE and 0xDD before the areas differ from each other, so a read from the wrong place gives
    // a wrong value that can be traced to its image.
    VendorAreaTest() : dev(456, 0xEE), file(356, 0xDD) {
        const Bytes sample = SampleImage();
        std::copy(sample.begin(), sample.end(), dev.begin() + kDevArea);
        std::copy(sample.begin(), sample.end(), file.begin() + kFileArea);
        // The version is stored high byte first, so these two bytes read as 0x0456, against 0x0123
        // in the device image. Different values in the two images show which one an accessor has
        // read.
        Put(file, kFileArea + 0x80, {0x04, 0x56});  // firmware version
        PutText(file, kFileArea + 0x2A, "Zeta");     // manufacturer
        // The chip keeps pointers into both vectors, so neither may be resized after this point.
        chip.dev = {dev.data(), static_cast<DWORD>(dev.size()), dev.data() + kDevArea};
        chip.file = {file.data(), static_cast<DWORD>(file.size()), file.data() + kFileArea};
    }

    Bytes dev;
    Bytes file;
};

TEST_F(VendorAreaTest, LayoutPositionsCountFromEachImagesVendorArea) {
    Choose(Chosen::Sample);
    const Bytes devBefore = dev;
    const Bytes fileBefore = file;

    EXPECT_EQ(GetDevImgFwVersion(), 0x0123);
    EXPECT_EQ(GetDevImgManuString(), L"Acme");
    EXPECT_EQ(GetDevImgInquiryProduct(), L"Flux Reader");
    EXPECT_EQ(GetDevImgLunAddr(0), 0x90);
    EXPECT_EQ(GetDevImgProdStringEnable(), 1);
    // The file image accessors now answer from the other buffer and with its own offset, though
    // both images are described by the same INI.
    EXPECT_EQ(chip.GetFileImgFwVersion(), 0x0456);
    EXPECT_EQ(GetFileImgManuString(), L"Zeta");
    EXPECT_EQ(GetFileImgProdString(), L"X1");
    EXPECT_EQ(chip.GetFileImgSeriString(), L"7");
    EXPECT_EQ(GetFileImgContainerId(), L"{00112233-4455-6677-8899-aabbccddeeff}");

    SetDevImgSeriStringEnable();
    // The expected positions are offsets into the whole image: 200 + 0x82 = 330 for the tag byte
    // and 331 for the enable byte. A write that counted from the image start would show up at 130
    // and 131 instead.
    EXPECT_EQ(Differences(devBefore, dev), (Changes{{kDevArea + 0x82, 0x06}, {kDevArea + 0x83, 0xCC}}));
    EXPECT_EQ(file, fileBefore);
    EXPECT_EQ(Asked(), std::vector<std::string>{});
}

TEST_F(VendorAreaTest, BuiltInsGetTheViewFromTheVendorArea) {
    Choose(Chosen::None);
    // The results are dropped because the stub's answers are fixed; what matters is the view that
    // each call was handed.
    GetDevImgProdString();
    GetFileImgManuString();
    chip.GetFileImgSeriString();
    chip.GetFileImgFwVersion();
    // The length must be what remains after the vendor area starts, 456 - 200 and 356 - 100, so
    // 256 both times. Passing the full image length would let an operation run past the end of the
    // buffer.
    EXPECT_EQ(chip.calls, (std::vector<Call>{{"GetProdString", dev.data() + kDevArea, 256, ""},
                                             {"GetManuString", file.data() + kFileArea, 256, ""},
                                             {"GetSeriString", file.data() + kFileArea, 256, ""},
                                             {"GetFwVersion", file.data() + kFileArea, 256, ""}}));
}

TEST_F(VendorAreaTest, WithoutAVendorAreaTheWholeImageIsTheView) {
    Choose(Chosen::None);
    // The pointer and the length of the image stay as they were, so the view grows from 256 to all
    // 456 bytes and starts at the first one.
    chip.dev.vendorArea = nullptr;
    GetDevImgProdString();
    EXPECT_EQ(chip.calls, (std::vector<Call>{{"GetProdString", dev.data(), 456, ""}}));
}

TEST_F(VendorAreaTest, FileImageMethodsWorkOnTheObjectTheyAreCalledOn) {
    // chip remains the current object throughout, so a method that went through g_pDevTypeInfo
    // instead of its own object would return chip's data for other.
    StubChip other;
    Bytes otherFile = SampleImage();
    Put(otherFile, 0x80, {0x07, 0x89});
    other.file = {otherFile.data(), kImageLength, nullptr};

    Choose(Chosen::Sample);
    // 0x0789 and 0x0456 come from two objects under one INI: the choice of layout is shared, the
    // image belongs to the object.
    EXPECT_EQ(other.GetFileImgFwVersion(), 0x0789);
    EXPECT_EQ(chip.GetFileImgFwVersion(), 0x0456);

    Choose(Chosen::None);
    // Both stubs would give this same text, so the value cannot tell them apart; the two call
    // lists below do.
    EXPECT_EQ(other.GetFileImgSeriString(), L"chip seri");
    EXPECT_EQ(other.calls, (std::vector<Call>{{"GetSeriString", otherFile.data(), kImageLength, ""}}));
    // Still empty although chip was asked for its firmware version above, because the layout was
    // chosen at that time and answered without the built-in operation.
    EXPECT_EQ(chip.calls, std::vector<Call>{});
}

}  // namespace
