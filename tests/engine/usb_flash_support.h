// Shared pieces of the USB flash tests: images the hub chip takes as valid,
// the object's file image, and the vendor-command level each request the
// chip received was sent at.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/messages.h"
#include "sim/firmware_image.h"
#include "tests/engine/usb_hub_bench.h"

using Bytes = std::vector<BYTE>;

// A stamped image whose last 256-byte block is a tag block (marker 55 AA at
// `length` - 0x100), which a host finds first when it searches from the
// end; the configuration bytes at 0x1FFEA are blank. Its check value counts
// that marker, so a chip holds it intact only once the marker is written.
inline Bytes TaggedAtEnd(std::size_t length = 0x20000, std::uint32_t seed = 7) {
    Bytes image = sim::MakeStampedImage(length, seed);
    if (length >= 0x20000) std::fill(image.begin() + 0x1FFEA, image.begin() + 0x20000, 0xFF);
    image[length - 0x100] = 0x55;
    image[length - 0x100 + 1] = 0xAA;
    const std::uint32_t check = sim::ImageCheckValue(image, image.size());
    for (int i = 0; i < 4; ++i) image[sim::kImageCheckAt + i] = static_cast<BYTE>(check >> (8 * i));
    return image;
}

// An image of the object (none for no bytes).
inline void SetImage(BYTE*& buffer, DWORD& length, const Bytes& bytes) {
    std::free(buffer);
    buffer = nullptr;
    length = 0;
    if (bytes.empty()) return;
    buffer = static_cast<BYTE*>(std::malloc(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    length = static_cast<DWORD>(bytes.size());
}

inline Bytes ImageOf(const BYTE* buffer, DWORD length) {
    return buffer ? Bytes(buffer, buffer + length) : Bytes{};
}

// The chip's vendor-command level when it received each request: what the
// last level request set, 0 again after every reset.
inline std::vector<int> LevelsOf(const std::vector<HubRequest>& requests) {
    std::vector<int> levels;
    int level = 0;
    for (const HubRequest& r : requests) {
        levels.push_back(level);
        if (r.requestType == 0x40 && r.request == 0x02) level = r.value;
        if (r.requestType == 0x40 && (r.request == 0x00 || r.request == 0x01 || r.request == 0xE9)) level = 0;
    }
    return levels;
}

// The progress values among the posted messages, in order.
inline std::vector<WPARAM> ProgressOf(const std::vector<Posted>& posted) {
    std::vector<WPARAM> out;
    for (const Posted& p : posted)
        if (p.message == WM_UPDATE_PROGRESS) out.push_back(p.wParam);
    return out;
}

// The failure and success messages, in order.
inline std::vector<Posted> ResultsOf(const std::vector<Posted>& posted) {
    std::vector<Posted> out;
    for (const Posted& p : posted)
        if (p.message == WM_SHOW_ERROR || p.message == WM_SHOW_SUCCESS) out.push_back(p);
    return out;
}
