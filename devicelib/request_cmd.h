// CRequestCMD: the one funnel through which the device objects, the device
// finders, the billboard, HID and EC families and the EC register accessors
// reach hardware. It holds the property object the latest family
// initialisation handed it and offers on it: the transport's life cycle,
// raw forwarders, the maker's vendor requests, one-byte port and mapped
// memory access, and the ACPI embedded controller's command/data-port
// protocol with the EC's internal page/index/data registers.
//
// Every operation checks the property object first: without one it logs
// "Property Object is null!!" under its own name and returns -1 (the EC
// sequences just return). The EC sequences check again before each port
// access, under the name of the step they are in, and stop there. Results
// of the property object pass through unchanged.
//
// A wait that runs out is logged with the port and the last value read and
// the sequence goes on, so a read delivers whatever the data port returned.
// A port read the property object fails ends the sequence: the register
// reads then return false and the caller's byte holds what it held. Their pauses are busy-waits on the performance
// counter (DelayMicroseconds), never sleeps. No lock: the program drives
// one device operation at a time, and two sequences interleaved on the
// same ports would corrupt each other.
#pragma once

#include "devicelib/property_object.h"
#include "platform/win_types.h"

// Bits of the EC status register, read at the command port.
constexpr BYTE EC_STATUS_OBF = 0x01;    // output buffer full: a byte waits at the data port
constexpr BYTE EC_STATUS_IBF = 0x02;    // input buffer full: the EC has not taken the last byte
constexpr BYTE EC_STATUS_BURST = 0x10;  // burst mode
// EC commands of the protocol itself; the register read and write commands
// (0x80 and 0x81, or a customer pair) are the callers'.
constexpr BYTE EC_COMMAND_READ = 0x80;
constexpr BYTE EC_COMMAND_WRITE = 0x81;
constexpr BYTE EC_COMMAND_BURST_ENABLE = 0x82;
constexpr BYTE EC_COMMAND_BURST_DISABLE = 0x83;
constexpr BYTE EC_BURST_ACK = 0x90;

// The CRC check covers one 128 KB bank at 0 or 0x20000; ISP validation
// gets longer than the other requests.
constexpr DWORD QN_REQUEST_TIMEOUT_MS = 5000;
constexpr DWORD QN_ISP_VALIDATION_TIMEOUT_MS = 50000;

class CRequestCMD {
public:
    // Built on first use, logging the OS banner once.
    static CRequestCMD* GetInstance();
    virtual ~CRequestCMD();
    CRequestCMD(const CRequestCMD&) = delete;
    CRequestCMD& operator=(const CRequestCMD&) = delete;

    // The banner the construction logs: "OS Type:<product> OS
    // Version:<major>.<minor>.<build>[.<UBR>] Platform:<machine>".
    static void LogOsBanner();

    // ---- Transport life cycle ----
    // Stores the object (a null one too, replacing another family's without
    // releasing it) and returns its InitProxyDriver result.
    int ZH_InitProxyDriver(IPropertyEx* property);
    // Takes down whatever object is current and clears the pointer.
    int ZH_UnInitProxyDriver();
    // A family's own teardown: closes that object's device, takes down its
    // driver and clears the pointer (logging "Unload Proxy Driver") only
    // while the pointer still holds that object, so another family that
    // initialised since keeps its object and its open device. The object's
    // ZH_UnInitProxyDriver result; -1 for a null object.
    int ZH_UnInitProxyDriver(IPropertyEx* own);
    // 1 when the object opened the device, else 0.
    int ZH_OpenDevice(DWORD devInst);
    int Qn_CloseDevice();
    IPropertyEx* Property() const { return m_property; }

    // ---- Raw forwarders ----
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs);
    int Qn_CtlPipeNoDataOut(const BYTE* setup);
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer);
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer);
    int QnHid_IsKvHid(DWORD devInst);

    // ---- Ports and mapped memory ----
    int Qn_WritePortUCHAR(DWORD port, BYTE value);
    int Qn_ReadPortUCHAR(DWORD port, BYTE* value);
    int Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length);
    int Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length);

    // ---- Vendor requests ----
    int Qn_FWReset(WORD option);
    int Qn_VdCmdEnable(WORD level);
    int Qn_Status(BYTE* buffer, WORD length);
    int Qn_GetICStatus(BYTE* buffer, WORD length);
    // In pieces of 4096 bytes; the first piece that fails ends the transfer.
    int Qn_WriteFlash2(DWORD address, const BYTE* buffer, DWORD length);
    int Qn_ReadFlash2(DWORD address, BYTE* buffer, DWORD length);
    int Qn_EraseFlash2(DWORD address, DWORD timeoutMs);
    int Qn_ResetCode(BYTE first, BYTE second);
    int Qn_ISPValidation(DWORD oldImage);
    int Qn_SetDLSlaveAddr(BYTE mode, BYTE slaveAddr);
    // A bank other than 0 and 0x20000, or a length other than 0x20000,
    // returns 0 with nothing sent and *result as the caller set it: the
    // callers check the bank before they ask.
    int Qn_CheckCodeCRCValid(BYTE option, DWORD bank, DWORD length, BYTE* result);

    // ---- The embedded controller ----
    // True when the data port's byte reached *result.
    bool ReadGeneralECReg(DWORD cmdPort, DWORD dataPort, BYTE address, BYTE* result, BYTE readCommand);
    void WriteGeneralECReg(DWORD cmdPort, DWORD dataPort, BYTE address, BYTE value, BYTE writeCommand);
    void WriteGeneralECFlageReg(DWORD cmdPort, DWORD dataPort, BYTE command, BYTE value);
    void WriteOzenCmd3ECReg(DWORD cmdPort, DWORD dataPort, BYTE first, BYTE second, BYTE third, BYTE command);
    bool ReadInternalECReg(DWORD pagePort, DWORD indexPort, DWORD dataPort, BYTE page, BYTE index, BYTE* result);
    void WriteInternalECReg(DWORD pagePort, DWORD indexPort, DWORD dataPort, BYTE page, BYTE index, BYTE value);
    void EnableBurst(DWORD cmdPort, DWORD dataPort);
    // Non-zero: register reads run in burst mode.
    void EnableBurstMode(DWORD flag) { m_burstMode = flag; }
    DWORD BurstMode() const { return m_burstMode; }
    void wait_EC_IBE(DWORD cmdPort);
    void wait_EC_IBF(DWORD cmdPort);
    void wait_EC_OBF(DWORD cmdPort);

private:
    CRequestCMD();

    // False, with the null message under `name`, without a property object.
    bool HasProperty(const char* name) const;
    int Send(const char* name, BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
             DWORD timeoutMs = QN_REQUEST_TIMEOUT_MS);

    // One port access of an EC sequence, as step `name`; false when the
    // property object has gone or (In) the port could not be read, which
    // ends the sequence.
    bool Out(const char* name, DWORD port, BYTE value);
    bool In(const char* name, DWORD port, BYTE* value);
    // The waits; false when the property object has gone or a status read
    // failed.
    bool WaitIbe(DWORD cmdPort);
    bool WaitIbf(DWORD cmdPort);
    bool WaitObf(DWORD cmdPort);
    bool Burst(DWORD cmdPort, DWORD dataPort);
    bool DisableBurst(DWORD cmdPort);

    IPropertyEx* m_property = nullptr;
    DWORD m_burstMode = 0;
};

// Spins on the performance counter for that many microseconds; 0 or less
// returns at once. The processor stays busy: no sleep, no yield.
void DelayMicroseconds(int microseconds);
