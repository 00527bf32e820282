// libFuzzer target for the INI loader: any bytes load without a crash, the
// loader reads exactly the files the grammar admits to their end, and what
// it saves loads back whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/ini_file.h"
#include "fuzz/ram_folder.h"
#include "platform/utf.h"
#include "tests/config/ini_reads_whole.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "Failing on char" lines would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In RAM: the save flushes and renames, which on a disk takes longer
    // than all the rest.
    static const std::string folder = RamFolder("ini-fuzz");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(folder + "in.ini", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    CIniFile ini(platform::Utf8ToWide(folder + "in.ini"));
    const bool loaded = ini.Load();
    if (ini.WasReadWhole() != ini_test::ReadsWhole(bytes)) std::abort();
    if (loaded != (ini.WasReadWhole() && !ini.Sections().empty())) std::abort();

    ini.SetPath(platform::Utf8ToWide(folder + "out.ini"));
    if (!ini.Save()) std::abort();
    CIniFile again(platform::Utf8ToWide(folder + "out.ini"));
    again.Load();
    if (!again.WasReadWhole()) std::abort();
    if (again.Sections().size() != ini.Sections().size()) std::abort();
    return 0;
}
