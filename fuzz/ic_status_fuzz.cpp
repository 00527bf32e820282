// libFuzzer target for the IC status block (request 0x0C) the hub answers:
// whatever it sends back (a stall, any number of bytes), the read moves no
// byte past what came back or past the caller's buffer, and the serial
// number taken from a whole block is its bytes 22 to 27 in hexadecimal.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/serial_number.h"
#include "devicelib/hub_requests.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/hub_bench.h"
#include "sim/hub_chip.h"

namespace {

constexpr BYTE kICStatus = 0x0C;
constexpr BYTE kUntouched = 0xEE;

// What the hub answers the next IC status request with.
struct Reply {
    bool stall = false;
    std::vector<BYTE> bytes;
};
Reply g_reply;

DWORD OpenHub() {
    StartHubBench();
    sim::Bench::Current()->HubChipOf("hub")->AddVendorHandler(
        sim::HubChip::Direction::In, kICStatus,
        [](const sim::SetupPacket&, std::span<BYTE> data) -> std::optional<sim::UsbAnswer> {
            if (g_reply.stall) return sim::UsbAnswer{sim::USBD_STATUS_STALL_PID, 0};
            const std::size_t n = std::min(g_reply.bytes.size(), data.size());
            std::copy_n(g_reply.bytes.begin(), n, data.begin());
            return sim::UsbAnswer{0, static_cast<DWORD>(n)};
        });
    const DWORD index = 0;
    const DWORD hub = QnHub_Open(&index, true);
    Require(hub != 0);
    return hub;
}

std::wstring Hex(const BYTE* bytes, std::size_t count) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

DWORD Hub() {
    static const DWORD hub = OpenHub();
    return hub;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Hub();
    ForgetRequests();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DWORD hub = Hub();
    FuzzInput in(data, size);
    g_reply.stall = (in.Byte() & 0x0F) == 0;
    const WORD length = in.Byte() % 65;
    g_reply.bytes.assign(in.Rest(), in.Rest() + std::min<std::size_t>(in.RestSize(), 64));

    // Exactly the caller's length, so that a byte written past it is seen.
    std::unique_ptr<BYTE[]> buffer(new BYTE[length ? length : 1]);
    std::memset(buffer.get(), kUntouched, length ? length : 1);
    const DWORD result = QnHub_GetICStatus(hub, buffer.get(), length);
    const std::size_t moved = result == 0 ? std::min<std::size_t>(g_reply.bytes.size(), length) : 0;
    if (result == 0) Require(std::equal(buffer.get(), buffer.get() + moved, g_reply.bytes.begin()));
    for (std::size_t i = moved; i < length; ++i) Require(buffer[i] == kUntouched);

    if (length >= 32) Require(FormatIcSerialNumber(buffer.get()) == Hex(buffer.get() + 22, 6));
    ForgetRequests();
    return 0;
}
