#include "engine/dev_cmd_dispatch.h"

#include "config/shell_globals.h"
#include "config/shutdown.h"
#include "devicelib/ec_api.h"
#include "engine/dev_flow_factory.h"
#include "engine/not_supported.h"
#include "platform/clock.h"

namespace {

bool IsUpdateLetter(char letter) {
    switch (letter) {
    case 'C':
    case 'I':
    case 'M':
    case 'U':
    case 'W':
    case 'X': return true;
    default: return false;
    }
}

// The EC and PCH hosts are set up before the operation opens its device;
// false when they cannot be.
bool PrepareBusHost(CDevFlow& flow) {
    if (flow.SMHostType < 2 || flow.SMHostType > 4) return true;
    if (!flow.InitBusHost()) return false;
    if (flow.m_byEcNeedUpdateBaseAddress) {
        if (!flow.FindBaseAddress()) return false;
        EC_UpDateRegAddr(static_cast<DWORD>(flow.m_nEcBaseAddress));
    }
    Sleep(1000);
    return true;
}

// An update ends by resetting the chip to its flash code, and the chip
// answers nothing until its firmware has started again; the next run of a
// repeat waits for that as the reset-to-flash command does.
constexpr DWORD kFirmwareRestartMs = 5000;

// The update letters: once per repeat count, the last result kept.
int RunUpdates(CDevFlow& flow, const std::wstring& file) {
    int result = 0;
    bool first = true;
    while (flow.m_nRepeatCount > 0) {
        --flow.m_nRepeatCount;
        if (!first) Sleep(kFirmwareRestartMs);
        first = false;
        if (flow.m_bPreStep) flow.ReadBaseAddressCmd();
        result = flow.UpdateCmd(file);
    }
    return result;
}

int RunLetter(CDevFlow& flow, char letter, const std::wstring& file) {
    switch (letter) {
    case 'B': return flow.ReadBinVersionCmd(file);
    case 'E': return flow.EraseCmd();
    case 'K': return flow.CheckVersionCmd(file);
    case 'N':
        if (flow.m_bPreStep) flow.ReadBaseAddressCmd();
        return flow.SetReconnectCmd();
    case 'P': return flow.GetStatusCmd();
    case 'Q': return flow.WriteIcInfoCmd();
    case 'R': return flow.ReadCmd(file);
    case 'S': return flow.ShutdownCmd();
    case 'T': return flow.ResetToFlashCmd();
    case 'V':
        if (flow.m_bPreStep) flow.ReadBaseAddressCmd();
        return flow.ReadVersionCmd();
    default: g_dwErrorCode = IDS_NOT_SUPPORT; return 0;
    }
}

// A failure that set no exit code gets its letter's, so that no failed
// command reads as success.
int Failed(char letter) {
    if (g_dwErrorCode == 0) g_dwErrorCode = FailureCodeOfLetter(letter);
    return 0;
}

}  // namespace

DWORD FailureCodeOfLetter(char letter) {
    if (IsUpdateLetter(letter)) return static_cast<DWORD>(-2);
    switch (letter) {
    case 'R': return 41704;  // "Read Flash Fail!"
    case 'V':
    case 'B':
    case 'K': return 43077;  // "Read Fw Version Fail!"
    case 'E': return 41705;  // "Erase Flash Fail!"
    case 'T': return 41512;  // "Reset Device Fail!"
    case 'N': return 41515;  // "Update I2C Fail"
    case 'P': return IDS_NOT_SUPPORT;
    case 'Q': return 13;     // the IC-information check's own code
    default: return 0;
    }
}

int ExecuteDevCmd(char letter, const std::wstring& file) {
    g_dwErrorCode = 0;
    CDevFlow* flow = g_pDevFlow;
    if (flow == nullptr) {
        g_dwErrorCode = IDS_NOT_SUPPORT;
        return 0;
    }
    // A host that cannot be prepared leaves its device as it is; the
    // object's release closes it.
    if (!PrepareBusHost(*flow)) return Failed(letter);

    if (IsUpdateLetter(letter)) {
        // Nothing asked for, nothing run: a repeat count of 0 is no failure.
        if (flow->m_nRepeatCount <= 0) {
            flow->CloseAll();
            return 0;
        }
        const int result = RunUpdates(*flow, file);
        if (result == 1 && flow->m_bShutdownAfterSuccess) {
            Sleep(2000);
            // The device is let go before the machine is asked to go down.
            flow->CloseAll();
            ShutdownWindows();
            return result;
        }
        flow->CloseAll();
        return result != 0 ? result : Failed(letter);
    }

    const int result = RunLetter(*flow, letter, file);
    flow->CloseAll();
    return result != 0 ? result : Failed(letter);
}
