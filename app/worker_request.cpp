/*
 * Keeps one process-wide pending request that dialogs merge fields into and the worker empties
 * into the chip operation object. The main window's version-read fields are guarded by the same
 * mutex, though each window object holds its own. Every function here takes that lock itself, so
 * none may be called with it already held.
 */
#include "app/worker_request.h"

#include <mutex>

std::atomic<IKovMainWnd*> g_pKovMainWnd{nullptr};

namespace {

std::mutex& RequestMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference, so the caller must hold RequestMutex for as long as it uses it.
WorkerRequestFields& Pending() {
    static WorkerRequestFields pending;
    return pending;
}

// An empty source keeps the earlier value: a pending slave address survives a later request that
// sets only the flash type.
template <class T>
void Merge(std::optional<T>& into, const std::optional<T>& from) {
    if (from) into = from;
}

template <class T, class U>
void Move(std::optional<T>& from, U& into) {
    if (from) into = std::move(*from);
    // A moved-from optional still counts as set, so without the reset the next message would apply
    // it again.
    from.reset();
}

}  // namespace

void SetWorkerRequestFields(const WorkerRequestFields& fields) {
    std::lock_guard lock(RequestMutex());
    WorkerRequestFields& p = Pending();
    Merge(p.downloadFilePath, fields.downloadFilePath);
    Merge(p.fw1Path, fields.fw1Path);
    Merge(p.fw2Path, fields.fw2Path);
    Merge(p.readStartAddr, fields.readStartAddr);
    Merge(p.slaveAddr, fields.slaveAddr);
    Merge(p.smHostType, fields.smHostType);
    Merge(p.smBusDLMode, fields.smBusDLMode);
    Merge(p.subDevRomAddr, fields.subDevRomAddr);
    Merge(p.subDevFlashAddr, fields.subDevFlashAddr);
    Merge(p.readVersionHexDisplay, fields.readVersionHexDisplay);
    Merge(p.saveResultFile, fields.saveResultFile);
    Merge(p.showFwKernelVer, fields.showFwKernelVer);
    Merge(p.flashType, fields.flashType);
    Merge(p.deviceSelect, fields.deviceSelect);
}

// A new request field needs a line both here and in SetWorkerRequestFields.
void ApplyWorkerRequestFields(CDevFlow& flow) {
    std::lock_guard lock(RequestMutex());
    WorkerRequestFields& p = Pending();
    // The path goes through the object's setter, so it can't use Move and is reset by hand.
    if (p.downloadFilePath) flow.SetDownloadFilePath(*p.downloadFilePath);
    p.downloadFilePath.reset();
    Move(p.fw1Path, flow.m_strFw1Path);
    Move(p.fw2Path, flow.m_strFw2Path);
    Move(p.readStartAddr, flow.m_nReadStartAddr);
    Move(p.slaveAddr, flow.m_nSlaveAddr);
    Move(p.smHostType, flow.SMHostType);
    Move(p.smBusDLMode, flow.m_dwSMBusDLMode);
    Move(p.subDevRomAddr, flow.m_nSubDevRomAddr);
    Move(p.subDevFlashAddr, flow.m_nSubDevFlashAddr);
    Move(p.readVersionHexDisplay, flow.m_bReadVersionHexDisplay);
    Move(p.saveResultFile, flow.m_bSaveResultFile);
    Move(p.showFwKernelVer, flow.m_bShowFwKernelVer);
    Move(p.flashType, flow.FlashType);
    Move(p.deviceSelect, flow.m_nDeviceSelect);
}

void ClearWorkerRequestFields() {
    std::lock_guard lock(RequestMutex());
    Pending() = WorkerRequestFields();
}

// Returns a copy, so the caller reads a consistent snapshot after the lock is gone.
VersionReadFields CVersionReadRequest::Get() const {
    std::lock_guard lock(RequestMutex());
    return m_fields;
}

void CVersionReadRequest::Set(const VersionReadFields& fields) {
    std::lock_guard lock(RequestMutex());
    m_fields = fields;
}

// Changes fields in one locked step, where Get followed by Set could overwrite another thread's
// change. The callback must not call back into this class, as the mutex isn't recursive.
void CVersionReadRequest::Update(const std::function<void(VersionReadFields&)>& change) {
    std::lock_guard lock(RequestMutex());
    change(m_fields);
}
