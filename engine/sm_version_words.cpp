// Where a firmware file keeps its two-byte version, by the chip it is
// for, and reading that word from a file.
#include <string>

#include "engine/chip_object.h"
#include "platform/files.h"

namespace {

DWORD VersionAddressOf(WORD chipId) {
    switch (chipId) {
    case 0x8159: return 0x7DB9;
    case 0x8137: return 0xFED9;
    default: return 0x7EF9;
    }
}

}  // namespace

int CFlashInfo::GetVersionAddrByChipId() {
    const int address = static_cast<int>(VersionAddressOf(static_cast<WORD>(m_nChipIdentity1)));
    switch (m_nDeviceSelect) {
    case 1: m_nVersionAddr1 = address; return 1;
    case 2: m_nVersionAddr2 = address; return 1;
    case 3:
        // Both devices: the worker's second pass names its device.
        if (m_strVersionText.empty()) m_nVersionAddr1 = address;
        else m_nVersionAddr2 = address;
        return 1;
    default: return 0;
    }
}

WORD CFlashInfo::ReadFileVersionWord(DWORD address, const std::wstring& path) {
    if (path.empty()) return 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BYTE word[2] = {0, 0};
    DWORD read = 0;
    const bool ok = SetFilePointer(file, static_cast<LONG>(address), nullptr, FILE_BEGIN) == address &&
                    ReadFile(file, word, sizeof word, &read, nullptr) && read == sizeof word;
    CloseHandle(file);
    return ok ? static_cast<WORD>(word[0] << 8 | word[1]) : 0;
}
