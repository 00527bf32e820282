// libFuzzer target for the PD controller's event log as a flash read brings
// it back: whatever the bytes, the decoder reads none past them, writes one
// line per event record at most, and every line ends with its line end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/pd_event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so a read past the image is caught.
    BYTE* image = static_cast<BYTE*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(image, data, size);
    BYTE type = 0;
    const std::wstring text = DecodePdEventRecords(image, static_cast<DWORD>(size), type);
    std::free(image);

    std::size_t lines = 0;
    for (wchar_t c : text)
        if (c == L'\n') ++lines;
    if (lines > size / kPdEventRecordSize) std::abort();
    if (!text.empty() && text.back() != L'\n') std::abort();
    return 0;
}
