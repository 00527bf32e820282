// The device library's log hub: every function of the library reports what
// it does through the one CMsg, which fans each report out to the observers
// subscribed at that moment. The hub stores and prints nothing itself; with
// no observer, reports go nowhere (the application's normal state).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "platform/crt_file.h"
#include "platform/format.h"
#include "platform/sync.h"
#include "platform/win_types.h"

// Levels of a report.
constexpr int LOG_LEVEL_DETAIL = 0;
constexpr int LOG_LEVEL_INFO = 1;
constexpr int LOG_LEVEL_RAW = 2;
constexpr int LOG_LEVEL_ERROR = 3;

// Every line and raw text is built in a buffer of this many bytes, its
// terminating zero included; a longer text is cut.
constexpr std::size_t kLogLineSize = 1024;

// An observer of the hub. Slots run while the hub holds its lock, so an
// observer must not report through the hub from inside one of them: such a
// report is dropped rather than deadlocking the thread.
class IResponder {
public:
    virtual ~IResponder() = default;
    virtual void OnLog(const char* line, int level) = 0;
    virtual void OnRawText(const char* text, int level) = 0;
    virtual void OnStatus(const char* text, int value1, int value2) = 0;
    virtual void OnProgress(int percent) = 0;
    virtual void SetLevel(int threshold) = 0;
};

class CMsgBase {
public:
    CMsgBase();
    virtual ~CMsgBase();
    CMsgBase(const CMsgBase&) = delete;
    CMsgBase& operator=(const CMsgBase&) = delete;

    // The hub does not own observers. The same one may be added twice;
    // RemoveResponder takes out its first occurrence only.
    void AddResponder(IResponder* responder);
    void RemoveResponder(IResponder* responder);
    void ClearResponders();

    // "[yyyy-mm-dd, hh:mm:ss]  name, text" to every observer's OnLog. The
    // texts carry their own line ends; none is added. With nobody listening
    // these return at once, before even the arguments are gathered: the
    // device calls log several lines a request.
    template <class... A>
    void PrintLog(int level, const char* name, const char* format, const A&... args) {
        if (Listening()) PrintLogV(level, name, format, platform::MakeFormatArgs(args...));
    }
    // The same with milliseconds in the stamp ("[... hh:mm:ss:mmm]  ").
    template <class... A>
    void PrintLogMs(int level, const char* name, const char* format, const A&... args) {
        if (Listening()) PrintLogMsV(level, name, format, platform::MakeFormatArgs(args...));
    }
    // A wide format, its text converted to the ANSI code page.
    template <class... A>
    void PrintLogW(int level, const char* name, const wchar_t* format, const A&... args) {
        if (Listening()) PrintLogWV(level, name, format, platform::MakeFormatArgs(args...));
    }
    // The formatted text alone, to every observer's OnRawText.
    template <class... A>
    void PrintRaw(int level, const char* format, const A&... args) {
        if (Listening()) PrintRawV(level, format, platform::MakeFormatArgs(args...));
    }
    // Someone is subscribed: a report made now reaches an observer.
    bool Listening() const { return m_listening.load(std::memory_order_relaxed); }
    void NotifyStatus(const char* text, int value1, int value2);
    void NotifyProgress(int percent);

    void PrintLogV(int level, const char* name, const char* format, platform::FormatArgs args);
    void PrintLogMsV(int level, const char* name, const char* format, platform::FormatArgs args);
    void PrintLogWV(int level, const char* name, const wchar_t* format, platform::FormatArgs args);
    void PrintRawV(int level, const char* format, platform::FormatArgs args);

private:
    template <class Slot>
    void FanOut(const Slot& slot);
    template <class Change>
    void ChangeList(const Change& change);

    std::list<IResponder*> m_responders;
    std::atomic<bool> m_listening{false};
    // A critical section rather than a host mutex, so that a thread waiting
    // for the list counts as blocked for the virtual clock.
    CRITICAL_SECTION m_lock;
};

// The process-wide hub.
class CMsg : public CMsgBase {
public:
    // In line: every report asks for it, most of them to find nobody
    // listening.
    static CMsg* GetInstance() {
        static CMsg hub;
        return &hub;
    }

private:
    CMsg() = default;
};

// The file observer: writes log lines to "info.txt" in the folder of the
// module that holds the library. The file is created (emptied) when the one
// instance is first built and stays open until the process ends. Raw texts,
// status notes and progress never reach it.
class CLogResponder : public IResponder {
public:
    static CLogResponder* GetInstance();

    void OnLog(const char* line, int level) override;
    void OnRawText(const char*, int) override {}
    void OnStatus(const char*, int, int) override {}
    void OnProgress(int) override {}
    // Lines below the threshold are skipped.
    void SetLevel(int threshold) override { m_level = threshold; }

private:
    CLogResponder();

    int m_level = 0;
    std::unique_ptr<platform::CrtFile> m_file;
    bool m_open = false;
};

// Passes progress percentages to a caller's C callback (which may be null);
// everything else is dropped.
class CDllResponder : public IResponder {
public:
    using ProgressCallback = int (*)(int percent);
    explicit CDllResponder(ProgressCallback callback) : m_callback(callback) {}

    void OnLog(const char*, int) override {}
    void OnRawText(const char*, int) override {}
    void OnStatus(const char*, int, int) override {}
    void OnProgress(int percent) override;
    void SetLevel(int) override {}

private:
    ProgressCallback m_callback;
};

// What every API family's initialisation does with the log: it drops every
// observer (a progress forwarder another family added included), then, when
// its log switch is on, subscribes the file observer at threshold 0.
void SubscribeFamilyLog(bool logSwitch);
// What every API family's uninitialisation does: drops every observer.
void UnsubscribeFamilyLog();

// The full path of the module that holds the library, in the ANSI code
// page, into a buffer of MAX_PATH characters. True when a path came out.
bool GetModulePathA(char* path);

class CCommonFunc {
public:
    // "v<major>.<minor>.<build>.<revision>" of the library's module. False,
    // with the text left as it was, when the module has no version record.
    static bool GetDllVersion(std::string& version);
};
