/*
 * Keeps the list of open hubs and routes requests to them. An open turns an index into a device
 * instance; later calls look that instance up in the shared list and hand its proxy context, or a
 * copy of its record, to the shared transport object. Control-pipe calls build a URB first and
 * then take the same road as a caller's own URB. Initialisation comes before requests because it
 * picks the URB layout and installs the proxy driver. Uninitialising drops the contexts but keeps
 * the records, so a later open of the same hub renews its context.
 */
#include "devicelib/hub_api.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "devicelib/kov_upx.h"
#include "devicelib/msg.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_errors.h"

// Built in this order before the program starts, destroyed in the reverse
// order at exit: the opened-device list, then the hub transport.
CQnHubDevList g_QnHubDevList;
CProperty_VQL g_PropertyVQL;

// Picks the URB layout of the control-pipe transfers; set by every
// initialisation, before any request.
bool g_hubFamilyWow64 = false;

namespace {

// Narrow format text only; Remove calls PrintLogW itself because a record's device text is wide.
template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// Both empty forms count as unset: a zeroed or closed record holds null, while Win32 file opens
// report failure as INVALID_HANDLE_VALUE.
bool HandleSet(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Reads base 16 and keeps the low 16 bits: L"1A2B" gives 0x1A2B. Text that does not start with a
// hex number gives 0, with no error reported.
WORD HexText(const WCHAR* text) { return static_cast<WORD>(std::wcstoul(text, nullptr, 16)); }

// A record whose context went with a released driver gets a fresh one on
// its kept interface handle before it is handed out again.
bool RenewContext(QN_HUB_DEVICE* device) {
    // A non-zero context is taken as usable, since DropContexts zeroes the stored ones whenever
    // the family releases the driver.
    if (device->qwProxyContext != 0) return true;
    ULONGLONG context = 0;
    // Zero is the record's mark for "no context", so a successful call that yields 0 still counts
    // as a failure.
    if (!QnProxy_Open(KOV_UPX_OPEN_MODE, device->hDevice, &context) || context == 0) {
        Log(LOG_LEVEL_ERROR, "QnHub_Open", "QnProxy_Open failed %d, device handle : %08X\n", GetLastError(),
            device->hDevice);
        return false;
    }
    // `device` is the caller's copy, so the context must also go into the list record, where later
    // transfers look it up. If the record has gone meanwhile, nothing would own the new context,
    // so it is closed here.
    if (!g_QnHubDevList.SetContext(device->dwDevInst, context)) {
        KovUpx_Close(context);
        return false;
    }
    device->qwProxyContext = context;
    return true;
}

// Common body of the three control-pipe calls. It copies the setup packet, so `setup` must point
// to at least 8 readable bytes, wraps it in a URB and sends that by device instance. A failure is
// logged twice, once with the code and once with the eight setup bytes. `buffer` is null for a
// transfer without a data stage.
DWORD ControlPipe(const char* name, const char* setupFormat, DWORD devInst, const BYTE* setup, void* buffer) {
    if (!setup) return ERROR_INVALID_PARAMETER;
    BYTE packet[8];
    std::memcpy(packet, setup, sizeof packet);
    KOV_UPX_URB urb = KOV_UPX_URB::ControlTransfer(g_hubFamilyWow64, packet, buffer);
    // A URB that does not fit is not sent; it yields ERROR_NOT_SUPPORTED and goes through the same
    // failure log as a failed transfer.
    DWORD result = urb.Fits() ? QnHub_SendUrb(devInst, &urb) : ERROR_NOT_SUPPORTED;
    if (result == 0) return 0;
    Log(LOG_LEVEL_ERROR, name, "Send VdCmd Fail,ErrorCode:0x%x\n", result);
    Log(LOG_LEVEL_ERROR, name, setupFormat, packet[0], packet[1], packet[2], packet[3], packet[4], packet[5],
        packet[6], packet[7]);
    return result;
}

}  // namespace

CQnHubDevList::CQnHubDevList() { InitializeCriticalSection(&m_lock); }

CQnHubDevList::~CQnHubDevList() { DeleteCriticalSection(&m_lock); }

int CQnHubDevList::AddDev(const QN_HUB_DEVICE* device, bool* stored) {
    if (stored) *stored = false;
    if (!device) return 0;
    EnterCriticalSection(&m_lock);
    bool found = false;
    // Inside this loop `stored` is the list record and hides the pointer parameter of the same
    // name, so the answer is written through the pointer only after the loop.
    for (QN_HUB_DEVICE& stored : m_devices)
        if (stored.dwDevInst == device->dwDevInst) {
            ++stored.dwRefCount;
            found = true;
            break;
        }
    if (!found) {
        m_devices.push_back(*device);
        // Set here whatever count the incoming record carried. Two opens of one hub give 1 and
        // then 2, and it takes two closes to release it.
        m_devices.back().dwRefCount = 1;
    }
    LeaveCriticalSection(&m_lock);
    if (stored) *stored = !found;
    return 1;
}

// Leaves the count alone, so the copy does not keep the record open; HoldDev does that.
int CQnHubDevList::FindDev(DWORD devInst, QN_HUB_DEVICE* device) {
    EnterCriticalSection(&m_lock);
    int found = 0;
    for (const QN_HUB_DEVICE& stored : m_devices)
        if (stored.dwDevInst == devInst) {
            if (device) *device = stored;
            found = 1;
            break;
        }
    LeaveCriticalSection(&m_lock);
    return found;
}

// `context` must not be null. A return of 1 means that the record exists; the context itself can
// be 0 after DropContexts.
int CQnHubDevList::FindContext(DWORD devInst, ULONGLONG* context) {
    EnterCriticalSection(&m_lock);
    int found = 0;
    for (const QN_HUB_DEVICE& stored : m_devices)
        if (stored.dwDevInst == devInst) {
            *context = stored.qwProxyContext;
            found = 1;
            break;
        }
    LeaveCriticalSection(&m_lock);
    return found;
}

int CQnHubDevList::HoldDev(DWORD devInst, QN_HUB_DEVICE* device) {
    EnterCriticalSection(&m_lock);
    int found = 0;
    for (QN_HUB_DEVICE& stored : m_devices)
        if (stored.dwDevInst == devInst) {
            // Raised before the copy is taken, so the caller's copy already counts this hold. Each
            // successful hold needs its own RemoveDev.
            ++stored.dwRefCount;
            if (device) *device = stored;
            found = 1;
            break;
        }
    LeaveCriticalSection(&m_lock);
    return found;
}

int CQnHubDevList::RemoveDev(DWORD devInst) { return Remove(devInst, false, "CQnHubDevList::RemoveDev"); }

int CQnHubDevList::ForceRemoveDev(DWORD devInst) {
    return Remove(devInst, true, "CQnHubDevList::ForceRemoveDev");
}

// Body of both removals. The result tells whether the record was found, not whether it was closed:
// at count 3 a plain removal leaves 2 and returns 1, while a forced one closes the hub and also
// returns 1.
int CQnHubDevList::Remove(DWORD devInst, bool force, const char* name) {
    EnterCriticalSection(&m_lock);
    int found = 0;
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (it->dwDevInst != devInst) continue;
        found = 1;
        // Decided from the count before it is lowered. A count of 0 also means last, and the test
        // on the next line keeps it from going below zero.
        const bool last = it->dwRefCount <= 1;
        if (it->dwRefCount > 0) --it->dwRefCount;
        if (last || force) {
            CMsg::GetInstance()->PrintLogW(LOG_LEVEL_INFO, name, L"QnHub_CloseDevice: %s\n", it->szDevText);
            // Closed in place before the erase, with the lock still held, so no other thread can
            // find a half-closed record.
            CloseDev(&*it);
            m_devices.erase(it);
        }
        // The erase has made `it` invalid, so the loop must end here and not advance it. One match
        // is enough, as AddDev keeps a single record for each device instance.
        break;
    }
    LeaveCriticalSection(&m_lock);
    return found;
}

// Takes no lock and does not touch the list: Remove passes a stored record with the lock held,
// QnHub_Open passes its own local record. Handle and context are cleared, so a second call on the
// same record closes nothing twice.
int CQnHubDevList::CloseDev(QN_HUB_DEVICE* device) {
    const char* name = "CQnHubDevList::CloseDev";
    Log(LOG_LEVEL_DETAIL, name, "close device\n");
    if (!device) {
        Log(LOG_LEVEL_ERROR, name, "pDev Pointer is NULL!!\n");
        return -1;
    }
    if (HandleSet(device->hDevice)) CloseHandle(device->hDevice);
    device->hDevice = nullptr;
    if (device->qwProxyContext != 0) KovUpx_Close(device->qwProxyContext);
    device->dwDevInst = 0;
    device->qwProxyContext = 0;
    device->dwLocationCount = 0;
    return 0;
}

void CQnHubDevList::DropContexts() {
    EnterCriticalSection(&m_lock);
    for (QN_HUB_DEVICE& stored : m_devices) {
        // The driver may stay open for its other users; a closed one has
        // dropped the context already and refuses the close.
        if (stored.qwProxyContext != 0) KovUpx_Close(stored.qwProxyContext);
        // Zero tells RenewContext to open a new context. The interface handle and the count stay,
        // so earlier opens still need their closes.
        stored.qwProxyContext = 0;
    }
    LeaveCriticalSection(&m_lock);
}

// Overwrites the field without closing the context it held, so it is meant for a record whose
// context is 0.
int CQnHubDevList::SetContext(DWORD devInst, ULONGLONG context) {
    EnterCriticalSection(&m_lock);
    int found = 0;
    for (QN_HUB_DEVICE& stored : m_devices)
        if (stored.dwDevInst == devInst) {
            stored.qwProxyContext = context;
            found = 1;
            break;
        }
    LeaveCriticalSection(&m_lock);
    return found;
}

bool QnHub_UnInitDevice() {
    Log(LOG_LEVEL_INFO, "QnHub_UnInitDevice", "QnHub_UnInitDevice\n");
    // The contexts go before the family's use of the driver: another user
    // may keep the driver open, and it would keep them too.
    g_QnHubDevList.DropContexts();
    g_PropertyVQL.ZH_UnInitProxyDriver();
    // The log is released last, so the messages of the steps above can still reach it.
    UnsubscribeFamilyLog();
    return true;
}

bool QnHub_InitDevice(bool logSwitch) {
    // Releasing first lets a repeated initialisation start from dropped contexts, while hubs
    // already open stay in the list.
    QnHub_UnInitDevice();
    SubscribeFamilyLog(logSwitch);
    // The version is read for the log alone, which may have no reader.
    if (CMsg::GetInstance()->Listening()) {
        std::string version;
        // A failed version read only leaves the logged text empty; it does not fail the
        // initialisation.
        if (!CCommonFunc::GetDllVersion(version)) version.clear();
        Log(LOG_LEVEL_INFO, "QnHub_InitDevice", "In QnHub_InitDevice Lib Version is:%s\n", version);
    }
    g_hubFamilyWow64 = g_PropertyVQL.IsWow64_2();
    if (devicelib::IsWindows8OrGreater()) Log(LOG_LEVEL_INFO, "QnHub_InitDevice", "OS:Win8OrGreater..\n");
    return g_PropertyVQL.ZH_InitProxyDriver() != 0;
}

// Lists the hubs present, picks one by index, then either joins its open record or opens it anew.
// Each failure leaves `result` at 0 and still reaches the exit log. The index belongs to the list
// made during this call, so the same number can mean another hub after one is plugged in or
// removed.
DWORD QnHub_Open(const DWORD* index, bool openFlag) {
    const char* name = "QnHub_Open";
    Log(LOG_LEVEL_INFO, name, "Enter --- >\n");
    QN_HUB_DEVICE device{};
    std::unique_ptr<DEV_LIST_ITEM[]> list;
    DWORD count = 0;
    DWORD result = 0;
    if (!index) {
        Log(LOG_LEVEL_ERROR, name, "List Device - ERROR_INVALID_PARAMETER\n");
    } else if (!g_PropertyVQL.ListAllDevice(&list, &count, openFlag)) {
        Log(LOG_LEVEL_ERROR, name, "List Device - FAILED\n");
    } else if (*index >= count) {
        // With two hubs listed, indexes 0 and 1 pass and 2 is refused; an empty list refuses every
        // index.
        Log(LOG_LEVEL_ERROR, name, "List Device - ERROR_INVALID_PARAMETER\n");
    } else {
        const DEV_LIST_ITEM& item = list[*index];
        // These fields fill the local record for a fresh open. When the hub is already open,
        // HoldDev overwrites the whole record with the stored one.
        device.dwDevInst = item.dwDevInst;
        device.wVid = HexText(item.szVid);
        device.wPid = HexText(item.szPid);
        device.dwDevLocation[0] = item.dwPort;
        // The record is counted as it is found: a close on another thread
        // then either came first (and this open opens the hub afresh) or
        // leaves the record open for this one.
        if (g_QnHubDevList.HoldDev(item.dwDevInst, &device)) {
            if (RenewContext(&device)) {
                Log(LOG_LEVEL_DETAIL, name, "Open Index:%d\n", *index);
                result = device.dwDevInst;
            } else {
                // Gives back the count that HoldDev took, so a failed renewal does not leave an
                // open that nobody will close.
                g_QnHubDevList.RemoveDev(item.dwDevInst);
            }
        } else if (int error = g_PropertyVQL.Qn_OpenDeviceByDevInst(&device, item.dwDevInst, openFlag)) {
            Log(LOG_LEVEL_ERROR, name, "Qn_OpenDeviceByDevInst Fail,Error Code is %d\n", error);
        } else {
            Log(LOG_LEVEL_DETAIL, name, "Open Index:%d\n", *index);
            bool stored = false;
            g_QnHubDevList.AddDev(&device, &stored);
            // Read before the CloseDev below, which zeroes dwDevInst in this local record.
            result = device.dwDevInst;
            // Another thread opened the same hub meanwhile and its record
            // now counts this open too: the handle and context opened here
            // are not kept, so they are let go here.
            if (!stored) g_QnHubDevList.CloseDev(&device);
        }
    }
    list.reset();
    Log(LOG_LEVEL_INFO, name, "EXIT --- >\n");
    return result;
}

// Returns one open. The hub itself is closed only when the last counted open is returned; an
// instance that is not in the list gives an error.
DWORD QnHub_Close(DWORD devInst) {
    if (g_QnHubDevList.RemoveDev(devInst)) return 0;
    Log(LOG_LEVEL_ERROR, "QnHub_Close", "QnHub_Close -> remove device devinst=%#x failed\n", devInst);
    return ERROR_INVALID_PARAMETER;
}

// Looks up the context alone and sends with a local copy of it, so the list lock is free during
// the transfer. The transport's result is returned as it is.
DWORD QnHub_SendVDCmd(DWORD devInst, BYTE requestType, BYTE request, WORD value, WORD index, void* buffer,
                      DWORD length, DWORD timeoutMs) {
    ULONGLONG context = 0;
    if (!g_QnHubDevList.FindContext(devInst, &context)) {
        Log(LOG_LEVEL_ERROR, "QnHub_SendVDCmd", "QnHub_SendVDCmd -> cannot find devInst=%#x\n", devInst);
        return ERROR_INVALID_PARAMETER;
    }
    return g_PropertyVQL.Qn_SendVDCmdOnContext(&context, requestType, request, value, index, buffer, length,
                                               timeoutMs);
}

// The transport works on a copy of the record, so nothing it may write there reaches the list.
DWORD QnHub_SendUrb(DWORD devInst, KOV_UPX_URB* urb) {
    QN_HUB_DEVICE device;
    if (!g_QnHubDevList.FindDev(devInst, &device)) return ERROR_INVALID_PARAMETER;
    return g_PropertyVQL.Hub_SendUrb(&device, urb);
}

// Differs from QnHub_CtlPipeOut only in its log text: the direction is not passed on, so it must
// be right in the setup packet (top bit of the first byte set for IN). `buffer` must hold the
// length in the last two bytes, low byte first: 80 06 00 01 00 00 12 00 asks for 0x0012, or 18
// bytes.
DWORD QnHub_CtlPipeIn(DWORD devInst, const BYTE* setup, void* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    return ControlPipe("QnHub_CtlPipeIn", "QnHub_CtlPipeIn: setup package(Hex):%x %x %x %x %x %x %x %x\n", devInst,
                       setup, buffer);
}

DWORD QnHub_CtlPipeOut(DWORD devInst, const BYTE* setup, void* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    return ControlPipe("QnHub_CtlPipeOut", "QnHub_CtlPipeOut: setup package(Hex):%x %x %x %x %x %x %x %x\n",
                       devInst, setup, buffer);
}

// With no buffer to offer, the setup packet's length field should be 0.
DWORD QnHub_CtlPipeNoDataOut(DWORD devInst, const BYTE* setup) {
    return ControlPipe("QnHub_CtlPipeNoDataOut",
                       "QnHub_CtlPipeNoDataOut: setup package(Hex):%x %x %x %x %x %x %x %x\n", devInst, setup,
                       nullptr);
}

// Answers from the open record without a request to the hub. On failure *kind is left as it was.
DWORD QnHub_Speed(DWORD devInst, DWORD* kind) {
    QN_HUB_DEVICE device;
    if (!kind || !g_QnHubDevList.FindDev(devInst, &device)) {
        Log(LOG_LEVEL_ERROR, "QnHub_Speed", "Get Speed Fail\n");
        return ERROR_INVALID_PARAMETER;
    }
    *kind = device.dwKind;
    return 0;
}

// Both values come from the record, and neither output is written on failure.
DWORD QnHub_GetLocation(DWORD devInst, DWORD* port, DWORD* parent) {
    QN_HUB_DEVICE device;
    if (!port || !parent || !g_QnHubDevList.FindDev(devInst, &device)) {
        Log(LOG_LEVEL_ERROR, "QnHub_GetLocation", "Get Location Fail\n");
        return ERROR_INVALID_PARAMETER;
    }
    *port = device.dwDevLocation[0];
    *parent = device.dwDevLocation[1];
    return 0;
}

DWORD QnHub_GetAddrCheckSum(DWORD devInst, DWORD* sum) {
    const char* name = "QnHub_GetAddrCheckSum";
    QN_HUB_DEVICE device;
    if (!sum || !g_QnHubDevList.FindDev(devInst, &device)) {
        Log(LOG_LEVEL_ERROR, name, "Fail,dwCheckSum:%p,DevInst:%d\n", sum, devInst);
        return ERROR_INVALID_PARAMETER;
    }
    // Starts at 1 because slot 0 holds the port, not a device instance. With a location count of
    // 3, slots 1 and 2 are added. The second bound keeps the index inside the array whatever the
    // count says, and the DWORD sum wraps on overflow.
    for (DWORD i = 1; i < device.dwLocationCount && i < QN_HUB_MAX_LOCATION; ++i) {
        Log(LOG_LEVEL_DETAIL, name, "QnHub_GetAddrCheckSum: QnHub.dwDevLocation[%d]=%d\n", i,
            device.dwDevLocation[i]);
        *sum += device.dwDevLocation[i];
    }
    Log(LOG_LEVEL_DETAIL, name, "QnHub_GetAddrCheckSum: devinst=%#x return=%d\n", devInst, *sum);
    return 0;
}
