// Lookup of the status strings: the texts the dialogs show for the result
// ids the engine reports. The list itself is status_strings.def.
#pragma once

#include <cstdint>
#include <span>

namespace resources {

struct StatusString {
    std::uint32_t id;
    const wchar_t* text;
};

// Every status string, in ascending id order.
std::span<const StatusString> StatusStrings();

// The text of a status id, or null when the id names no status string.
const wchar_t* FindStatusString(std::uint32_t id);

// The text of any entry of the string table (a status string or one of the
// table's other texts), or null when the table has no such entry: what
// LoadString finds.
const wchar_t* FindTableString(std::uint32_t id);

}  // namespace resources
