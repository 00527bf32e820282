// EC and PCH host preparation around the work on the chip: the notebook's
// EC is told that a firmware job starts (`MP_EC_Init`) and that it ended
// (`MP_EC_UnInit` after reads and status commands, `MP_EC_UnInitAfterUpdate`
// after updates), each in the way of its "SubType"; on the PCH hosts a GPIO
// is switched when the board has one.
#include <cstring>

#include "config/app_log.h"
#include "config/ic_type_ini.h"
#include "devicelib/ec_api.h"
#include "engine/chip_object.h"
#include "platform/clock.h"

namespace {

enum class Step { Init, UnInit, AfterUpdate };

constexpr BYTE kEcWriteCommand = 0x81;
constexpr DWORD kPchGpio = 0xFDAF0538;

}  // namespace

// Reads the port until bits 0x12 are clear; gives up once the whole
// seconds of "PollingTimeoutMs" have passed (below 1000: after one read).
bool CMpFlow::ECWaitPortIdle(DWORD port) {
    const DWORD start = GetTickCount();
    const DWORD limitSeconds = static_cast<DWORD>(m_nPollingTimeoutMs) / 1000;
    for (;;) {
        BYTE value = 0xFF;
        if (Qn_ReadPortUCHAR(port, &value) == 0 && (value & 0x12) == 0) return true;
        if ((GetTickCount() - start) / 1000 >= limitSeconds) return false;
        BusyWaitMicroseconds(0);
        // Each round reads the performance counter, as a spin does: the
        // port access takes its moment.
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
    }
}

// Reads the port until it reads 0 or has bit 1 set, then waits
// "TimeoutMs"; the same limit as ECWaitPortIdle.
bool CMpFlow::ECWaitPortReady(DWORD port) {
    const DWORD start = GetTickCount();
    const DWORD limitSeconds = static_cast<DWORD>(m_nPollingTimeoutMs) / 1000;
    for (;;) {
        BYTE value = 0xFF;
        if (Qn_ReadPortUCHAR(port, &value) == 0 && (value == 0 || (value & 0x02) != 0)) {
            Sleep(static_cast<DWORD>(m_nTimeoutMs));
            return true;
        }
        if ((GetTickCount() - start) / 1000 >= limitSeconds) return false;
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
    }
}

void CMpFlow::BusyWaitMicroseconds(int count) {
    if (count <= 0) return;
    LARGE_INTEGER frequency{}, start{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const LONGLONG ticks = frequency.QuadPart * count / 1000000;
    do {
        QueryPerformanceCounter(&now);
    } while (now.QuadPart - start.QuadPart < ticks);
}

// One EC register through its command and data ports. A wait that runs out
// does not stop the write: the EC may simply be slow to show it is idle.
int CMpFlow::EcRegisterWrite(DWORD commandPort, DWORD dataPort, BYTE reg, BYTE value) {
    ECWaitPortIdle(commandPort);
    int result = Qn_WritePortUCHAR(commandPort, kEcWriteCommand) == 0;
    ECWaitPortIdle(commandPort);
    result = Qn_WritePortUCHAR(dataPort, reg) == 0 && result;
    ECWaitPortIdle(commandPort);
    result = Qn_WritePortUCHAR(dataPort, value) == 0 && result;
    ECWaitPortIdle(commandPort);
    return result;
}

int CMpFlow::PortWrite(DWORD port, BYTE value) { return Qn_WritePortUCHAR(port, value) == 0; }

// Reads one byte of EC memory, sets and clears bits and writes it back; a
// byte that could not be read is not written.
int CMpFlow::MemoryBits(DWORD address, BYTE set, BYTE clear) {
    BYTE value = 0;
    if (Qn_MmapReadMemory(address, &value, 1) != 0) return 0;
    value = static_cast<BYTE>((value | set) & ~clear);
    return Qn_MmapWriteMemory(address, &value, 1) == 0;
}

int CMpFlow::MemoryByte(DWORD address, BYTE value) { return Qn_MmapWriteMemory(address, &value, 1) == 0; }

int CMpFlow::EcSequence(int step) {
    const Step s = static_cast<Step>(step);
    const bool init = s == Step::Init;
    // Values of the init or the uninit section.
    const int cmdValue = init ? m_nInitCmdPortValue : m_nUninitCmdPortValue;
    const int dataValue = init ? m_nInitDataPortValue : m_nUninitDataPortValue;
    const int writeDataPort = init ? m_nInitWriteDataPort : m_nUninitWriteDataPort;
    const DWORD cmdPort = static_cast<DWORD>(m_nEcCmdPortAddress);
    const DWORD dataPort = static_cast<DWORD>(m_nEcDataPortAddress);
    // The uninit sequences also write the init section's index value.
    const BYTE indexValue = static_cast<BYTE>(m_nInitIndexPortValue);

    if (!init && m_nEcSubType >= 0 && m_nEcSubType <= 2) Sleep(static_cast<DWORD>(m_nUninitDelay));
    int result = 1;
    switch (m_nEcSubType) {
    case 0:
        if (m_byEcInternalIoPort) {
            PortWrite(static_cast<DWORD>(m_nEcPagePortAddress), static_cast<BYTE>(m_nEcPagePortValue));
            PortWrite(static_cast<DWORD>(m_nEcIndexPortAddress), indexValue);
            PortWrite(static_cast<DWORD>(m_nEcInternalDataPortAddress), static_cast<BYTE>(dataValue));
            result = PortWrite(static_cast<DWORD>(m_nEcPagePortAddress), 0xFF);
        } else if (m_byEcNeedUpdateBaseAddress) {
            result = WriteGeneralECFlageReg(cmdPort, dataPort, static_cast<BYTE>(cmdValue),
                                            static_cast<BYTE>(dataValue)) == 0;
        } else {
            if (cmdValue != 0) result = PortWrite(cmdPort, static_cast<BYTE>(cmdValue));
            if (writeDataPort) result = PortWrite(dataPort, static_cast<BYTE>(dataValue));
        }
        break;
    case 1: {
        const DWORD addr1 = static_cast<DWORD>(init ? m_nInitMemoryAddr1 : m_nUninitMemoryAddr1);
        const BYTE value1 = static_cast<BYTE>(init ? m_nInitMemoryValue1 : m_nUninitMemoryValue1);
        if (m_b64BitAlign) {
            // The byte at the offset inside its 8-byte window; the setting
            // keeps the address it names, so every run patches the same byte.
            if (addr1 == 0) break;
            const DWORD base = addr1 & ~7u;
            BYTE window[8];
            if (Qn_MmapReadMemory(base, window, sizeof window) != 0) {
                result = 0;
                break;
            }
            window[addr1 & 7u] = value1;
            result = Qn_MmapWriteMemory(base, window, sizeof window) == 0;
        } else if (m_bSecondDevice) {
            const DWORD addr2 = static_cast<DWORD>(init ? m_nInitMemoryAddr2 : m_nUninitMemoryAddr2);
            const BYTE value2 = static_cast<BYTE>(init ? m_nInitMemoryValue2 : m_nUninitMemoryValue2);
            if (addr2 != 0) result = MemoryByte(addr2, value2);
        } else if (addr1 != 0) {
            result = MemoryByte(addr1, value1);
        }
        break;
    }
    case 2: {
        const int a1 = init ? m_nInitWriteRegIbeAddr1 : m_nUninitWriteRegIbeAddr1;
        const int v1 = init ? m_nInitWriteRegIbeValue1 : m_nUninitWriteRegIbeValue1;
        const int a2 = init ? m_nInitWriteRegIbeAddr2 : m_nUninitWriteRegIbeAddr2;
        const int v2 = init ? m_nInitWriteRegIbeValue2 : m_nUninitWriteRegIbeValue2;
        if (a1 != 0 || v1 != 0) EcRegisterWrite(cmdPort, dataPort, static_cast<BYTE>(a1), static_cast<BYTE>(v1));
        if (a2 != 0 || v2 != 0) EcRegisterWrite(cmdPort, dataPort, static_cast<BYTE>(a2), static_cast<BYTE>(v2));
        result = 1;
        break;
    }
    case 9:
        ECWaitPortReady(0x6C);
        PortWrite(0x6C, 0xF0);
        ECWaitPortReady(0x6C);
        result = PortWrite(0x68, init ? 0x5A : 0xA5);
        ECWaitPortReady(0x6C);
        break;
    case 10:
        if (init) {
            result = MemoryBits(0xFE0B0342, m_bUpdateMode ? 0x01 : 0x02, 0);
        } else if (s == Step::UnInit) {
            result = MemoryBits(0xFE0B0342, 0, 0x02);
        } else {
            Sleep(2000);
            result = MemoryBits(0xFE0B0342, 0, 0x01);
        }
        break;
    case 11:
        result = init ? MemoryBits(0xFE0B0392, 0x01, 0)
                      : s == Step::UnInit ? MemoryBits(0xFE0B0392, 0, 0x01) : MemoryBits(0xFE0B0392, 0x02, 0);
        break;
    case 13:
        EcRegisterWrite(0x6C, 0x68, 0x08, init ? 0xA1 : 0xA2);
        EcRegisterWrite(0x6C, 0x68, 0x00, 0xFC);
        if (s == Step::AfterUpdate) {
            EcRegisterWrite(0x6C, 0x68, 0x08, 0xA3);
            EcRegisterWrite(0x6C, 0x68, 0x00, 0xFC);
        }
        result = 1;
        break;
    case 14:
        result = init ? MemoryBits(0xFE00D988, 0x01, 0) : MemoryBits(0xFE00D988, 0, 0x01);
        break;
    case 15:
        result = MemoryByte(0xFE0B036F, init ? 0x02 : s == Step::UnInit ? 0x01 : 0x00);
        break;
    case 16:
        result = init ? MemoryBits(0xFEEC2392, 0x01, 0)
                      : s == Step::UnInit ? MemoryBits(0xFEEC2392, 0, 0x01) : MemoryBits(0xFEEC2392, 0x02, 0);
        break;
    case 17:
        result = MemoryBits(0xFE0B03CF, init ? 0x80 : 0x10, 0);
        break;
    case 18: {
        const DWORD page = static_cast<DWORD>(m_nEcPagePortAddress);
        const DWORD data = static_cast<DWORD>(m_nEcInternalDataPortAddress);
        PortWrite(page, 0xFF);
        PortWrite(page, 0x0E);
        PortWrite(static_cast<DWORD>(m_nEcIndexPortAddress), indexValue);
        BYTE value = 0;
        if (Qn_ReadPortUCHAR(data, &value) != 0) {
            result = 0;
            break;
        }
        value = init ? static_cast<BYTE>(value & ~0x01) : static_cast<BYTE>(value | 0x01);
        result = PortWrite(data, value);
        break;
    }
    case 19:
        result = init ? MemoryBits(0xFE0B04FF, 0x10, 0) : MemoryBits(0xFE0B04FF, 0, 0x10);
        break;
    case 20:
        if (init) {
            EcRegisterWrite(0x1604, 0x1600, 0x90, 0xB8);
        } else {
            EcRegisterWrite(0x1604, 0x1600, 0x90, 0xB9);
            EcRegisterWrite(0x1604, 0x1600, 0x90, 0xBA);
        }
        result = 1;
        break;
    default:
        break;
    }
    if (init && m_nEcSubType >= 0 && m_nEcSubType <= 2) Sleep(static_cast<DWORD>(m_nInitDelay));
    return result;
}

// Bit 0 of the GPIO byte, on boards whose pad reads mode 2.
void CMpFlow::PchGpioStep(bool set) {
    if (!m_bPchGpioSwitch) return;
    BYTE gpio[4];
    if (Qn_MmapReadMemory(kPchGpio, gpio, sizeof gpio) != 0) return;
    if ((gpio[1] & 0x0F) != 2) return;
    BYTE value = set ? static_cast<BYTE>(gpio[0] | 0x01) : static_cast<BYTE>(gpio[0] & ~0x01);
    Qn_MmapWriteMemory(kPchGpio, &value, 1);
    Qn_MmapReadMemory(kPchGpio, gpio, sizeof gpio);
}

int CMpFlow::MP_EC_Init() {
    WriteLog(L"-> MP_EC_Init\n");
    if (g_nBusType == SM && (SMHostType == 3 || SMHostType == 4)) {
        PchGpioStep(true);
        return 1;
    }
    if (!OnEcHost() || !m_byEcWriteFlagInit) return 1;
    const int result = EcSequence(static_cast<int>(Step::Init));
    WriteLog(L"<- MP_EC_Init return %d\n", result);
    return result;
}

int CMpFlow::MP_EC_UnInit() {
    if (g_nBusType == SM && (SMHostType == 3 || SMHostType == 4)) {
        PchGpioStep(false);
        return 1;
    }
    if (OnEcHost() && m_byEcWriteFlagUninit && !m_nUninitOnlyUpdate) EcSequence(static_cast<int>(Step::UnInit));
    return 1;
}

int CMpFlow::MP_EC_UnInitAfterUpdate() {
    if (g_nBusType == SM && (SMHostType == 3 || SMHostType == 4)) {
        PchGpioStep(false);
        return 1;
    }
    if (OnEcHost() && m_byEcWriteFlagUninit) EcSequence(static_cast<int>(Step::AfterUpdate));
    return 1;
}
