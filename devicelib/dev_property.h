// Configuration Manager properties of a device node, and the questions the
// filters and matchers ask of them.
//
// The buffers keep the character capacity they have with two-byte wide
// characters (a 1024-byte buffer holds 512 characters), whatever the width
// of WCHAR here: a property that would not fit on Windows does not fit here
// either, and reads as empty.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/win_types.h"

namespace devicelib {

// Characters a Windows buffer of `bytes` bytes holds.
constexpr std::size_t WideCapacity(std::size_t bytes) { return bytes / 2; }

// The entries of a string-list property: split at each NUL, ended by an
// empty entry (a double NUL) or by the end of the data.
std::vector<std::wstring> SplitStringList(const WCHAR* data, std::size_t chars);

// The port in location information such as "Port_#0002.Hub_#0001": the
// decimal digits among the (at most) four characters after the first '#'.
// 0 when there is no '#' or no digit follows it.
int PortOfLocationInfo(const std::wstring& info);

// The number after the last '(' of a topology token: 12 for "#USB(12)", 0
// for "#ACPI(PRT2)".
int PortOfToken(const std::wstring& token);

// The level and port rule of a topology match. A wanted level of 1 takes
// any device on a root port, whatever the port; another wanted level takes
// a device at that level whose port, in decimal, appears anywhere in the
// token (so "#USB(12)" also takes port 2 and port 1).
bool LevelAndPortMatch(int wantedLevel, int deviceLevel, int devicePort, const std::wstring& token);

}  // namespace devicelib

// The process-wide property reader. Its buffer is shared by every query;
// each query holds the reader's lock from the read to its answer, so hubs
// listed on two threads at once (two opens) do not read each other's
// entries.
class CDevProperty {
public:
    static CDevProperty& GetInstance();

    // Some hardware id of the node contains `text`, letter case counting.
    bool HasHardwareId(DWORD devInst, const std::wstring& text);
    // Some compatible id of the node contains "USB30_HUB", letter case
    // counting.
    bool IsUSB30Hub(DWORD devInst);
    // The node's first location path; empty when it has none.
    std::wstring ReadLocationPaths(DWORD devInst);
    // Whether the node sits at the wanted hub level and port (`token` is
    // "#USB(port)" or "#ACPI(PRTport)"). The node's level is 1 on a root
    // port and one more for each hub above it.
    bool IsSuitTopology(int level, DWORD devInst, const std::wstring& token);

    CDevProperty(const CDevProperty&) = delete;
    CDevProperty& operator=(const CDevProperty&) = delete;

private:
    CDevProperty();
    ~CDevProperty();
    // Reads a string-list property into the buffer and splits it; an empty
    // list when the read fails.
    const std::vector<std::wstring>& ReadList(DWORD devInst, ULONG propertyId);
    bool AnyEntryContains(const std::wstring& text) const;
    int DeviceLevel(DWORD devInst);

    static constexpr std::size_t kBufferChars = 1024;
    WCHAR m_buffer[kBufferChars] = {};
    std::vector<std::wstring> m_entries;
    // A critical section, so a thread waiting for it counts as blocked for
    // the virtual clock.
    CRITICAL_SECTION m_lock;
};
