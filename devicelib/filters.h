// Filters classify a device node for the finders: is it the kind of device
// this finder looks for?
#pragma once

#include "platform/win_types.h"

class IFilterEx {
public:
    virtual ~IFilterEx() = default;
    virtual bool Filter(DWORD devInst) = 0;
};

// A USB billboard-class device: some compatible id holds "class_11" in any
// letter case.
class CBillBoardFilter : public IFilterEx {
public:
    bool Filter(DWORD devInst) override;
};

// A USB 3 hub: some compatible id holds "USB30_HUB", letter case counting.
class CU3HubFilter : public IFilterEx {
public:
    bool Filter(DWORD devInst) override;
};
