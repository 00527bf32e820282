// Named pipes, client side, and the machine-wide table of pipe servers.
//
// A server is a simulated program (a service of the bench) that registers a
// pipe name with the account it runs as and a handler that receives each
// message a client writes; a client opens "\\.\pipe\<name>" with CreateFileW
// and writes. The pipes are message pipes with any number of instances: each
// write is one message, handed to the server's handler on the writer's
// thread (the handler must not block; a server that works on a request
// schedules that work on the clock). The servers here never answer on the
// pipe: a read fails with ERROR_NO_DATA.
//
// The stand-in refuses what Windows refuses: a name nobody serves
// (ERROR_FILE_NOT_FOUND, from WaitNamedPipeW at once), a write on a
// handle opened without GENERIC_WRITE (ERROR_ACCESS_DENIED), a write after
// the server went (ERROR_NO_DATA). GetSecurityInfo names the pipe's owner:
// the server's account.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_BUSY = 231;

// TRUE when the pipe "\\.\pipe\<name>" is served; every server here has
// a free instance, so the time-out is never waited out.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeoutMs);

// Security identifiers in their binary form (revision, sub-authority count,
// 48-bit authority, sub-authorities).
using HLOCAL = void*;
using PSID = void*;
using PACL = void*;
using PSECURITY_DESCRIPTOR = void*;
enum SE_OBJECT_TYPE : DWORD { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 };
constexpr DWORD OWNER_SECURITY_INFORMATION = 0x00000001;
enum WELL_KNOWN_SID_TYPE : DWORD { WinLocalSystemSid = 22 };

// The owner of a pipe handle (SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION
// only); the owner points into *descriptor, freed with LocalFree. Returns a
// Win32 code.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, DWORD information, PSID* owner, PSID* group, PACL* dacl,
                      PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);
HLOCAL LocalFree(HLOCAL memory);

namespace platform {

inline constexpr const wchar_t* kLocalSystemSid = L"S-1-5-18";

// One served pipe name; the name is free again when the last reference goes.
class PipeServer {
public:
    virtual ~PipeServer() = default;
};

// Serves `name` (without "\\.\pipe\") as `accountSid` ("S-1-5-18" the
// system account); null when the name is served already.
std::shared_ptr<PipeServer> ServeNamedPipe(const std::wstring& name, const std::wstring& accountSid,
                                           std::function<void(std::vector<BYTE> message)> onMessage);

// CreateFileW's road for "\\.\pipe\<name>": `name` is what follows "pipe\".
HANDLE OpenPipeClient(const std::wstring& name, DWORD access);

}  // namespace platform
