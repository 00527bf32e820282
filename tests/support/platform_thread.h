// A platform thread running a lambda; joined (by waiting on its handle) at
// the latest when it goes out of scope. Tests use it instead of std::thread
// so that the virtual clock counts the thread.
#pragma once

#include <functional>
#include <utility>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

class PlatformThread {
public:
    explicit PlatformThread(std::function<void()> body) : m_body(std::move(body)) {
        m_handle = CreateThread(nullptr, 0, &PlatformThread::Run, this, 0, nullptr);
    }
    ~PlatformThread() { Join(); }
    PlatformThread(const PlatformThread&) = delete;
    PlatformThread& operator=(const PlatformThread&) = delete;

    void Join() {
        if (m_handle == nullptr) return;
        WaitForSingleObject(m_handle, INFINITE);
        CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    static DWORD Run(LPVOID self) {
        static_cast<PlatformThread*>(self)->m_body();
        return 0;
    }
    std::function<void()> m_body;
    HANDLE m_handle;
};
