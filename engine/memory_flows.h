// What the EEPROM and e-fuse flows share: their status ids, the posts they
// make, the opening steps every one of them takes, and the writing of a
// read image to a file on the command line.
#pragma once

#include <string>

#include "engine/chip_object.h"
#include "platform/win_types.h"

namespace memory_flows {

constexpr DWORD kDetectFail = 41511;     // "Detect Device or connection Fail!..."
constexpr DWORD kResetFail = 41512;      // "Reset Device Fail!"
constexpr DWORD kMoreThanOne = 41513;    // "Detected more than one device!..."

void Progress(int percent);
void Error(DWORD id);
void Success(DWORD id);

// The first two steps of every flow: on the bus family USB more than one of
// the maker's hubs refuses the work (41513), then the device is opened
// (41511 when it cannot be). 1 with the device open; 0, posted, with
// nothing opened.
//
// Hubs are counted on their USB 2 face only: a USB 3 hub shows a
// SuperSpeed face as well, and counting both would refuse every USB 3 hub.
int CountAndOpen(CMpFlow3& flow);

// The image written to `path` after a successful read, as bytes or as
// hexadecimal text, its folders made first. False, with the path named on
// standard error, when the file cannot be written.
bool WriteReadImage(std::wstring path, const BYTE* image, DWORD length, bool text);

// The command-line update: the file loaded as the download image (its
// failure posted as `loadFailId`), then the device's download.
int UpdateFromFile(CDevFlow& flow, const std::wstring& file, DWORD loadFailId);
// The command-line read: the device read, then its image written to the
// file; a file that cannot be written fails the read with `readFailId`.
int ReadToFile(CDevFlow& flow, const std::wstring& file, bool text, DWORD readFailId);

}  // namespace memory_flows
