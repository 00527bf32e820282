// The program's BINARY resources: the default images a chip type names by
// "Def Bin" in its chip-type INI. They are what a blank part of that type
// holds once it carries our identity, so an operator who starts from one
// programs a part that enumerates as the maker's device:
//
// - USB e-fuse blocks (ids 2182-2184 for the 7382 revisions B, C and D, 16
//   bytes; 5304 for the 8111, 40 bytes): vendor id 0xE4A2 and the chip's
//   product id, each low byte first, at bytes 0-1 and 2-3; byte 4 the
//   revision letter's code (0x0B, 0x0C, 0x0D) in the 7382 blocks; every
//   other bit 0, as an unprogrammed e-fuse reads. The 40-byte block carries
//   its checksum at byte 36: 0x5A plus the sum of bytes 0-35, low 8 bits.
// - The PCIe e-fuse block (2209, 8 bytes): byte 0 zero, the vendor id at
//   1-2 and the product id 0x7409 at 3-4, low bytes first; the rest 0.
// - USB configuration EEPROM images (7351, 7381, 7382, 7501: 128 bytes;
//   5302: 112 bytes for the 8101; 5303 and 5305: 128 bytes for the 8111
//   and the 8112): signature word 0x1008 at bytes 0-1, vendor id and
//   product id high byte first at 2-3 and 4-5, byte 6 zero, byte 7 zero
//   (LUN-string mode 0), byte 8 the configuration offset 0x40. The string
//   area from byte 9 holds no string; the inquiry texts before the
//   configuration offset (vendor at 0x24, product at 0x2C, revision at
//   0x3C) are blanks; from the configuration offset on every byte is 0.
// - The PCIe configuration EEPROM image (7409, 128 bytes): the signature 0C
//   00 0C AA, the vendor id's low byte at 4 and high byte at 8, the product
//   id 0x7409's low byte at 12 and high byte at 16; every other byte 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace resources {

struct BinaryResource {
    std::uint16_t id;
    std::vector<std::uint8_t> bytes;
};

// Every BINARY resource of the program, in ascending id order.
std::span<const BinaryResource> BinaryResources();

}  // namespace resources
