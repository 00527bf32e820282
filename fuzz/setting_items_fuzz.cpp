// libFuzzer target for the setting items of the chip-type INI: any property
// sections (keys with any values, sections at any index) load into records
// without reading outside what they hold, every record's options and values
// agree with its mask, and any typed or picked text parses to a value
// within the item's limit.
#include <bit>
#include <cstdlib>
#include <string>

#include "config/ic_type_ini.h"
#include "editors/advn_prop.h"
#include "editors/detail_page_1.h"
#include "fuzz/fuzz_input.h"

namespace {

// A key byte of 0 to 18 picks one of these names; 19 to 255 makes the target spell a key of its
// own.
const char* const kKeys[] = {"FunFunEnableMode", "FunFunEnableAddr", "FunFunEnableMask", "FunEnableMode",
                             "FunEnableAddr",    "FunEnableMask",    "PropAddrMode",     "PropAddr",
                             "PropChecksum",     "PropMask",         "DataMode",         "GroupName",
                             "PropName",         "PropDesp",         "PropOption_00",    "PropOption_01",
                             "PropOption_FF",    "DataOption_00",    "DataOption_01"};

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string Text(FuzzInput& in) {
    std::string text;
    // The length is reduced to 0 to 23, so an empty text is a normal draw, and zero bytes can
    // stand inside the text.
    for (BYTE n = in.Byte() % 24; n > 0; --n) text.push_back(static_cast<char>(in.Byte()));
    return text;
}

std::wstring WideText(FuzzInput& in) {
    std::wstring text;
    for (BYTE n = in.Byte() % 24; n > 0; --n) text.push_back(static_cast<wchar_t>(in.Byte()));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    g_nProjectType = in.Byte() % 4;
    g_nBusType = in.Byte() % 4;
    g_pIcTypeIni = new CIcTypeIni;
    for (BYTE sections = in.Byte() % 8; sections > 0; --sections) {
        const int index = static_cast<int>(in.Dword() % 1100);
        const std::string name = GetPropSectionName(index);
        for (BYTE keys = in.Byte() % 12; keys > 0; --keys) {
            const BYTE key = in.Byte();
            const std::string keyName = key < std::size(kKeys) ? kKeys[key] : Text(in);
            g_pIcTypeIni->SetValue(name, keyName, Text(in));
        }
    }
    {
        // The page lives in its own block so that it is destroyed before the INI object is
        // deleted.
        CDetailPage_1 page;
        page.LoadUserSetting();
        for (std::size_t p = 0; p < page.m_listItems.size(); ++p) {
            const AdvnPropItem& item = page.m_listItems[p];
            // Only the low byte of the mask counts: 0x0C has two bits set, so at most four option
            // texts may exist.
            const std::size_t keys = std::size_t{1} << std::popcount(item.PropMask & 0xFFu);
            Require(item.optionTexts.size() <= keys);
            // Data mode 10 carries no option values; any other mode has one for each text.
            Require(item.optionValues.size() == (item.DataMode == 10 ? 0 : item.optionTexts.size()));
            const DWORD value = page.ParseOptionValue(p, WideText(in));
            if (!item.optionTexts.empty()) {
                // With options, the parsed value is an index into them.
                Require(value < item.optionTexts.size());
            } else {
                const DWORD mask = item.PropMask;
                // The limit is the mask moved down to bit 0: 0x70 gives 7. A zero mask is handled
                // apart, as it has 32 trailing zeros and shifting a DWORD by 32 is undefined.
                const DWORD limit = mask == 0 ? 0 : mask >> std::countr_zero(mask);
                Require(value <= limit);
            }
            FormatItemValue(value, item.DataMode);
            FormatScaledValue(value, item.DataMode, in.Dword());
        }
    }
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
    return 0;
}
