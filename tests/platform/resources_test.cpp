/*
 * Reads the binary images built into the program through the Windows resource calls. The calls
 * form a chain: FindResourceW turns an id and type into a resource handle, LoadResource turns that
 * into a data handle, and LockResource gives the address of the bytes, while SizeofResource tells
 * their length. The tests check that each image is present with its length, that chosen bytes hold
 * the expected numbers, and that wrong names, types, modules and handles are refused.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/last_error.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

// Every default image the chip-type INIs can name, with its length.
TEST(Resources, TheProgramCarriesEveryDefaultImage) {
    struct Case {
        WORD id;
        DWORD size;
    };
    const Case cases[] = {{2182, 16}, {2183, 16},  {2184, 16},  {2209, 8},   {7351, 128}, {7381, 128}, {7382, 128},
                          {7409, 128}, {7501, 128}, {5302, 112}, {5303, 128}, {5304, 40},  {5305, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A null module and the program's own handle mean the same module, so both must find the
        // same images.
        for (HMODULE self : {static_cast<HMODULE>(nullptr), GetModuleHandleW(nullptr)}) {
            HRSRC resource = FindResourceW(self, MAKEINTRESOURCEW(c.id), L"BINARY");
            ASSERT_NE(resource, nullptr);
            EXPECT_EQ(SizeofResource(self, resource), c.size);
            HGLOBAL data = LoadResource(self, resource);
            ASSERT_NE(data, nullptr);
            EXPECT_NE(LockResource(data), nullptr);
        }
    }
}

// The contents the program gives them, by what a part of each kind holds.
TEST(Resources, DefaultImagesCarryTheMakersIdentity) {
    // Runs the whole chain and returns the first byte of the image. It checks nothing itself, and
    // the ids used below are all in the list of the test above.
    auto bytes = [](WORD id) {
        HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(id), L"BINARY");
        return static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
    };
    const BYTE* usbEfuse = bytes(2183);
    // The low byte comes first in this image: A2 then E4 reads as 0xE4A2.
    EXPECT_EQ(usbEfuse[0] | usbEfuse[1] << 8, 0xE4A2);
    EXPECT_EQ(usbEfuse[2] | usbEfuse[3] << 8, 0x7382);
    EXPECT_EQ(usbEfuse[4], 0x0C);
    const BYTE* efuse40 = bytes(5304);
    // Byte 36 is a checksum over the 36 bytes before it: their sum, started at 0x5A, cut to its
    // low byte. Changing any of those bytes means computing it again.
    int sum = 0x5A;
    for (int i = 0; i < 36; ++i) sum += efuse40[i];
    EXPECT_EQ(efuse40[36], sum & 0xFF);
    const BYTE* pcieEfuse = bytes(2209);
    EXPECT_EQ(pcieEfuse[1] | pcieEfuse[2] << 8, 0xE4A2);
    EXPECT_EQ(pcieEfuse[3] | pcieEfuse[4] << 8, 0x7409);
    const BYTE* usbEeprom = bytes(7501);
    // Here the high byte comes first, the other way round from the images above.
    EXPECT_EQ(usbEeprom[0] << 8 | usbEeprom[1], 0x1008);
    EXPECT_EQ(usbEeprom[2] << 8 | usbEeprom[3], 0xE4A2);
    EXPECT_EQ(usbEeprom[4] << 8 | usbEeprom[5], 0x7501);
    EXPECT_EQ(usbEeprom[8], 0x40);
    const BYTE* pcieEeprom = bytes(7409);
    EXPECT_EQ((std::vector<BYTE>(pcieEeprom, pcieEeprom + 4)), (std::vector<BYTE>{0x0C, 0x00, 0x0C, 0xAA}));
    // In this image the two bytes of a number lie four places apart, low byte first: A2 at 4 and
    // E4 at 8, then 09 at 12 and 74 at 16.
    EXPECT_EQ(pcieEeprom[8] << 8 | pcieEeprom[4], 0xE4A2);
    EXPECT_EQ(pcieEeprom[16] << 8 | pcieEeprom[12], 0x7409);
}

TEST(Resources, NamesAndTypesAsWindowsTakesThem) {
    EXPECT_NE(FindResourceW(nullptr, L"#7382", L"binary"), nullptr) << "\"#id\" and any letter case";
    struct Case {
        const char* what;
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    };
    // A known type with an unknown name and an unknown type give different errors, and a null for
    // either is refused as a bad parameter.
    const Case cases[] = {
        {"an id the program lacks", MAKEINTRESOURCEW(7383), L"BINARY", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a text name", L"EEU_7382", L"BINARY", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"another type", MAKEINTRESOURCEW(7382), L"RCDATA", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"an integer type", MAKEINTRESOURCEW(7382), MAKEINTRESOURCEW(10), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"a null name", nullptr, L"BINARY", ERROR_INVALID_PARAMETER},
        {"a null type", MAKEINTRESOURCEW(7382), nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindResourceW(nullptr, c.name, c.type), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

// A module loaded from a file has no resources, and a resource handle
// FindResourceW did not give is refused.
TEST(Resources, OnlyTheProgramsModuleHasResources) {
    // A process of its own lets the test point the image path at a temporary folder, where
    // other.dll is then found, without changing the default process.
    platform::Process process;
    platform::ScopedProcess scope{process};
    TempFolder folder;
    process.SetImagePath(folder.Wide("cabraflux"));
    folder.Write("other.dll", "MZ");
    HMODULE other = LoadLibraryW(L"other.dll");
    ASSERT_NE(other, nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(other, MAKEINTRESOURCEW(7382), L"BINARY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    FreeLibrary(other);

    HRSRC real = FindResourceW(nullptr, MAKEINTRESOURCEW(7382), L"BINARY");
    EXPECT_EQ(LoadResource(other, real), nullptr);
    // One more than a real handle's value is close to valid but was never given out. LoadResource
    // refuses it with an error, and SizeofResource answers 0.
    HRSRC forged = reinterpret_cast<HRSRC>(reinterpret_cast<ULONG_PTR>(real) + 1);
    SetLastError(0);
    EXPECT_EQ(LoadResource(nullptr, forged), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SizeofResource(nullptr, forged), 0u);
    EXPECT_EQ(LockResource(nullptr), nullptr);
}

}  // namespace
