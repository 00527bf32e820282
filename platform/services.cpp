/*
 * Implements the service calls over one in-memory database behind a single lock, mirroring each
 * service into registry keys. A start resolves the service's image to a registered driver kind,
 * builds the driver and publishes a host under the device name; device opens go through that host
 * and are counted on it. A stop only moves the service to pending, and the driver ends when it
 * agrees, either at once or as a device handle closes. Deletion likewise only sets a mark, and the
 * entry goes when the service is stopped and its last service handle is closed. Driver hooks run
 * with the lock held, while reads, writes and control codes on an open device do not take it.
 */
#include "platform/services.h"

#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/image_file.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

namespace {

using platform::IDeviceFile;
using platform::IKernelDriver;
using platform::IoResult;

// Ends in a backslash because service names are appended to it directly.
const std::wstring kServicesKey = L"System\\CurrentControlSet\\Services\\";

// What a process that is not elevated may ask of the manager and of a
// service: connecting and reading.
constexpr DWORD kUnelevatedManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Works out to 0x2008D, so starting, stopping, deleting and changing the configuration all fall
// outside it.
constexpr DWORD kUnelevatedServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                           SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE | READ_CONTROL;

// Folds only A to Z, independent of locale; other letters must match exactly. Every key of the
// database maps goes through this, so a lookup with an unfolded name would miss.
std::wstring Fold(const std::wstring& text) {
    std::wstring folded = text;
    for (wchar_t& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}

bool StartsWithFolded(const std::wstring& text, const std::wstring& prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return Fold(text.substr(0, prefix.size())) == Fold(prefix);
}

struct Service;

// A loaded driver and the handles open on its device.
struct DriverHost {
    // The driver kind as the image spells it; its folded form is the key in Database::devices.
    std::wstring deviceName;
    // Shared with open device files through the host, so the driver object can outlive its
    // service's run.
    std::shared_ptr<IKernelDriver> driver;
    // Goes up in OpenDriverDevice after the driver accepts the open, and down in
    // DriverDeviceFile::Close. This is the number handed to MayStop.
    DWORD openHandles = 0;
    // Not owning. It is cleared when the driver stops or the services are reset, before the
    // service can be dropped from the database, so a non-null value names a live service.
    Service* service = nullptr;
};

struct Service {
    std::wstring name;
    DWORD type = SERVICE_KERNEL_DRIVER;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::wstring imagePath;
    // Moves from stopped to running to stop pending and back to stopped; a start completes within
    // one call, so no start-pending state is ever stored.
    DWORD state = SERVICE_STOPPED;
    std::shared_ptr<DriverHost> host;  // while running or stop pending
    DWORD handles = 0;                 // open service handles, in any process
    // Never cleared once set. It blocks starting and a second delete, but not opening, querying or
    // stopping.
    bool markedForDelete = false;
};

// The machine's service database. Never destroyed: handles of the default
// process may still name services when static destructors run.
struct Database {
    // Guards the three maps and also the changing fields of each Service and DriverHost. It is not
    // recursive, so code that holds it must not reach a function that locks it again.
    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<Service>> services;     // by folded name
    std::map<std::wstring, std::shared_ptr<DriverHost>> devices;   // by folded device name
    std::map<std::wstring, platform::KernelDriverFactory> kinds;   // by folded kind name
};

Database& Db() {
    static Database* db = new Database;
    return *db;
}

class ManagerObject : public platform::KernelObject {
public:
    explicit ManagerObject(DWORD access) : access(access) {}
    bool ClosesWithCloseHandle() const override { return false; }
    // Rights granted when the manager was opened; later calls test these bits and do not look at
    // elevation again.
    DWORD access;
};

class ServiceObject : public platform::KernelObject {
public:
    ServiceObject(std::shared_ptr<Service> service, DWORD access) : service(std::move(service)), access(access) {}
    // Balances the increment in PublishService; the constructor itself does not count the handle.
    void OnHandleClosed() override;
    bool ClosesWithCloseHandle() const override { return false; }
    std::shared_ptr<Service> service;
    DWORD access;
};

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

SC_HANDLE FailHandle(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// The display name is passed in because Service does not keep it. These values are copies:
// StartServiceW uses the fields of Service, so editing the key does not change what is loaded.
void WriteServiceKey(const Service& service, const std::wstring& displayName) {
    std::wstring key = kServicesKey + service.name;
    platform::RegistrySetString(key, L"ImagePath", service.imagePath);
    platform::RegistrySetString(key, L"DisplayName", displayName);
    platform::RegistrySetDword(key, L"Type", service.type);
    platform::RegistrySetDword(key, L"Start", service.startType);
    platform::RegistrySetDword(key, L"ErrorControl", service.errorControl);
}

// Removes a service marked for delete once nothing holds it. Lock held.
void RemoveIfDone(Database& db, Service& service) {
    // All three conditions must hold. Since the last of them may come from a handle closing or
    // from a driver stopping, both of those paths call this function.
    if (!service.markedForDelete || service.state != SERVICE_STOPPED || service.handles != 0) return;
    // A service dropped by ResetServices may share its name with a newer one.
    auto it = db.services.find(Fold(service.name));
    // Comparing addresses, not just names, keeps an old handle from deleting a newer service and
    // its key.
    if (it == db.services.end() || it->second.get() != &service) return;
    // The key goes first because erasing the map entry may release the last owner of the service,
    // and its name with it. Callers must not use the reference after this returns.
    platform::RegistryDeleteTree(kServicesKey + service.name);
    db.services.erase(it);
}

// Ends a pending stop when the driver lets it. Lock held.
void TryFinishStop(Database& db, Service& service) {
    // Does nothing unless a stop is pending, so the device close path can call it for a service
    // that is simply running.
    if (service.state != SERVICE_STOP_PENDING || !service.host) return;
    // This copy keeps the host and driver alive through the two releases below, so that Stopped()
    // can still be called.
    std::shared_ptr<DriverHost> host = service.host;
    // With the default MayStop, a driver with two open handles refuses at 2 and at 1 and agrees at
    // 0.
    if (!host->driver->MayStop(host->openHandles)) return;
    db.devices.erase(Fold(host->deviceName));
    host->service = nullptr;
    service.host.reset();
    service.state = SERVICE_STOPPED;
    host->driver->Stopped();
    // Must follow the change to SERVICE_STOPPED, since a service in any other state is not
    // removed.
    RemoveIfDone(db, service);
}

// Fields not set here, such as the exit codes and the wait hint, are reported as zero. Lock held
// by the callers.
void FillStatus(const Service& service, LPSERVICE_STATUS status) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = service.type;
    status->dwCurrentState = service.state;
    status->dwControlsAccepted = service.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

void ServiceObject::OnHandleClosed() {
    Database& db = Db();
    // Takes the lock itself, so a service handle must not be closed by code that already holds it.
    std::lock_guard lock(db.mutex);
    --service->handles;
    RemoveIfDone(db, *service);
}

// The service a handle names, checked for the access a call needs.
std::shared_ptr<ServiceObject> ServiceFor(SC_HANDLE handle, DWORD access, DWORD* error) {
    auto object = platform::CurrentProcess().LookupAs<ServiceObject>(handle);
    if (!object) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // Every requested bit must be present. A handle with 0x14 (query status and start) passes a
    // check for 0x10 but fails one for 0x20 (stop), and a request for 0 passes on any service
    // handle.
    if ((object->access & access) != access) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return object;
}

// The counterpart of ServiceFor for manager handles, with the same rule that all requested rights
// must have been granted.
std::shared_ptr<ManagerObject> ManagerFor(SC_HANDLE handle, DWORD access, DWORD* error) {
    auto object = platform::CurrentProcess().LookupAs<ManagerObject>(handle);
    if (!object) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if ((object->access & access) != access) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return object;
}

// Rights that stand for several: the generic and the "all access" masks
// are taken as what they include.
DWORD ServiceRights(DWORD access) {
    // A request of 0x10000000 becomes 0x100F01FF, so the later bit tests find each specific right.
    if (access & 0x10000000u) access |= SERVICE_ALL_ACCESS;  // GENERIC_ALL
    if (access & 0x80000000u) access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS;
    return access;
}

// Lock held.
SC_HANDLE PublishService(const std::shared_ptr<Service>& service, DWORD access) {
    // Counted under the same lock as the lookup or creation, so the service cannot be removed
    // between being found and being handed out.
    ++service->handles;
    return platform::CurrentProcess().Insert(std::make_shared<ServiceObject>(service, access));
}

// Tests for leftover bits after masking. Without elevation, 0x04 (query status) passes, while 0x14
// leaves 0x10 (start) and is refused.
bool MayOpenService(DWORD access) {
    return platform::CurrentProcess().Elevated() || (ServiceRights(access) & ~kUnelevatedServiceRights) == 0;
}

// The native path of a service's image path.
bool ResolveImagePath(const std::wstring& imagePath, std::wstring* path) {
    // For example, "\SystemRoot\System32\drivers\a.sys" and "System32\drivers\a.sys" both give
    // "Windows/System32/drivers/a.sys" under the machine root. A drive-letter path matches no form
    // and returns false with *path untouched.
    std::wstring rest;
    if (!imagePath.empty() && imagePath[0] == L'/') {
        *path = imagePath;
        return true;
    }
    if (StartsWithFolded(imagePath, L"\\SystemRoot\\"))
        rest = imagePath.substr(12);
    else if (StartsWithFolded(imagePath, L"System32\\"))
        rest = imagePath;
    else
        return false;
    for (wchar_t& c : rest)
        if (c == L'\\') c = L'/';
    *path = platform::MachineRoot() + L"Windows/" + rest;
    return true;
}

// The service manager is a native process: it reads the real System32
// whichever program thread asked it to start the driver.
platform::ImageFile ReadImageNatively(const std::wstring& path) {
    // Stays in scope until the image has been read, then its destructor ends the override for this
    // thread.
    platform::ScopedFsRedirectionOff native;
    return platform::ReadImageFile(path);
}

// The kind of driver an image loads, or the reason it cannot be loaded.
DWORD LoadableKind(const std::wstring& imagePath, const Database& db, platform::KernelDriverFactory* factory,
                   std::wstring* kind) {
    // The order of the checks decides which error a caller sees when several apply. Both outputs
    // are written only on success. The caller holds the lock, which the lookup in db.kinds needs.
    std::wstring path;
    if (!ResolveImagePath(imagePath, &path)) return ERROR_PATH_NOT_FOUND;
    platform::ImageFile image = ReadImageNatively(path);
    if (image.error != ERROR_SUCCESS) return image.error;
    if (image.parse != platform::ImageParse::Ok || image.record.driverName.empty()) return ERROR_BAD_EXE_FORMAT;
    const platform::MachineFacts& facts = platform::Machine();
    // An image that states no machine is accepted on any machine.
    if (image.record.machine != IMAGE_FILE_MACHINE_UNKNOWN && image.record.machine != facts.nativeMachine)
        return ERROR_BAD_EXE_FORMAT;
    bool signedOk = image.record.signature && image.record.signature->valid;
    // Only x86 machines load unsigned images. This comes before the kind lookup, so an unsigned
    // image of an unregistered kind reports the hash error on a 64-bit machine.
    if (facts.nativeMachine != IMAGE_FILE_MACHINE_I386 && !signedOk) return ERROR_INVALID_IMAGE_HASH;
    auto it = db.kinds.find(Fold(image.record.driverName));
    if (it == db.kinds.end()) return ERROR_BAD_EXE_FORMAT;
    *factory = it->second;
    *kind = image.record.driverName;
    return ERROR_SUCCESS;
}

// A device handle on a running driver: counts itself in "RefCount".
class DriverDeviceFile : public IDeviceFile {
public:
    DriverDeviceFile(std::shared_ptr<DriverHost> host, std::shared_ptr<IDeviceFile> inner)
        : m_host(std::move(host)), m_inner(std::move(inner)) {}
    // Forwarded without the database lock, so slow device I/O does not hold up the service calls,
    // and it may overlap with them.
    IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) override {
        return m_inner->IoControl(code, in, out);
    }
    IoResult Read(std::span<BYTE> out) override { return m_inner->Read(out); }
    IoResult Write(std::span<const BYTE> in) override { return m_inner->Write(in); }
    void Close() override;

private:
    // Keeps the driver loaded in memory while this file exists, even after ResetServices has
    // dropped the service.
    std::shared_ptr<DriverHost> m_host;
    std::shared_ptr<IDeviceFile> m_inner;
};

void PublishRefCount(const DriverHost& host) {
    // A host without a service has stopped or been reset; its key may be gone or belong to a newer
    // service, so nothing is written.
    if (host.service) platform::RegistrySetDword(kServicesKey + host.service->name, L"RefCount", host.openHandles);
}

void DriverDeviceFile::Close() {
    // The inner file closes before the count drops, so the driver has seen the close by the time
    // MayStop is asked. It also runs outside the lock.
    m_inner->Close();
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    --m_host->openHandles;
    // Must come before TryFinishStop, which clears the host's service link and may delete the key.
    PublishRefCount(*m_host);
    if (m_host->service) TryFinishStop(db, *m_host->service);
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    // Only a non-empty machine name counts as remote and is refused.
    if (machineName != nullptr && *machineName != 0) return FailHandle(RPC_S_SERVER_UNAVAILABLE);
    if (databaseName != nullptr && Fold(databaseName) != Fold(SERVICES_ACTIVE_DATABASEW))
        return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    if (!platform::Machine().scmAccess) return FailHandle(ERROR_ACCESS_DENIED);
    DWORD access = desiredAccess;
    if (access & 0x10000000u) access |= SC_MANAGER_ALL_ACCESS;  // GENERIC_ALL
    // Asking for SC_MANAGER_CREATE_SERVICE fails here without elevation, which is why
    // CreateServiceW needs to check only the handle's rights.
    if (!platform::CurrentProcess().Elevated() && (access & ~kUnelevatedManagerRights) != 0)
        return FailHandle(ERROR_ACCESS_DENIED);
    // Every open of the manager may at least connect.
    return platform::CurrentProcess().Insert(std::make_shared<ManagerObject>(access | SC_MANAGER_CONNECT));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR, LPDWORD tagId, LPCWSTR, LPCWSTR, LPCWSTR) {
    DWORD error = 0;
    if (!ManagerFor(manager, SC_MANAGER_CREATE_SERVICE, &error)) return FailHandle(error);
    if (serviceName == nullptr || *serviceName == 0) return FailHandle(ERROR_INVALID_NAME);
    std::wstring name(serviceName);
    // The name becomes one component of a registry path, where a backslash would start a subkey. A
    // name of 256 characters is accepted and one of 257 is refused.
    if (name.find_first_of(L"\\/") != std::wstring::npos || name.size() > 256) return FailHandle(ERROR_INVALID_NAME);
    if (serviceType != SERVICE_KERNEL_DRIVER || startType > SERVICE_DISABLED ||
        errorControl > SERVICE_ERROR_CRITICAL || binaryPathName == nullptr || *binaryPathName == 0)
        return FailHandle(ERROR_INVALID_PARAMETER);
    if (tagId != nullptr) *tagId = 0;

    Database& db = Db();
    std::lock_guard lock(db.mutex);
    // A service marked for delete still occupies its name until it is removed, and the separate
    // error tells the caller so.
    auto existing = db.services.find(Fold(name));
    if (existing != db.services.end())
        return FailHandle(existing->second->markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    auto service = std::make_shared<Service>();
    service->name = name;
    service->type = serviceType;
    service->startType = startType;
    service->errorControl = errorControl;
    service->imagePath = binaryPathName;
    db.services[Fold(name)] = service;
    // A null or empty display name falls back to the service name.
    WriteServiceKey(*service, displayName && *displayName ? displayName : name);
    SetLastError(ERROR_SUCCESS);
    // The creator receives the rights it asked for without a call to MayOpenService, since the
    // manager handle already proved the right to create.
    return PublishService(service, ServiceRights(desiredAccess));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    DWORD error = 0;
    if (!ManagerFor(manager, SC_MANAGER_CONNECT, &error)) return FailHandle(error);
    if (serviceName == nullptr || *serviceName == 0) return FailHandle(ERROR_INVALID_NAME);
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    auto it = db.services.find(Fold(serviceName));
    if (it == db.services.end()) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    // Checked after the lookup, so a missing service is reported as missing even to a caller that
    // lacks the rights.
    if (!MayOpenService(desiredAccess)) return FailHandle(ERROR_ACCESS_DENIED);
    return PublishService(it->second, ServiceRights(desiredAccess));
}

BOOL StartServiceW(SC_HANDLE handle, DWORD, LPCWSTR*) {
    DWORD error = 0;
    auto object = ServiceFor(handle, SERVICE_START, &error);
    if (!object) return Fail(error);
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    Service& service = *object->service;
    if (service.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // A service whose stop is still pending also gets this error, because its driver is still
    // loaded.
    if (service.state != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (service.startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);

    // Everything up to a successful Start() works on locals, so a failure leaves the service
    // stopped and no device published.
    platform::KernelDriverFactory factory;
    std::wstring kind;
    error = LoadableKind(service.imagePath, db, &factory, &kind);
    if (error != ERROR_SUCCESS) return Fail(error);
    // Two drivers cannot create one device name.
    if (db.devices.count(Fold(kind))) return Fail(ERROR_ALREADY_EXISTS);
    // The factory and Start() run with the lock held. A driver whose Start() fails is released
    // without a call to Stopped().
    std::shared_ptr<IKernelDriver> driver = factory();
    if (!driver) return Fail(ERROR_GEN_FAILURE);
    error = driver->Start();
    if (error != ERROR_SUCCESS) return Fail(error);

    auto host = std::make_shared<DriverHost>();
    host->deviceName = kind;
    host->driver = std::move(driver);
    // A raw pointer is enough here because the links are cut before a service leaves the database.
    host->service = &service;
    db.devices[Fold(kind)] = host;
    service.host = host;
    service.state = SERVICE_RUNNING;
    return TRUE;
}

// An unsupported control needs no right, so a bad handle is reported first and the control is
// rejected afterwards.
BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
    DWORD need = control == SERVICE_CONTROL_STOP ? SERVICE_STOP
                 : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                          : 0;
    DWORD error = 0;
    auto object = ServiceFor(handle, need, &error);
    if (!object) return Fail(error);
    if (need == 0) return Fail(ERROR_INVALID_SERVICE_CONTROL);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    Service& service = *object->service;
    // A refused control still fills in the status, so the caller can see the state that caused the
    // refusal.
    if (service.state == SERVICE_STOPPED) {
        FillStatus(service, status);
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (control == SERVICE_CONTROL_STOP) {
        if (service.state != SERVICE_RUNNING) {
            FillStatus(service, status);
            return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        }
        // TryFinishStop ignores any other state, so this has to be set first.
        service.state = SERVICE_STOP_PENDING;
        // Filled before the stop can complete: with no device handles open and the default
        // MayStop, the caller gets SERVICE_STOP_PENDING here and SERVICE_STOPPED from its next
        // query.
        FillStatus(service, status);  // the status the control was accepted in
        TryFinishStop(db, service);
        return TRUE;
    }
    FillStatus(service, status);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
    DWORD error = 0;
    auto object = ServiceFor(handle, SERVICE_QUERY_STATUS, &error);
    if (!object) return Fail(error);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(Db().mutex);
    FillStatus(*object->service, status);
    return TRUE;
}

// Only marks the service. The caller's own handle still counts against removal, which follows from
// OnHandleClosed or TryFinishStop; a running driver keeps running.
BOOL DeleteService(SC_HANDLE handle) {
    DWORD error = 0;
    auto object = ServiceFor(handle, DELETE, &error);
    if (!object) return Fail(error);
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    if (object->service->markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    object->service->markedForDelete = true;
    return TRUE;
}

// Takes no lock here, because OnHandleClosed locks the database itself. The type check comes first
// so that handles to other kinds of object are not closed through this call.
BOOL CloseServiceHandle(SC_HANDLE handle) {
    platform::Process& process = platform::CurrentProcess();
    if (!process.LookupAs<ServiceObject>(handle) && !process.LookupAs<ManagerObject>(handle))
        return Fail(ERROR_INVALID_HANDLE);
    if (!process.Close(handle)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

namespace platform {

// Replacing a kind affects later starts only; a driver already running was built by the earlier
// factory and is held by its host.
void RegisterSimulatedDriver(const std::wstring& name, KernelDriverFactory factory) {
    std::lock_guard lock(Db().mutex);
    Db().kinds[Fold(name)] = std::move(factory);
}

// A running driver of this kind carries on, but the next start of a service that names it fails
// with ERROR_BAD_EXE_FORMAT.
void UnregisterSimulatedDriver(const std::wstring& name) {
    std::lock_guard lock(Db().mutex);
    Db().kinds.erase(Fold(name));
}

std::shared_ptr<IDeviceFile> OpenDriverDevice(const std::wstring& name, DWORD access, DWORD share, DWORD* error) {
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    auto it = db.devices.find(Fold(name));
    // A device stays in the map while its stop is pending, so finding it is not enough; the state
    // check is what refuses new opens.
    if (it == db.devices.end() || !it->second->service || it->second->service->state != SERVICE_RUNNING) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::shared_ptr<DriverHost> host = it->second;
    *error = ERROR_SUCCESS;
    std::shared_ptr<IDeviceFile> inner = host->driver->Open(access, share, error);
    if (!inner) {
        // *error was preset to success, so a driver that refuses without giving a reason still
        // yields a failure code.
        if (*error == ERROR_SUCCESS) *error = ERROR_GEN_FAILURE;
        return nullptr;
    }
    // Counted only after the driver accepted the open, so a refused open cannot hold up a later
    // stop.
    ++host->openHandles;
    PublishRefCount(*host);
    return std::make_shared<DriverDeviceFile>(host, std::move(inner));
}

// Handles on a driver whose stop is pending are still counted, as its device is listed until the
// stop finishes.
DWORD DriverOpenCount(const std::wstring& name) {
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    auto it = db.devices.find(Fold(name));
    return it == db.devices.end() ? 0 : it->second->openHandles;
}

void ResetServices() {
    Database& db = Db();
    std::lock_guard lock(db.mutex);
    for (auto& [name, host] : db.devices) {
        // Unlike a normal stop, MayStop is not asked. Device files still open keep the host alive,
        // and with the link cleared their Close only lowers the count.
        host->service = nullptr;
        host->driver->Stopped();
    }
    db.devices.clear();
    for (auto& [name, service] : db.services) {
        service->host.reset();
        service->state = SERVICE_STOPPED;
        // Service handles may outlive the reset and still hold this object; the mark makes
        // StartServiceW refuse them, so a dropped service cannot bring up a driver.
        service->markedForDelete = true;
        platform::RegistryDeleteTree(kServicesKey + service->name);
    }
    db.services.clear();
}

}  // namespace platform
