#include "config/image_host.h"

#include <cstdint>

ImageView MakeImageView(const HostImage& image) {
    if (image.data == nullptr || image.length == 0) return {};
    if (image.vendorArea == nullptr) return {image.data, image.length};
    // Compared as addresses: a vendor area that is not inside the image is a
    // fault of the host, and then no byte is handed on rather than bytes
    // outside the image.
    const auto start = reinterpret_cast<std::uintptr_t>(image.data);
    const auto area = reinterpret_cast<std::uintptr_t>(image.vendorArea);
    if (area < start || area - start > image.length) return {};
    return {image.vendorArea, static_cast<DWORD>(image.length - (area - start))};
}
