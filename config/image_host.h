// What the vendor-info accessors need of the chip operation object's images:
// the device image (read from the chip or loaded as the device image) and the
// file image (the loaded download file), each as its bytes and length, with
// the start of its vendor block once the chip class's image check has
// located it.
//
// The chip operation object lives above this folder; its settings-and-images
// part implements this interface, and it is a virtual base there and in
// CDevTypeInfoOps (config/dev_type_info.h), so the object has one image host
// that both halves share.
#pragma once

#include "platform/win_types.h"

// One image as the host holds it. The accessors read and write its bytes in
// place and never resize or free them.
struct HostImage {
    BYTE* data = nullptr;  // null when there is no image
    DWORD length = 0;      // bytes at data
    // Inside [data, data + length], or null while the vendor area is not
    // located.
    BYTE* vendorArea = nullptr;
};

class IImageHost {
public:
    virtual ~IImageHost() = default;

    virtual HostImage GetDevImage() = 0;
    virtual HostImage GetFileImage() = 0;
};

// The part of an image the vendor-info fields are counted in: from the
// vendor area on when one is located, else the whole image. Empty (null
// data, length 0) when there is no image, when its length is 0, or when the
// vendor area does not lie inside the image, so nothing outside it is ever
// reached.
struct ImageView {
    BYTE* data = nullptr;
    DWORD length = 0;

    bool Empty() const { return data == nullptr; }
};

ImageView MakeImageView(const HostImage& image);
