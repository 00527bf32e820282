// The outside register-list library "DIVoziVEVavezoru.dll" as the bench
// stands in for it: a file of that name in the program folder loads as a
// module whose GetRegisterList answers the bench's list. Nothing in the file
// is read or run.
//
// Bench key "pdRegisterLibrary":
//   {"registers": [{"address": "0020", "flag": 0}, ...], "raiseCount": 0}
// - registers: the entries in the order the library gives them (address 1
//   to 4 hex digits, flag a 32-bit unsigned number; 0 one byte, else two).
//   Without the key the list is empty.
// - raiseCount (fault knob): the second call of a pair stores a count this
//   much larger than the entries it filled, as a careless library might.
//
// GetRegisterList(entries, count), C calling convention, as the program
// calls it: with a null array it stores the number of entries in *count;
// with an array it fills min(*count, entries) 8-byte entries (u16 address,
// two zero bytes, u32 flag, little-endian) and stores the number it filled
// (plus raiseCount). Each call is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct PdRegisterEntry {
    std::uint16_t address = 0;
    std::uint32_t flag = 0;
};

struct PdRegisterLibrarySettings {
    std::vector<PdRegisterEntry> registers;
    std::uint32_t raiseCount = 0;
};

constexpr const wchar_t* kPdRegisterLibraryFile = L"DIVoziVEVavezoru.dll";

// "" or "<place>: <what is wrong>".
std::string ParseBenchPdRegisterLibrary(const nlohmann::json& document, PdRegisterLibrarySettings* out);

// Binds the library's file name to the stand-in answering `settings`; the
// bench calls it at start and UninstallPdRegisterLibrary at stop.
void InstallPdRegisterLibrary(PdRegisterLibrarySettings settings);
void UninstallPdRegisterLibrary();

// What the stand-in was asked: per call, whether an array was passed and
// the count it found on entry.
struct PdRegisterListCall {
    bool withArray = false;
    std::uint32_t countIn = 0;
};
std::vector<PdRegisterListCall> PdRegisterListCalls();

}  // namespace sim
