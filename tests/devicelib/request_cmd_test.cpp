// The request dispatcher on a recording property object: the vendor rows it
// builds, paged flash transfers, the CRC check's argument rule, the open
// result, the null-property rule under each operation's own name, the
// family teardown ruling, the OS banner and the busy-wait.
#include "devicelib/request_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "devicelib/msg.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/win_errors.h"
#include "tests/devicelib/bench_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// One recorded vendor request. The defaulted comparison takes in the buffer pointer but not the
// bytes behind it, so a match proves that the caller's own buffer was handed on. PrintTo leaves
// the pointer out, so two requests that print alike in a failure message differ in their buffers.
struct Request {
    BYTE type, request;
    WORD value, index;
    DWORD length, timeout;
    const BYTE* buffer;
    bool operator==(const Request&) const = default;
    friend void PrintTo(const Request& r, std::ostream* os) {
        *os << std::hex << "{" << int(r.type) << "/" << int(r.request) << " v=" << r.value << " i=" << r.index
            << " len=" << std::dec << r.length << " t=" << r.timeout << "}";
    }
};

// Records what it is asked; answers with the results it is given (0 when
// none is left). Its port face is a well-behaved EC: IBF always clear, OBF
// and the burst bit set until burst mode is switched off, the acknowledge
// at the data port.
class RecordingProperty : public IPropertyEx {
public:
    int InitProxyDriver() override {
        ++inits;
        return initResult;
    }
    int ZH_UnInitProxyDriver() override {
        ++uninits;
        return 1;
    }
    // Marks the device open even when openResult reports a failure, so the flag records that the
    // call came and not that it succeeded.
    int Qn_OpenDeviceByDevInst(DWORD devInst) override {
        open = true;
        return openResult;
    }
    int Qn_CloseDevice() override {
        open = false;
        return 0;
    }
    // The request is recorded before the result is chosen, so one that is answered with a failure
    // still shows in the list. The buffer is neither read nor filled. Results go out one per
    // request: {0, 22} lets the first through, fails the second with 22 and answers 0 from then
    // on.
    int Qn_SendVDCmd(BYTE type, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeout) override {
        requests.push_back({type, request, value, index, length, timeout, buffer});
        if (results.empty()) return 0;
        int r = results.front();
        results.pop_front();
        return r;
    }
    // Dropping the status to 0 on the burst-disable command is what lets a wait for the burst bit
    // to clear come to an end. It clears OBF too, and nothing here sets either bit again.
    int Qn_WritePortUCHAR(DWORD port, BYTE value) override {
        Access();
        writes.push_back({port, value});
        if (value == EC_COMMAND_BURST_DISABLE) status = 0;
        return 0;
    }
    // Port 0x66 answers with the status and any other port with dataValue, which therefore serves
    // both as the burst acknowledge and as the register byte read later in the same sequence.
    int Qn_ReadPortUCHAR(DWORD port, BYTE* value) override {
        Access();
        *value = port == 0x66 ? status : dataValue;
        ++reads;
        return 0;
    }

    // After that many port accesses the dispatcher loses this object.
    int dropAfter = -1;
    // Reads and writes are counted together, so dropAfter is a position in the whole port
    // sequence. The first access counts as 1, which is why the default of -1 means that the object
    // is kept.
    int accesses = 0;
    int inits = 0, uninits = 0, initResult = 1, openResult = 0;
    bool open = false;
    std::vector<Request> requests;
    std::deque<int> results;
    std::vector<std::pair<DWORD, BYTE>> writes;
    int reads = 0;
    BYTE status = EC_STATUS_OBF | EC_STATUS_BURST;
    BYTE dataValue = EC_BURST_ACK;

private:
    // Runs inside the port call, so the access that reaches the limit still completes: the test
    // owns this object, and the release takes away just the dispatcher's pointer to it. The loss
    // shows at the dispatcher's next step. Comparing for equality makes the release happen once.
    void Access() {
        if (++accesses == dropAfter) CRequestCMD::GetInstance()->ZH_UnInitProxyDriver();
    }
};

// Puts the shared dispatcher on a recording property and captures its log. The dispatcher outlives
// the test, so whatever a test leaves in it would reach the next one; NullProperty, for one,
// asserts that it starts without a property.
class RequestCmdTest : public ::testing::Test {
protected:
    RequestCmdTest() {
        cmd = CRequestCMD::GetInstance();  // its banner before the capture listens
        CMsg::GetInstance()->AddResponder(&log);
    }
    // The capture is unhooked first, so the release below is not logged into it and CMsg keeps no
    // pointer to a destroyed member. The property must go here, while the member still exists. A
    // property that is local to a test body is already destroyed by now, so such a test has to
    // release it itself. Burst mode is a setting of the dispatcher and is switched off for the
    // next test.
    ~RequestCmdTest() override {
        CMsg::GetInstance()->RemoveResponder(&log);
        if (cmd->Property()) cmd->ZH_UnInitProxyDriver();
        cmd->EnableBurstMode(0);
    }
    // Clearing the log removes the build line that initialisation writes, so tests can compare the
    // whole log with what they expect. The ASSERT leaves this helper and not the calling test.
    void Use(IPropertyEx* p) {
        ASSERT_EQ(cmd->ZH_InitProxyDriver(p), 1);
        log.Clear();
    }

    CRequestCMD* cmd;
    RecordingProperty property;
    LogCapture log;
};

// 0x3000 is 12288 bytes, the longest transfer in the paging table. Tests look at addresses inside
// it, not at its contents.
BYTE g_buffer[0x3000];

// A call on the dispatcher and the single request it must turn into, compared field by field,
// timeout and buffer pointer included.
struct Row {
    const char* name;
    std::function<int(CRequestCMD*)> call;
    Request sent;
};

class VendorRow : public RequestCmdTest, public ::testing::WithParamInterface<Row> {};

// The call is made twice, once answered with 0 and once with 31, so a dispatcher that returned a
// fixed value or turned failures into its own code would be caught. The request is checked after
// the first call, which must have sent exactly one.
TEST_P(VendorRow, SendsItsFieldsAndTimeOutAndPassesTheResultThrough) {
    Use(&property);
    property.results = {0, 31};
    EXPECT_EQ(GetParam().call(cmd), 0);
    ASSERT_EQ(property.requests.size(), 1u);
    EXPECT_EQ(property.requests[0], GetParam().sent);
    EXPECT_EQ(GetParam().call(cmd), 31) << "the property's result, unchanged";
}

// A global, because the table lambdas capture nothing and the expected request needs its address
// as well.
BYTE g_result;

// Where a field is packed, the arguments are chosen so that swapped halves would show. Flash
// address 0x12345678 goes out as value 0x5678 and index 0x1234, low word first. ResetCode(0x01,
// 0x02) becomes 0x0201 and SetDLSlaveAddr(3, 0xCC) becomes 0xCC03, the second argument in the high
// byte. ISPValidation(0x101) keeps just the low byte, 0x01. The CRC check puts the bank in the
// high byte, so address 0x20000 with 5 gives 0x0105. EraseFlash2 passes on the caller's timeout,
// and ISPValidation waits 50000 instead of 5000.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorRow,
    ::testing::Values(
        Row{"FWReset", [](CRequestCMD* c) { return c->Qn_FWReset(0x1234); }, {0x40, 0x00, 0x1234, 0, 0, 5000, nullptr}},
        Row{"VdCmdEnable", [](CRequestCMD* c) { return c->Qn_VdCmdEnable(1); }, {0x40, 0x02, 1, 0xE4A2, 0, 5000, nullptr}},
        Row{"Status", [](CRequestCMD* c) { return c->Qn_Status(g_buffer, 20); }, {0xC0, 0x09, 0, 0, 20, 5000, g_buffer}},
        Row{"GetICStatus", [](CRequestCMD* c) { return c->Qn_GetICStatus(g_buffer, 32); },
            {0xC0, 0x0C, 0, 0, 32, 5000, g_buffer}},
        Row{"WriteFlash2", [](CRequestCMD* c) { return c->Qn_WriteFlash2(0x12345678, g_buffer, 16); },
            {0x40, 0xC8, 0x5678, 0x1234, 16, 5000, g_buffer}},
        Row{"ReadFlash2", [](CRequestCMD* c) { return c->Qn_ReadFlash2(0x00027EF0, g_buffer, 2); },
            {0xC0, 0xD8, 0x7EF0, 0x0002, 2, 5000, g_buffer}},
        Row{"EraseFlash2", [](CRequestCMD* c) { return c->Qn_EraseFlash2(0x20001, 30000); },
            {0x40, 0xE8, 0x0001, 0x0002, 0, 30000, nullptr}},
        Row{"ResetCode", [](CRequestCMD* c) { return c->Qn_ResetCode(0x01, 0x02); }, {0x40, 0xE9, 0x0201, 0, 0, 5000, nullptr}},
        Row{"ISPValidation", [](CRequestCMD* c) { return c->Qn_ISPValidation(0x101); },
            {0x40, 0xD9, 0x01, 0, 0, 50000, nullptr}},
        Row{"SetDLSlaveAddr", [](CRequestCMD* c) { return c->Qn_SetDLSlaveAddr(3, 0xCC); },
            {0x40, 0x08, 0xCC03, 0, 0, 5000, nullptr}},
        Row{"CRCBank0", [](CRequestCMD* c) { return c->Qn_CheckCodeCRCValid(5, 0, 0x20000, &g_result); },
            {0xC0, 0xF4, 0x0005, 0, 1, 5000, &g_result}},
        Row{"CRCBank1", [](CRequestCMD* c) { return c->Qn_CheckCodeCRCValid(5, 0x20000, 0x20000, &g_result); },
            {0xC0, 0xF4, 0x0105, 0, 1, 5000, &g_result}},
        Row{"SendVDCmd", [](CRequestCMD* c) { return c->Qn_SendVDCmd(0xC1, 0x77, 0xFFFF, 0x8000, g_buffer, 9, 123); },
            {0xC1, 0x77, 0xFFFF, 0x8000, 9, 123, g_buffer}}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole list is compared, so order, level 0 and the absence of further lines are checked too.
// The formats differ by row: the option is printed in hex as 0x01, the slave address in decimal,
// so 0xD4 appears as 212. The space after the first line break is part of the text.
TEST_F(RequestCmdTest, RowsLogWhatTheySendFirst) {
    Use(&property);
    cmd->Qn_FWReset(0x0001);
    cmd->Qn_SetDLSlaveAddr(1, 0xD4);
    cmd->Qn_CheckCodeCRCValid(0, 0, 0x20000, &g_result);
    EXPECT_EQ(log.lines,
              (std::vector<LogCapture::Line>{{0, "CRequestCMD::Qn_FWReset, QnHub_FWReset(USHORT uOption=0x01)\n "},
                                             {0, "CRequestCMD::Qn_SetDLSlaveAddr, QnHub_SetDLSlaveAddr -> mode=1, bySlaveAddr=212\n"},
                                             {0, "CRequestCMD::Qn_CheckCodeCRCValid,  -> RequestType: 0xc0, Request: 0xf4\n"}}));
}

// One flash transfer from address 0x1000. The results are used up one per request, and an empty
// list means that every piece succeeds.
struct Paging {
    const char* name;
    bool write;
    DWORD length;
    std::deque<int> results;
    int result;
    std::vector<std::pair<WORD, DWORD>> pieces;  // wValue and length of each request
};

class PagedFlash : public RequestCmdTest, public ::testing::WithParamInterface<Paging> {};

// A piece is identified by the low address word and its length. With 4097 bytes the first piece is
// 4096 at 0x1000 and the second is 1 at 0x2000, whose buffer must start 4096 bytes further on.
// Reads and writes go through the same check, so both must page alike.
TEST_P(PagedFlash, GoesIn4096BytePiecesAndStopsAtTheFirstFailure) {
    Use(&property);
    property.results = GetParam().results;
    const DWORD address = 0x1000;
    const int result = GetParam().write ? cmd->Qn_WriteFlash2(address, g_buffer, GetParam().length)
                                        : cmd->Qn_ReadFlash2(address, g_buffer, GetParam().length);
    EXPECT_EQ(result, GetParam().result);
    std::vector<std::pair<WORD, DWORD>> pieces;
    for (std::size_t i = 0; i < property.requests.size(); ++i) {
        const Request& r = property.requests[i];
        pieces.push_back({r.value, r.length});
        EXPECT_EQ(r.buffer, g_buffer + 4096 * i) << "the buffer moves with the address";
    }
    EXPECT_EQ(pieces, GetParam().pieces);
}

// The lengths sit on the edges of the paging. Length 0 sends nothing and counts as success, and
// 8192 must end after two full pieces without an empty third. In writeSecondFails three pieces are
// due, but the 22 given to the second becomes the result and the third is not sent.
INSTANTIATE_TEST_SUITE_P(
    Table, PagedFlash,
    ::testing::Values(Paging{"readNothing", false, 0, {}, 0, {}},
                      Paging{"read4097", false, 4097, {}, 0, {{0x1000, 4096}, {0x2000, 1}}},
                      Paging{"read8192", false, 8192, {}, 0, {{0x1000, 4096}, {0x2000, 4096}}},
                      Paging{"readFirstFails", false, 4097, {31}, 31, {{0x1000, 4096}}},
                      Paging{"writeNothing", true, 0, {}, 0, {}},
                      Paging{"write4097", true, 4097, {}, 0, {{0x1000, 4096}, {0x2000, 1}}},
                      Paging{"writeSecondFails", true, 12288, {0, 22}, 22, {{0x1000, 4096}, {0x2000, 4096}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pieces past 0xFFFFFFFF would wrap to flash address 0.
TEST_F(RequestCmdTest, AFlashRangePastTheAddressSpaceIsRefusedWithNothingSent) {
    Use(&property);
    // The range is checked as a whole before the first piece: 0xFFFFF000 + 0x1000 would still fit,
    // yet nothing is sent, because the second piece would start at 0x100000000. The read below
    // runs over by a single byte and is refused as well.
    EXPECT_EQ(cmd->Qn_WriteFlash2(0xFFFFF000, g_buffer, 0x2000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cmd->Qn_ReadFlash2(0xFFFFFFFF, g_buffer, 2), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(property.requests.empty());
    // This range ends exactly at 0x100000000, one past the last address, and is allowed. A check
    // that added in 32 bits would see an end of 0 here.
    EXPECT_EQ(cmd->Qn_ReadFlash2(0xFFFFF000, g_buffer, 0x1000), 0) << "the last piece below the end still goes";
    ASSERT_EQ(property.requests.size(), 1u);
    EXPECT_EQ(property.requests[0].value, 0xF000);
}

// A refused check returns 0, the same value as a request that succeeded, so the return value
// cannot tell a caller which it was. The untouched 0x5A is the sign that no answer came. The first
// call has a bad address with a good length, the second the reverse, and each logs its own reason.
TEST_F(RequestCmdTest, CrcCheckWithABadBankOrLengthReturns0SendsNothingAndLeavesTheResult) {
    Use(&property);
    BYTE result = 0x5A;
    EXPECT_EQ(cmd->Qn_CheckCodeCRCValid(0, 0x10000, 0x20000, &result), 0);
    EXPECT_EQ(cmd->Qn_CheckCodeCRCValid(0, 0x20000, 0x10000, &result), 0);
    EXPECT_TRUE(property.requests.empty());
    EXPECT_EQ(result, 0x5A);
    EXPECT_EQ(log.Count("CRequestCMD::Qn_CheckCodeCRCValid,  invalid address 0x10000\n", 0), 1);
    EXPECT_EQ(log.Count("CRequestCMD::Qn_CheckCodeCRCValid,  invalid data length 0x10000\n", 0), 1);
}

// The property's convention is turned round here: its 0 for success becomes 1, and anything else
// becomes 0. Both a positive and a negative code are tried, so a check for one sign alone would
// fail.
TEST_F(RequestCmdTest, OpenDeviceGives1OnlyWhenThePropertyOpenedIt) {
    Use(&property);
    property.openResult = 0;
    EXPECT_EQ(cmd->ZH_OpenDevice(7), 1);
    property.openResult = 5;
    EXPECT_EQ(cmd->ZH_OpenDevice(7), 0);
    property.openResult = -1;
    EXPECT_EQ(cmd->ZH_OpenDevice(7), 0);
}

// A failed initialisation still installs the object, so the caller has to release it all the same.
// The pattern follows the compiler's date and time macros, where a day below 10 is padded with a
// space, as in "Jan  5"; hence the space among the allowed first digits.
TEST_F(RequestCmdTest, InitialisationLogsTheBuildAndReturnsThePropertysResult) {
    property.initResult = 0;
    EXPECT_EQ(cmd->ZH_InitProxyDriver(&property), 0);
    EXPECT_EQ(cmd->Property(), &property) << "kept even though its driver failed";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(log.lines[0].text,
                                 std::regex("CRequestCMD::ZH_InitProxyDriver, QnProxy lib built on [A-Z][a-z]{2} [ 1-3][0-9] "
                                            "[0-9]{4} at [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << log.lines[0].text;
    EXPECT_EQ(cmd->ZH_UnInitProxyDriver(), 1);
    EXPECT_EQ(cmd->Property(), nullptr);
    EXPECT_EQ(log.Count("CRequestCMD::ZH_UnInitProxyDriver, Unload Proxy Driver\n", 0), 1);
}

// The name has two uses: it labels the test case and must match the function name in the logged
// line, so it is spelt exactly as in the dispatcher.
struct Operation {
    const char* name;
    std::function<int(CRequestCMD*)> call;  // -1 for the EC operations, which return nothing
};

// Lets operations without a return value share the check for -1. For them the number proves
// nothing; the log line does.
int Ec(std::function<void(CRequestCMD*)> f, CRequestCMD* c) {
    f(c);
    return -1;
}

class NullProperty : public RequestCmdTest, public ::testing::WithParamInterface<Operation> {};

// Comparing the whole log requires exactly one line, at level 3. An operation built from several
// steps must therefore stop at the first missing property and must not have an inner step report
// under another name. The 0x5A in g_result shows that output bytes stay as the caller left them.
TEST_P(NullProperty, GivesMinus1AndSaysSoUnderItsOwnName) {
    ASSERT_EQ(cmd->Property(), nullptr);
    g_result = 0x5A;
    EXPECT_EQ(GetParam().call(cmd), -1);
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {3, std::string("CRequestCMD::") + GetParam().name + ", Property Object is null!!\n"}}));
    EXPECT_EQ(g_result, 0x5A) << "no result byte is written";
}

// Eight bytes, the size of a USB setup packet. Without a property there is nothing to send it to,
// so its contents do not affect these cases.
const BYTE kSetup[8] = {0xC0, 0x09, 0, 0, 0, 0, 20, 0};

// WriteFlash2 is given 8192 bytes, which would be two pieces, so a loop that carried on after the
// first missing property would log twice. The wait functions are called directly as well: with no
// status to read, they must return instead of polling on.
INSTANTIATE_TEST_SUITE_P(
    Table, NullProperty,
    ::testing::Values(
        Operation{"ZH_UnInitProxyDriver", [](CRequestCMD* c) { return c->ZH_UnInitProxyDriver(); }},
        Operation{"ZH_OpenDevice", [](CRequestCMD* c) { return c->ZH_OpenDevice(1); }},
        Operation{"Qn_CloseDevice", [](CRequestCMD* c) { return c->Qn_CloseDevice(); }},
        Operation{"Qn_SendVDCmd", [](CRequestCMD* c) { return c->Qn_SendVDCmd(0x40, 0, 0, 0, nullptr, 0, 1); }},
        Operation{"Qn_CtlPipeNoDataOut", [](CRequestCMD* c) { return c->Qn_CtlPipeNoDataOut(kSetup); }},
        Operation{"Qn_CtlPipeOut", [](CRequestCMD* c) { return c->Qn_CtlPipeOut(kSetup, g_buffer); }},
        Operation{"Qn_CtlPipeIn", [](CRequestCMD* c) { return c->Qn_CtlPipeIn(kSetup, g_buffer); }},
        Operation{"QnHid_IsKvHid", [](CRequestCMD* c) { return c->QnHid_IsKvHid(1); }},
        Operation{"Qn_WritePortUCHAR", [](CRequestCMD* c) { return c->Qn_WritePortUCHAR(0x66, 0x80); }},
        Operation{"Qn_ReadPortUCHAR", [](CRequestCMD* c) { return c->Qn_ReadPortUCHAR(0x62, &g_result); }},
        Operation{"Qn_MmapWriteMemory", [](CRequestCMD* c) { return c->Qn_MmapWriteMemory(0x1000, g_buffer, 1); }},
        Operation{"Qn_MmapReadMemory", [](CRequestCMD* c) { return c->Qn_MmapReadMemory(0x1000, &g_result, 1); }},
        Operation{"Qn_FWReset", [](CRequestCMD* c) { return c->Qn_FWReset(0); }},
        Operation{"Qn_VdCmdEnable", [](CRequestCMD* c) { return c->Qn_VdCmdEnable(1); }},
        Operation{"Qn_Status", [](CRequestCMD* c) { return c->Qn_Status(&g_result, 1); }},
        Operation{"Qn_GetICStatus", [](CRequestCMD* c) { return c->Qn_GetICStatus(&g_result, 1); }},
        Operation{"Qn_WriteFlash2", [](CRequestCMD* c) { return c->Qn_WriteFlash2(0, g_buffer, 8192); }},
        Operation{"Qn_ReadFlash2", [](CRequestCMD* c) { return c->Qn_ReadFlash2(0, &g_result, 1); }},
        Operation{"Qn_EraseFlash2", [](CRequestCMD* c) { return c->Qn_EraseFlash2(0, 1); }},
        Operation{"Qn_ResetCode", [](CRequestCMD* c) { return c->Qn_ResetCode(1, 1); }},
        Operation{"Qn_ISPValidation", [](CRequestCMD* c) { return c->Qn_ISPValidation(0); }},
        Operation{"Qn_SetDLSlaveAddr", [](CRequestCMD* c) { return c->Qn_SetDLSlaveAddr(0, 0xCC); }},
        Operation{"Qn_CheckCodeCRCValid", [](CRequestCMD* c) { return c->Qn_CheckCodeCRCValid(0, 0, 0x20000, &g_result); }},
        Operation{"ReadGeneralECReg",
                  [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->ReadGeneralECReg(0x66, 0x62, 1, &g_result, 0x80); }, c); }},
        Operation{"WriteGeneralECReg",
                  [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->WriteGeneralECReg(0x66, 0x62, 1, 2, 0x81); }, c); }},
        Operation{"WriteGeneralECFlageReg",
                  [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->WriteGeneralECFlageReg(0x66, 0x62, 0x5A, 1); }, c); }},
        Operation{"WriteOzenCmd3ECReg",
                  [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->WriteOzenCmd3ECReg(0x66, 0x62, 1, 2, 3, 0xAB); }, c); }},
        Operation{"ReadInternalECReg", [](CRequestCMD* c) {
                      return Ec([](CRequestCMD* c) { c->ReadInternalECReg(0x380, 0x381, 0x382, 0, 1, &g_result); }, c);
                  }},
        Operation{"WriteInternalECReg", [](CRequestCMD* c) {
                      return Ec([](CRequestCMD* c) { c->WriteInternalECReg(0x380, 0x381, 0x382, 0, 1, 2); }, c);
                  }},
        Operation{"EnableBurst", [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->EnableBurst(0x66, 0x62); }, c); }},
        Operation{"wait_EC_IBE", [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->wait_EC_IBE(0x66); }, c); }},
        Operation{"wait_EC_IBF", [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->wait_EC_IBF(0x66); }, c); }},
        Operation{"wait_EC_OBF", [](CRequestCMD* c) { return Ec([](CRequestCMD* c) { c->wait_EC_OBF(0x66); }, c); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestCmdTest, ReadFlashChecksThePropertyBeforeEachPiece) {
    Use(&property);
    property.results = {0};
    // The first piece's answer takes the property away before the second.
    struct Dropping : RecordingProperty {
        // The base call records the piece before the property is released. Returning 0 matters:
        // the first piece counts as sent, so the -1 can come just from the check made before the
        // second one.
        int Qn_SendVDCmd(BYTE t, BYTE r, WORD v, WORD i, BYTE* b, DWORD l, DWORD to) override {
            RecordingProperty::Qn_SendVDCmd(t, r, v, i, b, l, to);
            CRequestCMD::GetInstance()->ZH_UnInitProxyDriver();
            return 0;
        }
    } dropping;
    Use(&dropping);
    // 4097 bytes is the shortest read that needs a second piece.
    EXPECT_EQ(cmd->Qn_ReadFlash2(0, g_buffer, 4097), -1);
    EXPECT_EQ(dropping.requests.size(), 1u);
    EXPECT_EQ(log.Count("CRequestCMD::Qn_ReadFlash2, Property Object is null!!\n", 3), 1);
}

// A point in the port sequence at which the property is lost, and the function that must be the
// one to notice.
struct Step {
    int dropAfter;  // port accesses before the property goes
    const char* step;
};

class InnerStep : public RequestCmdTest, public ::testing::WithParamInterface<Step> {};

// A burst-mode register read: IBF status, 0x82, burst-set status, ACK read,
// IBF status, command, IBF status, address, OBF status, data read, IBF
// status, 0x83, burst-clear status, IBF status.
TEST_P(InnerStep, AnEcSequenceThatLosesItsPropertyStopsUnderTheStepsName) {
    Use(&property);
    // Burst mode adds the steps before and after the plain register read, which gives more places
    // to lose the property.
    cmd->EnableBurstMode(1);
    property.dropAfter = GetParam().dropAfter;
    g_result = 0x5A;
    cmd->ReadGeneralECReg(0x66, 0x62, 0x10, &g_result, 0x80);
    EXPECT_EQ(property.accesses, GetParam().dropAfter) << "no port access after the property went";
    EXPECT_EQ(log.Count(std::string("CRequestCMD::") + GetParam().step + ", Property Object is null!!\n", 3), 1);
    // Counted over the whole log, so the functions further out must return quietly once an inner
    // step has reported the loss.
    EXPECT_EQ(log.CountHolding("Property Object is null"), 1);
}

// The number is the last access that still works, so the step named is the one that follows it.
// After access 1, the IBF status, EnableBurst is about to write 0x82 and reports. After access 4,
// the acknowledge, the next wait for IBF reports. Access 5 is that wait's status read, so
// ReadGeneralECReg fails at its own command write. Access 10 is the data read, after which the
// closing steps begin.
INSTANTIATE_TEST_SUITE_P(Table, InnerStep,
                         ::testing::Values(Step{1, "EnableBurst"}, Step{2, "wait_EC_Burst_Set"},
                                           Step{3, "wait_EC_Burst_ACK"}, Step{4, "wait_EC_IBF"},
                                           Step{5, "ReadGeneralECReg"}, Step{10, "wait_EC_IBF"},
                                           Step{11, "DisableBurst"}, Step{12, "wait_EC_Burst_Clear"},
                                           Step{13, "wait_EC_IBF"}),
                         [](const auto& info) { return std::to_string(info.param.dropAfter); });

// Installing the second object replaces the first without shutting its driver down, so the first
// family still has to release its own. Releasing an object that is not current must reach that
// object's driver and leave the current one, its open device and the log alone. Both objects are
// local, so the release at the end also keeps the dispatcher from holding a pointer to a destroyed
// one.
TEST_F(RequestCmdTest, AFamilyReleasingItsObjectLeavesAnotherFamilysCurrentAndOpen) {
    RecordingProperty ec, billboard;
    Use(&ec);
    Use(&billboard);
    ASSERT_EQ(cmd->ZH_OpenDevice(3), 1);
    EXPECT_EQ(cmd->ZH_UnInitProxyDriver(&ec), 1);
    EXPECT_EQ(ec.uninits, 1) << "the family's own driver went down";
    EXPECT_EQ(cmd->Property(), &billboard);
    EXPECT_TRUE(billboard.open);
    EXPECT_EQ(billboard.uninits, 0);
    EXPECT_FALSE(log.Has("CRequestCMD::ZH_UnInitProxyDriver, Unload Proxy Driver\n"));

    EXPECT_EQ(cmd->ZH_UnInitProxyDriver(&billboard), 1);
    EXPECT_FALSE(billboard.open) << "its own device closed";
    EXPECT_EQ(cmd->Property(), nullptr);
    EXPECT_EQ(log.Count("CRequestCMD::ZH_UnInitProxyDriver, Unload Proxy Driver\n", 0), 1);
}

// The delay is measured on the virtual clock, so the waits can be compared exactly instead of
// within a tolerance. The value -5 matters because, taken as unsigned, it would become an enormous
// wait.
TEST(DelayMicroseconds, SpinsOnTheCounterForThatLongAndNotAtAllForNothing) {
    platform::ResetClockForTesting();
    auto& clock = platform::VirtualClock::Instance();
    for (int none : {0, -5}) {
        const auto before = clock.NowMicroseconds();
        DelayMicroseconds(none);
        EXPECT_EQ(clock.NowMicroseconds(), before) << none;
    }
    for (int us : {1, 10, 100, 2000}) {
        const auto before = clock.NowMicroseconds();
        DelayMicroseconds(us);
        EXPECT_EQ(clock.NowMicroseconds() - before, static_cast<std::uint64_t>(us)) << us;
    }
}

// ---- The banner, from the bench's registry, ntdll and WOW64 ----

class BannerTest : public devicelib_test::BenchTest {
protected:
    // Takes the machine part as JSON text. The bench has to be running before GetInstance, because
    // the first call in the process builds the dispatcher and logs a banner from whatever system
    // it finds. That happens once, so the tests call LogOsBanner themselves, after the log is
    // cleared.
    void Bench(const std::string& machine) {
        Start(R"({"machine": )" + machine + "}");
        CRequestCMD::GetInstance();  // built once, before the capture looks
        log.Clear();
    }
    // Works on the running bench's registry, so it must come after Bench. With the value deleted,
    // a test does not depend on what the bench supplies when its JSON has no ubr.
    static void DeleteUbr() {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        RegDeleteValueW(key, L"UBR");
        RegCloseKey(key);
    }
};

// UBR is appended as a fourth part of the version: build 22631 with ubr 4037 gives
// 10.0.22631.4037.
TEST_F(BannerTest, NamesTheProductTheVersionWithUbrAndTheNativeMachine) {
    Bench(R"({"arch": "arm64", "os": {"major": 10, "minor": 0, "build": 22631, "productName": "Windows 11 Pro", "ubr": 4037}})");
    CRequestCMD::LogOsBanner();
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {0, "CRequestCMD::CRequestCMD, OS Type:Windows 11 Pro OS Version:10.0.22631.4037 Platform:ARM64\n"}}));
}

// The missing function must cost neither the banner nor its platform part.
TEST_F(BannerTest, WithoutIsWow64Process2TheSystemInfoNamesTheMachine) {
    Bench(R"({"arch": "x64", "missingFunctions": ["kernel32!IsWow64Process2"],
              "os": {"major": 10, "minor": 0, "build": 19045, "productName": "Windows 10 Pro", "ubr": 3803}})");
    CRequestCMD::LogOsBanner();
    EXPECT_EQ(log.Count("CRequestCMD::CRequestCMD, OS Type:Windows 10 Pro OS Version:10.0.19045.3803 Platform:x64\n", 0), 1);
}

// From version 10 on, UBR is required: without it the error line takes the place of the banner,
// and no shortened version is logged.
TEST_F(BannerTest, VersionTenWithoutUbrGivesNoBanner) {
    Bench(R"({"arch": "x64", "os": {"major": 10, "minor": 0, "build": 19045, "productName": "Windows 10 Pro"}})");
    DeleteUbr();
    CRequestCMD::LogOsBanner();
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{{3, "CRequestCMD::CRequestCMD, Query UBR failed.\n"}}));
}

// The value is missing here too, but with major version 6 that is no error, and the version simply
// has three parts.
TEST_F(BannerTest, BeforeVersionTenUbrIsNotAskedFor) {
    Bench(R"({"arch": "x86", "os": {"major": 6, "minor": 1, "build": 7601, "productName": "Windows 7 Ultimate"}})");
    DeleteUbr();
    CRequestCMD::LogOsBanner();
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {0, "CRequestCMD::CRequestCMD, OS Type:Windows 7 Ultimate OS Version:6.1.7601 Platform:x86\n"}}));
}

// The version is left out altogether, not printed as zeros. With no major version known, the UBR
// rule for version 10 does not apply either, so the deleted value causes no error although the
// bench describes version 10.
TEST_F(BannerTest, WithoutNtdllsVersionsTheBannerHasNoVersionAndNoUbr) {
    Bench(R"({"arch": "x64", "missingFunctions": ["ntdll!RtlGetNtVersionNumbers"],
              "os": {"major": 10, "productName": "Windows 10 Pro"}})");
    DeleteUbr();
    CRequestCMD::LogOsBanner();
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{{0, "CRequestCMD::CRequestCMD, OS Type:Windows 10 Pro Platform:x64\n"}}));
}

}  // namespace
