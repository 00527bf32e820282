// CTpxProperty: the property object of the embedded-controller and PCH
// roads. It reaches I/O ports and mapped physical memory through our KovTpx
// driver, and installs and removes that driver; every USB operation keeps
// the interface's default, so a vendor request on this road returns -1.
//
// A failed port or memory request returns the thread's last error, which
// the KovTpx functions always set (ERROR_PATH_NOT_FOUND when the driver is
// not open), so a request that was never made never reads as 0.
#pragma once

#include "devicelib/property_object.h"

class CTpxProperty : public IPropertyEx {
public:
    ~CTpxProperty() override;
    // Non-zero when the driver is installed and open.
    int InitProxyDriver() override;
    int ZH_UnInitProxyDriver() override;
    int Qn_WritePortUCHAR(DWORD port, BYTE value) override;
    int Qn_ReadPortUCHAR(DWORD port, BYTE* value) override;
    int Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length) override;
    int Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length) override;
};
