/*
 * Holds one property object and one EC master for the whole process and serves them through free
 * functions. EC_InitDevice drops any earlier pair, builds a new one, initialises the proxy driver
 * through the request dispatcher and may then check the protocol register. The block, PCH and
 * address calls go through Forward and so need the master. The raw port and memory calls go
 * straight to the dispatcher. EC_UnInitDevice ends the cycle, after which EC_InitDevice can start
 * a new one.
 */
#include "devicelib/ec_api.h"

#include <memory>
#include <string>

#include "devicelib/ec_master.h"
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "devicelib/tpx_property.h"

namespace {

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// The family's current property object and master; null while
// uninitialised.
std::unique_ptr<CTpxProperty> g_ecProperty;
std::unique_ptr<CECMaster> g_ecMaster;

// May run with nothing initialised, or twice in a row, since null pointers are skipped or reset
// without effect. The dispatcher gets the property object while it still exists and has to let go
// of it before reset() destroys it.
void ReleaseFamily() {
    if (g_ecProperty) {
        CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(g_ecProperty.get());
        g_ecProperty.reset();
    }
    g_ecMaster.reset();
}

// A forwarder without a master touches nothing and fails as a transfer.
template <class Call>
int Forward(Call call) {
    if (!g_ecMaster) return EC_TRANSFER_FAILED;
    // The call runs before Forward returns, which is why the lambdas below can capture their
    // arguments by reference.
    return call(*g_ecMaster);
}

}  // namespace

// Returns 1 only if the driver initialised and, with m_EC64bitAlign set, the protocol register
// also came to read 0. A result of 0 releases nothing: the property object and master stay until
// the next EC_InitDevice or EC_UnInitDevice.
BYTE EC_InitDevice(BYTE logSwitch, EC_CONFIG config) {
    const char* name = "EC_InitDevice";
    ReleaseFamily();
    SubscribeFamilyLog(logSwitch != 0);
    // The version is read for the log alone, which may have no reader.
    if (CMsg::GetInstance()->Listening()) {
        std::string version;
        if (!CCommonFunc::GetDllVersion(version)) version.clear();
        Log(LOG_LEVEL_INFO, name, "In EC_InitDriver lib Version is:%s\n", version);
    }
    // The dispatcher receives this as a raw pointer, so the object must exist before
    // ZH_InitProxyDriver and stay alive until ReleaseFamily hands it back.
    g_ecProperty = std::make_unique<CTpxProperty>();
    g_ecMaster = std::make_unique<CECMaster>(config);
    CRequestCMD* cmd = CRequestCMD::GetInstance();
    BYTE result = cmd->ZH_InitProxyDriver(g_ecProperty.get()) != 0 ? 1 : 0;
    // Set whatever the driver's result was, and before the protocol check below reads a register.
    cmd->EnableBurstMode(config.m_ECBurst);
    if (config.m_EC64bitAlign) {
        Log(LOG_LEVEL_INFO, name, "64BitAlign,First Check EC Protocol\n");
        // Groups as (result && check) ? 1 : 0, so the check is skipped when the driver did not
        // initialise. The error line below is logged in both cases.
        result = result && g_ecMaster->CheckECProtocol64Align() ? 1 : 0;
        if (!result) Log(LOG_LEVEL_ERROR, name, "Check EC Protocol Regitser Value is not equal to 0x0\n");
    }
    return result;
}

// Unsubscribes last, so that anything logged during the release can still reach a reader.
void EC_UnInitDevice() {
    ReleaseFamily();
    UnsubscribeFamilyLog();
}

// Like the forwarders below, returns EC_TRANSFER_FAILED both for a missing master and for a failed
// transfer; the result alone does not tell the two apart.
int EC_BlockOut(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return Forward([&](CECMaster& m) { return m.EC_BlockOut(slave, command, address, data, length, timeoutMs); });
}

int EC_BlockIn(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return Forward([&](CECMaster& m) { return m.EC_BlockIn(slave, command, address, buffer, length, timeoutMs); });
}

int EC_BlockOut64Align(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return Forward(
        [&](CECMaster& m) { return m.EC_BlockOut64Align(slave, command, address, data, length, timeoutMs); });
}

int EC_BlockIn64Align(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return Forward(
        [&](CECMaster& m) { return m.EC_BlockIn64Align(slave, command, address, buffer, length, timeoutMs); });
}

int EC_BlockOut_Trovi(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return Forward(
        [&](CECMaster& m) { return m.EC_BlockOut_Trovi(slave, command, address, data, length, timeoutMs); });
}

int EC_BlockIn_Trovi(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return Forward(
        [&](CECMaster& m) { return m.EC_BlockIn_Trovi(slave, command, address, buffer, length, timeoutMs); });
}

int EC_VEXBlockOut(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return Forward([&](CECMaster& m) { return m.EC_VEXBlockOut(slave, command, address, data, length, timeoutMs); });
}

int EC_VEXBlockIn(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return Forward([&](CECMaster& m) { return m.EC_VEXBlockIn(slave, command, address, buffer, length, timeoutMs); });
}

int EC_OzenI2CWrite(BYTE slave, const BYTE* data, BYTE length, DWORD param) {
    return Forward([&](CECMaster& m) { return m.EC_OzenI2CWrite(slave, data, length, param); });
}

int EC_OzenI2CWriteToRead(BYTE slave, const BYTE* writeData, BYTE writeLength, BYTE* readBuffer, BYTE readLength,
                          DWORD param) {
    return Forward([&](CECMaster& m) {
        return m.EC_OzenI2CWriteToRead(slave, writeData, writeLength, readBuffer, readLength, param);
    });
}

int EC_OzenCmd3Write(BYTE x, BYTE y, BYTE z, BYTE command) {
    return Forward([&](CECMaster& m) { return m.EC_OzenCmd3Write(x, y, z, command); });
}

int EC_UpDateRegAddr(DWORD base) {
    return Forward([&](CECMaster& m) { return m.EC_UpDateRegAddr(base); });
}

int PCHI2C_BlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    return Forward([&](CECMaster& m) { return m.PchI2CBlockWrite(slave, command, offset, data, length, param); });
}

int PCHI2C_BlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    return Forward([&](CECMaster& m) { return m.PchI2CBlockRead(slave, command, offset, buffer, length, param); });
}

int PCHSmbus_BlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    return Forward([&](CECMaster& m) { return m.PchSmbusBlockWrite(slave, command, offset, data, length, param); });
}

int PCHSmbus_BlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    return Forward([&](CECMaster& m) { return m.PchSmbusBlockRead(slave, command, offset, buffer, length, param); });
}

int PCHSmbus_MemBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    return Forward(
        [&](CECMaster& m) { return m.PchSmbusMemBlockWrite(slave, command, offset, data, length, param); });
}

int PCHSmbus_MemBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    return Forward(
        [&](CECMaster& m) { return m.PchSmbusMemBlockRead(slave, command, offset, buffer, length, param); });
}

// Without a master `output` is left as it was, so the result has to be tested before the buffer is
// read.
int PCHI2C_GetBaseAddress(BYTE bus, BYTE device, BYTE function, DWORD param1, DWORD param2, BYTE* output) {
    return Forward(
        [&](CECMaster& m) { return m.ReadPciBaseAddress(bus, device, function, param1, param2, output); });
}

// Works without a master: this function and the next three ask the dispatcher directly and pass on
// its own result codes.
int Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length) {
    return CRequestCMD::GetInstance()->Qn_MmapReadMemory(address, buffer, length);
}

int Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length) {
    return CRequestCMD::GetInstance()->Qn_MmapWriteMemory(address, buffer, length);
}

int Qn_ReadPortUCHAR(DWORD port, BYTE* value) { return CRequestCMD::GetInstance()->Qn_ReadPortUCHAR(port, value); }

int Qn_WritePortUCHAR(DWORD port, BYTE value) { return CRequestCMD::GetInstance()->Qn_WritePortUCHAR(port, value); }

// Logs the ports, command and value at error level on each call, before the write. The returned 0
// does not tell whether the write went through.
int WriteGeneralECFlageReg(DWORD cmdPort, DWORD dataPort, BYTE command, BYTE value) {
    Log(LOG_LEVEL_ERROR, "WriteGeneralECFlageReg", "WriteGeneralECFlageReg :%#x  %#x %#02x %#02x\n", cmdPort, dataPort,
        command, value);
    CRequestCMD::GetInstance()->WriteGeneralECFlageReg(cmdPort, dataPort, command, value);
    return 0;
}
