// The hub-list scans: which of the maker's hubs are on the bus, by speed
// class, with the topology checksum and list position of each in the
// device table, so that a flow can tell how many targets there are and
// find the same hub again.
#include <algorithm>
#include <cstring>

#include "devicelib/bb_api.h"
#include "devicelib/hub_api.h"
#include "engine/chip_object.h"

namespace {

constexpr DWORD kSuperSpeed = 3;

// The device table: (topology checksum, list position) pairs in the
// object's work area, as the speed scan of the open writes them.
constexpr std::size_t kTableEntry = 2 * sizeof(DWORD);

bool SuperSpeed(DWORD speedClass) { return speedClass == kSuperSpeed; }
// Full and high speed: the USB 2 face of a hub.
bool Usb2(DWORD speedClass) { return speedClass == 1 || speedClass == 2; }

}  // namespace

BYTE CMpFlow3::ListHubs(bool (*wanted)(DWORD speedClass)) {
    m_listDevices1.clear();
    // The list and the table take as many hubs as the table holds; more
    // are neither listed nor counted.
    const std::size_t capacity = sizeof m_abyWorkArea / kTableEntry;
    DWORD found = 0;
    for (DWORD position = 0; found < capacity; ++position) {
        if (!QnHub_InitDevice(false)) break;
        const DWORD hub = QnHub_Open(&position, true);
        if (hub == 0) break;
        DWORD speedClass = 1;
        // The billboard library reaches one device, which counts as full speed.
        const bool known = m_bBBInit || QnHub_Speed(hub, &speedClass) == 0;
        if (known && wanted(speedClass)) {
            m_listDevices1.push_back(hub);
            DWORD sum = 0;
            QnHub_GetAddrCheckSum(hub, &sum);
            std::memcpy(m_abyWorkArea + found * kTableEntry, &sum, sizeof sum);
            std::memcpy(m_abyWorkArea + found * kTableEntry + sizeof sum, &position, sizeof position);
            ++found;
        }
        QnHub_Close(hub);
        if (m_bBBOpen) Qn_CloseBB();
        m_bBBOpen = 0;
        if (!known) break;
    }
    return static_cast<BYTE>(found);
}

BYTE CMpFlow3::ListSuperSpeedHubs() { return ListHubs(SuperSpeed); }

BYTE CMpFlow3::ListUsb2Hubs() { return ListHubs(Usb2); }

void CMpFlow3::SortAscending(DWORD* values, DWORD count) {
    if (values == nullptr) return;
    std::sort(values, values + count);
}
