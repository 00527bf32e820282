// libFuzzer target for the image string table: any image, area parameters,
// chip name and texts parse and build without touching a byte outside the
// image; a refused build leaves the image as it was, and a build changes no
// byte outside its area.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/eestr_format.h"
#include "config/ic_type_ini.h"
#include "fuzz/fuzz_input.h"

namespace {

const wchar_t* const kChipNames[] = {L"HX8111", L"HX8112", L"HX8101", L"HX7382"};

void Require(bool condition) {
    if (!condition) std::abort();
}

// A text of up to 70 wide units, some of them outside Windows-1252 or zero.
std::wstring Text(FuzzInput& in) {
    std::wstring text(in.Byte() % 71, L'\0');
    for (auto& unit : text) {
        const BYTE low = in.Byte();
        unit = (low & 0x80) && (in.Byte() & 1) ? static_cast<wchar_t>(0x4E00 + low) : low;
    }
    return text;
}

void SetTexts(FuzzInput& in, CEestrFormat& table) {
    const int count = in.Byte() % 12;
    for (int i = 0; i < count; ++i) {
        const BYTE which = in.Byte() % 11;
        const std::wstring text = Text(in);
        switch (which) {
        case 0: table.SetManuString(text); break;
        case 1: table.SetProdString(text); break;
        case 2: table.SetSeriString(text); break;
        default: table.SetIndexedString(which - 3, text); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    g_strIcName = kChipNames[in.Byte() % 4];
    const BYTE stringAddr = in.Byte();
    const BYTE configAddr = in.Byte();
    const BYTE preOffset = in.Byte();
    CEestrFormat table;
    const std::size_t textBytes = in.Byte();
    FuzzInput texts(in.Rest(), textBytes < in.RestSize() ? textBytes : in.RestSize());
    FuzzInput rest(in.Rest() + textBytes, in.RestSize() > textBytes ? in.RestSize() - textBytes : 0);

    const DWORD length = static_cast<DWORD>(rest.RestSize());
    std::unique_ptr<BYTE[]> image(new BYTE[length]);
    std::memcpy(image.get(), rest.Rest(), length);
    std::unique_ptr<BYTE[]> before(new BYTE[length]);
    std::memcpy(before.get(), image.get(), length);

    const int area = GetStringAreaLength(image.get(), length, stringAddr, configAddr, preOffset);
    Require(area >= 0 && area <= kStringAreaMax);

    table.ParseStrings(image.get(), length, stringAddr, configAddr, preOffset);
    Require(std::memcmp(image.get(), before.get(), length) == 0);
    SetTexts(texts, table);

    if (!table.BuildStrings(image.get(), length, stringAddr, configAddr, preOffset)) {
        Require(std::memcmp(image.get(), before.get(), length) == 0);
    } else {
        for (DWORD i = 0; i < length; ++i) {
            if (i < stringAddr || i >= stringAddr + static_cast<DWORD>(area))
                Require(image[i] == before[i]);
        }
    }
    table.ParseStrings(image.get(), length, stringAddr, configAddr, preOffset);
    return 0;
}
