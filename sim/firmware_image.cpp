/*
 * Judges and builds flash images with one checksum rule. ImageCheckValue runs Jamcrc over the
 * stretches that count and feeds 0xFF for the ones a host may change; StampImage stores its result
 * and ImageIntact recomputes and compares it, so a change to the rule reaches both sides at once.
 * Bootable adds the marker and retire tests. These work on spans from a bank's base, which
 * BankBytes copies out of the flash.
 */
#include "sim/firmware_image.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {

std::uint32_t Get32(std::span<const BYTE> b, std::size_t at) {
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 would land in
    // the sign bit of an int.
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void Put32(std::span<BYTE> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

bool IsMarker(BYTE first, BYTE second) { return (first == 0x55 && second == 0xAA) || (first == 0xAA && second == 0x55); }

// The register after eight bit steps from each byte value, and, in table k,
// after k more zero bytes: a chip checks its whole image at every boot, so
// the bench takes eight bytes a step (the tables of each byte's place in
// them), and the bytes left over one at a time.
constexpr std::array<std::array<std::uint32_t, 256>, 8> kCrcTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        tables[0][value] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::uint32_t value = 0; value < 256; ++value)
            tables[k][value] = (tables[k - 1][value] >> 8) ^ tables[0][tables[k - 1][value] & 0xFFu];
    return tables;
}();

std::uint32_t Step(std::uint32_t crc, BYTE byte) { return (crc >> 8) ^ kCrcTables[0][(crc ^ byte) & 0xFFu]; }

std::uint32_t Little32(const BYTE* at) {
    return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

std::uint32_t Jamcrc(std::span<const BYTE> bytes, std::uint32_t crc) {
    const BYTE* at = bytes.data();
    std::size_t left = bytes.size();
    const auto& t = kCrcTables;
    for (; left >= 8; at += 8, left -= 8) {
        // A 32-bit register reaches only the first four bytes, so it is folded into these alone.
        // The first byte has seven more behind it and takes t[7]; the last has none and takes
        // t[0].
        const std::uint32_t low = Little32(at) ^ crc;
        const std::uint32_t high = Little32(at + 4);
        crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
              t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
    }
    for (; left > 0; ++at, --left) crc = Step(crc, *at);
    return crc;
}

std::uint32_t ImageCheckValue(std::span<const BYTE> bank, std::size_t length) {
    length = std::min(length, bank.size());
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t at = 0;
    // The bytes the rule reads as erased, in ascending order; the runs
    // between them count as they are.
    const std::size_t holes[][2] = {{kImageCheckAt, 4}, {kRetireWordAt, 2}, {kTagBlockAt, kTagBlockSize},
                                    {kKeptBytesAt, kKeptBytesSize}};
    // For L = 0x8000 this sums 0 to 0x7EEB, four 0xFF, two 0xFF, the 14 bytes from 0x7EF2, then
    // 256 0xFF. The kept bytes lie past the end, and the clamps to `length` leave `at` unmoved.
    for (const auto& hole : holes) {
        const std::size_t end = std::min(hole[0], length);
        if (at < end) crc = Jamcrc(bank.subspan(at, end - at), crc);
        const std::size_t skip = std::min(hole[0] + hole[1], length);
        for (std::size_t i = std::max(at, hole[0]); i < skip; ++i) crc = Step(crc, 0xFF);
        at = std::max(at, skip);
    }
    if (at < length) crc = Jamcrc(bank.subspan(at, length - at), crc);
    return crc;
}

bool StampImage(std::span<BYTE> image) {
    if (image.size() < kImageMinLength || image.size() > kImageBankSize) return false;
    image[kRetireWordAt] = image[kRetireWordAt + 1] = 0xFF;
    if (!IsMarker(image[kTagBlockAt], image[kTagBlockAt + 1])) {
        image[kTagBlockAt] = 0x55;
        image[kTagBlockAt + 1] = 0xAA;
    }
    for (std::size_t at = kTagBlockAt + kTagBlockSize; at + kTagBlockSize <= image.size(); at += kTagBlockSize)
        if (IsMarker(image[at], image[at + 1])) image[at] = 0x00;
    // The length field is not among the skipped bytes, so it has to be in place, like the cleared
    // look-alikes, before the check value is computed.
    Put32(image, kImageLengthAt, static_cast<std::uint32_t>(image.size()));
    Put32(image, kImageCheckAt, ImageCheckValue(image, image.size()));
    return true;
}

std::vector<BYTE> MakeStampedImage(std::size_t length, std::uint32_t seed) {
    std::vector<BYTE> image(length);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    StampImage(image);
    return image;
}

bool ImageIntact(std::span<const BYTE> bank) {
    if (bank.size() < kImageMinLength) return false;
    const std::uint32_t length = Get32(bank, kImageLengthAt);
    // An erased bank reads L as 0xFFFFFFFF and stops here, before any checksum work.
    if (length < kImageMinLength || length > kImageBankSize || length > bank.size()) return false;
    return Get32(bank, kImageCheckAt) == ImageCheckValue(bank, length);
}

bool TagMarked(std::span<const BYTE> bank) {
    return bank.size() >= kTagBlockAt + 2 && IsMarker(bank[kTagBlockAt], bank[kTagBlockAt + 1]);
}

// Both bytes must be 0, so a bank with only one of them cleared is not yet retired.
bool Retired(std::span<const BYTE> bank) {
    return bank.size() >= kRetireWordAt + 2 && bank[kRetireWordAt] == 0 && bank[kRetireWordAt + 1] == 0;
}

bool Bootable(std::span<const BYTE> bank) { return TagMarked(bank) && !Retired(bank) && ImageIntact(bank); }

bool OnlyClearsRetireWord(std::size_t offset, std::span<const BYTE> held, std::span<const BYTE> data) {
    if (data.empty() || held.size() != data.size() || offset < kRetireWordAt || offset + data.size() > kRetireWordAt + 2)
        return false;
    // A write without an erase can turn 1 bits to 0 only: 0xFF to 0x00 passes, 0x00 to 0xFF does
    // not, and an unchanged byte passes too.
    for (std::size_t i = 0; i < data.size(); ++i)
        if ((held[i] & data[i]) != data[i]) return false;
    return true;
}

std::vector<BYTE> BankBytes(const PersistentMemory& flash, int bank, std::size_t bankSize) {
    const std::size_t base = static_cast<std::size_t>(bank) * bankSize;
    // A flash of 0x30000 bytes gives 0x10000 for bank 1, and a base at or past the end gives an
    // empty vector rather than a wrapped subtraction.
    std::vector<BYTE> bytes(base < flash.Size() ? std::min(bankSize, flash.Size() - base) : 0);
    if (!flash.Read(base, bytes)) bytes.clear();
    return bytes;
}

}  // namespace sim
