// The PD register dump: the register list comes from the outside library
// "DIVoziVEVavezoru.dll" beside the program, each listed register of the
// USB-PD controller is read through the current chip operation object (the
// hub's SMBus tunnel or the EC's SMBus master), and the lines go to
// "ReadPDRegisterValue.txt" in the program folder, scrambled with a
// repeating 9-character key.
//
// The scrambling only keeps the file from being read at a glance: the lines
// are predictable enough that the key falls out of any file, so it is
// obfuscation, not encryption. The key is the setting "PD Register Key" of
// "Cabraflux Config" in "config.ini" (our own value when it is missing); the
// file's reader must use the same.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

class CDevFlow;

constexpr char kPdRegisterLibrary[] = "DIVoziVEVavezoru.dll";
constexpr char kPdRegisterDumpFile[] = "ReadPDRegisterValue.txt";
constexpr std::size_t kPdRegisterKeyLength = 9;

// GetRegisterList(entries, count): with a null array it stores the number
// of 8-byte entries in *count; with an array of that many it fills them and
// may store another count. C calling convention.
using GetRegisterListFn = void (*)(void* entries, std::uint32_t* count);

class CPdRegDump {
public:
    // The dump for the library's module, reading through g_pDevFlow. Null
    // when the key setting is not 9 ASCII characters: the operator is told
    // in a box and nothing is read or written.
    static std::unique_ptr<CPdRegDump> Create(HMODULE library);

    // Fills the register map from the library; true when it holds at least
    // one register. Nothing reaches the bus.
    bool LoadRegisterList();
    // Reads every listed register in ascending address order and appends
    // one line each; true when all reads succeeded. A failed read ends the
    // loop and keeps the lines before it.
    bool ReadRegisters();
    // Scrambles the dump text and writes the file; false when the text is
    // empty or the file cannot be written.
    bool EncryptText();
    // Each byte XORed with the key's byte at the same position, the key
    // repeated over the whole text. Its own inverse.
    std::string XorText(const std::string& text) const;

    const std::map<WORD, DWORD>& Registers() const { return m_mapRegisters; }
    const std::wstring& DumpText() const { return m_strDump; }

    CPdRegDump(HMODULE library, std::string key, CDevFlow* flow);

private:
    bool ReadOne(WORD address, DWORD flag);

    HMODULE m_hModule;
    GetRegisterListFn m_pfnGetRegisterList = nullptr;
    std::string m_strKey;
    CDevFlow* m_pDevFlow;
    BYTE m_abyRead[2] = {};
    std::map<WORD, DWORD> m_mapRegisters;
    std::vector<BYTE> m_aList;  // only while the list loads
    std::wstring m_strDump;
};

// The key setting as it is read (our value when the setting is missing).
std::string PdRegisterKey();
