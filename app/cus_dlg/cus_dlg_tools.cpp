// The customer dialog's service commands besides Update: Read, Erase, Get
// Status and Read Version hand their target to the worker; Read ADC and
// Read Register talk to the device from the UI thread, each with an object
// of its own, and show their results in boxes of their own.
#include <algorithm>
#include <new>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "app/kov_thread.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_requests.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "engine/pd_reg_dump.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/win_thread.h"

namespace {

constexpr DWORD IDS_DETECT_DEVICE_FAIL = 41511;  // "Detect Device or connection Fail! ..."

// The hub's ADC output registers.
constexpr DWORD kAdcDout0H = 0xDA51;
constexpr DWORD kAdcDout1L = 0xDA52;
// Where the ADC values sit in the e-fuse image.
constexpr DWORD kAdcALow = 14;
constexpr DWORD kAdcAHigh = 15;
constexpr DWORD kAdcB = 16;
constexpr DWORD kCcEfuseBytes = 64;

// Dev1's target fields, straight into an object no worker uses.
void CopyDev1Fields(const CCusDlgConfig& c, CDevFlow& flow) {
    flow.m_nSlaveAddr = c.m_byDev1SlaveAddr;
    flow.m_dwSMBusDLMode = c.m_nDev1SubDevice;
    flow.m_nSubDevRomAddr = c.m_bySubRom1Addr;
    flow.m_nSubDevFlashAddr = c.m_bySubFlash1Addr;
}

// The settings Read ADC's own object takes from the dialog, by bus type;
// types 3 to 6 keep the object's start values.
void CopyAdcSettings(const CCusDlgConfig& c, int busType, CDevFlow& flow) {
    switch (busType) {
    case 0:
        flow.SMHostType = 0;
        CopyDev1Fields(c, flow);
        flow.m_bRwFlashData = c.m_nRwFlashData;
        flow.m_bDwQrb = c.m_nDwQrb;
        flow.m_bSaveResultFile = c.m_nSaveResultFile;
        flow.m_bShowFwKernelVer = c.m_nShowFwKernelVer;
        flow.m_bIicSpeedSwitch = c.m_nShowSmbusIicSpeed;
        flow.m_bHubSmbusUnitSwitch = c.m_nHubSmbusWrBytesFlag;
        flow.m_nHubSmbusUnitSize = c.m_nHubSmbusWriteBytes;
        flow.m_bSetFlashProtectionUnlock = c.m_nFlashUnlock;
        break;
    case 1:
        CopyDev1Fields(c, flow);
        flow.m_bRwFlashData = c.m_nRwFlashData;
        flow.m_bDwQrb = c.m_nDwQrb;
        flow.m_bBbFlashDataEnable = c.m_nBbFlashDataEnable;
        flow.m_bGpioStep = c.m_nWriteOzenecFlag;
        flow.m_bSaveResultFile = c.m_nSaveResultFile;
        flow.m_bBBOpenEx = c.m_nBbOpenExFlag;
        flow.m_dwBBPid = static_cast<DWORD>(c.m_nBbPid);
        flow.m_dwBBVid = static_cast<DWORD>(c.m_nBbVid);
        break;
    case 2:
        CopyDev1Fields(c, flow);
        flow.m_bRwFlashData = c.m_nRwFlashData;
        flow.m_bBbFlashDataEnable = c.m_nBbFlashDataEnable;
        flow.m_bSaveResultFile = c.m_nSaveResultFile;
        break;
    default: break;
    }
}

// One byte of the hub's memory through the connection the object holds:
// the billboard device when its library is in use, else the hub. The
// value stays 0 when the read fails or no connection can carry it.
BYTE ReadHubByte(CDevFlow& flow, DWORD address) {
    BYTE value = 0;
    if (!flow.m_bBBInit)
        QnHub_ReadMem(flow.m_dwHubDevInst, address, &value, 1);
    else if (flow.m_bBBOpen)
        Qn_ReadMemBB(address, &value, 1);
    return value;
}

// The four ADC values; a value whose image bytes the e-fuse image does not
// hold shows "N/A".
std::wstring AdcText(const CDevFlow& flow, BYTE dout0H, BYTE dout1L) {
    const BYTE* image = flow.m_pDevImage;
    const DWORD length = image ? flow.m_dwDevImageLen : 0;
    const std::wstring a =
        length > kAdcAHigh ? platform::FormatW(L"%x", static_cast<unsigned>(image[kAdcALow] | image[kAdcAHigh] << 8))
                           : L"N/A";
    const std::wstring b = length > kAdcB ? platform::FormatW(L"%x", static_cast<unsigned>(image[kAdcB])) : L"N/A";
    return L"  ADC A: " + a + L"\n  ADC B: " + b +
           platform::FormatW(L"\n  ADC_DOUT0_H: %x\n  ADC_DOUT1_L: %x", dout0H, dout1L);
}

// The e-fuse bytes of a Type-C controller, sixteen to a line.
std::wstring EfuseText(const CDevFlow& flow) {
    std::wstring text;
    const DWORD count = flow.m_pDevImage ? std::min(flow.m_dwDevImageLen, kCcEfuseBytes) : 0;
    for (DWORD i = 0; i < count; ++i)
        text += platform::FormatW(i % 16 == 15 && i != kCcEfuseBytes - 1 ? L"%02x\n" : L"%02x ", flow.m_pDevImage[i]);
    return text;
}

}  // namespace

int CCabrafluxCusDlg::ChooseTarget() {
    // A one-device layout shows Dev1 alone, whatever a two-device bus type
    // left checked.
    if (!m_bDualDevice) return 1;
    if ((m_nDev1Selected != 0) == (m_nDev2Selected != 0)) {
        MessageBoxApp(L"Please select one device as the target device\n", MB_OK);
        return 0;
    }
    return m_nDev1Selected ? 1 : 2;
}

void CCabrafluxCusDlg::WaitForWorkerIdle() {
    // A Read Version or Get Status may still run on the worker: the same
    // device connections must not be used from two threads. The boxes the
    // worker asks for meanwhile are served.
    if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
}

void CCabrafluxCusDlg::OnBnClickedRead() {
    UpdateControlState(1, 0);
    UpdateData(TRUE);
    SetStop(0);
    m_dwStartTick = GetTickCount();
    // The read always goes to Dev1's slave; the sub-device fields stay as
    // the last operation left them.
    WorkerRequestFields fields;
    fields.slaveAddr = m_byDev1SlaveAddr;
    fields.flashType = m_nFlashType;
    SetWorkerRequestFields(fields);
    PostToWorker(WM_THREAD_READ);
}

void CCabrafluxCusDlg::OnBnClickedErase() {
    UpdateData(TRUE);
    const int device = ChooseTarget();
    if (!device) return;
    SetTargetFields(device);
    UpdateControlState(1, 0);
    UpdateData(TRUE);
    SetStop(0);
    m_dwStartTick = GetTickCount();
    PostToWorker(WM_THREAD_ERASE);
}

void CCabrafluxCusDlg::OnBnClickedGetStatus() {
    UpdateData(TRUE);
    const int device = ChooseTarget();
    if (!device) return;
    SetTargetFields(device);
    PostToWorker(WM_THREAD_GET_STATUS);
}

void CCabrafluxCusDlg::OnBnClickedReadVersion() {
    UpdateData(TRUE);
    BYTE mask = 1;
    if (m_bDualDevice) {
        mask = static_cast<BYTE>((m_nDev1Selected ? 1 : 0) + (m_nDev2Selected ? 2 : 0));
        if (mask == 0) {
            MessageBoxApp(L"Please select at least one device as the target device\n", MB_OK);
            return;
        }
    }
    m_byReadVersionMask = mask;
    m_versionRead.Update([this, mask](VersionReadFields& f) {
        f.fw1Path = m_strFw1Path;
        f.fw2Path = m_strFw2Path;
        f.deviceMask = mask;
        f.showVidPid = m_nShowVidPid;
        f.showIcStatusDetail = m_nShowIcStatusDetail;
        f.dev2SlaveAddr = m_byDev2SlaveAddr;
        f.dev2SubDevMode = m_nDev2SubDevice;
        f.dev2SubDevRomAddr = m_bySubRom2Addr;
        f.dev2SubDevFlashAddr = m_bySubFlash2Addr;
    });
    SetTargetFields(mask == 2 ? 2 : 1);
    WorkerRequestFields fields;
    fields.deviceSelect = mask;
    SetWorkerRequestFields(fields);
    PostToWorker(WM_THREAD_READ_VERSION);
}

void CCabrafluxCusDlg::OnBnClickedReadAdc() {
    // Disabled while busy; a command that still arrives must not reach the
    // device beside a running flow.
    if (IsBusy()) return;
    WaitForWorkerIdle();
    CEfuseInfo_USB* efuse = new (std::nothrow) CEfuseInfo_USB;
    if (efuse == nullptr) return;
    UpdateControlState(1, 0);
    UpdateData(TRUE);
    SetStop(0);
    m_dwStartTick = GetTickCount();
    CopyAdcSettings(*this, m_nBusType, *efuse);

    // A bus family without an e-fuse image (the SMBus one) has nothing to
    // read: the ADC values of the image then show "N/A".
    int read = 1;
    if (CEfuseInfo::ReadSize() != 0) {
        read = efuse->ReadDevice();
        if (!read) efuse->LoadDefaultBin();
    }
    const int check = efuse->m_pDevImage && efuse->m_dwDevImageLen ? efuse->CheckImage(efuse->m_pDevImage) : 0;
    BroadcastStatus(WM_DATA_CHANGED, static_cast<WPARAM>(check), 0);

    if (!efuse->MP_OpenDevice()) {
        BroadcastStatus(WM_SHOW_ERROR, IDS_DETECT_DEVICE_FAIL, 0);
    } else {
        const BYTE dout0H = ReadHubByte(*efuse, kAdcDout0H);
        const BYTE dout1L = ReadHubByte(*efuse, kAdcDout1L);
        if (read) {
            if (g_nBusType == CC) {
                ui::Services().ShowMessageBox(m_hWnd, EfuseText(*efuse), L"Efuse data", MB_OK);
            } else {
                const std::wstring caption =
                    platform::FormatW(L"Read ADC Value - %d ms", static_cast<int>(GetTickCount() - m_dwStartTick));
                ui::Services().ShowMessageBox(m_hWnd, AdcText(*efuse, dout0H, dout1L), caption, MB_OK);
            }
            PostMessage(WM_UPDATE_PROGRESS, 0);
        }
    }
    efuse->CloseDevice();
    ReleaseDevFlow(efuse);
    // Back to idle on every way out: a read refused without a message
    // would otherwise leave every control disabled.
    UpdateControlState(0, 0);
}

void CCabrafluxCusDlg::OnBnClickedReadRegister() {
    if (IsBusy()) return;
    if (m_nBusType != 0 && m_nBusType != 4) {
        MessageBoxApp(L"Current BusType Not Support Read Register!\n", MB_ICONERROR);
        return;
    }
    WaitForWorkerIdle();
    const std::wstring path = GetExeDirectory() + platform::AnsiToWide(kPdRegisterLibrary);
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) {
        MessageBoxApp(L"Load Dll Fail!\n", MB_ICONERROR);
        return;
    }
    if (std::unique_ptr<CPdRegDump> dump = CPdRegDump::Create(library)) {
        if (!dump->LoadRegisterList())
            MessageBoxApp(L"Get Register Addr Fail!\n", MB_ICONERROR);
        else if (!dump->ReadRegisters())
            MessageBoxApp(L"Read Register Fail!\n", MB_ICONERROR);
        else if (!dump->EncryptText())
            MessageBoxApp(L"EncryptText Fail!\n", MB_ICONERROR);
        else
            ui::Services().ShowMessageBox(m_hWnd, L"Save File to txt Success.", L"Read PD Register Value", MB_OK);
    }
    FreeLibrary(library);
}
