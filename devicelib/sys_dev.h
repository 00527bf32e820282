// CSysDev: the base of the devices on the machine's own buses (the EC's
// SMBus master). It is an IDev with every default body and no fields of its
// own.
#pragma once

#include "devicelib/device_model.h"

class CSysDev : public IDev {
public:
    CSysDev() = default;
    ~CSysDev() override;
};
