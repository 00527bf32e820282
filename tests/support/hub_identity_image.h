// Writes into a firmware image the identity the hub's chip reads from the
// code it runs: the version bytes, and a tag block whose string area
// (configuration offset 0x60 at byte 8) holds "Maker", "Hub" and `serial`
// as string descriptors from byte 9.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win_types.h"
#include "sim/firmware_image.h"

inline void WriteHubIdentity(std::vector<BYTE>& image, WORD version, const std::string& serial) {
    image[sim::kVersionAt] = HIBYTE(version);
    image[sim::kVersionAt + 1] = LOBYTE(version);
    BYTE* tag = image.data() + sim::kTagBlockAt;
    std::fill(tag, tag + sim::kTagBlockSize, BYTE{0});
    tag[0] = 0x55, tag[1] = 0xAA, tag[8] = 0x60;
    std::size_t pos = 9;
    for (const std::string& text : {std::string("Maker"), std::string("Hub"), serial}) {
        tag[pos] = static_cast<BYTE>(2 + text.size());
        tag[pos + 1] = 3;
        std::copy(text.begin(), text.end(), tag + pos + 2);
        pos += 2 + text.size();
    }
}
