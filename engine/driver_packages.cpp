// The driver packages beside the program (a dummy driver for the maker's
// USB devices and a USB-C SPB driver, each for 32-bit and 64-bit Windows),
// installed and removed by the installer that lies beside their INF files,
// and the connector-status log of the last status read.
#include <string>
#include <vector>

#include "config/app_log.h"
#include "config/paths.h"
#include "engine/chip_object.h"
#include "engine/text_file.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/process_launch.h"
#include "platform/setupapi_inf.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

constexpr wchar_t kFolder32[] = L"Drivers/32bitrelease/";
constexpr wchar_t kFolder64[] = L"Drivers/64bitrelease/";
constexpr wchar_t kDummyInf[] = L"KovDummy.inf";
constexpr wchar_t kSpbInf[] = L"kvusbcspb.inf";
constexpr wchar_t kInstaller[] = L"QNInstaller.exe";
constexpr wchar_t kSpbSection[] = L"Standard.NTamd64";
constexpr DWORD kMaxIdChars = 256;
constexpr DWORD kPlugReversed = 0x20;

std::wstring DriverFolder(bool wow64) { return GetExeDirectory() + (wow64 ? kFolder64 : kFolder32); }

// The file's lines as the C library's text mode reads them (a CR LF pair
// ends a line as an LF does); a UTF-16 file with its byte-order mark is
// read as the text it holds. False when the file cannot be opened.
bool ReadTextLines(const std::wstring& path, std::vector<std::wstring>& lines) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    CloseHandle(file);
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<wchar_t>(static_cast<BYTE>(bytes[i]) | static_cast<BYTE>(bytes[i + 1]) << 8);
    } else {
        text = platform::AnsiToWide(bytes);
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return true;
}

// The id as it may go on the installer's command line: its trailing blanks
// and tabs dropped, then nothing but printable ASCII without blanks or
// quotes, so that an INF can never add arguments of its own. Empty when
// the id is not one.
std::wstring PlainHardwareId(const std::wstring& id) {
    std::wstring trimmed = id;
    while (!trimmed.empty() && (trimmed.back() == L' ' || trimmed.back() == L'\t')) trimmed.pop_back();
    for (wchar_t c : trimmed)
        if (c <= L' ' || c > L'~' || c == L'"') return std::wstring();
    return trimmed;
}

// Starts the command line and waits for the installer to end; its exit
// code is not read. False when it could not be started.
bool RunInstaller(std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// The installer of the folder that suits the system, with "/i" and the
// INF, or with "/u" alone.
bool RunPackageInstaller(bool wow64, const wchar_t* inf, const std::wstring& hardwareId) {
    const std::wstring id = PlainHardwareId(hardwareId);
    if (id.empty()) {
        WriteLog(L"Driver hardware id skipped, not a plain id: \"%s\"\n", hardwareId.c_str());
        return false;
    }
    const std::wstring folder = DriverFolder(wow64);
    const std::wstring installer = folder + kInstaller;
    if (inf == nullptr) return RunInstaller(platform::FormatW(L"\"%s\" /u %s", installer.c_str(), id.c_str()));
    const std::wstring infPath = folder + inf;
    return RunInstaller(
        platform::FormatW(L"\"%s\" /i \"%s\" %s", installer.c_str(), infPath.c_str(), id.c_str()));
}

}  // namespace

bool CDevFlow::IsWow64() {
    HMODULE kernel32 = LoadLibraryW(L"kernel32");
    if (kernel32 == nullptr) return false;
    using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
    auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel32, "IsWow64Process"));
    BOOL wow64 = FALSE;
    const bool answered = isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64);
    FreeLibrary(kernel32);
    return answered && wow64;
}

bool CDevFlow::GetDummyDriverIds(std::vector<std::wstring>& ids) {
    ids.clear();
    std::vector<std::wstring> lines;
    if (!ReadTextLines(DriverFolder(false) + kDummyInf, lines)) return false;
    for (const std::wstring& line : lines) {
        if (line.find(L"%USB\\VID_") == std::wstring::npos) continue;
        // The id follows the install section's name and ", "; a line
        // without the name gives what follows its first nine characters.
        const std::size_t name = line.find(L"KOVDUMMY");
        const std::size_t start = name == std::wstring::npos ? 9 : name + 10;
        ids.push_back(start < line.size() ? line.substr(start) : std::wstring());
    }
    return true;
}

int CDevFlow::GetSpbDriverIds(std::vector<std::wstring>& ids) {
    ids.clear();
    const std::wstring path = DriverFolder(true) + kSpbInf;
    HINF inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return 0;
    INFCONTEXT context{};
    BOOL found = SetupFindFirstLineW(inf, kSpbSection, nullptr, &context);
    WriteLog(L"Find first DeviceList return %d\n", found);
    for (; found; found = SetupFindNextLine(&context, &context)) {
        wchar_t id[kMaxIdChars + 1] = {};
        if (!SetupGetStringFieldW(&context, 2, id, kMaxIdChars, nullptr)) continue;
        std::wstring upper = id;
        for (wchar_t& c : upper)
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        WriteLog(L"Find Dev ID %s\n", upper.c_str());
        ids.push_back(upper);
    }
    SetupCloseInfFile(inf);
    return static_cast<int>(ids.size());
}

bool CDevFlow::InstallDummyDriver(const std::wstring& hardwareId) {
    return RunPackageInstaller(IsWow64(), kDummyInf, hardwareId);
}

bool CDevFlow::UninstallDummyDriver(const std::wstring& hardwareId) {
    return RunPackageInstaller(IsWow64(), nullptr, hardwareId);
}

bool CDevFlow::InstallSpbDriver(const std::wstring& hardwareId) {
    return RunPackageInstaller(IsWow64(), kSpbInf, hardwareId);
}

bool CDevFlow::UninstallSpbDriver(const std::wstring& hardwareId) { return UninstallDummyDriver(hardwareId); }

int CDevFlow::WriteConnectorStatusLog() {
    const BYTE* s = m_abyIcStatus;
    const BYTE* c = m_abyConnectorStatus;
    // Each status byte in the alternate hex form, which prefixes only a
    // non-zero value: 0, 0x1a.
    std::string text;
    for (int i = 0; i < 9; ++i) {
        if (i) text += ' ';
        text += s[i] ? platform::FormatA("%#02x", s[i]) : std::string("0");
    }
    text += '\n';
    text += platform::FormatA(
        "Plug Direction is %s,the status value is %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
        "%02x %02x %02x %02x\n",
        (c[11] & kPlugReversed) ? "Reverse" : "Obverse", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9],
        c[10], c[11], c[12], c[13], c[14], c[15]);
    WriteTextFileAnew(GetExeDirectory() + L"ConnectorStatusLog.log", text);
    return 0;
}
