// Device finders: a finder watches the present device interfaces of one
// class and connects the device objects registered with it to the devices
// that come and go. Every refresh enumerates the interfaces, compares the
// result with the previous scan, closes and removes the device objects
// whose device left and opens and arrives one device object for a device
// that came and that its matchers accept. On top of that sit the polling
// waits the API families and the update flow rely on: until the device is
// connected and online, until it has gone.
//
// The scan lists hold device-instance handles (devinst). The current list
// starts empty, so the first refresh reports every present device as
// arrived; DummyRemove empties it again so that the next refresh re-arrives
// (reopens) the device.
//
// Kept as they are, because callers rely on them:
// - At most one device arrives per refresh; a second matching device that
//   appeared in the same scan is in the current list afterwards and is not
//   reported as arrived again until it leaves and returns.
// - A device whose vendor-command enable never succeeds after the open is
//   in the current list too and is not tried again until it leaves.
// - The extended arrival collects its candidates once per finder.
//
// A finder runs on the calling thread and blocks it in its waits (Sleep on
// the machine's clock); it holds no lock.
#pragma once

#include <memory>
#include <vector>

#include "devicelib/filters.h"
#include "devicelib/hub_transport.h"
#include "platform/win_types.h"

class IDev;

class IDevFinder {
public:
    IDevFinder();
    // Frees its lists. The device objects are the caller's and each filter
    // belongs to the finder that added it (the billboard finder deletes its
    // own), so neither is deleted here.
    virtual ~IDevFinder();
    IDevFinder(const IDevFinder&) = delete;
    IDevFinder& operator=(const IDevFinder&) = delete;

    // One scan of the interfaces; the base does nothing and returns false.
    virtual bool Refresh();
    // 8 passes a second, each a full refresh and 128 ms apart, until the
    // device is initialised and online; 0 seconds is one refresh, a
    // negative time fails without one.
    virtual bool WaitDevConnect(IDev* device, int seconds);
    // The same passes until the device is offline.
    virtual bool WaitDevUnconnect(IDev* device, int seconds);
    // The interface class the finder watches; null in the base.
    virtual const GUID* GetInterfaceGuid();
    virtual void AddDev(IDev* device);
    // Takes out every entry of that device.
    virtual void RemoveDev(IDev* device);
    virtual bool DummyRemove(IDev* device);
    // WaitDevConnect with the extended arrival; 0 seconds or less fails
    // at once.
    virtual bool WaitDevConnectEx(IDev* device, int seconds);
    virtual bool RefreshEx();
    virtual bool ReservedQueryA(void* first, void* second);
    // The billboard finder lists its candidates; the others have none.
    virtual bool ListBillBoardDevice(std::unique_ptr<DEV_LIST_ITEM[]>* records, DWORD* count);
    virtual bool ReservedQueryB(void* first, void* second);
    virtual bool ForceRemove(IDev* device);
    // Fills the new-scan list; false when the enumeration failed.
    virtual bool EnumAllDevs() = 0;
    // Some registered filter takes the device instance; false without
    // filters.
    virtual bool AnyFilterAccepts(DWORD devInst);
    virtual void ArriveAllDevs() = 0;

    // The filter stays the adder's, and must outlive the finder's scans.
    void AddFilter(IFilterEx* filter);

    const std::vector<IDev*>& Devices() const { return m_devices; }
    const std::vector<IFilterEx*>& Filters() const { return m_filters; }

protected:
    std::vector<IDev*> m_devices;      // not owned, in registration order; repeats possible
    std::vector<IFilterEx*> m_filters;  // not owned, in registration order

private:
    // The passes of the connect waits, with `refresh` as each pass's scan.
    bool WaitConnected(IDev* device, int seconds, bool (IDevFinder::*refresh)(), const char* name);
};

// The finder over SetupAPI. The billboard and HID finders derive from it
// and supply the interface class and their own enumeration.
class CUSBDevFind : public IDevFinder {
public:
    CUSBDevFind();
    ~CUSBDevFind() override;

    // Enumerate, compare, remove, arrive.
    bool Refresh() override;
    bool DummyRemove(IDev* device) override;
    bool RefreshEx() override;
    bool ForceRemove(IDev* device) override;
    const GUID* GetInterfaceGuid() override = 0;
    // The present interfaces of the finder's class, each device instance
    // kept when no filter is registered or some filter takes it.
    bool EnumAllDevs() override;
    void ArriveAllDevs() override;

    // Sorts the new scan, drops repeats and works out the arrived and
    // removed lists against the current list, which becomes the new scan.
    void DiffAllDevs();
    // Closes and removes the device object of each removed device instance.
    void RemoveAllDevs();
    // Arrival from the suitable list, one candidate per call.
    void ArriveAllDevsEx();

    const std::vector<DWORD>& CurrentList() const { return m_current; }
    const std::vector<DWORD>& ArrivedList() const { return m_arrived; }
    const std::vector<DWORD>& RemovedList() const { return m_removed; }
    const std::vector<DWORD>& SuitableList() const { return m_suitable; }

protected:
    // After the open, vendor commands are asked for this many times, 100 ms
    // apart, before the device is given up.
    static constexpr int kEnablePolls = 50;
    static constexpr int kEnablePollsEx = 10;
    static constexpr DWORD kEnablePollGapMs = 100;

    // Polls vendor-command enable up to `polls` times; true on the first
    // success.
    bool PollVendorCommands(int polls);

    std::vector<DWORD> m_current;
    std::vector<DWORD> m_newScan;
    std::vector<DWORD> m_arrived;
    std::vector<DWORD> m_removed;
    std::vector<DWORD> m_suitable;
    BYTE m_collect = 1;  // cleared by the first extended arrival that finds candidates
};
