// The driver images the program carries, one per machine, built into the
// program: each names the simulated driver it loads, the machine it is built
// for, the drivers' common file version and our signature.
#pragma once

#include <span>
#include <string>

#include "devicelib/proxy_driver_loader.h"
#include "platform/win_types.h"

// The file versions of the carried images of each driver.
inline constexpr WORD kKovUpxImageVersion[4] = {1, 0, 4, 0};
inline constexpr WORD kKovTpxImageVersion[4] = {1, 0, 2, 0};

// The image of a driver for an IMAGE_FILE_MACHINE_* value; empty for a
// driver or machine we carry none for.
std::span<const BYTE> CarriedDriverImage(const std::wstring& driverName, WORD machine);

// Names a driver descriptor and points its four machine slots at the carried
// images (the slot of a machine we carry nothing for stays empty).
void FillCarriedDriverDesc(PROXY_DRIVER_DESC* desc, const std::wstring& driverName);
