// libFuzzer target for the judging of what a HID-SMBus bridge answers: any
// sequence of 64-byte replies (and failed reads) to the requests of the
// handshake, the read-back and the block read. No call reads or writes
// outside its buffers, none loops past its polls, and a block read fills
// the caller's buffer only with a reply that carries exactly the bytes
// asked for, leaving it untouched otherwise.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devicelib/hid_bridge.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kReport = 64;

// A bridge whose replies come from the fuzzer's input.
class FuzzedBridge : public IHidBridgeChannel {
public:
    explicit FuzzedBridge(FuzzInput& input) : m_input(input) {}

    bool LockBridge(DWORD) override { return (m_input.Byte() & 0x3F) != 0; }
    void UnlockBridge() override {}
    int BridgeWrite(const BYTE*, DWORD) override {
        ++m_writes;
        return (m_input.Byte() & 0x7F) == 0 ? 31 : 0;
    }
    int BridgeRead(BYTE* reply, DWORD) override {
        if ((m_input.Byte() & 0x7F) == 0) return 258;
        // A reply the bridge makes up, often one of the answers the host
        // looks for, so that every road is taken.
        for (std::size_t i = 0; i < kReport; ++i) reply[i] = m_input.Byte();
        const BYTE shape = m_input.Byte() % 4;
        if (shape == 1) reply[0] = 0xA1, reply[3] &= ~0x02;
        if (shape == 2) reply[0] = 0xC1, reply[1] = 0x01, reply[2] = 0x01;
        return 0;
    }
    std::size_t Writes() const { return m_writes; }

private:
    FuzzInput& m_input;
    std::size_t m_writes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    FuzzedBridge bridge(input);
    const BYTE which = input.Byte() % 3;
    const BYTE slave = input.Byte();
    const DWORD length = input.Byte() % 70;
    const DWORD timeoutMs = static_cast<DWORD>(input.Byte()) * 20;
    if (which == 0) {
        BYTE report[kReport] = {};
        QnHid_Write(bridge, slave, report, kReport, timeoutMs);
        // One request, then at most timeout / 20 + 1 polls.
        if (bridge.Writes() > timeoutMs / kHidPollIntervalMs + 2) std::abort();
    } else if (which == 1) {
        std::vector<BYTE> reply(kReport);
        QnHid_Read(bridge, slave, static_cast<BYTE>(length), reply.data(), kReport);
    } else {
        std::vector<BYTE> buffer(length, 0x5A);
        const int result = HidBridgeBlockIn(bridge, slave, 0x24, 0, buffer.data(), length);
        if (result != 0 && buffer != std::vector<BYTE>(length, 0x5A)) std::abort();
        std::vector<BYTE> out(length, 0x11);
        HidBridgeBlockOut(bridge, slave, 0x04, 0, out.data(), length);
    }
    return 0;
}
