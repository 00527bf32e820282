// Opening a device in ROM code for the USB, PCIe, EEPROM and e-fuse
// classes, and the flash code size a whole-flash read asks for.
#include <cstring>

#include "config/app_log.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/ec_api.h"
#include "devicelib/hub_requests.h"
#include "engine/chip_object.h"
#include "engine/dlg_flash_code_size.h"
#include "platform/clock.h"
#include "platform/message_box.h"

namespace {

constexpr DWORD kGpioKeyPort = 0x25D;
constexpr DWORD kGpioIndexDataPort = 0x25C;
constexpr BYTE kGpioKey = 0xAB;
constexpr DWORD kGpioWriteGapMs = 10;
constexpr DWORD kGpioSettleMs = 1000;
constexpr DWORD kRomStatusLength = 16;
constexpr DWORD kDefaultCodeSizeK = 128;
constexpr UINT kStatusDetectFailed = 41511;
constexpr UINT kStatusResetFailed = 41512;

WORD IcVersion(BYTE high, BYTE low) { return static_cast<WORD>((high << 8 | low) & 0xFFF0); }

}  // namespace

void CMpFlow4::RomOpenGpioStep() {
    DWORD ecSlave = static_cast<DWORD>(m_nV518EcSlaveAddr);
    IniGetV518EcSlaveAddr(&ecSlave);
    const BYTE writes[][2] = {{0x00, 0x08}, {0x01, static_cast<BYTE>(ecSlave)}, {0x02, 0x03}, {0x10, 0x08},
                              {0x11, 0x01}, {0x12, 0xC2},                       {0x04, 0x01}};
    for (const auto& w : writes) {
        const DWORD ports[3] = {kGpioKeyPort, kGpioIndexDataPort, kGpioIndexDataPort};
        const BYTE values[3] = {kGpioKey, w[0], w[1]};
        for (int i = 0; i < 3; ++i) {
            Qn_WritePortUCHAR(ports[i], values[i]);
            Sleep(kGpioWriteGapMs);
        }
    }
    Sleep(kGpioSettleMs);
}

// The chip id of the IC status with its revision nibble masked, in either
// byte order. A status that cannot be read matches nothing.
bool CMpFlow4::IcVersionMatches() {
    BYTE status[kIcStatusBufferSize];
    std::memset(status, 0xFF, sizeof status);
    const bool read = MP_GetICStaus(0, status) != 0;
    const WORD expected = static_cast<WORD>(m_nIcPid);
    const WORD value = IcVersion(status[11], status[12]);
    if (read && (value == expected || IcVersion(status[12], status[11]) == expected)) {
        WriteLog(L"Value of IC Version is match\n");
        return true;
    }
    m_bIcVersionRefused = 1;
    if (!g_bSimpleLog) {
        MessageBoxW(nullptr, L"IC version is Wrong!\n", L"IC version\n", MB_OK);
        WriteLog(L"If IC Version is Wrong, Value of IC Version is %0x\n", value);
    }
    return false;
}

int CMpFlow4::MP_OpenRomDevice() {
    if (m_bGpioStep) RomOpenGpioStep();
    if (!MP_OpenDevice()) {
        if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusDetectFailed, 0);
        return 0;
    }
    BroadcastStatus(WM_UPDATE_PROGRESS, 10, 0);
    if (m_bCheckIcPid && !IcVersionMatches()) return 0;

    BYTE status[kRomStatusLength];
    std::memset(status, 0xFF, sizeof status);
    const bool read = m_bBBInit ? Qn_GetICStatusBB(status, sizeof status) == 0
                                : QnHub_GetICStatus(m_dwHubDevInst, status, sizeof status) == 0;
    // A chip in flash code, or one whose state is unknown, goes to ROM code
    // first; a read needs only the vendor commands.
    if ((!read || status[0] != 0) && !m_bRead && !MP_Reset2Rom()) {
        if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusResetFailed, 0);
        return 0;
    }
    if (g_nBusType == USB && !m_bRead) {
        DWORD enable = 0, value = 0;
        IniGetChangeMcuClkEnable(&enable);
        IniGetChangeMcuClkValue(&value);
        // The clock change is a speed-up: the open does not depend on it.
        if (enable) {
            if (m_bBBInit) Qn_ChangeMCUClkBB(value);
            else QnHub_ChangeMCUClk(m_dwHubDevInst, static_cast<BYTE>(value));
        }
    }
    BroadcastStatus(WM_UPDATE_PROGRESS, 20, 0);
    return 1;
}

bool CMpFlow4::GetCodeSize(DWORD* size) {
    // The getter answers 0 for an absent key as for a 0, so both propose
    // the default.
    DWORD bytes = 0;
    IniGetFlashCodeSize(&bytes);
    CDlgFlashCodeSize prompt;
    prompt.m_nFlashSize = bytes ? bytes / 1024 : kDefaultCodeSizeK;
    if (prompt.DoModal() != IDOK) return false;
    if (size) *size = prompt.m_nFlashSize * 1024u;
    return true;
}
