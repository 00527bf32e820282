// The proxy-driver transport of the billboard property object: the maker's
// hub-class devices that WinUSB cannot open are reached through the KovUpx
// proxy driver, on their USB hub interface, with URBs this transport
// builds in the layout of the machine's driver.
//
// Each transport holds one use of the proxy driver while it has tried to
// open a device (CProxyDriverUse, devicelib/kov_upx.h): closing it gives the
// use back, so the driver stays for its other users (the hub family) and
// goes only when the last lets go.
#pragma once

#include <string>

#include "devicelib/hub_transport.h"
#include "devicelib/kov_upx.h"
#include "devicelib/transfers.h"

class CUpxTransfers : public ITransfers {
public:
    CUpxTransfers();
    ~CUpxTransfers() override;
    CUpxTransfers(const CUpxTransfers&) = delete;
    CUpxTransfers& operator=(const CUpxTransfers&) = delete;

    // 0, -1 when the proxy driver is not there, else a Win32 error code.
    // A failed open keeps the driver's use until the next close.
    int Qn_OpenDeviceByDevInst(DWORD devInst) override;
    // Closes what is open (a second close closes nothing) and gives the
    // driver's use back; 0.
    int Qn_CloseDevice() override;
    // A vendor URB with the caller's time-out: 0, the driver call's error,
    // or the URB's status when the device refused the request; 87 for a
    // length over 0xFFFF; -1 with no device open.
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs) override;
    // Only the hub's I2C requests are carried: 0xC6 and 0xF6 out, 0xD6 in,
    // the direction taken from bRequest; anything else is -1, unsent.
    int Qn_CtlPipeNoDataOut(const BYTE* setup) override;
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) override;
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) override;
    // The speed class from the device descriptor, waiting for a device
    // that wakes from selective suspend as long as the hub family does.
    int Qn_GetSpeed(DWORD* speed) override;
    int Qn_SendUrb(KOV_UPX_URB* urb) override;

    // Selective suspend of one device through the COM WMI service (an
    // elevated process) or the maker's hub service (any other): 1 done, 0
    // failed, three attempts 1000 ms apart. `previous` becomes -1 when the
    // device's setting was on, 0 when off; untouched when nothing matched or
    // the hub service did the work.
    int Qn_TurnOnSS(DWORD devInst) override;
    int Qn_TurnOffSS(DWORD devInst, DWORD* previous) override;
    int Qn_TurnOffSS(DWORD devInst) override;

    // The same for a list of device instance ids. With an empty list the
    // switch-on returns 1 and the switch-offs 0; an id holding a double
    // quote is refused (0): it would end the query's string.
    int Wmi_TurnOnSS(WCHAR** ids, int count);
    int Wmi_TurnoffSS(WCHAR** ids, int count);
    int Wmi_TurnoffSS(WCHAR** ids, int count, DWORD* previous);
    // Asks the hub service to switch the listed devices (on = 1 or 0) and
    // waits for its event, at most kServiceWaitMs; 1 when it signalled. The
    // pipe must be served by the system account: anyone else could hold the
    // name and take the request.
    int WaitServiceSwitchSS(WCHAR** ids, int count, int on);
    // The WQL LIKE pattern selecting every instance whose name starts with
    // the id, as the query's string literal holds it (backslashes doubled).
    static std::wstring InstanceNamePattern(const std::wstring& deviceId);

    static constexpr DWORD kServiceWaitMs = 30000;

    // Opens the device's first interface of the class; 0 or an error.
    DWORD GetDevInstInterfaceHandle(DWORD devInst, const GUID& interfaceClass, HANDLE* handle);
    // 1 when the process is elevated, or on Windows before Vista.
    int IsRunasAdmin();
    // Replaces every occurrence of `from` in `text` by `to`, going on after
    // each inserted text; an empty `from` changes nothing.
    static void ReplaceAllString(std::wstring& text, const std::wstring& from, const std::wstring& to);

    bool Wow64() const { return m_bWow64 != 0; }
    const QN_HUB_DEVICE& Device() const { return m_device; }

private:
    BOOL IsWow64_2();
    enum class SSKind { On, Off, OffPrevious };
    int SwitchSS(DWORD devInst, SSKind kind, DWORD* previous);
    int WmiSwitchSS(WCHAR** ids, int count, bool on, DWORD* previous);
    int Qn_SendPacket(const BYTE* setup, BYTE* buffer, bool noData);

    DWORD m_bWow64 = 0;
    QN_HUB_DEVICE m_device{};
    DWORD m_bVistaOrLater = 0;
    CProxyDriverUse m_driverUse;
};
