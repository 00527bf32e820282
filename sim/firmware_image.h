// What makes a firmware image valid to the maker's chips on the bench (the
// hub chip and the PD controller judge their flash by the same rule), and
// the one function that makes valid images for tests and default benches.
//
// An image lives in a 128 KB bank (bank 0 at 0, bank 1 at 0x20000; a
// single-bank chip has only bank 0) and is laid out, from the bank's base:
//
// | offset          | bytes | what                                            |
// |-----------------|-------|-------------------------------------------------|
// | 0               | L     | the image; L from 0x8000 to 0x20000             |
// | 0x7EE8          | 4     | L, little-endian                                |
// | 0x7EEC          | 4     | check value, little-endian                      |
// | 0x7EF0          | 2     | retire word: FFFF in the image; the host clears |
// |                 |       | it to 0000 to retire the bank                   |
// | 0x7EF9          | 4     | the image's own: firmware version (0x7EF9,      |
// |                 |       | 0x7EFA) and chip word (0x7EFB, 0x7EFC), which   |
// |                 |       | hosts read from files; the stamp leaves them    |
// | 0x7F00          | 256   | tag block: vendor information, starting with    |
// |                 |       | the marker 55 AA (or AA 55); the 10-byte serial |
// |                 |       | number a host programs later lies at 0x7FF0     |
// | 0x1FFEA         | 22    | kept bytes: configuration the host keeps across |
// |                 |       | an update (inside the image only when L covers) |
//
// Content rule: the bank holds an intact image when L is in range and the
// check value equals the CRC-32/JAMCRC of the image's first L bytes with
// the retire word, the check value, the tag block and the kept bytes read
// as erased (0xFF). Those are the bytes a host changes after the code
// itself: it writes the tag block last (and not at all on some roads; the
// serial number goes into it after the update, so a chip whose serial
// number was programmed still runs its image), it
// retires a bank by clearing its word, and it writes the kept bytes back
// after an erase. Everything else counts, so an image with one byte
// flipped, a byte whose bits did not land (a write without its erase), a
// half-written bank, garbage or an erased bank is not intact, whatever
// order the writes came in.
//
// Boot rule: a reset to flash code may start a bank only when it holds an
// intact image, its tag block starts with the marker and its retire word
// is not 0000.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/win_types.h"
#include "sim/persistent_memory.h"

namespace sim {

constexpr std::size_t kImageBankSize = 0x20000;
constexpr std::size_t kImageMinLength = 0x8000;
constexpr std::size_t kRetireWordAt = 0x7EF0;
constexpr std::size_t kImageLengthAt = 0x7EE8;
constexpr std::size_t kImageCheckAt = 0x7EEC;
constexpr std::size_t kVersionAt = 0x7EF9;  // major, then minor
constexpr std::size_t kTagBlockAt = 0x7F00;
constexpr std::size_t kTagBlockSize = 256;
constexpr std::size_t kKeptBytesAt = 0x1FFEA;
constexpr std::size_t kKeptBytesSize = 22;
// The check value walks the bytes read as erased in this order.
static_assert(kImageCheckAt + 4 <= kRetireWordAt && kRetireWordAt + 2 <= kTagBlockAt &&
              kTagBlockAt + kTagBlockSize <= kKeptBytesAt);

// CRC-32/JAMCRC (reflected 0x04C11DB7, initial 0xFFFFFFFF, no final XOR):
// "123456789" gives 0x340BC6D9.
std::uint32_t Jamcrc(std::span<const BYTE> bytes, std::uint32_t crc = 0xFFFFFFFFu);

// The check value of the image at the start of `bank` (its first L bytes,
// L as the bank says), or of `length` bytes when given.
std::uint32_t ImageCheckValue(std::span<const BYTE> bank, std::size_t length);

// Makes `image` (0x8000 to 0x20000 bytes, the start of a bank) valid:
// writes L and the check value, sets the retire word to FFFF, and gives the
// tag block its marker 55 AA when it has none. Marker look-alikes at other
// 256-byte steps after the tag block are cleared, so that a host looking
// for the tag block from the image's end finds this one. False (nothing
// changed) for a length out of range.
bool StampImage(std::span<BYTE> image);
// A stamped image of `length` bytes whose code is a pseudo-random sequence
// from `seed` (different seeds give different images).
std::vector<BYTE> MakeStampedImage(std::size_t length = kImageMinLength, std::uint32_t seed = 1);

// The content rule and the boot rule, over the bytes of one bank (at most
// kImageBankSize, from its base; a shorter span is a bank cut by the end
// of the flash).
bool ImageIntact(std::span<const BYTE> bank);
bool TagMarked(std::span<const BYTE> bank);
bool Retired(std::span<const BYTE> bank);
bool Bootable(std::span<const BYTE> bank);

// The one write a chip takes into the bank it runs from: `data` at
// `offset` from the bank's base lies within the retire word and only clears
// bits of what the flash holds there (`held`, the bytes under the write).
bool OnlyClearsRetireWord(std::size_t offset, std::span<const BYTE> held, std::span<const BYTE> data);

// The bytes of bank 0 or 1 of a flash, as far as the flash reaches; empty
// when they cannot be read, which every rule above takes as no image. A
// chip with smaller banks gives their size; the layout inside a bank is the
// same, so its image is at most that long.
std::vector<BYTE> BankBytes(const PersistentMemory& flash, int bank, std::size_t bankSize = kImageBankSize);

}  // namespace sim
