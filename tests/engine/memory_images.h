// Images for the tests of the EEPROM and e-fuse classes: a buffer given to
// the chip operation object as its device or file image (which it owns and
// frees), and a compact way to write the bytes a test expects.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/chip_object.h"

inline BYTE* CopyToHeap(const std::vector<BYTE>& bytes) {
    if (bytes.empty()) return nullptr;
    BYTE* copy = static_cast<BYTE*>(std::malloc(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

inline void GiveDevImage(CDevFlow& flow, const std::vector<BYTE>& bytes) {
    std::free(flow.m_pDevImage);
    flow.m_pDevImage = CopyToHeap(bytes);
    flow.m_dwDevImageLen = static_cast<DWORD>(bytes.size());
    flow.m_pDevVendorArea = nullptr;
}

inline void GiveFileImage(CDevFlow& flow, const std::vector<BYTE>& bytes) {
    std::free(flow.m_pFileImage);
    flow.m_pFileImage = CopyToHeap(bytes);
    flow.m_dwFileImageLen = static_cast<DWORD>(bytes.size());
    flow.m_pFileVendorArea = nullptr;
}

inline std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

// `count` bytes counting up from `first`, so a misplaced piece shows.
inline std::vector<BYTE> Counting(std::size_t count, BYTE first = 0) {
    std::vector<BYTE> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(first + i);
    return bytes;
}
