// Matchers decide whether a device node is the device a device object wants:
// by vendor and product id, or by where it sits in the USB tree.
#pragma once

#include <string>

#include "platform/win_types.h"

// What a matcher reads of the device object that owns it: the identity the
// object was given. The device objects implement it.
class IDevIdentity {
public:
    virtual ~IDevIdentity() = default;
    // The VID/PID pair at `index`; false past the end of the list.
    virtual bool GetVidPid(DWORD& pid, DWORD& vid, int index) const = 0;
    virtual std::wstring GetLocationPath() const = 0;
    virtual int GetLevel() const = 0;
    virtual int GetPort() const = 0;
};

class IMatch {
public:
    virtual ~IMatch() = default;
    // False for a null device.
    virtual bool Match(DWORD devInst, IDevIdentity* device) = 0;
};

// Some VID/PID pair of the device appears in the node's hardware ids.
class CVidPidMatch : public IMatch {
public:
    bool Match(DWORD devInst, IDevIdentity* device) override;
};

// The node's first location path equals the device's, or, for a device
// without a location path, the node is at the device's hub level and port.
class CTopoMatch : public IMatch {
public:
    bool Match(DWORD devInst, IDevIdentity* device) override;
};

namespace devicelib {

// "VID_01A2&PID_0003": upper-case hexadecimal, at least four digits each.
std::wstring VidPidText(DWORD vid, DWORD pid);

// "#USB(port)", or "#ACPI(PRTport)" for a root port (level 1) of an ARM64
// machine, whose root ports are ACPI objects.
std::wstring TopologyToken(int level, int port, bool arm64);

}  // namespace devicelib
