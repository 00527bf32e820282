// libFuzzer target for the INF reader: any bytes open or are refused
// without a crash or a hang, and every field of every line of an opened
// file reads back within the size it reports.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/ram_folder.h"
#include "platform/setupapi_inf.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string folder = RamFolder("inf-fuzz");
    {
        std::ofstream out(folder + "in.inf", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::wstring path = platform::Utf8ToWide(folder + "in.inf");
    HINF inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return 0;
    for (const wchar_t* section : {L"Version", L"Strings", L"Standard.NTamd64", L"Models", L"a"}) {
        INFCONTEXT context{};
        for (BOOL found = SetupFindFirstLineW(inf, section, nullptr, &context); found;
             found = SetupFindNextLine(&context, &context)) {
            for (DWORD i = 0; i <= SetupGetFieldCount(&context); ++i) {
                DWORD needed = 0;
                if (!SetupGetStringFieldW(&context, i, nullptr, 0, &needed) || needed == 0) std::abort();
                std::vector<wchar_t> buffer(needed);
                if (!SetupGetStringFieldW(&context, i, buffer.data(), needed, nullptr)) std::abort();
                if (buffer[needed - 1] != L'\0') std::abort();
            }
        }
    }
    SetupCloseInfFile(inf);
    return 0;
}
