// The HID family: the USB-PD controller behind the maker's HID-SMBus
// bridge (the bridge's own controller), found through its HID interface,
// driven through vendor requests carried in HID reports, and the SMBus
// chips behind the bridge reached through its report protocol.
//
// Call order: QnHid_Open, then the operations on the device object it
// returned, then QnHid_Close. One thread at a time.
#pragma once

#include <memory>
#include <string>

#include "devicelib/dev_finder.h"
#include "devicelib/device_model.h"
#include "devicelib/hid_transfers.h"
#include "devicelib/hub_transport.h"
#include "devicelib/msg.h"
#include "devicelib/property_object.h"

// The property object of the HID road: it owns one HID transport.
class CHidProperty : public IPropertyEx {
public:
    CHidProperty();
    ~CHidProperty() override;
    CHidProperty(const CHidProperty&) = delete;
    CHidProperty& operator=(const CHidProperty&) = delete;

    int Qn_OpenDeviceByDevInst(DWORD devInst) override;
    int Qn_CloseDevice() override;
    int InitProxyDriver() override { return 1; }
    int ZH_UnInitProxyDriver() override { return 1; }
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs) override;
    int Qn_CtlPipeNoDataOut(const BYTE* setup) override;
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) override;
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) override;
    int Qn_GetSpeed(DWORD* speed) override;
    // 1 when the transport would serve the device (it is opened and closed
    // again to find out), else 0.
    int Qn_IsKvHid(DWORD devInst) override;

    CHidTransfers* Transport() const { return m_transfers.get(); }

private:
    std::unique_ptr<CHidTransfers> m_transfers;
};

// The finder over the HID interface class; it keeps only the devices the
// HID transport serves and matches device objects on the USB device above
// each HID node.
class CHidFind : public CUSBDevFind {
public:
    CHidFind();

    const GUID* GetInterfaceGuid() override { return &m_guid; }
    bool EnumAllDevs() override;
    void ArriveAllDevs() override;

    // One record per served HID device, in scan order; false when there is
    // none or a record cannot be filled.
    bool ListHidDevice(std::unique_ptr<DEV_LIST_ITEM[]>* records, DWORD* count);
    // The ancestors above the device up to and including the root hub; true
    // when there was at least one.
    static bool GetHubLevel(DWORD devInst, DWORD* level);

private:
    GUID m_guid{};
};

// The bridge's own controller as a device object.
class CHidPDDev : public CUSBDev {
public:
    static constexpr DWORD kBank1 = 0x20000;
    static constexpr DWORD kPiece = 128;

    bool SetDLSlaveAddr(BYTE, BYTE) override { return false; }
    int I2CConfigImpl(BYTE, BYTE, BYTE) override { return -1; }
    int I2CWriteImpl(DWORD, const BYTE*, WORD) override { return -1; }
    int I2CReadImpl(DWORD, BYTE*, WORD) override { return -1; }
    bool GetFwFileVersion(WORD& version, int unused) override;
    bool IsDualBank() override;
    int IsRomCode() override;
    bool CanReset2Rom() override { return false; }
    bool Reset2RomEx() override;
    bool Reset2FlashEx() override;
    // 128-byte pieces from the flash base, progress 30 to 70.
    bool WriteFlashEx(const std::vector<BYTE>& image) override;
    bool ReadFlashEx(std::vector<BYTE>& buffer) override;
    bool CheckFlashWithCmp() override;
    bool CheckFlashInFlash() override;
    bool ReadFwVersion(WORD& version) override;
    bool GetDevStatus(BYTE* status) override;
    bool EraseFlashEx() override;

    bool EraseFlashByType(BYTE type);
    bool GetICStatus(BYTE* buffer, WORD length);
    bool ISPValidation(DWORD flag);
    // Checks the CRC of the bank just written and retires the other one.
    bool MP_CheckCRC();

    DWORD FlashAddr() const { return m_dwFlashAddr; }
    void SetFlashAddr(DWORD address) { m_dwFlashAddr = address; }

private:
    void StateAfterReset(const char* name);
};

CHidPDDev* QnHid_Open(DWORD reserved, DWORD vid, DWORD pid, DWORD reserved2);
int QnHid_Close(IDev* device);
int QnHid_GetICStatus(BYTE* buffer, DWORD length);
int QnHid_VdCmdEnable(DWORD level);
bool QnHid_UpdateDev(IDev* device, const char* firmwarePath, CDllResponder::ProgressCallback progress, int noReset);
// SMBus block transfers to a chip behind the bridge of `device`, the object
// QnHid_Open returned, on the interface the current HID property holds
// open for it. A null or foreign object, or a closed transport, gives 87
// before any report.
int QnHid_BlockOut(IDev* device, BYTE slave, BYTE command, WORD address, const BYTE* data, DWORD length);
int QnHid_BlockIn(IDev* device, BYTE slave, BYTE command, WORD address, BYTE* buffer, DWORD length);

// The family's current property object; null while no HID device is open.
CHidProperty* QnHid_CurrentProperty();
