// The facts about the machine the program runs on that Windows would report:
// its processor, its version, and what the current user may do. A bench sets
// them; the defaults describe an x64 Windows 10 machine with an elevated
// administrator.
#pragma once

#include <set>
#include <string>

#include "platform/win_types.h"

constexpr WORD IMAGE_FILE_MACHINE_UNKNOWN = 0;
constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr WORD IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

namespace platform {

struct MachineFacts {
    WORD nativeMachine = IMAGE_FILE_MACHINE_AMD64;
    // Our program is a 32-bit program, so it runs under WOW64 on every
    // 64-bit machine; on an x86 machine it runs natively.
    bool Wow64() const { return nativeMachine != IMAGE_FILE_MACHINE_I386; }

    DWORD osMajor = 10;
    DWORD osMinor = 0;
    DWORD osBuild = 19045;
    std::wstring productName = L"Windows 10 Pro";
    DWORD ubr = 3803;

    bool elevated = true;            // the token of each new process
    bool scmAccess = true;           // OpenSCManagerW allowed (with elevation)
    bool shutdownPrivilege = true;   // SeShutdownPrivilege can be enabled
    bool processStartFails = false;  // CreateProcessW refuses every start

    // System functions this machine's modules lack, as "module!function"
    // with the module name in lower case ("kernel32!IsWow64Process2").
    std::set<std::string> missingFunctions;
};

const MachineFacts& Machine();
void SetMachine(const MachineFacts& facts);

}  // namespace platform
