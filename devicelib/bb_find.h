// The billboard family's finder: the finder over SetupAPI with its own
// choice of candidates, found on three roads in turn:
// 1. every device under our billboard interface class;
// 2. not elevated only: the USB devices (generic USB-device class) that a
//    registered device object wants and whose compatible ids say billboard
//    class (class_11);
// 3. the USB hubs that are one of the maker's billboard-capable hub parts
//    (hardware id "VID_E4A2&PID_xxxx" for the product ids listed below).
// Elevated, every scan first gives each wanted billboard-class USB device
// our interface class: it writes "DeviceInterfaceGUID" into the device's
// hardware key and restarts the device, so that road 1 and the WinUSB
// transport find it from then on. The value stays after the program ends.
//
// Another vendor's device is never written or restarted by accident:
// - a device object without a VID/PID pair or topology accepts every
//   device, so until it has one the registration and road 2 take only
//   devices whose hardware ids carry the maker's "VID_E4A2";
// - the finder writes and restarts each device at most once in its life
//   (by instance id, which survives re-enumeration). Scans run eight times
//   a second while a wait lasts; a device whose registration never takes
//   (one not bound to WinUSB) would otherwise be restarted on every scan.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devicelib/dev_finder.h"
#include "devicelib/filters.h"
#include "platform/win_types.h"

class CBBFind : public CUSBDevFind {
public:
    // The maker's billboard-capable hub parts, in the order road 3 asks.
    static constexpr DWORD kHubPids[] = {0x8100, 0x8140, 0x8150, 0x8151, 0x8152, 0x8153};
    // The pause between the disable and the enable of a restart.
    static constexpr DWORD kRestartPauseMs = 50;

    // Makes the billboard filter and registers it.
    CBBFind();
    ~CBBFind() override;

    const GUID* GetInterfaceGuid() override;
    // Refills the new-scan list from the three roads (registering first
    // when elevated). False only when no enumeration could be made at all.
    bool EnumAllDevs() override;
    // One record per candidate of a fresh scan (repeats included, as the
    // scan lists them); false with a count of 0 when there is none.
    bool ListBillBoardDevice(std::unique_ptr<DEV_LIST_ITEM[]>* records, DWORD* count) override;

    // Gives our interface class to every wanted billboard-class USB device
    // that has not got it (and that this finder has not tried before).
    void CheckIsNeedSetQvmBBGUID();
    // Disables the USB device, waits `pauseMs` and enables it again; true
    // when both state changes were made.
    bool DisableAndEnableDevice(DWORD devInst, DWORD pauseMs);
    static bool CheckIsRunAdmin();

    // The instance ids this finder has written and restarted.
    const std::set<std::wstring>& Registered() const { return m_registered; }

private:
    // The device object wants the device: by its matchers, or, while it
    // has none, by the maker's vendor id in the hardware ids.
    static bool Wants(IDev* device, DWORD devInst);
    // Some registered device object wants it.
    bool Wanted(DWORD devInst);
    void FillProductIds();

    std::unique_ptr<CBillBoardFilter> m_filter;
    BYTE m_pidListFilled = 0;
    std::vector<DWORD> m_pids;
    std::set<std::wstring> m_registered;
};
