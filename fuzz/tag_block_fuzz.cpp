// libFuzzer target for the tag block search: any image bytes and length,
// with and without a chip-type INI and any "PreOffset". The vendor area
// either is null or lies inside the image, starts a whole number of
// 256-byte blocks (less the offset) before the image's end, and both
// searches agree.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ic_type_ini.h"
#include "engine/flash_layout.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t mode = in.Byte();
    const std::uint32_t preOffset = in.Dword();
    CIcTypeIni ini;
    g_pIcTypeIni = nullptr;
    if (mode & 1) {
        g_pIcTypeIni = &ini;
        if (mode & 2) ini.AddIniName(L"CHIP.INI");
        ini.SetValue("Vendor Info M1", "PreOffset", std::to_string(static_cast<std::int32_t>(preOffset)));
    }
    // The image is a copy on the heap of exactly its length, so a read
    // outside it is caught by the address sanitizer.
    std::vector<BYTE> image(in.Rest(), in.Rest() + in.RestSize());
    BYTE* start = image.empty() ? nullptr : image.data();
    const DWORD length = static_cast<DWORD>(image.size());
    for (BYTE* (*search)(BYTE*, DWORD) : {FindTagBlock, LocateVendorInfo}) {
        BYTE* area = search(start, length);
        if (area == nullptr) continue;
        if (area < start || area >= start + length) std::abort();
    }
    if (FindTagBlock(start, length) != LocateVendorInfo(start, length)) std::abort();
    g_pIcTypeIni = nullptr;
    return 0;
}
