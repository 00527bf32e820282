// The generic update flow: one device object driven through a whole
// firmware update (wait for the device, judge its code, switch it to ROM
// code, erase, write, verify, switch it back to flash code, wait for it to
// come back after each reset) and the smaller jobs built the same way:
// erase, read the firmware version, read the IC status, load the firmware
// file. The flow knows nothing of buses or requests: each step is a device
// operation whose meaning the device's state decides, and each wait is a
// wait of the finder.
//
// Progress goes out in percent: 0 at the start, 10 once the code is judged,
// 20 after the reset to ROM code, 30 before the write (the device reports
// 30 to 69 while it writes), 70 after it, 90 after the check and 100 once
// the device is released; 0 again after any failure. Every operation ends
// by releasing the device (UnInitDev and the finder's DummyRemove), so the
// next one reopens it.
//
// Elapsed times come from the machine's tick count, which is the bench's
// clock: the C library's process clock would count CPU time here.
#pragma once

#include <string>

#include "platform/win_types.h"

class CUSBDevFind;
class IDev;

class IMpFlow {
public:
    virtual ~IMpFlow() = 0;

    virtual bool DevUpdate() = 0;
    // The update without the reset back to flash code: the device is left
    // in ROM code or, dual-bank, in flash code with the new image in the
    // bank it does not run.
    virtual bool DevUpdateNoReset() = 0;
    // The update whose device may need `switchOn` to come back after the
    // reset to flash code.
    virtual bool DevUpdateSwitchOnBBafterReset(bool (*switchOn)()) = 0;
    virtual bool DevReadVersion(WORD& version) = 0;
    virtual bool DevReadVersionEx(WORD& version, int seconds);
    virtual bool DevErase() = 0;
    // Loads the file into the device's image; a file that cannot be loaded
    // leaves the image as it was.
    virtual bool InitFwFinder(const std::string& path) = 0;
    virtual bool GetFwFileVersion(WORD& version, int n) = 0;
};

class CUniversalFlow : public IMpFlow {
public:
    // Neither is owned.
    CUniversalFlow(CUSBDevFind* finder, IDev* device);
    ~CUniversalFlow() override;

    bool DevUpdate() override;
    bool DevUpdateNoReset() override;
    bool DevUpdateSwitchOnBBafterReset(bool (*switchOn)()) override;
    bool DevReadVersion(WORD& version) override;
    bool DevReadVersionEx(WORD& version, int seconds) override;
    bool DevErase() override;
    bool InitFwFinder(const std::string& path) override;
    bool GetFwFileVersion(WORD& version, int n) override;
    // `status` takes DEV_STATUS_SIZE bytes.
    virtual bool DveGetICStatus(BYTE* status);
    virtual bool WaitDevConnect(int seconds);
    // Always waits 10 seconds, whatever it is asked.
    virtual bool WaitDevUnconnect(int seconds);

private:
    enum class Ending { ResetToFlash, NoReset };

    // The whole update and its common failure ending.
    bool Update(const char* name, Ending ending, bool (*switchOn)());
    // The steps; false after a failure, whose text (if any) is logged.
    bool UpdateSteps(const char* name, Ending ending, bool (*switchOn)());
    // After a reset: wait for the device to leave (or forget it), then for
    // it to come back, and judge its code again.
    bool Reconnect();
    // The reconnect after the reset to flash code where the device may
    // need switching on.
    bool ReconnectSwitchingOn(const char* name, bool (*switchOn)());
    // The read jobs: wait, judge, `read`, release.
    template <class Read>
    bool ReadJob(const char* name, int seconds, Read read);
    bool StateIs(int id);
    // Logs `text` at level 3 under `name`; false.
    static bool Fail(const char* name, const char* text);

    CUSBDevFind* m_finder;
    IDev* m_device;
};
