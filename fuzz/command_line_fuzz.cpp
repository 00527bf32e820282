// The command line: any list of arguments, parsed and set up the way a run
// sets up its chip operation object (the dispatcher only watched), must
// neither crash nor hang. The input's NUL bytes separate the arguments,
// each byte one character of the ANSI code page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cmd_executor.h"
#include "app/parse_arg.h"
#include "config/shell_globals.h"
#include "engine/dev_flow_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        SetDevCmdDispatcherForTesting([](char, const std::wstring&) { return 1; });
        return true;
    }();
    (void)once;

    std::vector<std::wstring> args(1);
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<wchar_t>(data[i]);
    }
    IsQuietArg(args);
    CParseArg record;
    g_dwErrorCode = 0;
    if (record.ParseArg(args) == 1) record.Excute_Arg_Normal();
    DestroyDevFlow();
    return 0;
}
