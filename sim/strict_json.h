// JSON read as a hand-written file deserves: every fault is refused with
// the place it is at, never guessed around.
//
// Beyond the grammar, a document is refused when
// - it holds a NUL byte anywhere (the JSON library would take one for the
//   end of the text and silently drop what follows);
// - an object names one key twice (the library would keep the last one, so
//   a typo'd copy of a key would go unnoticed);
// - containers nest deeper than the reader allows (so that copying,
//   comparing or printing the document never runs out of stack);
// - a number does not fit a double (1e400).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// Empty when all went well. `place` is a JSON pointer ("/devices/0/id", "/"
// for the whole document) or "line L, column C" for a fault of the grammar.
struct StrictJsonError {
    std::string place;
    std::string what;
    explicit operator bool() const { return !what.empty(); }
};

StrictJsonError ParseStrictJson(const std::string& text, std::size_t maxNesting, nlohmann::json* out);

// The JSON pointer of `key` inside the object at the pointer `at`.
std::string JsonPointerKey(const std::string& at, const std::string& key);

// The text with every control character written out ("\n", "\x1B",
// "\u009B") and every byte that is not UTF-8 as "\xHH", so that echoing
// text from a file cannot move the cursor, clear the screen or forge a line
// of output.
std::string EscapeControls(const std::string& text);

}  // namespace sim
