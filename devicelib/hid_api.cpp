/*
 * Finds a HID device by its ids, opens it, and reads, writes, verifies and updates its flash.
 * QnHid_Open creates g_property, installs it in CRequestCMD, lists the devices and waits for the
 * chosen one to connect; the caller then holds the CHidPDDev until QnHid_Close. The device's flash
 * commands go through CRequestCMD, whereas the block transfers use the transport of g_property
 * directly. Since g_property is shared, a second QnHid_Open releases the property of the first. In
 * an update, IsDualBank settles m_dwFlashAddr, on which writing, reading back and the CRC check
 * all depend.
 */
#include "devicelib/hid_api.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <vector>

#include "devicelib/bb_pd_dev.h"
#include "devicelib/hid_bridge.h"
#include "devicelib/request_cmd.h"
#include "devicelib/universal_flow.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/hid.h"
#include "platform/last_error.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

constexpr int kConnectSeconds = 10;
// IsRomCode logs the status in rows of five and IsDualBank reads byte 14, so this must stay a
// multiple of five and above 14.
constexpr std::size_t kStatusBytes = 20;
constexpr DWORD kRetireWord = 0x27EF0;
// A size in bytes, 512 wide characters; the hardware id and location path arrays of DEV_LIST_ITEM
// must be at least this large.
constexpr ULONG kListPropertyBytes = 512 * sizeof(WCHAR);
constexpr DWORD kHidKind = 4;

CRequestCMD& Cmd() { return *CRequestCMD::GetInstance(); }

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogW(int level, const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(level, name, format, args...);
}

// The family's state: one thread at a time, as the family is called.
CHidProperty* g_property = nullptr;
// Set only while a QnHid_UpdateDev with a callback is running.
CDllResponder* g_responder = nullptr;

void ReleaseProperty() {
    if (!g_property) return;
    // Only our own object: another family that initialised since keeps its.
    Cmd().ZH_UnInitProxyDriver(g_property);
    // The delete comes after the dispatcher call, which still needs the pointer; the destructor
    // then closes the device the transport has open.
    delete g_property;
    g_property = nullptr;
}

// Text without leading hex digits gives 0, so such an id matches a request for 0 and no other.
DWORD HexText(const WCHAR* text) { return static_cast<DWORD>(std::wcstoul(text, nullptr, 16)); }

// Reads at most four characters after the first tag: "vid_1234&pid_00ab" gives 0x1234 for "vid_"
// and 0xAB for "pid_". The search is case-sensitive, so the text must be in the tag's case. A
// missing tag gives 0.
DWORD HexAfter(const std::string& text, const char* tag) {
    const std::size_t at = text.find(tag);
    if (at == std::string::npos) return 0;
    return static_cast<DWORD>(std::strtoul(text.substr(at + std::strlen(tag), 4).c_str(), nullptr, 16));
}

// size is a copy, so the length the system reports back is dropped; callers rely on having zeroed
// the buffer beforehand. The code in result is for their log line.
bool ReadProperty(DWORD devInst, const DEVPROPKEY& key, BYTE* buffer, ULONG size, CONFIGRET* result) {
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    *result = CM_Get_DevNode_PropertyW(devInst, &key, &type, buffer, &size, 0);
    return *result == CR_SUCCESS;
}

// The transport that carries the bridge reports of `device`: the current
// HID property's, open on that device's HID interface.
CHidTransfers* BridgeOf(IDev* device) {
    // The cast also turns a null device into a null hid, so both are refused here.
    auto* hid = dynamic_cast<CHidPDDev*>(device);
    if (!hid || !g_property || !g_property->Transport()) return nullptr;
    CHidTransfers* transport = g_property->Transport();
    // The property can be open on another node than this device's, and a report sent then would
    // reach the wrong device.
    if (!transport->IsOpen() || transport->OpenDevInst() != hid->DevInst()) return nullptr;
    return transport;
}

}  // namespace

// ---- CHidProperty ----

CHidProperty::CHidProperty() : m_transfers(std::make_unique<CHidTransfers>()) {}

CHidProperty::~CHidProperty() {
    if (m_transfers) m_transfers->Qn_CloseDevice();
}

int CHidProperty::Qn_OpenDeviceByDevInst(DWORD devInst) {
    if (!m_transfers) return -1;
    // Closing first means that a failed open does not leave the previous device in use.
    m_transfers->Qn_CloseDevice();
    const int result = m_transfers->Qn_OpenDeviceByDevInst(devInst);
    if (result != 0) Log(LOG_LEVEL_ERROR, "CHidProperty::Qn_OpenDeviceByDevInst", "Open Fail,ErrorCode:%d\n", result);
    return result;
}

// Here and in the forwards below, -1 stands for having no transport; other results are the
// transport's own.
int CHidProperty::Qn_CloseDevice() { return m_transfers ? m_transfers->Qn_CloseDevice() : -1; }

int CHidProperty::Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                               DWORD timeoutMs) {
    return m_transfers ? m_transfers->Qn_SendVDCmd(requestType, request, value, index, buffer, length, timeoutMs) : -1;
}

int CHidProperty::Qn_CtlPipeNoDataOut(const BYTE* setup) {
    return m_transfers ? m_transfers->Qn_CtlPipeNoDataOut(setup) : -1;
}

int CHidProperty::Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) {
    return m_transfers ? m_transfers->Qn_CtlPipeOut(setup, buffer) : -1;
}

int CHidProperty::Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) {
    return m_transfers ? m_transfers->Qn_CtlPipeIn(setup, buffer) : -1;
}

int CHidProperty::Qn_GetSpeed(DWORD* speed) { return m_transfers ? m_transfers->Qn_GetSpeed(speed) : -1; }

// Decides by trying: the node counts if the transport opens on it. A hit closes the transport
// again, so a device to be worked with must be opened anew afterwards, as ArriveAllDevs does
// through ZH_OpenDevice.
int CHidProperty::Qn_IsKvHid(DWORD devInst) {
    const char* name = "CHidProperty::Qn_IsKvHid";
    if (m_transfers && m_transfers->Qn_OpenDeviceByDevInst(devInst) == 0) {
        Log(LOG_LEVEL_INFO, name, "DevInst: %d, KV Hid Device\n", devInst);
        m_transfers->Qn_CloseDevice();
        return 1;
    }
    Log(LOG_LEVEL_INFO, name, "DevInst: %d, Not KV Hid Device\n", devInst);
    return 0;
}

// ---- CHidFind ----

CHidFind::CHidFind() { HidD_GetHidGuid(&m_guid); }

bool CHidFind::EnumAllDevs() {
    HDEVINFO set = SetupDiGetClassDevsW(&m_guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    // This exit comes before the clear, so m_newScan keeps the result of the scan before.
    if (set == INVALID_HANDLE_VALUE) {
        Log(LOG_LEVEL_INFO, "CHidFind::EnumAllDevs", "SetupDiGetClassDevs failed %d\n", static_cast<int>(GetLastError()));
        return false;
    }
    m_newScan.clear();
    SP_DEVINFO_DATA data{};
    // SetupDiEnumDeviceInfo refuses a structure whose cbSize is not set.
    data.cbSize = sizeof data;
    std::vector<DWORD> found;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) found.push_back(data.DevInst);
    SetupDiDestroyDeviceInfoList(set);
    // The probe opens each node, which is why the nodes are collected and the set is freed first.
    // It goes through the dispatcher, so the property has to be installed before a scan.
    for (DWORD devInst : found)
        if (Cmd().QnHid_IsKvHid(devInst)) m_newScan.push_back(devInst);
    return true;
}

void CHidFind::ArriveAllDevs() {
    const char* name = "CHidFind::ArriveAllDevs";
    for (DWORD devInst : m_arrived) {
        DEVINST parent = 0;
        // A node without a readable parent ends the whole pass, not just its own turn.
        if (CM_Get_Parent(&parent, devInst, 0) != CR_SUCCESS) {
            Log(LOG_LEVEL_ERROR, name, "Get Hid parent devinst fail\n");
            return;
        }
        for (IDev* device : m_devices) {
            // Devices are matched by the parent of the HID node, and the test comes first so that
            // only a matching node is opened. The dispatcher's open reports success as 1, unlike
            // the property's, which reports it as 0.
            if (!device->IsMatch(parent) || Cmd().ZH_OpenDevice(devInst) != 1) continue;
            // One arrival ends the pass. If the polling fails, the break gives up this node and
            // goes on to the next arrived one.
            if (PollVendorCommands(kEnablePolls)) {
                device->Arrive(devInst);
                return;
            }
            Log(LOG_LEVEL_INFO, name, "Polling connect with hub fail.\n");
            break;
        }
    }
}

bool CHidFind::GetHubLevel(DWORD devInst, DWORD* level) {
    *level = 0;
    DEVINST at = devInst;
    DEVINST parent = 0;
    // Counts the ancestors up to and including the root hub: HID node, USB device, root hub gives
    // 2, and one more hub between them gives 3. Without a root hub the climb goes on to the top of
    // the tree and counts every ancestor.
    while (CM_Get_Parent(&parent, at, 0) == CR_SUCCESS) {
        WCHAR id[MAX_PATH] = {};
        if (CM_Get_Device_IDW(parent, id, MAX_PATH, 0) != CR_SUCCESS) return false;
        std::wstring upper(id);
        for (auto& c : upper) c = static_cast<WCHAR>(std::towupper(c));
        ++*level;
        if (upper.find(L"ROOT_HUB") != std::wstring::npos) break;
        at = parent;
    }
    return *level > 0;
}

// All or nothing: one device whose properties cannot be read fails the whole list, and records and
// count are then left untouched.
bool CHidFind::ListHidDevice(std::unique_ptr<DEV_LIST_ITEM[]>* records, DWORD* count) {
    const char* name = "CHidFind::ListHidDevice";
    Log(LOG_LEVEL_INFO, name, "List All Hid Device\n");
    EnumAllDevs();
    if (m_newScan.empty()) return false;
    const DWORD n = static_cast<DWORD>(m_newScan.size());
    auto items = std::make_unique<DEV_LIST_ITEM[]>(n);
    std::memset(items.get(), 0, sizeof(DEV_LIST_ITEM) * n);
    for (DWORD i = 0; i < n; ++i) {
        DEV_LIST_ITEM& item = items[i];
        item.dwDevInst = m_newScan[i];
        CONFIGRET cr = CR_SUCCESS;
        if (!ReadProperty(item.dwDevInst, DEVPKEY_Device_HardwareIds, reinterpret_cast<BYTE*>(item.szHardwareIds),
                          kListPropertyBytes, &cr)) {
            Log(LOG_LEVEL_ERROR, name, "Get Dev Hw Id Fail,ErrorCode:0x%x\n", cr);
            return false;
        }
        devicelib::IdsOfHardwareId(item.szHardwareIds, item.szVid, item.szPid);
        DEVINST parent = 0;
        if ((cr = CM_Get_Parent(&parent, item.dwDevInst, 0)) != CR_SUCCESS) {
            Log(LOG_LEVEL_ERROR, name, "Get Parent Devinst fail,Error:0x%x\n", cr);
            return false;
        }
        // Port and location path are taken from the parent, while the hardware id above belongs to
        // the HID node itself.
        if (!ReadProperty(parent, DEVPKEY_Device_Address, reinterpret_cast<BYTE*>(&item.dwPort), sizeof item.dwPort,
                          &cr)) {
            Log(LOG_LEVEL_ERROR, name, "Get Dev Port Fail,ErrorCode:0x%x\n", cr);
            return false;
        }
        if (!GetHubLevel(item.dwDevInst, &item.dwLevel)) {
            Log(LOG_LEVEL_ERROR, name, "Get Dev Level Fail\n");
            return false;
        }
        if (!ReadProperty(parent, DEVPKEY_Device_LocationPaths, reinterpret_cast<BYTE*>(item.szLocationPaths),
                          kListPropertyBytes, &cr)) {
            Log(LOG_LEVEL_ERROR, name, "Get Dev Path Fail,ErrorCode:0x%x\n", cr);
            return false;
        }
        item.dwKind = item.dwKind2 = kHidKind;
    }
    *records = std::move(items);
    *count = n;
    return true;
}

// ---- CHidPDDev ----

// Shared with the billboard device: the same chip answers both.
bool CHidPDDev::GetFwFileVersion(WORD& version, int) { return pd_dev_shared::GetFwFileVersion(m_fwImage, version); }

bool CHidPDDev::GetICStatus(BYTE* buffer, WORD length) { return pd_dev_shared::GetICStatus(buffer, length); }

bool CHidPDDev::EraseFlashByType(BYTE type) { return pd_dev_shared::EraseFlashByType(type); }

bool CHidPDDev::ISPValidation(DWORD flag) { return pd_dev_shared::ISPValidation(flag); }

bool CHidPDDev::ReadFwVersion(WORD& version) { return pd_dev_shared::ReadFwVersion(*this, version); }

bool CHidPDDev::EraseFlashEx() { return pd_dev_shared::EraseFlashEx(*this); }

// Besides answering, this picks the bank for the next write. Bit 0x02 of byte 13 tells whether
// there are two banks; bit 0x10 of byte 14 then selects address 0 if set and kBank1 if clear.
// Status bytes 0x02 and 0x00 thus give kBank1, with bank 0 logged as the running one. On false
// m_dwFlashAddr keeps its earlier value.
bool CHidPDDev::IsDualBank() {
    BYTE status[kStatusBytes] = {};
    if (!GetICStatus(status, kStatusBytes)) return false;
    if (!(status[13] & 0x02)) return false;
    m_dwFlashAddr = (status[14] & 0x10) ? 0 : kBank1;
    Log(LOG_LEVEL_DETAIL, "CHidPDDev::IsDualBank",
        "In IsDualBank,bres is %d,m_dwFlashAddr 0x%x,Current Code is Work On Bank %d\n", 1, m_dwFlashAddr,
        m_dwFlashAddr != kBank1 ? 1 : 0);
    return true;
}

// Callers must compare with 0 and 1 rather than test for non-zero: 255 means the status could not
// be read or byte 0 held another value.
int CHidPDDev::IsRomCode() {
    const char* name = "CHidPDDev::IsRomCode";
    BYTE status[kStatusBytes] = {};
    if (!GetICStatus(status, kStatusBytes)) {
        Log(LOG_LEVEL_ERROR, name, "Get Status Fail\n");
        return 255;
    }
    int result = 255;
    if (status[0] == 0) {
        Log(LOG_LEVEL_DETAIL, name, "Current IC In Rom Code\n");
        result = 0;
    } else if (status[0] == 1) {
        Log(LOG_LEVEL_DETAIL, name, "Current IC In Flash Code\n");
        result = 1;
    } else {
        Log(LOG_LEVEL_INFO, name, "Error,byStatus[0x0F]:0x%x\n", status[0]);
    }
    for (std::size_t i = 0; i < kStatusBytes; i += 5)
        Log(LOG_LEVEL_DETAIL, name, "Status:%x %x %x %x %x\n", status[i], status[i + 1], status[i + 2], status[i + 3],
            status[i + 4]);
    Log(LOG_LEVEL_DETAIL, name, "In IsRomCode,byICStatus[0x0D]= %d,FW version is %d.%d\n", status[13], status[3],
        status[4]);
    return result;
}

// Both resets call this after their command has succeeded, so a failed reset leaves the state
// object alone.
void CHidPDDev::StateAfterReset(const char* name) {
    m_pState->OnReset();
    Log(LOG_LEVEL_DETAIL, name, "current state is %s\n", m_pState ? m_pState->GetName().c_str() : "");
}

bool CHidPDDev::Reset2RomEx() {
    if (Cmd().Qn_FWReset(0) != 0) return false;
    StateAfterReset("CHidPDDev::Reset2RomEx");
    return true;
}

bool CHidPDDev::Reset2FlashEx() {
    if (Cmd().Qn_ResetCode(1, 1) != 0) return false;
    StateAfterReset("CHidPDDev::Reset2FlashEx");
    return true;
}

// Writes from m_dwFlashAddr on, so the bank must have been chosen before. The first failed piece
// ends the write, with the pieces before it already in flash.
bool CHidPDDev::WriteFlashEx(const std::vector<BYTE>& image) {
    if (!VdCmdEnable(3)) {
        Log(LOG_LEVEL_ERROR, "CHidPDDev::WriteFlashEx", "Set Vdcmdenable to 3 Failed\n");
        return false;
    }
    const std::size_t whole = image.size() / kPiece;
    DWORD address = m_dwFlashAddr;
    for (std::size_t i = 0; i < whole; ++i) {
        const int result = Cmd().Qn_WriteFlash2(address, image.data() + i * kPiece, kPiece);
        // Maps this step's 0 to 100 percent onto 30 to 70 of the overall progress: i = 50 in an
        // image of 25600 bytes gives 25 percent, reported as 40. An empty image has no whole
        // piece, so the division by its size is not reached.
        const int percent = static_cast<int>(i * 12800 / image.size());
        CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "write flash complete %d%%\r", percent);
        CMsg::GetInstance()->NotifyProgress(30 + percent * 4 / 10);
        if (result != 0) return false;
        address += kPiece;
    }
    // The last piece counts as the others do: an image whose tail did not
    // land is not written.
    if (const std::size_t rest = image.size() % kPiece)
        if (Cmd().Qn_WriteFlash2(address, image.data() + whole * kPiece, static_cast<DWORD>(rest)) != 0) return false;
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "write flash complete 100%%\n");
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "dwFlashAddr is 0x%x\n", address);
    return true;
}

bool CHidPDDev::ReadFlashEx(std::vector<BYTE>& buffer) {
    const char* name = "CHidPDDev::ReadFlashEx";
    // The loaded image, not the buffer, sets how much is read; surplus room in the buffer stays as
    // it was.
    const std::size_t length = m_fwImage.size();
    Log(LOG_LEVEL_DETAIL, name, "dwlen is %ld,input vecbuf size is %ld\n", static_cast<long>(length),
        static_cast<long>(buffer.size()));
    if (buffer.size() < length) return false;  // would be read past its end
    const std::size_t whole = length / kPiece;
    for (std::size_t i = 0; i < whole; ++i) {
        if (Cmd().Qn_ReadFlash2(m_dwFlashAddr + static_cast<DWORD>(i * kPiece), buffer.data() + i * kPiece, kPiece))
            return false;
        Log(LOG_LEVEL_DETAIL, name, "read flash complete %d%% \n", static_cast<int>((i + 1) * kPiece * 100 / length));
    }
    if (const std::size_t rest = length % kPiece)
        if (Cmd().Qn_ReadFlash2(m_dwFlashAddr + static_cast<DWORD>(whole * kPiece), buffer.data() + whole * kPiece,
                                static_cast<DWORD>(rest)))
            return false;
    Log(LOG_LEVEL_DETAIL, name, "Read flash complete 100%% \n");
    return true;
}

bool CHidPDDev::CheckFlashWithCmp() {
    std::vector<BYTE> back(m_fwImage.size());
    // With an empty m_fwImage nothing is read and two empty vectors compare equal, so an image
    // must be loaded before this result means anything.
    if (ReadFlashEx(back) && back == m_fwImage) return true;
    Log(LOG_LEVEL_INFO, "CHidPDDev::CheckFlashWithCmp", "check flash with compare return false\n");
    return false;
}

bool CHidPDDev::CheckFlashInFlash() {
    const char* name = "CHidPDDev::CheckFlashInFlash";
    BYTE status[kStatusBytes] = {};
    const bool read = GetICStatus(status, kStatusBytes);
    Log(LOG_LEVEL_DETAIL, name, "Flash Code is %d,byICStatus[0x0D] & 0x08 = %02x,byICStatus[0x0D] & 0x04 = %02x\n",
        status[0], status[13] & 0x08, status[13] & 0x04);
    bool result = false;
    // The chip's own check needs bit 0x08 and running flash code; failing that, bit 0x04 leads to
    // the CRC check, and otherwise the flash is read back and compared. Byte 13 = 0x0C with byte 0
    // = 0, ROM code, therefore takes the CRC way. A failed status read ends in the comparison too.
    if (read && (status[13] & 0x08) && status[0] != 0) {
        result = VdCmdEnable(1) && ISPValidation(1);
        Log(LOG_LEVEL_DETAIL, name, result ? "check flash with isp return true\n" : "check flash with isp return false\n");
    } else if (read && (status[13] & 0x04)) {
        result = MP_CheckCRC();
    } else {
        result = CheckFlashWithCmp();
    }
    Log(result ? LOG_LEVEL_DETAIL : LOG_LEVEL_INFO, name,
        result ? "check flash in flash return true\n" : "check flash in flash return false\n");
    return result;
}

// More than a check: after a good answer it also writes to flash, and that write has to succeed
// for a true result. It accepts just the two start addresses that IsDualBank can set.
bool CHidPDDev::MP_CheckCRC() {
    const char* name = "CHidPDDev::MP_CheckCRC";
    if (m_dwFlashAddr != 0 && m_dwFlashAddr != kBank1) {
        Log(LOG_LEVEL_ERROR, name, "Check CRC invalid address %#x\n", m_dwFlashAddr);
        return false;
    }
    BYTE answer = 0;
    if (Cmd().Qn_CheckCodeCRCValid(0, m_dwFlashAddr, kBank1, &answer) != 0) {
        Log(LOG_LEVEL_ERROR, name, "Check CRC fail.\n");
        return false;
    }
    Log(LOG_LEVEL_DETAIL, name, "Check CRC return is %d\n", answer);
    // The zero return above says that the command went through; the verdict is in answer, and 2 is
    // the one value accepted.
    if (answer != 2) return false;
    const BYTE retired[2] = {0x00, 0x00};
    // The two zero bytes go to 0x27EF0 when the image starts at 0, and kBank1 lower when it starts
    // at kBank1.
    return Cmd().Qn_WriteFlash2(kRetireWord - m_dwFlashAddr, retired, sizeof retired) == 0;
}

// status must have room for kStatusBytes, 20 bytes.
bool CHidPDDev::GetDevStatus(BYTE* status) { return VdCmdEnable(1) && GetICStatus(status, kStatusBytes); }

// ---- The API ----

CHidProperty* QnHid_CurrentProperty() { return g_property; }

// The caller owns the device returned and gives it back through QnHid_Close. After a failure the
// new property stays installed until the next QnHid_Open or QnHid_Close releases it.
CHidPDDev* QnHid_Open(DWORD, DWORD vid, DWORD pid, DWORD) {
    const char* name = "QnHid_Open";
    Log(LOG_LEVEL_INFO, name, "Enter --->\n");
    CHidFind finder;
    ReleaseProperty();
    g_property = new CHidProperty;
    if (Cmd().ZH_InitProxyDriver(g_property) != 1) {
        Log(LOG_LEVEL_ERROR, name, "Init Proxy Driver Fail\n");
        return nullptr;
    }
    std::unique_ptr<DEV_LIST_ITEM[]> records;
    DWORD count = 0;
    if (!finder.ListHidDevice(&records, &count)) {
        Log(LOG_LEVEL_ERROR, name, "List Hid Device Fail\n");
        return nullptr;
    }
    Log(LOG_LEVEL_INFO, name, "List Device Success,Hid Count is %d\n", count);
    DWORD chosen = 0;
    for (DWORD i = 0; i < count; ++i) {
        const DEV_LIST_ITEM& item = records[i];
        LogW(LOG_LEVEL_INFO, name, L"Index:%d,dwInst:%d,Port:%d,Level:%d,HwID:%ws,\n", i, item.dwDevInst, item.dwPort,
             item.dwLevel, std::wstring(item.szHardwareIds));
        // The first match wins, 0 meaning none so far. If nothing matches, chosen stays 0, which
        // is no valid node, and the id query below fails and ends the open.
        if (chosen == 0 && HexText(item.szPid) == pid && HexText(item.szVid) == vid) chosen = item.dwDevInst;
    }
    records.reset();
    // One byte more than the length passed on, so the text stays terminated.
    char id[129] = {};
    const CONFIGRET cr = CM_Get_Device_IDA(chosen, id, 128, 0);
    if (cr != CR_SUCCESS) {
        Log(LOG_LEVEL_ERROR, name, "Get Device Fail,Ret = %d\n", cr);
        return nullptr;
    }
    std::string lower(id);
    // HexAfter is called with lower-case tags, while instance ids commonly come in upper case.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const DWORD devPid = HexAfter(lower, "pid_");
    const DWORD devVid = HexAfter(lower, "vid_");
    auto device = std::make_unique<CHidPDDev>();
    // The finder gets a bare pointer; ownership stays with the unique_ptr, so a failed wait also
    // deletes the device.
    finder.AddDev(device.get());
    Log(LOG_LEVEL_INFO, name, "VID:0x%04x,PID:0x%04x\n", devVid, devPid);
    device->AddVidPid(devPid, devVid);
    if (!finder.WaitDevConnect(device.get(), kConnectSeconds)) {
        Log(LOG_LEVEL_ERROR, name, "Open Hid failed\n");
        return nullptr;
    }
    Log(LOG_LEVEL_INFO, name, "Open Hid Success,Hid DevInst is %d,DevObject is %p\n", device->DevInst(),
        static_cast<const void*>(device.get()));
    return device.release();
}

int QnHid_Close(IDev* device) {
    Log(LOG_LEVEL_INFO, "QnHid_Close", "In ZH_CloseDevice,Close Device\n");
    if (device) {
        // The device goes first, while the property its commands travel through is still
        // installed. A null device skips this but still releases the property, which tidies up
        // after a failed open.
        device->Remove();
        delete device;
    }
    ReleaseProperty();
    return 0;
}

// The length is cut to 16 bits: 0x10014 is passed on as 0x14.
int QnHid_GetICStatus(BYTE* buffer, DWORD length) { return Cmd().Qn_GetICStatus(buffer, static_cast<WORD>(length)); }

int QnHid_VdCmdEnable(DWORD level) { return Cmd().Qn_VdCmdEnable(static_cast<BYTE>(level)); }

bool QnHid_UpdateDev(IDev* device, const char* firmwarePath, CDllResponder::ProgressCallback progress, int noReset) {
    const char* name = "QnHid_UpdateDev";
    bool result = false;
    // This return has to precede the registration below, because it skips the clean-up at the end.
    if (!device) {
        Log(LOG_LEVEL_ERROR, name, "pDev is NULL\n");
        return false;
    }
    if (progress) {
        Log(LOG_LEVEL_INFO, name, "Notify Progress\n");
        g_responder = new CDllResponder(progress);
        CMsg::GetInstance()->AddResponder(g_responder);
    }
    const std::string path = firmwarePath ? firmwarePath : "";
    const DWORD attributes = GetFileAttributesW(platform::AnsiToWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Log(LOG_LEVEL_ERROR, name, "Fw File is Not Exist,FWPath:%s\n", path.c_str());
    } else if (!dynamic_cast<CHidPDDev*>(device)) {
        Log(LOG_LEVEL_ERROR, name, "Unknow Dev!!\n");
    } else {
        // The flow is given a bare pointer to the finder, so the finder is declared first and
        // thereby destroyed after it.
        auto finder = std::make_unique<CHidFind>();
        finder->AddDev(device);
        auto flow = std::make_unique<CUniversalFlow>(finder.get(), device);
        finder->DummyRemove(device);
        // An image that did not load must not reach the flow: it would
        // erase the chip and verify nothing, or write an older image.
        if (!flow->InitFwFinder(path))
            result = false;
        else
            result = noReset ? flow->DevUpdateNoReset() : flow->DevUpdate();
        if (!result) Log(LOG_LEVEL_ERROR, name, "Update Fail\n");
    }
    // Each path past the registration ends here. The responder is taken off the list before it is
    // deleted, or CMsg would be left with a dangling pointer.
    if (g_responder) {
        CMsg::GetInstance()->RemoveResponder(g_responder);
        delete g_responder;
        g_responder = nullptr;
    }
    return result;
}

int QnHid_BlockOut(IDev* device, BYTE slave, BYTE command, WORD address, const BYTE* data, DWORD length) {
    // A null pointer is refused even for a length of 0, and before the device is looked at.
    if (length > kHidBlockOutMax || data == nullptr) return ERROR_INVALID_PARAMETER;
    CHidTransfers* transport = BridgeOf(device);
    if (!transport) return ERROR_INVALID_PARAMETER;
    return HidBridgeBlockOut(*transport, slave, command, address, data, length);
}

int QnHid_BlockIn(IDev* device, BYTE slave, BYTE command, WORD address, BYTE* buffer, DWORD length) {
    if (length > kHidBlockInMax || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    CHidTransfers* transport = BridgeOf(device);
    // The same code as for bad arguments, so the caller cannot tell a device that is not open from
    // a wrong length.
    if (!transport) return ERROR_INVALID_PARAMETER;
    return HidBridgeBlockIn(*transport, slave, command, address, buffer, length);
}
