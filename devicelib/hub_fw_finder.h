// Where a device object's firmware image comes from: the update flow asks
// the device's finder to load the image before it programs the chip.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

class IFwFinder {
public:
    virtual ~IFwFinder() = default;
    // Replaces `out` with the image; false leaves `out` as it was.
    virtual bool LoadFwbin2Buf(std::vector<BYTE>& out) = 0;
};

// The image is a file, named in the ANSI code page.
class CHubFwFinder : public IFwFinder {
public:
    explicit CHubFwFinder(std::string path);
    // False for a missing, unreadable or empty file and for a folder; the
    // last error then says why (ERROR_HANDLE_EOF for an empty file).
    bool LoadFwbin2Buf(std::vector<BYTE>& out) override;

private:
    std::string m_path;
};
