// What the process token says about the process the library runs in.
#pragma once

namespace devicelib {

// The token is elevated: TokenElevation reads back with exactly its own
// size and a non-zero flag. A token that cannot be opened or read counts as
// not elevated; the failure and the answer are logged under `name`.
bool ProcessIsElevated(const char* name);

}  // namespace devicelib
