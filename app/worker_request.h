// What a dialog hands the worker beside the thread message: the request
// fields of the chip operation object and the fields of the main window
// that the version read takes. Both sides go through one lock, so a dialog
// that writes the next request while the worker takes up the last one can
// never tear a path or change a number under it.
//
// The dialog sets the fields of its request here before it posts; the
// worker moves every field set since the last request into the object when
// it takes up its next message, so a request sees what the dialog wrote
// before the worker reached it. The object's own fields then belong to the
// worker while it runs the operation: no lock is held during an operation,
// so a box or prompt the operation shows never waits on it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "engine/chip_object.h"

// Fields of the chip operation object that a request carries; a field left
// empty keeps the object's value.
struct WorkerRequestFields {
    std::optional<std::wstring> downloadFilePath;
    std::optional<std::wstring> fw1Path;
    std::optional<std::wstring> fw2Path;
    std::optional<int> readStartAddr;        // "Read Flash Start Addr"
    std::optional<int> slaveAddr;
    std::optional<int> smHostType;
    std::optional<int> smBusDLMode;          // "DL Sub Dev"
    std::optional<int> subDevRomAddr;
    std::optional<int> subDevFlashAddr;
    std::optional<int> readVersionHexDisplay;
    std::optional<int> saveResultFile;
    std::optional<int> showFwKernelVer;
    std::optional<int> flashType;            // "Flash Type"
    std::optional<int> deviceSelect;         // the devices of a version read: 1, 2 or 3
};

// Adds what is set in the fields to the pending request (a later value of
// a field replaces an earlier one). Any thread.
void SetWorkerRequestFields(const WorkerRequestFields& fields);
// The worker: moves the pending fields into the object and empties the
// pending request.
void ApplyWorkerRequestFields(CDevFlow& flow);
// Forgets a pending request (a new target, a test's start).
void ClearWorkerRequestFields();

// The main window's fields that the version read takes.
struct VersionReadFields {
    std::wstring fw1Path;
    std::wstring fw2Path;
    // 1 Dev1, 2 Dev2, 3 both; the read of both devices sets it to 0 when done.
    int deviceMask = 0;
    int showVidPid = 0;             // "Show Vid Pid"
    int showIcStatusDetail = 0;     // "Show IC Status Detail"
    // The second device, taken for the second pass of a read of both.
    int dev2SlaveAddr = 0;
    int dev2SubDevMode = 0;         // "DL Sub Dev"
    int dev2SubDevRomAddr = 0;
    int dev2SubDevFlashAddr = 0;
};

// The fields as the main window keeps them, read and written under the
// request lock.
class CVersionReadRequest {
public:
    VersionReadFields Get() const;
    void Set(const VersionReadFields& fields);
    void Update(const std::function<void(VersionReadFields&)>& change);

private:
    VersionReadFields m_fields;
};

// The program's main window as the worker sees it: the customer dialog
// implements it.
class IKovMainWnd {
public:
    virtual CVersionReadRequest& VersionReadRequest() = 0;

protected:
    ~IKovMainWnd() = default;
};

// The main window while it is open, else null.
extern std::atomic<IKovMainWnd*> g_pKovMainWnd;
