/*
 * Builds the byte images in memory from product ids and a few fixed offsets, and hands them out as
 * one constant table. Each builder starts from a zero-filled block and writes only the bytes that
 * differ, so an unset byte reads 0. The two Put helpers fix the byte order, which differs between
 * the e-fuse blocks and the USB EEPROM images. The table is built once, on first use.
 */
#include "resources/default_images.h"

#include <numeric>

namespace resources {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kMakersVid = 0xE4A2;

void PutLowFirst(Bytes& image, std::size_t at, std::uint16_t value) {
    image[at] = static_cast<std::uint8_t>(value);
    image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutHighFirst(Bytes& image, std::size_t at, std::uint16_t value) {
    image[at] = static_cast<std::uint8_t>(value >> 8);
    image[at + 1] = static_cast<std::uint8_t>(value);
}

Bytes UsbEfuse(std::size_t size, std::uint16_t pid, std::uint8_t revision = 0) {
    Bytes image(size, 0);
    PutLowFirst(image, 0, kMakersVid);
    PutLowFirst(image, 2, pid);
    image[4] = revision;
    // Only blocks of 40 bytes or more carry the sum, which needs the ids in place first. For
    // 0x8111 it is 0x5A + 0xA2 + 0xE4 + 0x11 + 0x81 = 0x272, stored as 0x72.
    if (size >= 40)
        image[36] = static_cast<std::uint8_t>(std::accumulate(image.begin(), image.begin() + 36, 0x5A));
    return image;
}

Bytes PcieEfuse(std::uint16_t pid) {
    Bytes image(8, 0);
    PutLowFirst(image, 1, kMakersVid);
    PutLowFirst(image, 3, pid);
    return image;
}

Bytes UsbEeprom(std::size_t size, std::uint16_t pid) {
    constexpr std::uint8_t kConfigOffset = 0x40;
    Bytes image(size, 0);
    PutHighFirst(image, 0, 0x1008);
    PutHighFirst(image, 2, kMakersVid);
    PutHighFirst(image, 4, pid);
    image[8] = kConfigOffset;
    // Vendor (8), product (16) and revision (4) texts end at the offset.
    for (std::size_t i = kConfigOffset - 28; i < kConfigOffset; ++i) image[i] = ' ';
    return image;
}

Bytes PcieEeprom(std::uint16_t pid) {
    Bytes image(128, 0);
    image[0] = 0x0C;
    image[2] = 0x0C;
    image[3] = 0xAA;
    image[4] = static_cast<std::uint8_t>(kMakersVid);
    image[8] = static_cast<std::uint8_t>(kMakersVid >> 8);
    image[12] = static_cast<std::uint8_t>(pid);
    image[16] = static_cast<std::uint8_t>(pid >> 8);
    return image;
}

const std::vector<BinaryResource>& Table() {
    // A local static, so the vectors live until the program ends and the span BinaryResources
    // returns stays valid. New entries must keep the ids ascending.
    static const std::vector<BinaryResource> table = {
        {2182, UsbEfuse(16, 0x7382, 0x0B)}, {2183, UsbEfuse(16, 0x7382, 0x0C)},
        {2184, UsbEfuse(16, 0x7382, 0x0D)}, {2209, PcieEfuse(0x7409)},
        {5302, UsbEeprom(112, 0x8101)},     {5303, UsbEeprom(128, 0x8111)},
        {5304, UsbEfuse(40, 0x8111)},       {5305, UsbEeprom(128, 0x8112)},
        {7351, UsbEeprom(128, 0x7351)},     {7381, UsbEeprom(128, 0x7381)},
        {7382, UsbEeprom(128, 0x7382)},     {7409, PcieEeprom(0x7409)},
        {7501, UsbEeprom(128, 0x7501)},
    };
    return table;
}

}  // namespace

std::span<const BinaryResource> BinaryResources() { return Table(); }

}  // namespace resources
