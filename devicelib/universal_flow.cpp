/*
 * Drives one device through firmware jobs by pairing the finder's waits with the device's own
 * operations. DevUpdate and its two variants go through Update, which runs UpdateSteps and does
 * the clean-up for whichever step failed; the three read jobs share ReadJob in the same way. The
 * device's current state steers the path: the wait state after a reset calls for a reconnect, and
 * the ROM state calls for an erase before the write. InitFwFinder has to load an image into the
 * device before an update has anything to write.
 */
#include "devicelib/universal_flow.h"

#include <vector>

#include "devicelib/dev_finder.h"
#include "devicelib/device_model.h"
#include "devicelib/msg.h"
#include "platform/clock.h"

namespace {

// How long the flow waits for a device to arrive, and what it asks for the
// unplug waits (the flow's WaitDevUnconnect always waits 10 s).
constexpr int kArriveSeconds = 20;
constexpr int kLeaveSeconds = 5;
constexpr int kEraseLeaveSeconds = 15;
constexpr int kFixedLeaveSeconds = 10;
// The switch-on reconnect: short connect tries, then switch-on attempts.
constexpr int kConnectTries = 4;
// Four tries of 2 seconds give the device up to 8 seconds to return by itself before the switch-on
// function is called.
constexpr int kConnectTrySeconds = 2;
constexpr int kSwitchOnAttempts = 10;
constexpr DWORD kSwitchOnGapMs = 1000;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

void Progress(int percent) { CMsg::GetInstance()->NotifyProgress(percent); }

}  // namespace

IMpFlow::~IMpFlow() = default;

// The default for a flow without a timed read: it fails and leaves the version untouched.
bool IMpFlow::DevReadVersionEx(WORD&, int) { return false; }

// Both pointers are used without a null check and must outlive the flow.
CUniversalFlow::CUniversalFlow(CUSBDevFind* finder, IDev* device) : m_finder(finder), m_device(device) {}

CUniversalFlow::~CUniversalFlow() = default;

bool CUniversalFlow::WaitDevConnect(int seconds) { return m_finder->WaitDevConnect(m_device, seconds); }

bool CUniversalFlow::WaitDevUnconnect(int) { return m_finder->WaitDevUnconnect(m_device, kFixedLeaveSeconds); }

bool CUniversalFlow::GetFwFileVersion(WORD& version, int n) { return m_device->GetFwFileVersion(version, n); }

// States are compared by address, so the device must hand out one object per id. A device with no
// current state matches no id, even one for which GetStateByID gives null.
bool CUniversalFlow::StateIs(int id) {
    CState* state = m_device->GetState();
    return state && state == m_device->GetStateByID(id);
}

// The text is used as the format string itself, so it must not contain a percent sign. The
// constant false lets a step log and fail in one statement.
bool CUniversalFlow::Fail(const char* name, const char* text) {
    Log(LOG_LEVEL_ERROR, name, text);
    return false;
}

// A device that does not leave within the unplug wait is taken as gone
// (the finder forgets it, so the next scan reopens it).
bool CUniversalFlow::Reconnect() {
    // Only the wait state means the device is about to drop off the bus; in any other state there
    // is nothing to wait for and the flow goes on at once.
    if (!StateIs(DEV_STATE_WAIT)) return true;
    if (!WaitDevUnconnect(kLeaveSeconds)) m_finder->DummyRemove(m_device);
    if (!WaitDevConnect(kArriveSeconds)) return false;
    // The code running after the reset may differ from before, and UpdateSteps reads the state
    // next to decide on the erase. The result is not checked here, unlike the first judgement of
    // an update.
    m_device->JudgeCodeMode(m_device);
    return true;
}

// With a device that never returns and a function that always refuses, this takes about 10 s for
// the unplug wait, 8 s for the connect tries and 10 s of pauses, plus the time spent in switchOn.
// The code is not judged again, because only the release follows.
bool CUniversalFlow::ReconnectSwitchingOn(const char* name, bool (*switchOn)()) {
    if (!StateIs(DEV_STATE_WAIT)) return true;
    if (!WaitDevUnconnect(kLeaveSeconds)) m_finder->DummyRemove(m_device);
    for (int t = 0; t < kConnectTries; ++t) {
        const bool connected = WaitDevConnect(kConnectTrySeconds);
        Log(LOG_LEVEL_INFO, name, "Connect try:%d\n", t);
        if (connected) return true;
    }
    for (int attempt = 0; attempt < kSwitchOnAttempts; ++attempt) {
        if (switchOn && switchOn()) {
            Log(LOG_LEVEL_INFO, name, "switch on BB success\n");
            // The first accepted switch-on settles the outcome: this one wait gives the result and
            // no further attempt is made.
            return WaitDevConnect(kArriveSeconds);
        }
        Log(LOG_LEVEL_INFO, name, "switch on BB failed\n");
        Sleep(kSwitchOnGapMs);
    }
    return false;
}

// A failed step returns at once and leaves the device as it is; Update does the release and puts
// the progress back to 0.
bool CUniversalFlow::UpdateSteps(const char* name, Ending ending, bool (*switchOn)()) {
    if (!WaitDevConnect(kArriveSeconds)) return false;
    if (!m_device->JudgeCodeMode(m_device)) return Fail(name, "Judge Code Mode Fail\n");
    Progress(10);
    if (!m_device->Reset2Rom()) return Fail(name, "fail to reset to rom\n");
    Log(LOG_LEVEL_DETAIL, name, "reset to rom success\n");
    Progress(20);
    if (!Reconnect()) return false;
    // A dual-bank device still in flash code writes the other bank, which
    // needs no erase.
    if (StateIs(DEV_STATE_ROM)) {
        if (!m_device->DevErase()) return Fail(name, "fail to erase flash\n");
        Log(LOG_LEVEL_DETAIL, name, "erase flash success\n");
    }
    Progress(30);
    if (!m_device->WriteFlash()) return Fail(name, "\nfail to write flash\n");
    Log(LOG_LEVEL_DETAIL, name, "write flash success\n");
    Progress(70);
    if (!m_device->CheckFlash()) return Fail(name, "\nfail to check flash\n");
    Log(LOG_LEVEL_DETAIL, name, "check flash success\n");
    Progress(90);
    if (ending == Ending::ResetToFlash) {
        if (!m_device->Reset2Flash()) return Fail(name, "fail to reset to flash\n");
        Log(LOG_LEVEL_DETAIL, name, "reset to flash success\n");
        // A non-null switchOn selects the reconnect that may call it; null selects the plain one.
        if (!(switchOn ? ReconnectSwitchingOn(name, switchOn) : Reconnect())) return false;
    }
    // The release counts as a step: if it fails, the update is reported as failed although the
    // flash was written and checked, and Update asks for the release once more.
    if (!m_device->UnInitDev(m_device->UnInitFlag())) return Fail(name, "fail to uninit dev\n");
    Log(LOG_LEVEL_DETAIL, name, "uninit dev success\n");
    Progress(100);
    return true;
}

bool CUniversalFlow::Update(const char* name, Ending ending, bool (*switchOn)()) {
    const DWORD start = GetTickCount();
    Progress(0);
    if (!UpdateSteps(name, ending, switchOn)) {
        // This runs for every failure, including a device that never arrived.
        m_device->UnInitDev(m_device->UnInitFlag());
        m_finder->DummyRemove(m_device);
        Progress(0);
        Log(LOG_LEVEL_INFO, name, "Update Fw Fail\n");
        return false;
    }
    m_finder->DummyRemove(m_device);
    // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
    // 0x00000300 is 0x400, or 1024 ms, printed as 1 second.
    Log(LOG_LEVEL_INFO, name, "Update Fw Success!spend time is %d Sec\n", static_cast<int>((GetTickCount() - start) / 1000));
    return true;
}

bool CUniversalFlow::DevUpdate() { return Update("CUniversalFlow::DevUpdate", Ending::ResetToFlash, nullptr); }

bool CUniversalFlow::DevUpdateNoReset() { return Update("CUniversalFlow::DevUpdateNoReset", Ending::NoReset, nullptr); }

// Without a function to call, the device that does not come back is not
// switched on: ten attempts fail as if refused.
bool CUniversalFlow::DevUpdateSwitchOnBBafterReset(bool (*switchOn)()) {
    // The unary plus turns the lambda into a plain function pointer. Being non-null, it keeps
    // UpdateSteps on the switch-on reconnect with its short tries.
    return Update("CUniversalFlow::DevUpdateSwitchOnBBafterReset", Ending::ResetToFlash,
                  switchOn ? switchOn : +[] { return false; });
}

bool CUniversalFlow::DevErase() {
    const char* name = "CUniversalFlow::DevErase";
    const auto failed = [] {
        CMsg::GetInstance()->PrintRaw(LOG_LEVEL_DETAIL, "Erase flash fail\n");
        Progress(0);
        return false;
    };
    Progress(0);
    if (!WaitDevConnect(kArriveSeconds)) return failed();
    Progress(30);
    m_device->JudgeCodeMode(m_device);
    if (!m_device->ForceReset2Rom()) {
        Log(LOG_LEVEL_ERROR, name, "fail to force reset to rom\n");
        return failed();
    }
    Log(LOG_LEVEL_DETAIL, name, "force reset to rom success\n");
    if (StateIs(DEV_STATE_WAIT)) {
        // Unlike in Reconnect, a device that does not leave ends the job here instead of being
        // forgotten and searched for again.
        if (!WaitDevUnconnect(kEraseLeaveSeconds) || !WaitDevConnect(kArriveSeconds)) return failed();
        m_device->JudgeCodeMode(m_device);
    }
    // The result is held back so that the finder forgets the device whether or not the erase
    // worked.
    const bool erased = m_device->DevErase();
    Progress(100);
    m_finder->DummyRemove(m_device);
    if (!erased) return failed();
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_INFO, "Erase flash success\n");
    Progress(0);
    return true;
}

// The result covers the release too: when UnInitDev fails the job returns false, even though the
// caller's variable may already hold the value read.
template <class Read>
bool CUniversalFlow::ReadJob(const char* name, int seconds, Read read) {
    if (!WaitDevConnect(seconds)) return false;
    m_device->JudgeCodeMode(m_device);
    if (!read()) {
        Log(LOG_LEVEL_ERROR, name, "Read Version is Fail\n");
        m_device->UnInitDev(m_device->UnInitFlag());
        m_finder->DummyRemove(m_device);
        return false;
    }
    const bool released = m_device->UnInitDev(m_device->UnInitFlag());
    if (!released) Log(LOG_LEVEL_ERROR, name, "fail to uninit dev\n");
    m_finder->DummyRemove(m_device);
    return released;
}

bool CUniversalFlow::DevReadVersion(WORD& version) {
    return ReadJob("CUniversalFlow::DevReadVersion", kArriveSeconds,
                   [&] { return m_device->DevReadVersion(version); });
}

bool CUniversalFlow::DevReadVersionEx(WORD& version, int seconds) {
    return ReadJob("CUniversalFlow::DevReadVersionEx", seconds, [&] { return m_device->DevReadVersion(version); });
}

bool CUniversalFlow::DveGetICStatus(BYTE* status) {
    return ReadJob("CUniversalFlow::DveGetICStatus", kArriveSeconds, [&] { return m_device->DveGetICStatus(status); });
}

bool CUniversalFlow::InitFwFinder(const std::string& path) {
    m_device->CreateFwFinder(path);
    // The file is loaded into a local buffer first, so the device's image is replaced only after a
    // complete load.
    std::vector<BYTE> image;
    IFwFinder* finder = m_device->GetFwFinder();
    if (!finder || !finder->LoadFwbin2Buf(image)) {
        Log(LOG_LEVEL_INFO, "CUniversalFlow::InitFwFinder", "fail to load fw file to buf.\n");
        return false;
    }
    m_device->SetFwBuffer(image);
    return true;
}
