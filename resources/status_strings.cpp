/*
 * Expands one list file twice into two constant arrays and looks texts up in them by id. The
 * status ids are checked for order while compiling and searched by halves. The other texts are
 * searched one by one, after the status strings.
 */
#include "resources/status_strings.h"

#include <algorithm>

namespace resources {

namespace {

// The L"" before text joins with the narrow literal and makes it wide.
constexpr StatusString kStatusStrings[] = {
#define STATUS_STRING(id, text) {id, L"" text},
#include "resources/status_strings.def"
#undef STATUS_STRING
};

constexpr bool AscendingWithoutDuplicates() {
    for (std::size_t i = 1; i < std::size(kStatusStrings); ++i)
        if (kStatusStrings[i - 1].id >= kStatusStrings[i].id) return false;
    return true;
}
// FindStatusString searches by halves.
static_assert(AscendingWithoutDuplicates(), "status_strings.def must list ids in ascending order, once each");

constexpr StatusString kOtherStrings[] = {
#define STATUS_STRING(id, text)
#define TABLE_STRING(id, text) {id, L"" text},
#include "resources/status_strings.def"
#undef TABLE_STRING
#undef STATUS_STRING
};

}  // namespace

std::span<const StatusString> StatusStrings() { return kStatusStrings; }

const wchar_t* FindStatusString(std::uint32_t id) {
    auto it = std::lower_bound(std::begin(kStatusStrings), std::end(kStatusStrings), id,
                               [](const StatusString& s, std::uint32_t key) { return s.id < key; });
    // lower_bound stops at the first id not below the key, so an id that falls in a gap lands on
    // its neighbour and needs the second test.
    if (it == std::end(kStatusStrings) || it->id != id) return nullptr;
    return it->text;
}

}  // namespace resources

namespace resources {

const wchar_t* FindTableString(std::uint32_t id) {
    if (const wchar_t* text = FindStatusString(id)) return text;
    for (const StatusString& s : kOtherStrings)
        if (s.id == id) return s.text;
    return nullptr;
}

}  // namespace resources
