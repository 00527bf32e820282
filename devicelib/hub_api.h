// The QnHub_ family: the C-style calls through which the program drives the
// maker's USB hubs. A caller initialises the family, opens a hub by its
// index among the maker's hubs present (and gets its device instance back),
// sends to it by that device instance, closes it and uninitialises.
//
// Results are 0 for success and a Win32 error code otherwise
// (ERROR_INVALID_PARAMETER for a null pointer or a device instance that is
// not open), except: QnHub_InitDevice and QnHub_UnInitDevice return true
// for success; QnHub_Open returns the device instance or 0; QnHub_SendUrb
// and the control-pipe calls also return the URB's status (a USBD status
// code, high bit set) when the device failed the transfer.
#pragma once

#include <list>

#include "devicelib/hub_transport.h"
#include "devicelib/kov_upx_layout.h"
#include "platform/sync.h"
#include "platform/win_types.h"

// The opened-device list: one record per open hub, held by value, with the
// number of opens not yet closed. Records are copied out under the lock and
// used without it, so no lock is held during a USB request.
class CQnHubDevList {
public:
    CQnHubDevList();
    // Frees the records without closing them.
    virtual ~CQnHubDevList();
    CQnHubDevList(const CQnHubDevList&) = delete;
    CQnHubDevList& operator=(const CQnHubDevList&) = delete;

    // Adds a copy with count 1, or raises the count of the record with the
    // same device instance. 1, or 0 for a null record. *stored (when not
    // null) tells which: false when a record was already there, so the
    // interface handle and proxy context in `device` were not kept and are
    // still the caller's to close.
    int AddDev(const QN_HUB_DEVICE* device, bool* stored = nullptr);
    // 1 and a copy of the record (when `device` is not null), or 0.
    int FindDev(DWORD devInst, QN_HUB_DEVICE* device);
    // 1 and the record's proxy context, or 0: what a transfer needs,
    // without copying the whole record.
    int FindContext(DWORD devInst, ULONGLONG* context);
    // FindDev that also raises the record's count in the same step, so a
    // close on another thread cannot take the record away in between: 1 and
    // a copy (when `device` is not null), or 0 and no record counted.
    int HoldDev(DWORD devInst, QN_HUB_DEVICE* device);
    // Lowers the count; at 0 the record is closed and erased. 1 when found.
    int RemoveDev(DWORD devInst);
    // Closes and erases the record whatever its count. 1 when found.
    int ForceRemoveDev(DWORD devInst);
    // Closes the record's interface handle and proxy context and clears it;
    // 0, or -1 for a null record.
    int CloseDev(QN_HUB_DEVICE* device);

    // The family lets go of the proxy driver: the records close their
    // contexts and forget them (and never send an old context number to a
    // driver opened later).
    void DropContexts();
    // Gives the record a context opened on its kept interface handle. 1
    // when found.
    int SetContext(DWORD devInst, ULONGLONG context);

private:
    int Remove(DWORD devInst, bool force, const char* name);

    CRITICAL_SECTION m_lock;
    std::list<QN_HUB_DEVICE> m_devices;
};

// The library's one opened-device list.
extern CQnHubDevList g_QnHubDevList;

// The family's WOW64 flag: the URB layout of its control-pipe transfers,
// set by every initialisation.
extern bool g_hubFamilyWow64;

// Releases the proxy driver, sets up the log (the file observer when
// `logSwitch` is on), then installs the driver again: true when it is ready.
bool QnHub_InitDevice(bool logSwitch);
// Releases the proxy driver and the log; always true. Open hubs stay in the
// list and can still be closed.
bool QnHub_UnInitDevice();
// Opens the index-th of the maker's hubs present (zero-based); its device
// instance, or 0. Opening an open hub raises its count.
DWORD QnHub_Open(const DWORD* index, bool openFlag);
DWORD QnHub_Close(DWORD devInst);

DWORD QnHub_SendVDCmd(DWORD devInst, BYTE requestType, BYTE request, WORD value, WORD index, void* buffer,
                      DWORD length, DWORD timeoutMs);
DWORD QnHub_SendUrb(DWORD devInst, KOV_UPX_URB* urb);
// Raw transfers on the default control pipe; the data stage is the setup
// packet's wLength bytes of `buffer`.
DWORD QnHub_CtlPipeIn(DWORD devInst, const BYTE* setup, void* buffer);
DWORD QnHub_CtlPipeOut(DWORD devInst, const BYTE* setup, void* buffer);
DWORD QnHub_CtlPipeNoDataOut(DWORD devInst, const BYTE* setup);

// The speed class of an open hub.
DWORD QnHub_Speed(DWORD devInst, DWORD* kind);
// The port on its parent and the parent's device instance.
DWORD QnHub_GetLocation(DWORD devInst, DWORD* port, DWORD* parent);
// Adds the device instances of the hub's parents to *sum (callers pass 0).
DWORD QnHub_GetAddrCheckSum(DWORD devInst, DWORD* sum);
