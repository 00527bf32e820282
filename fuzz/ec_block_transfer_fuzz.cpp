// The EC block transfers against an EC that answers whatever the input says:
// every port and mapped read gives the input's next byte (round and round),
// under a configuration the input chooses. Every call must end, with 0 or
// 1359, without reading or writing past a buffer.
//
// Every loop of the transfers is bounded (five passes at most, the receive
// cycles by the time-out, each poll and protocol check by its budget, each
// EC wait by its count), but against a dead EC in burst mode the bound is
// millions of port reads; a run stops after kMaxReads reads so that each
// stays short. That is the fuzzer's limit, not a finding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "devicelib/ec_master.h"
#include "devicelib/property_object.h"
#include "devicelib/request_cmd.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kMaxReads = 20000;
struct Enough {};

class ArbitraryEc : public IPropertyEx {
public:
    void Answer(const std::uint8_t* bytes, std::size_t size) {
        m_answers.assign(bytes, bytes + size);
        if (m_answers.empty()) m_answers.push_back(0);
        m_next = 0;
        m_reads = 0;
    }
    int InitProxyDriver() override { return 1; }
    int ZH_UnInitProxyDriver() override { return 1; }
    int Qn_WritePortUCHAR(DWORD, BYTE) override { return 0; }
    int Qn_ReadPortUCHAR(DWORD, BYTE* value) override {
        *value = Next();
        return 0;
    }
    int Qn_MmapWriteMemory(DWORD, const BYTE*, DWORD) override { return 0; }
    int Qn_MmapReadMemory(DWORD, BYTE* buffer, DWORD length) override {
        for (DWORD i = 0; i < length; ++i) buffer[i] = Next();
        return 0;
    }

private:
    BYTE Next() {
        if (++m_reads > kMaxReads) throw Enough{};
        const BYTE value = m_answers[m_next];
        m_next = (m_next + 1) % m_answers.size();
        return value;
    }
    std::vector<BYTE> m_answers;
    std::size_t m_next = 0;
    std::size_t m_reads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ArbitraryEc ec;
    FuzzInput in(data, size);
    EC_CONFIG c;
    const BYTE flags = in.Byte();
    c.m_Custom = flags & 1;
    c.m_ChannelEnable = (flags >> 1) & 1;
    c.m_ECInternalIOPort = (flags >> 2) & 1;
    c.m_EC8byteData = (flags >> 3) & 1;
    c.m_ECBurst = (flags >> 4) & 1;
    const BYTE io = in.Byte();
    c.m_ChannelIoFlag = io & 1;
    c.m_ProtocolIoFlag = (io >> 1) & 1;
    c.m_StatusIoFlag = (io >> 2) & 1;
    c.m_AddressIoFlag = (io >> 3) & 1;
    c.m_CommandIoFlag = (io >> 4) & 1;
    c.m_DataIoFlag = (io >> 5) & 1;
    c.m_CountIoFlag = (io >> 6) & 1;
    const std::uint8_t subTypes[] = {0, 1, 6, 9, 15, 19};
    c.m_SubType = in.Pick(subTypes);
    const BYTE steps = in.Byte();
    c.m_ClearStatusAndSetProtocolWriteBlock = steps & 1;
    c.m_ClearStatusAndSetProtocolReadBlock = (steps >> 1) & 1;
    c.m_SetProtocolReceiveBlock = (steps >> 2) & 1;
    c.m_WriteFlagAtBegin = (steps >> 3) & 1;
    c.m_WriteFlagBeforeCheckStatus = (steps >> 4) & 1;
    c.m_WriteFlagAtGetReceviceBytes = (steps >> 5) & 1;
    c.m_WriteFlagAfterGetReceviceBytes = (steps >> 6) & 1;
    c.m_CmdPortValue2 = (steps >> 7) & 1;
    c.m_MemoryAddr1 = 0xFE0C0000;
    c.m_ProtocolOffset = in.Byte();
    c.m_StatusOffset = in.Byte();
    c.m_AddressOffset = in.Byte();
    c.m_CommandOffset = in.Byte();
    c.m_DataOffset = in.Byte();
    c.m_CountOffset = in.Byte();
    c.m_ReadStatusRegOffset = in.Byte() & 1 ? c.m_AddressOffset : 0;
    c.m_WriteECRegOffsetAtGetReceviceBytes = in.Byte() & 1 ? c.m_DataOffset : 0;
    c.m_StatusCheck = in.Byte();
    c.m_BaseRegAddr = in.Dword();
    const BYTE pair = in.Byte() % 8;
    const BYTE slave = in.Byte();
    const BYTE type = in.Byte();
    const WORD address = static_cast<WORD>(in.Byte() << 8 | in.Byte());
    const BYTE length = in.Byte();
    // Time-outs from 40010 ms on give more cycles; these keep each run short.
    const DWORD timeout = in.Dword() % 40010;
    ec.Answer(in.Rest(), in.RestSize());

    CRequestCMD* cmd = CRequestCMD::GetInstance();
    cmd->ZH_InitProxyDriver(&ec);
    cmd->EnableBurstMode(c.m_ECBurst);
    std::vector<BYTE> block(length, 0x5A);
    int result = 0;
    try {
        CECMaster m(c);
        switch (pair) {
        case 0: result = m.EC_BlockOut(slave, type, address, block.data(), length, timeout); break;
        case 1: result = m.EC_BlockIn(slave, type, address, block.data(), length, timeout); break;
        case 2: result = m.EC_BlockOut64Align(slave, type, address, block.data(), length, timeout); break;
        case 3: result = m.EC_BlockIn64Align(slave, type, address, block.data(), length, timeout); break;
        case 4: result = m.EC_BlockOut2(slave, type, address, block.data(), length, timeout); break;
        case 5: result = m.EC_BlockIn2(slave, type, address, block.data(), length, timeout); break;
        case 6: result = m.EC_BlockOut3(slave, type, address, block.data(), length, timeout); break;
        default: result = m.EC_BlockIn3(slave, type, address, block.data(), length, timeout); break;
        }
        m.EC_UpDateRegAddr(c.m_BaseRegAddr ^ 0x1000);
    } catch (const Enough&) {
        result = 0;
    }
    cmd->EnableBurstMode(0);
    if (result != 0 && result != EC_TRANSFER_FAILED) std::abort();
    return 0;
}
