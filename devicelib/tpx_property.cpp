/*
 * Forwards driver set-up, port and mapped-memory calls to the KovTpx functions and translates
 * their results into two opposite conventions. Set-up and removal hand back the driver call's own
 * non-zero result for success and 0 for failure, while port and memory requests give 0 for success
 * and the last error otherwise. The object holds no state of its own, so InitProxyDriver has to
 * succeed before the requests can.
 */
#include "devicelib/tpx_property.h"

#include <cstdint>

#include "devicelib/kov_tpx.h"
#include "devicelib/msg.h"
#include "platform/last_error.h"

namespace {

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// The failure lines print addresses as the 32-bit program does.
DWORD Low32(const void* pointer) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pointer)); }

}  // namespace

CTpxProperty::~CTpxProperty() = default;

int CTpxProperty::InitProxyDriver() {
    const char* name = "CTpxProperty::InitProxyDriver";
    const int result = KovTpx_Init();
    Log(LOG_LEVEL_INFO, name, "KovTpx Init %d\n", result);
    // Any non-zero result, a negative one included, counts as success and reaches the caller
    // unchanged.
    if (result != 0) return result;
    Log(LOG_LEVEL_ERROR, name, "KovTpx Init Fail\n");
    return 0;
}

int CTpxProperty::ZH_UnInitProxyDriver() {
    const int result = KovTpx_UnInit();
    if (result != 0) return result;
    Log(LOG_LEVEL_ERROR, "CTpxProperty::ZH_UnInitProxyDriver", "KovTpx Uninit Fail\n");
    return 0;
}

int CTpxProperty::Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length) {
    if (KovTpx_MmapReadMem(address, 0, buffer, length)) return 0;
    // The error is saved before the log call, which could itself change the thread's last error;
    // the other requests keep the same order.
    const DWORD error = GetLastError();
    Log(LOG_LEVEL_ERROR, "CTpxProperty::Qn_MmapReadMemory",
        "KovTpx_MmapReadMem dwAddr=%#x, dwLen=%#x fail. GetLastError: %d\n", address, length, error);
    return static_cast<int>(error);
}

int CTpxProperty::Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length) {
    if (KovTpx_MmapWriteMem(address, 0, buffer, length)) return 0;
    const DWORD error = GetLastError();
    Log(LOG_LEVEL_ERROR, "CTpxProperty::Qn_MmapWriteMemory",
        "KovTpx_MmapWriteMem dwAddr=%x, dwLen=%#x fail. GetLastError: %d\n", address, length, error);
    return static_cast<int>(error);
}

int CTpxProperty::Qn_ReadPortUCHAR(DWORD port, BYTE* value) {
    if (KovTpx_PortReadUCHAR(port, value)) return 0;
    const DWORD error = GetLastError();
    Log(LOG_LEVEL_ERROR, "CTpxProperty::Qn_ReadPortUCHAR",
        "KovTpx_PortReadUCHAR dwAddr=%#x, val=%#x fail. GetLastError: %#x\n", port, Low32(value), error);
    return static_cast<int>(error);
}

int CTpxProperty::Qn_WritePortUCHAR(DWORD port, BYTE value) {
    // The driver call takes the byte by address, so it gets the address of this call's own copy.
    if (KovTpx_PortWriteUCHAR(port, &value)) return 0;
    const DWORD error = GetLastError();
    Log(LOG_LEVEL_ERROR, "CTpxProperty::Qn_WritePortUCHAR",
        "KovTpx_PortWriteUCHAR dwAddr=%#x, val=%#x fail. GetLastError: %#x\n", port, value, error);
    return static_cast<int>(error);
}
