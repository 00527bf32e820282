/*
 * Turns device operations into calls on the one property object held in m_property, shared by the
 * users of the singleton. ZH_InitProxyDriver stores that object, so it has to run before
 * ZH_OpenDevice and the requests, which otherwise log and return -1. The vendor requests take type
 * and request codes from vendor_request, pack their arguments into the 16-bit value and index
 * words, and reach Qn_SendVDCmd through Send or, for flash writes, directly. Building the
 * singleton also assembles and logs a banner from the registry, ntdll and kernel32. The file ends
 * with the performance-counter delay, which needs no object.
 */
#include "devicelib/request_cmd.h"

#include <algorithm>
#include <string>

#include "devicelib/msg.h"
#include "devicelib/vendor_request_table.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

using namespace vendor_request;

constexpr WORD kVendorId = 0xE4A2;
// Largest flash transfer sent in one request; Qn_WriteFlash2 and Qn_ReadFlash2 split longer ones.
constexpr DWORD kPiece = 4096;
// Both the one accepted CRC length and the start of the second bank.
constexpr DWORD kBankSize = 0x20000;
// Serves twice in ProductName: as the count of wide characters in the registry buffer and as the
// byte limit of the converted text.
constexpr std::size_t kProductNameBytes = 256;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// Takes an image-file machine constant, as IsWow64Process2 reports it. The recognised names bring
// their own leading space, because LogOsBanner appends the text straight after the version.
const char* PlatformText(USHORT machine) {
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return " Platform:x86";
    case IMAGE_FILE_MACHINE_AMD64: return " Platform:x64";
    case IMAGE_FILE_MACHINE_ARM64: return " Platform:ARM64";
    default: return "Unknown Platform";
    }
}

// The same texts for the processor-architecture constants of SYSTEM_INFO, which are numbered
// differently from the image-file machines, so the two switches can't be merged.
const char* ArchitectureText(WORD architecture) {
    switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: return " Platform:x86";
    case PROCESSOR_ARCHITECTURE_AMD64: return " Platform:x64";
    case PROCESSOR_ARCHITECTURE_ARM64: return " Platform:ARM64";
    default: return "Unknown Platform";
    }
}

// "ProductName", in the ANSI code page, when it fits the banner's buffer.
bool ProductName(HKEY key, std::string* text) {
    wchar_t value[kProductNameBytes] = {};
    // Holds back one wide character, so at most 510 of the 512 bytes are filled and the last
    // element stays zero. A longer value makes the query fail instead of being cut short.
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, L"ProductName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_SZ) return false;
    // The size comes back in bytes, hence the division. It normally counts the stored terminator
    // too, which the loop below strips so that no null ends up inside the banner.
    std::wstring wide(value, std::min<std::size_t>(size / sizeof(wchar_t), kProductNameBytes - 1));
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    *text = platform::WideToAnsi(wide);
    // Conversion can lengthen the text: 200 characters of two bytes each fit the wide buffer but
    // give 400 bytes and are refused. *text has already been assigned by then, so its content
    // counts only when the result is true.
    return text->size() < kProductNameBytes;
}

// The platform text; false when IsWow64Process2 exists and fails.
bool MachineText(std::string* text) {
    using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
    // IsWow64Process2 is looked up at run time because older Windows versions lack it; a static
    // import would keep the program from loading there. The library reference is held until the
    // call is done.
    HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
    auto isWow64Process2 =
        kernel32 ? reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel32, "IsWow64Process2")) : nullptr;
    bool ok = true;
    if (isWow64Process2) {
        // The process machine is fetched only because the function requires it; the banner reports
        // the native one, so a 32-bit process on 64-bit Windows still shows the real platform.
        USHORT process = 0, native = 0;
        if (isWow64Process2(GetCurrentProcess(), &process, &native))
            *text = PlatformText(native);
        else
            ok = false;
    } else {
        SYSTEM_INFO info{};
        GetNativeSystemInfo(&info);
        *text = ArchitectureText(info.wProcessorArchitecture);
    }
    if (kernel32) FreeLibrary(kernel32);
    return ok;
}

}  // namespace

// ---- The singleton and its banner ----

CRequestCMD* CRequestCMD::GetInstance() {
    // A function-local static: C++ guarantees one construction even when several threads arrive
    // first together. That covers construction alone, not later calls on the object.
    static CRequestCMD instance;
    return &instance;
}

CRequestCMD::CRequestCMD() { LogOsBanner(); }

CRequestCMD::~CRequestCMD() = default;

// Gathers the parts in order: product, version, UBR, platform. A missing product name or version
// leaves its part out, while a UBR failure on major version 10 or later, or a failed platform
// query, ends the function with no banner logged.
void CRequestCMD::LogOsBanner() {
    const char* name = "CRequestCMD::CRequestCMD";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        Log(LOG_LEVEL_ERROR, name, "RegOpenKeyEx failed.\n");
        return;
    }
    std::string banner;
    std::string product;
    if (ProductName(key, &product))
        banner = "OS Type:" + product;
    else
        Log(LOG_LEVEL_ERROR, name, "Query Product Name Failed\n");

    // Stays 0 when ntdll or its function can't be found, which also skips the UBR query below.
    DWORD major = 0;
    using RtlGetNtVersionNumbersFn = void (*)(DWORD*, DWORD*, DWORD*);
    if (HMODULE ntdll = LoadLibraryW(L"ntdll.dll")) {
        if (auto versions = reinterpret_cast<RtlGetNtVersionNumbersFn>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"))) {
            DWORD minor = 0, build = 0;
            versions(&major, &minor, &build);
            // The high bits of the build number carry build-type flags, so just the low 16 are
            // printed: 0xF0004A65 gives 0x4A65, shown as 19045.
            banner += " OS Version:" + std::to_string(major) + "." + std::to_string(minor) + "." +
                      std::to_string(build & 0xFFFF);
        }
        FreeLibrary(ntdll);
    }
    // Versions below 10 skip this query, so a value absent there doesn't cost them the banner.
    if (major > 9) {
        DWORD ubr = 0, size = sizeof ubr, type = 0;
        if (RegQueryValueExW(key, L"UBR", nullptr, &type, reinterpret_cast<BYTE*>(&ubr), &size) != ERROR_SUCCESS ||
            type != REG_DWORD) {
            Log(LOG_LEVEL_ERROR, name, "Query UBR failed.\n");
            // The key is still open on this early exit and has to be closed here as well as on the
            // normal path.
            RegCloseKey(key);
            return;
        }
        banner += "." + std::to_string(ubr);
    }
    RegCloseKey(key);
    std::string machine;
    if (!MachineText(&machine)) return;
    banner += machine;
    Log(LOG_LEVEL_DETAIL, name, "%s\n", banner);
}

// `name` is the calling operation's name, so the log shows which call came without an object.
bool CRequestCMD::HasProperty(const char* name) const {
    if (m_property) return true;
    Log(LOG_LEVEL_ERROR, name, "Property Object is null!!\n");
    return false;
}

// ---- Transport life cycle ----

int CRequestCMD::ZH_InitProxyDriver(IPropertyEx* property) {
    const char* name = "CRequestCMD::ZH_InitProxyDriver";
    // Stored before the check and before the driver is initialised. A null argument therefore
    // drops the previous object, and an object whose InitProxyDriver fails stays current until a
    // teardown or another initialisation.
    m_property = property;
    Log(LOG_LEVEL_DETAIL, name, "QnProxy lib built on %s at %s\n", __DATE__, __TIME__);
    if (!HasProperty(name)) return -1;
    return m_property->InitProxyDriver();
}

int CRequestCMD::ZH_UnInitProxyDriver() {
    const char* name = "CRequestCMD::ZH_UnInitProxyDriver";
    if (!HasProperty(name)) return -1;
    const int result = m_property->ZH_UnInitProxyDriver();
    // Cleared whatever the teardown returned, so a second call logs the null message and returns
    // -1 rather than tearing down twice.
    m_property = nullptr;
    Log(LOG_LEVEL_DETAIL, name, "Unload Proxy Driver\n");
    return result;
}

int CRequestCMD::ZH_UnInitProxyDriver(IPropertyEx* own) {
    const char* name = "CRequestCMD::ZH_UnInitProxyDriver";
    if (!own) {
        Log(LOG_LEVEL_ERROR, name, "Property Object is null!!\n");
        return -1;
    }
    // Works on `own` directly, so it also serves an object that is no longer current. The device
    // is closed before its driver is taken down; the close result is dropped and the teardown's is
    // returned.
    own->Qn_CloseDevice();
    const int result = own->ZH_UnInitProxyDriver();
    if (m_property == own) {
        m_property = nullptr;
        Log(LOG_LEVEL_DETAIL, name, "Unload Proxy Driver\n");
    }
    return result;
}

// The property object reports success as 0, which is turned into 1 here; its other results become
// 0. Compare with 1, since the -1 for a missing object is also non-zero.
int CRequestCMD::ZH_OpenDevice(DWORD devInst) {
    if (!HasProperty("CRequestCMD::ZH_OpenDevice")) return -1;
    return m_property->Qn_OpenDeviceByDevInst(devInst) == 0 ? 1 : 0;
}

// Leaves m_property in place, so ZH_OpenDevice can follow without a new initialisation.
int CRequestCMD::Qn_CloseDevice() {
    if (!HasProperty("CRequestCMD::Qn_CloseDevice")) return -1;
    return m_property->Qn_CloseDevice();
}

// ---- Raw forwarders ----

int CRequestCMD::Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                              DWORD timeoutMs) {
    if (!HasProperty("CRequestCMD::Qn_SendVDCmd")) return -1;
    return m_property->Qn_SendVDCmd(requestType, request, value, index, buffer, length, timeoutMs);
}

int CRequestCMD::Qn_CtlPipeNoDataOut(const BYTE* setup) {
    if (!HasProperty("CRequestCMD::Qn_CtlPipeNoDataOut")) return -1;
    return m_property->Qn_CtlPipeNoDataOut(setup);
}

int CRequestCMD::Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) {
    if (!HasProperty("CRequestCMD::Qn_CtlPipeOut")) return -1;
    return m_property->Qn_CtlPipeOut(setup, buffer);
}

int CRequestCMD::Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) {
    if (!HasProperty("CRequestCMD::Qn_CtlPipeIn")) return -1;
    return m_property->Qn_CtlPipeIn(setup, buffer);
}

// Without an object the result is -1, which a plain non-zero test would take for a yes.
int CRequestCMD::QnHid_IsKvHid(DWORD devInst) {
    if (!HasProperty("CRequestCMD::QnHid_IsKvHid")) return -1;
    return m_property->Qn_IsKvHid(devInst);
}

// ---- Ports and mapped memory ----

int CRequestCMD::Qn_WritePortUCHAR(DWORD port, BYTE value) {
    if (!HasProperty("CRequestCMD::Qn_WritePortUCHAR")) return -1;
    return m_property->Qn_WritePortUCHAR(port, value);
}

int CRequestCMD::Qn_ReadPortUCHAR(DWORD port, BYTE* value) {
    if (!HasProperty("CRequestCMD::Qn_ReadPortUCHAR")) return -1;
    return m_property->Qn_ReadPortUCHAR(port, value);
}

// Passes the whole length in one call; unlike the flash transfers, nothing is split here.
int CRequestCMD::Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length) {
    if (!HasProperty("CRequestCMD::Qn_MmapWriteMemory")) return -1;
    return m_property->Qn_MmapWriteMemory(address, buffer, length);
}

int CRequestCMD::Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length) {
    if (!HasProperty("CRequestCMD::Qn_MmapReadMemory")) return -1;
    return m_property->Qn_MmapReadMemory(address, buffer, length);
}

// ---- Vendor requests ----

int CRequestCMD::Send(const char* name, BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer,
                      DWORD length, DWORD timeoutMs) {
    if (!HasProperty(name)) return -1;
    return m_property->Qn_SendVDCmd(requestType, request, value, index, buffer, length, timeoutMs);
}

// Checks the object before logging, so the log doesn't announce a reset that can't be sent. Send
// repeats the check harmlessly.
int CRequestCMD::Qn_FWReset(WORD option) {
    const char* name = "CRequestCMD::Qn_FWReset";
    if (!HasProperty(name)) return -1;
    Log(LOG_LEVEL_DETAIL, name, "QnHub_FWReset(USHORT uOption=0x%02x)\n ", option);
    return Send(name, kFirmwareReset.type, kFirmwareReset.request, option, 0, nullptr, 0);
}

// The level travels in the value word and kVendorId in the index word; there is no data stage.
int CRequestCMD::Qn_VdCmdEnable(WORD level) {
    return Send("CRequestCMD::Qn_VdCmdEnable", kVendorCommandEnable.type, kVendorCommandEnable.request, level,
                kVendorId, nullptr, 0);
}

int CRequestCMD::Qn_Status(BYTE* buffer, WORD length) {
    return Send("CRequestCMD::Qn_Status", kStatus.type, kStatus.request, 0, 0, buffer, length);
}

int CRequestCMD::Qn_GetICStatus(BYTE* buffer, WORD length) {
    return Send("CRequestCMD::Qn_GetICStatus", kICStatus.type, kICStatus.request, 0, 0, buffer, length);
}

// The flash address is split over two words: 0x21000 goes out as value 0x1000 and index 0x0002. A
// failure part-way leaves the earlier pieces already sent, and the non-zero result doesn't tell
// how many.
int CRequestCMD::Qn_WriteFlash2(DWORD address, const BYTE* buffer, DWORD length) {
    const char* name = "CRequestCMD::Qn_WriteFlash2";
    if (!HasProperty(name)) return -1;
    // The driver only reads an OUT request's buffer.
    BYTE* data = const_cast<BYTE*>(buffer);
    // Strictly greater, so the last piece, full or partial, is left to the final request: 10000
    // bytes go as 4096, 4096 and 1808, and 8192 as two full pieces. The remainder is zero only
    // when the caller passed zero.
    while (length > kPiece) {
        if (int result = m_property->Qn_SendVDCmd(kWriteFlash.type, kWriteFlash.request, LOWORD(address),
                                                  HIWORD(address), data, kPiece, QN_REQUEST_TIMEOUT_MS))
            return result;
        address += kPiece;
        data += kPiece;
        length -= kPiece;
    }
    if (length == 0) return 0;
    return m_property->Qn_SendVDCmd(kWriteFlash.type, kWriteFlash.request, LOWORD(address), HIWORD(address), data,
                                    length, QN_REQUEST_TIMEOUT_MS);
}

int CRequestCMD::Qn_ReadFlash2(DWORD address, BYTE* buffer, DWORD length) {
    const char* name = "CRequestCMD::Qn_ReadFlash2";
    while (length > kPiece) {
        if (int result = Send(name, kReadFlash.type, kReadFlash.request, LOWORD(address), HIWORD(address), buffer,
                              kPiece))
            return result;
        address += kPiece;
        buffer += kPiece;
        length -= kPiece;
    }
    // Needed for a zero length, which skips the loop: a missing object still gives -1 then, as in
    // Qn_WriteFlash2, instead of 0.
    if (!HasProperty(name)) return -1;
    if (length == 0) return 0;
    return Send(name, kReadFlash.type, kReadFlash.request, LOWORD(address), HIWORD(address), buffer, length);
}

// The caller chooses the timeout; the default of Send isn't applied.
int CRequestCMD::Qn_EraseFlash2(DWORD address, DWORD timeoutMs) {
    return Send("CRequestCMD::Qn_EraseFlash2", kEraseFlash.type, kEraseFlash.request, LOWORD(address),
                HIWORD(address), nullptr, 0, timeoutMs);
}

// `first` becomes the low byte of the value word and `second` the high byte: 0x12 and 0x34 give
// 0x3412.
int CRequestCMD::Qn_ResetCode(BYTE first, BYTE second) {
    return Send("CRequestCMD::Qn_ResetCode", kResetCode.type, kResetCode.request,
                static_cast<WORD>(second << 8 | first), 0, nullptr, 0);
}

// Just the low byte of oldImage is sent, so 0x100 would arrive as 0.
int CRequestCMD::Qn_ISPValidation(DWORD oldImage) {
    return Send("CRequestCMD::Qn_ISPValidation", kIspValidation.type, kIspValidation.request,
                static_cast<WORD>(oldImage & 0xFF), 0, nullptr, 0, QN_ISP_VALIDATION_TIMEOUT_MS);
}

// The mode is the low byte and the slave address the high byte: mode 1 with address 0x50 gives
// 0x5001.
int CRequestCMD::Qn_SetDLSlaveAddr(BYTE mode, BYTE slaveAddr) {
    const char* name = "CRequestCMD::Qn_SetDLSlaveAddr";
    if (!HasProperty(name)) return -1;
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SetDLSlaveAddr -> mode=%d, bySlaveAddr=%d\n", mode, slaveAddr);
    return Send(name, kDownloadSlaveAddr.type, kDownloadSlaveAddr.request, static_cast<WORD>(slaveAddr << 8 | mode),
                0, nullptr, 0);
}

int CRequestCMD::Qn_CheckCodeCRCValid(BYTE option, DWORD bank, DWORD length, BYTE* result) {
    const char* name = "CRequestCMD::Qn_CheckCodeCRCValid";
    if (!HasProperty(name)) return -1;
    Log(LOG_LEVEL_DETAIL, name, " -> RequestType: 0x%02x, Request: 0x%02x\n", kCrcCheck.type, kCrcCheck.request);
    if (bank != 0 && bank != kBankSize) {
        Log(LOG_LEVEL_DETAIL, name, " invalid address %#x\n", bank);
        return 0;
    }
    if (length != kBankSize) {
        Log(LOG_LEVEL_DETAIL, name, " invalid data length %#x\n", length);
        return 0;
    }
    // The high byte is the bank number and the low byte the option: option 2 gives 0x0002 for bank
    // 0 and 0x0102 for bank 0x20000. The device's answer is the one byte at *result.
    return Send(name, kCrcCheck.type, kCrcCheck.request, static_cast<WORD>((bank != 0 ? 1 : 0) << 8 | option), 0,
                result, 1);
}

// ---- The busy-wait ----

void DelayMicroseconds(int microseconds) {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    // Computed in floating point, then truncated to whole ticks: 50 microseconds at 10 MHz is 500
    // ticks. A delay shorter than one tick becomes 0 and returns at once, as negative ones do.
    const auto ticks =
        static_cast<LONGLONG>(static_cast<double>(frequency.QuadPart) * microseconds / 1000000.0);
    if (ticks <= 0) return;
    // Read after the conversion, so the computing time isn't taken off the requested delay.
    LARGE_INTEGER start{};
    QueryPerformanceCounter(&start);
    // The spin on the counter, as one step: the pauses of the EC transfers
    // add up to seconds, which a loop of counter reads would make the host
    // spend many times over.
    SpinUntilPerformanceCount(start.QuadPart + ticks);
}
