// The executor's hand-over to the dispatcher, which tests may take over to
// see the chip operation object exactly as the executor set it up.
#pragma once

#include <functional>
#include <string>

using DevCmdDispatcher = std::function<int(char letter, const std::wstring& file)>;

// Null goes back to ExecuteDevCmd.
void SetDevCmdDispatcherForTesting(DevCmdDispatcher dispatcher);
