// The ACPI embedded controller's command/data-port protocol. The host may
// write a byte to either port only while IBF is clear (the EC has taken the
// previous one), and may read the data port only while OBF is set (the EC
// has put its answer there). A read or write command is followed by the
// register address (and the value); in burst mode the EC serves the host
// alone until burst mode is switched off again.
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"

namespace {

// Reads and writes EC registers by polling status bits through the port calls of m_property. Out
// and In carry the single bytes, the waits poll the command port between them, and each register
// method strings these together with &&, so the first step that fails skips the rest. A wait that
// runs out is logged and still counts as success; it returns false only when the status could not
// be read. ReadGeneralECReg alone looks at m_burstMode and wraps its exchange in Burst and
// DisableBurst. The internal registers use three ports of their own and no waits.
constexpr int kIbePolls = 50;
constexpr int kIbePauseUs = 100;
// 200 pauses of 10 microseconds give up after about 2 ms, against about 5 ms for the 50 pauses of
// 100 in WaitIbe.
constexpr int kPolls = 200;
constexpr int kPauseUs = 10;
constexpr int kBurstAttempts = 5;
// Both bits must be up together: a status with only one of them does not match the mask comparison
// in Burst.
constexpr BYTE kBurstSet = EC_STATUS_OBF | EC_STATUS_BURST;
constexpr BYTE kPageReset = 0xFF;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogMs(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLogMs(level, name, format, args...);
}

}  // namespace

// False only when HasProperty fails; the result of the port write itself is dropped, so true does
// not prove that the byte arrived.
bool CRequestCMD::Out(const char* name, DWORD port, BYTE value) {
    if (!HasProperty(name)) return false;
    m_property->Qn_WritePortUCHAR(port, value);
    return true;
}

bool CRequestCMD::In(const char* name, DWORD port, BYTE* value) {
    if (!HasProperty(name)) return false;
    // The port read reports success as 0, which is turned into true here.
    return m_property->Qn_ReadPortUCHAR(port, value) == 0;
}

// ---- Waits ----

bool CRequestCMD::WaitIbe(DWORD cmdPort) {
    const char* name = "CRequestCMD::wait_EC_IBE";
    BYTE status = 0;
    if (!In(name, cmdPort, &status)) return false;
    // In burst mode the EC takes bytes as fast as they come.
    for (int polls = 0; (status & EC_STATUS_IBF) && !(status & EC_STATUS_BURST); ++polls) {
        // Checked before the pause, so a stuck IBF costs 50 pauses and 51 status reads, the first
        // one being made ahead of the loop.
        if (polls == kIbePolls) {
            Log(LOG_LEVEL_ERROR, name, "Wait_EC_IBE Timeout, Read Port 0x%x Value is 0x%x\n", cmdPort, status);
            break;
        }
        DelayMicroseconds(kIbePauseUs);
        if (!In(name, cmdPort, &status)) return false;
    }
    return true;
}

// Unlike WaitIbe, this heeds IBF even while the burst bit is set, which is why the burst exchanges
// use it.
bool CRequestCMD::WaitIbf(DWORD cmdPort) {
    const char* name = "CRequestCMD::wait_EC_IBF";
    BYTE status = 0;
    if (!In(name, cmdPort, &status)) return false;
    for (int polls = 0; status & EC_STATUS_IBF; ++polls) {
        if (polls == kPolls) {
            Log(LOG_LEVEL_ERROR, name, "wait_EC_IBF Timeout, Read Port 0x%x Value is 0x%x\n", cmdPort, status);
            break;
        }
        DelayMicroseconds(kPauseUs);
        if (!In(name, cmdPort, &status)) return false;
    }
    return true;
}

bool CRequestCMD::WaitObf(DWORD cmdPort) {
    const char* name = "CRequestCMD::wait_EC_OBF";
    BYTE status = 0;
    if (!In(name, cmdPort, &status)) return false;
    for (int polls = 0; !(status & EC_STATUS_OBF); ++polls) {
        if (polls == kPolls) {
            // Running out here is logged as information, not as an error as in the IBF waits.
            LogMs(LOG_LEVEL_INFO, name, "Wait_EC_OBF Timeout, Read Port 0x%x Value is 0x%x\n", cmdPort, status);
            break;
        }
        DelayMicroseconds(kPauseUs);
        if (!In(name, cmdPort, &status)) return false;
    }
    return true;
}

// The public waits drop the result, so a caller cannot tell a failed status read from a finished
// wait.
void CRequestCMD::wait_EC_IBE(DWORD cmdPort) {
    if (HasProperty("CRequestCMD::wait_EC_IBE")) WaitIbe(cmdPort);
}

void CRequestCMD::wait_EC_IBF(DWORD cmdPort) {
    if (HasProperty("CRequestCMD::wait_EC_IBF")) WaitIbf(cmdPort);
}

void CRequestCMD::wait_EC_OBF(DWORD cmdPort) {
    if (HasProperty("CRequestCMD::wait_EC_OBF")) WaitObf(cmdPort);
}

// ---- Burst mode ----

bool CRequestCMD::Burst(DWORD cmdPort, DWORD dataPort) {
    const char* name = "CRequestCMD::EnableBurst";
    bool set = false;
    // Each attempt sends the enable command anew and then polls up to 200 times; with five
    // attempts that is about 10 ms of pauses before giving up, besides the IBF waits.
    for (int attempt = 0; attempt < kBurstAttempts && !set; ++attempt) {
        if (!WaitIbf(cmdPort) || !Out(name, cmdPort, EC_COMMAND_BURST_ENABLE)) return false;
        BYTE status = 0;
        if (!In("CRequestCMD::wait_EC_Burst_Set", cmdPort, &status)) return false;
        for (int polls = 0; (status & kBurstSet) != kBurstSet && polls < kPolls; ++polls) {
            DelayMicroseconds(kPauseUs);
            if (!In("CRequestCMD::wait_EC_Burst_Set", cmdPort, &status)) return false;
        }
        set = (status & kBurstSet) == kBurstSet;
    }
    // Not fatal: the acknowledge byte is still looked for below.
    if (!set) LogMs(LOG_LEVEL_INFO, name, "wait_EC_Burst_Set Timeout\n");

    const char* ack = "CRequestCMD::wait_EC_Burst_ACK";
    BYTE value = 0;
    // The acknowledge comes through the data port and is taken out here, so that the later
    // register read does not find it in place of the value. Running out of polls still returns
    // true.
    if (!In(ack, dataPort, &value)) return false;
    for (int polls = 0; value != EC_BURST_ACK; ++polls) {
        if (polls == kPolls) {
            Log(LOG_LEVEL_ERROR, ack, "wait_EC_Burst_ACK Timeout, Read Port 0x%x Value is 0x%x\n", dataPort, value);
            break;
        }
        DelayMicroseconds(kPauseUs);
        if (!In(ack, dataPort, &value)) return false;
    }
    return true;
}

bool CRequestCMD::DisableBurst(DWORD cmdPort) {
    // The command must be taken before the burst bit can be expected to drop, so IBF is waited for
    // first.
    if (!WaitIbf(cmdPort) || !Out("CRequestCMD::DisableBurst", cmdPort, EC_COMMAND_BURST_DISABLE)) return false;
    const char* name = "CRequestCMD::wait_EC_Burst_Clear";
    BYTE status = 0;
    if (!In(name, cmdPort, &status)) return false;
    for (int polls = 0; status & EC_STATUS_BURST; ++polls) {
        if (polls == kPolls) {
            Log(LOG_LEVEL_ERROR, name, "wait_EC_Burst_Clear Timeout, Read Port 0x%x Value is 0x%x\n", cmdPort, status);
            break;
        }
        DelayMicroseconds(kPauseUs);
        if (!In(name, cmdPort, &status)) return false;
    }
    // A last wait leaves the input buffer free for whatever command comes next.
    return WaitIbf(cmdPort);
}

void CRequestCMD::EnableBurst(DWORD cmdPort, DWORD dataPort) {
    if (HasProperty("CRequestCMD::EnableBurst")) Burst(cmdPort, dataPort);
}

// ---- Register access through the command and data ports ----

bool CRequestCMD::ReadGeneralECReg(DWORD cmdPort, DWORD dataPort, BYTE address, BYTE* result, BYTE readCommand) {
    const char* name = "CRequestCMD::ReadGeneralECReg";
    if (!HasProperty(name)) return false;
    // The data port is read even when a wait ran out.
    if (!m_burstMode)
        return WaitIbe(cmdPort) && Out(name, cmdPort, readCommand) && WaitIbe(cmdPort) &&
               Out(name, dataPort, address) && WaitIbe(cmdPort) && WaitObf(cmdPort) && In(name, dataPort, result);
    // A false here means a port access failed, and the method returns without sending the disable
    // command.
    if (!Burst(cmdPort, dataPort)) return false;
    const bool read = WaitIbf(cmdPort) && Out(name, cmdPort, readCommand) && WaitIbf(cmdPort) &&
                      Out(name, dataPort, address) && WaitObf(cmdPort) && In(name, dataPort, result);
    // Burst mode is left whether or not the byte came, while there is a
    // property object to leave it with.
    if (read || m_property) DisableBurst(cmdPort);
    return read;
}

void CRequestCMD::WriteGeneralECReg(DWORD cmdPort, DWORD dataPort, BYTE address, BYTE value, BYTE writeCommand) {
    const char* name = "CRequestCMD::WriteGeneralECReg";
    if (!HasProperty(name)) return;
    // Command, address and value go out in this order, each after its own wait. The closing wait
    // gives the EC time to take the value before the caller goes on.
    if (WaitIbe(cmdPort) && Out(name, cmdPort, writeCommand) && WaitIbe(cmdPort) && Out(name, dataPort, address) &&
        WaitIbe(cmdPort) && Out(name, dataPort, value))
        WaitIbe(cmdPort);
}

void CRequestCMD::WriteGeneralECFlageReg(DWORD cmdPort, DWORD dataPort, BYTE command, BYTE value) {
    const char* name = "CRequestCMD::WriteGeneralECFlageReg";
    if (!HasProperty(name)) return;
    // Sends a command and one value with no register address, waiting on both IBF and OBF around
    // each byte. An OBF wait that runs out adds about 2 ms and does not stop the chain.
    if (WaitIbe(cmdPort) && WaitObf(cmdPort) && Out(name, cmdPort, command) && WaitIbe(cmdPort) && WaitObf(cmdPort) &&
        Out(name, dataPort, value) && WaitIbe(cmdPort))
        WaitObf(cmdPort);
}

void CRequestCMD::WriteOzenCmd3ECReg(DWORD cmdPort, DWORD dataPort, BYTE first, BYTE second, BYTE third,
                                     BYTE command) {
    const char* name = "CRequestCMD::WriteOzenCmd3ECReg";
    if (!HasProperty(name)) return;
    // The same pattern as WriteGeneralECReg with three data bytes after the command; their order
    // is the order of the parameters.
    if (WaitIbe(cmdPort) && Out(name, cmdPort, command) && WaitIbe(cmdPort) && Out(name, dataPort, first) &&
        WaitIbe(cmdPort) && Out(name, dataPort, second) && WaitIbe(cmdPort) && Out(name, dataPort, third))
        WaitIbe(cmdPort);
}

// ---- The EC's internal registers: page, index and data ports, no handshake ----

bool CRequestCMD::ReadInternalECReg(DWORD pagePort, DWORD indexPort, DWORD dataPort, BYTE page, BYTE index,
                                    BYTE* result) {
    const char* name = "CRequestCMD::ReadInternalECReg";
    if (!HasProperty(name)) return false;
    // The page has to be selected before the index, and the index before the data port is touched,
    // since the data port carries no address of its own.
    if (!Out(name, pagePort, kPageReset) || !Out(name, pagePort, page) || !Out(name, indexPort, index)) return false;
    const bool read = In(name, dataPort, result);
    // The page is reset whether or not the byte came.
    Out(name, pagePort, kPageReset);
    return read;
}

void CRequestCMD::WriteInternalECReg(DWORD pagePort, DWORD indexPort, DWORD dataPort, BYTE page, BYTE index,
                                     BYTE value) {
    const char* name = "CRequestCMD::WriteInternalECReg";
    if (!HasProperty(name)) return;
    // Out fails only without a property object, so the closing page reset is skipped only when it
    // could not be written anyway.
    if (Out(name, pagePort, kPageReset) && Out(name, pagePort, page) && Out(name, indexPort, index) &&
        Out(name, dataPort, value))
        Out(name, pagePort, kPageReset);
}
