// The HID transport: the HID interface of one device instance, and the USB
// vendor requests and raw setup transfers of the request table carried
// inside its output and input reports, one exchange at a time. It also
// carries the 64-byte reports of the HID-SMBus bridge (hid_bridge.h) on the
// same handle, under the same lock, so a block transfer never interleaves
// with a vendor request.
//
// A device is served when its vendor id is the maker's, else when it is
// listed in "VidPid.ini" beside the library's module, else (no list) when
// its string 52 holds "KV HID".
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devicelib/transfers.h"
#include "platform/win_types.h"

// What carries the bridge's 64-byte reports: one written or read at a
// time, each waited for at most timeoutMs, under a lock that keeps other
// exchanges out. 0 or a Win32 error.
class IHidBridgeChannel {
public:
    virtual ~IHidBridgeChannel() = default;
    virtual bool LockBridge(DWORD timeoutMs) = 0;
    virtual void UnlockBridge() = 0;
    virtual int BridgeWrite(const BYTE* report, DWORD timeoutMs) = 0;
    virtual int BridgeRead(BYTE* reply, DWORD timeoutMs) = 0;
};

class CHidTransfers : public ITransfers, public IHidBridgeChannel {
public:
    static constexpr WORD kMakerVendorId = 0xE4A2;
    static constexpr std::size_t kHeaderArea = 64;
    static constexpr std::size_t kPayloadArea = 256;
    static constexpr std::size_t kInputArea = 256;
    // The most an OUT vendor request carries in one report's payload.
    static constexpr DWORD kMaxOutLength = 128;
    static constexpr std::size_t kBridgeReport = 64;

    CHidTransfers() = default;
    ~CHidTransfers() override;
    CHidTransfers(const CHidTransfers&) = delete;
    CHidTransfers& operator=(const CHidTransfers&) = delete;

    // 0 accepted; -1 device instance 0, not a HID device, not served, or
    // reports too long for the buffers; else the Win32 error of the step
    // that failed. The handle of a device that is not served stays open
    // until the next open or close.
    int Qn_OpenDeviceByDevInst(DWORD devInst) override;
    int Qn_CloseDevice() override;
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs) override;
    int Qn_CtlPipeNoDataOut(const BYTE*) override { return -1; }
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) override;
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) override;
    int Qn_GetSpeed(DWORD*) override { return -1; }
    int Qn_SendUrb(KOV_UPX_URB*) override { return -1; }
    int Qn_TurnOnSS(DWORD) override { return 0; }
    int Qn_TurnOffSS(DWORD, DWORD*) override { return 0; }
    int Qn_TurnOffSS(DWORD) override { return 0; }

    // Fills the list from the file; true when it gave at least one pair. A
    // missing file leaves the list as it was.
    bool GetVidPidList(const std::string& path);
    const std::vector<std::pair<DWORD, DWORD>>& VidPidList() const { return m_vidPid; }

    int HidDataOut(const BYTE* header, DWORD headerLength, const BYTE* payload, DWORD payloadLength,
                   DWORD timeoutMs);
    int HidDataIn(const BYTE* header, DWORD headerLength, BYTE* buffer, DWORD length, DWORD timeoutMs);
    int Hid_SetReport(const BYTE* payload, DWORD payloadLength);
    int Hid_GetReport(BYTE* buffer, DWORD length);

    // The device instance whose interface is open; 0 when closed.
    DWORD OpenDevInst() const { return m_devInst; }
    bool IsOpen() const { return m_hDevice != INVALID_HANDLE_VALUE; }
    USHORT InputReportLength() const { return m_inputLength; }
    USHORT OutputReportLength() const { return m_outputLength; }

    // The bridge reports: takes the transfer lock as a vendor request
    // does (false after the time-out, logged); then one 64-byte report
    // written or read, each waited for at most timeoutMs (a late one is
    // cancelled and WAIT_TIMEOUT returned). 0 or the Win32 error.
    bool LockBridge(DWORD timeoutMs) override;
    void UnlockBridge() override;
    int BridgeWrite(const BYTE* report, DWORD timeoutMs) override;
    int BridgeRead(BYTE* reply, DWORD timeoutMs) override;

private:
    bool TakeLock(const char* name, DWORD timeoutMs);
    int OpenInterface(DWORD devInst);
    int Overlapped(bool write, BYTE* bytes, DWORD timeoutMs);

    std::vector<std::pair<DWORD, DWORD>> m_vidPid;
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    HANDLE m_hEvent = nullptr;
    USHORT m_inputLength = 0;
    USHORT m_outputLength = 0;
    std::array<BYTE, 1 + kHeaderArea + kPayloadArea> m_output{};
    std::array<BYTE, 1 + kInputArea> m_input{};
    std::mutex m_mutex;
    DWORD m_devInst = 0;
};
