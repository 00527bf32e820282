#include "resources/status_strings.h"

#include <algorithm>

namespace resources {

namespace {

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

}  // namespace

std::span<const StatusString> StatusStrings() { return kStatusStrings; }

const wchar_t* FindStatusString(std::uint32_t id) {
    auto it = std::lower_bound(std::begin(kStatusStrings), std::end(kStatusStrings), id,
                               [](const StatusString& s, std::uint32_t key) { return s.id < key; });
    if (it == std::end(kStatusStrings) || it->id != id) return nullptr;
    return it->text;
}

}  // namespace resources
