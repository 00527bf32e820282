// The billboard family end to end on the bench: its life cycle, the opens
// on each road, the request rows with the rules of what a request can carry,
// the resets that close the device, the safety of other vendors' devices and
// a whole update through the generic flow.
#include "devicelib/bb_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devicelib/bb_find.h"
#include "devicelib/bb_pd_dev.h"
#include "devicelib/bb_property.h"
#include "devicelib/universal_flow.h"
#include "platform/win_errors.h"
#include "sim/firmware_image.h"
#include "tests/devicelib/bb_bench.h"
#include "tests/support/temp_folder.h"

namespace devicelib_test {
namespace {

// Gives one JSON member without a comma on either side, so the caller can set it among a device's
// other members. A device that starts with this value is one the finder neither writes to nor
// restarts, which keeps restarts out of the tests built on it.
std::string Registered() { return std::string(R"("registry": {"DeviceInterfaceGUID": ")") + kBillboardGuidText + "\"}"; }

// The maker's billboard device "bb" on root port 1, registered under our
// class, with this chip.
std::string MakerBillboard(const std::string& chip = "{}") {
    // The text opens with a comma because StartDevices pastes it straight after the root hub's
    // entry in its device array. The chip argument must be a whole JSON object, "{}" for the
    // defaults.
    return R"(, {"id": "bb", "kind": "billboard", "parent": "root", "port": 1, )" + Registered() +
           R"(, "chip": )" + chip + "}";
}

// Tests here drive the exported Qn_ calls and then check the simulated device from outside: the
// setup packets on its face, its chip's state, its restarts and the log. Qn_UnInitBB drops every
// log observer, so a test that tears the family down itself and still wants log lines has to
// subscribe the capture again, directly or through InitFamily.
class BBApiTest : public BBBenchTest {
protected:
    // The family open on "bb" by its pair, capture listening, face quiet.
    void OpenMaker(const std::string& chip = "{}") {
        // The order matters: the bench must hold the device before the family looks for it, and
        // the face and log are cleared last so that the traffic of the open does not count in the
        // exact packet lists and line counts of the tests.
        StartDevices(MakerBillboard(chip));
        InitFamily();
        // The product ID comes first and the vendor ID second. A failed ASSERT here leaves only
        // this helper; the calling test's body runs on.
        ASSERT_TRUE(Qn_OpenBBEx(0x8152, 0xE4A2, 0));
        ClearFace("bb");
        log.Clear();
    }
};

// ---- Life cycle ----

TEST_F(BBApiTest, OutsideInitAndUnInitNothingTouchesADevice) {
    StartDevices(MakerBillboard());
    BYTE buffer[32] = {};
    // The calls are stored, not made, so the same list can run in both rounds. The buffer is
    // captured by reference and has to outlive the list.
    const std::vector<std::function<int()>> requests = {
        [] { return Qn_ChangeMCUClkBB(1); },
        [&] { return Qn_CheckCodeCRCValidBB(0, 0, 0x20000, buffer); },
        [] { return Qn_EraseFlashBB(0, 5000); },
        [] { return Qn_FwResetBB(0); },
        [&] { return Qn_GetICStatusBB(buffer, 20); },
        [] { return Qn_ISPValidationBB(1); },
        [&] { return Qn_ReadEfuseBB(0, buffer, 16); },
        [&] { return Qn_ReadFlashBB(0, buffer, 32); },
        [&] { return Qn_WriteFlashBB(0, buffer, 32); },
        [&] { return Qn_ReadMemBB(0, buffer, 32); },
        [&] { return Qn_WriteMemBB(0, buffer, 0); },
        [] { return Qn_ResetCodeBB(1, 1); },
        [] { return Qn_SetDLSlaveAddrBB(1, 0xCC); },
        [] { return Qn_SetDLSlaveAddrSubBB(1, 0xCC); },
        [&] { return Qn_StatusBB(buffer, 32); },
        [] { return Qn_SwResetBB(); },
        [] { return Qn_VdCmdEnableBB(1); },
    };
    // Round 0 runs before any initialisation. The init and uninit at the end of its body set the
    // stage for round 1, so both states meet the same checks; the second pass through that pair
    // leaves the family torn down for the two null checks after the loop.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before Qn_InitBB" : "after Qn_UnInitBB");
        for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i](), -1) << "request " << i;
        EXPECT_FALSE(Qn_OpenBB(0));
        EXPECT_FALSE(Qn_OpenBBEx(0x8152, 0xE4A2, 0));
        EXPECT_FALSE(Qn_CloseBB());
        // The device is registered and matches the pair, so a family that did reach out would
        // leave packets or a restart here. Empty lists show that the -1 and false results came
        // before any contact.
        EXPECT_TRUE(Setups("bb").empty());
        EXPECT_EQ(StateChanges("bb"), Bytes{});
        InitFamily();
        Qn_UnInitBB();
        CMsg::GetInstance()->AddResponder(&log);
    }
    EXPECT_EQ(BBFamilyDevice(), nullptr);
    EXPECT_EQ(BBFamilyProperty(), nullptr);
}

TEST_F(BBApiTest, UnInitWithoutInitOnlyLogsAndDropsTheObservers) {
    // Two captures listen, to show that each observer is dropped and not just one. Both must hold
    // the Qn_UnInitBB line, so it has to be logged before the observers go; the line printed
    // afterwards must reach neither.
    StartDevices(MakerBillboard());
    LogCapture other;
    CMsg::GetInstance()->AddResponder(&other);
    Qn_UnInitBB();
    EXPECT_EQ(log.Count("Qn_UnInitBB, Qn_UnInitBB\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(other.Count("Qn_UnInitBB, Qn_UnInitBB\n", LOG_LEVEL_INFO), 1);
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, "test", "after\n");
    EXPECT_FALSE(log.Has("test, after\n"));
    EXPECT_FALSE(other.Has("test, after\n"));
}

TEST_F(BBApiTest, InitMakesTheFamilysObjectsAndItsPropertyObjectCurrent) {
    StartDevices(MakerBillboard());
    ASSERT_TRUE(Qn_InitBB(false));
    ASSERT_NE(BBFamilyProperty(), nullptr);
    EXPECT_EQ(CRequestCMD::GetInstance()->Property(), BBFamilyProperty());
    ASSERT_NE(BBFamilyFinder(), nullptr);
    // The finder's list holds exactly the family's one device object. The size check after the
    // second Qn_InitBB, which has no Qn_UnInitBB before it, shows that starting over does not add
    // a second entry.
    EXPECT_EQ(BBFamilyFinder()->Devices(), (std::vector<IDev*>{BBFamilyDevice()}));
    EXPECT_NE(BBFamilyFlow(), nullptr);
    // Starting over makes them afresh.
    ASSERT_TRUE(Qn_InitBB(false));
    EXPECT_EQ(CRequestCMD::GetInstance()->Property(), BBFamilyProperty());
    EXPECT_EQ(BBFamilyFinder()->Devices().size(), 1u);
}

// A family that initialised after the billboard family owns the
// dispatcher's object; the billboard teardown leaves it alone.
TEST_F(BBApiTest, AnotherFamilysObjectStaysCurrentAndOpenAfterUnInit) {
    // Stands in for another family's property object and counts the two calls by which a teardown
    // could reach it. Both counters must stay 0 through Qn_UnInitBB.
    class OtherFamily : public IPropertyEx {
    public:
        int InitProxyDriver() override { return 1; }
        int ZH_UnInitProxyDriver() override {
            ++uninits;
            return 1;
        }
        int Qn_CloseDevice() override {
            ++closes;
            return 0;
        }
        int uninits = 0;
        int closes = 0;
    };
    OpenMaker();
    OtherFamily other;
    // This takes over the dispatcher while the billboard device is still open, so Qn_UnInitBB has
    // an open device of its own to deal with and must tell its own object from the current one.
    ASSERT_EQ(CRequestCMD::GetInstance()->ZH_InitProxyDriver(&other), 1);
    Qn_UnInitBB();
    EXPECT_EQ(CRequestCMD::GetInstance()->Property(), &other);
    EXPECT_EQ(other.closes, 0);
    EXPECT_EQ(other.uninits, 0);
    // The dispatcher still points at this local object, which dies at the end of the test body,
    // before TearDown runs. It has to be withdrawn here.
    CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&other);
}

// ---- Opens ----

TEST_F(BBApiTest, OpenTakesTheFirstDeviceUnderOurClassByItsPair) {
    StartDevices(MakerBillboard());
    InitFamily();
    ASSERT_TRUE(Qn_OpenBB(0));
    EXPECT_EQ(log.Count("Qn_OpenBB, Find device dwCount: 1\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("Qn_OpenBB, dwPID: 8152 dwVID: e4a2\n", LOG_LEVEL_INFO), 1);
    EXPECT_TRUE(BBFamilyDevice()->IsOnline());
    EXPECT_EQ(BBFamilyDevice()->DevInst(), Dev("bb"));
    EXPECT_EQ(Qn_VdCmdEnableBB(1), 0);
    EXPECT_EQ(log.Count("Qn_VdCmdEnableBB, Qn_VdCmdEnableBB, return 0\n", LOG_LEVEL_INFO), 1);
    // The result 0 alone shows only that the call succeeded; the chip's level shows that the
    // request arrived and carried its argument.
    EXPECT_EQ(Chip()->VendorLevel(), 1);
    // Closed, requests have no device.
    log.Clear();
    EXPECT_TRUE(Qn_CloseBB());
    EXPECT_EQ(log.Count("Qn_CloseBB, In Qn_CloseBB, Close Device\n", LOG_LEVEL_INFO), 1);
    // Cleared after the close, so that the empty list below speaks for the refused request alone
    // and not for earlier traffic.
    ClearFace("bb");
    EXPECT_EQ(Qn_VdCmdEnableBB(1), -1);
    EXPECT_TRUE(Setups("bb").empty());
}

TEST_F(BBApiTest, AHubRoadDeviceIsNotABillboardToOpenButOpensByItsPair) {
    // The part carries the right pair but is a hub, so the two opens part ways: Qn_OpenBB finds no
    // billboard and fails, while Qn_OpenBBEx matches the pair and picks the second transport in
    // the property object's list.
    StartDevices(R"(, {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8152", "rev": "0101"})");
    InitFamily();
    EXPECT_FALSE(Qn_OpenBB(0));
    EXPECT_EQ(log.Count("Qn_OpenBB, Not KV BillBoard\n", LOG_LEVEL_ERROR), 1);
    ASSERT_TRUE(Qn_OpenBBEx(0x8152, 0xE4A2, 0));
    EXPECT_EQ(BBFamilyProperty()->CurrentTransport(), BBFamilyProperty()->Transports()[1].get()) << "the proxy";
    EXPECT_EQ(Qn_VdCmdEnableBB(1), 0);
    EXPECT_EQ(Chip("hub")->VendorLevel(), 1);
}

TEST_F(BBApiTest, OpenWithAPairNothingMatchesFails) {
    StartDevices(MakerBillboard());
    InitFamily();
    EXPECT_FALSE(Qn_OpenBBEx(0x8153, 0xE4A2, 0));
    EXPECT_EQ(log.Count("Qn_OpenBBEx, Find device failed\n", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(Qn_VdCmdEnableBB(1), -1);
    // The second half repeats the open with nothing attached. The family is torn down before its
    // bench stops, and InitFamily subscribes and clears the capture again, so the counts below
    // start from 0.
    Qn_UnInitBB();
    sim::StopBench();
    StartDevices("");
    InitFamily();
    EXPECT_FALSE(Qn_OpenBB(0));
    EXPECT_EQ(log.Count("Qn_OpenBB, Find device dwCount: 0\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("Qn_OpenBB, Not KV BillBoard\n", LOG_LEVEL_ERROR), 1);
}

// Another vendor's billboard device beside ours is never written to,
// restarted or sent anything, whatever the family is asked.
TEST_F(BBApiTest, AnotherVendorsBillboardDeviceIsNeverWrittenRestartedOrSentAnything) {
    struct Case {
        bool elevated;
        bool openResult;  // Qn_OpenBB: not elevated, ours is not under our class yet
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.elevated ? "elevated" : "not elevated");
        // Neither device starts with the interface GUID. Elevated, ours gets it during the open
        // and Qn_OpenBB succeeds; not elevated, the value cannot be written and only the open by
        // pair works.
        StartDevices(R"(,
          {"id": "bb", "kind": "billboard", "parent": "root", "port": 1},
          {"id": "foreign", "kind": "billboard", "parent": "root", "port": 2, "vid": "1234", "pid": "5678"})",
                     c.elevated ? "" : R"("elevated": false)");
        InitFamily();
        EXPECT_EQ(Qn_OpenBB(0), c.openResult);
        EXPECT_TRUE(Qn_OpenBBEx(0x8152, 0xE4A2, 0));
        EXPECT_EQ(Qn_VdCmdEnableBB(1), 0);
        BYTE status[20] = {};
        EXPECT_EQ(Qn_GetICStatusBB(status, sizeof status), 0);
        EXPECT_EQ(status[11], 0x52);
        Qn_UnInitBB();

        EXPECT_EQ(InterfaceGuidValue("foreign"), "");
        EXPECT_EQ(StateChanges("foreign"), Bytes{});
        EXPECT_TRUE(Setups("foreign").empty());
        EXPECT_EQ(Chip("bb")->VendorLevel(), 1) << "ours got the requests";
        // One disable and one enable, the single restart that registering ours needs. Not elevated
        // there is no registration and so no restart.
        EXPECT_EQ(StateChanges("bb"), c.elevated ? (Bytes{0, 1}) : Bytes{});
        CMsg::GetInstance()->AddResponder(&log);
        sim::StopBench();
    }
}

// ---- Requests ----

TEST_F(BBApiTest, EachRequestGoesOutAsItsRow) {
    OpenMaker();
    BYTE buffer[32] = {};
    // The setup field is the eight-byte USB setup packet: request type, request, then value, index
    // and length, each of these three as two bytes with the low one first.
    struct Case {
        const char* name;
        std::function<int()> call;
        Bytes setup;
    };
    // The arguments are wider than their fields on purpose. The clock's 0x1234 goes out as 0x34
    // and the ISP value 0x101 as 0x01, while the enable value 0x10003 keeps its low 16 bits,
    // 0x0003, and puts the vendor ID 0xE4A2 in the index. The erase address 0x00030001 is split
    // into value 0x0001 and index 0x0003, and its second argument, 30000, is not in the packet.
    // The CRC address 0x20000 becomes bank 1 in the high byte of the value, with a length of 1 for
    // the one result byte.
    const Case cases[] = {
        {"clock", [] { return Qn_ChangeMCUClkBB(0x1234); }, {0x40, 0x06, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"slave", [] { return Qn_SetDLSlaveAddrBB(2, 0xCC); }, {0x40, 0x08, 0x02, 0xCC, 0x00, 0x00, 0x00, 0x00}},
        {"sub slave", [] { return Qn_SetDLSlaveAddrSubBB(3, 0xD4); }, {0x40, 0x0F, 0x03, 0xD4, 0x00, 0x00, 0x00, 0x00}},
        {"enable", [] { return Qn_VdCmdEnableBB(0x10003); }, {0x40, 0x02, 0x03, 0x00, 0xA2, 0xE4, 0x00, 0x00}},
        {"isp", [] { return Qn_ISPValidationBB(0x101); }, {0x40, 0xD9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"erase", [] { return Qn_EraseFlashBB(0x00030001, 30000); }, {0x40, 0xE8, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00}},
        {"ic status", [&] { return Qn_GetICStatusBB(buffer, 20); }, {0xC0, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00}},
        {"status", [&] { return Qn_StatusBB(buffer, 32); }, {0xC0, 0x09, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00}},
        {"efuse", [&] { return Qn_ReadEfuseBB(0x10, buffer, 32); }, {0xC0, 0xD5, 0x00, 0x00, 0x10, 0x00, 0x20, 0x00}},
        {"crc bank 1", [&] { return Qn_CheckCodeCRCValidBB(0, 0x20000, 0x20000, buffer); },
         {0xC0, 0xF4, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}},
        {"crc bank 0", [&] { return Qn_CheckCodeCRCValidBB(0, 0, 0x20000, buffer); },
         {0xC0, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"read mem", [&] { return Qn_ReadMemBB(0x1234, buffer, 8); }, {0xC0, 0x0D, 0x00, 0x00, 0x34, 0x12, 0x08, 0x00}},
        {"write mem", [&] { return Qn_WriteMemBB(0x1234, buffer, 8); },
         {0x40, 0x0E, 0x00, 0x00, 0x34, 0x12, 0x08, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFace("bb");
        // The result is left unchecked because the case is about the packet alone. Comparing with
        // a list of exactly one packet also rules out retries and extra vendor requests.
        c.call();
        EXPECT_EQ(VendorSetups("bb"), std::vector<Bytes>{c.setup});
    }
}

TEST_F(BBApiTest, FlashTransfersGoInPiecesOf4096BytesOverBothFields) {
    OpenMaker(R"({"code": "rom"})");
    Bytes data(10000);
    EXPECT_EQ(Qn_ReadFlashBB(0x1F000, data.data(), static_cast<DWORD>(data.size())), 0);
    // The low 16 address bits travel in the value and the rest in the index. From 0x1F000 the
    // pieces start at 0x1F000, 0x20000 and 0x21000, so the second has to carry into the index
    // (0x0001 to 0x0002). The last is 10000 - 2 * 4096 = 1808 bytes, 0x0710.
    EXPECT_EQ(VendorSetups("bb"), (std::vector<Bytes>{{0xC0, 0xD8, 0x00, 0xF0, 0x01, 0x00, 0x00, 0x10},
                                                      {0xC0, 0xD8, 0x00, 0x00, 0x02, 0x00, 0x00, 0x10},
                                                      {0xC0, 0xD8, 0x00, 0x10, 0x02, 0x00, 0x10, 0x07}}));
    // Comparing the whole buffer checks the seams too: each piece must land behind the one before
    // it, not at the start of the buffer.
    EXPECT_EQ(data, Flash(0x1F000, 10000));
    EXPECT_EQ(log.Count("Qn_ReadFlashBB, Qn_ReadFlashBB -> addr: 0x21000, length: 0x710\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("Qn_ReadFlashBB, Qn_ReadFlashBB -> RequestType: 0xc0, Request: 0xd8\n", LOG_LEVEL_INFO), 3);

    // A piece the chip refuses (it runs past the flash) ends the transfer
    // with its error; the pieces before it were written.
    ASSERT_EQ(Qn_VdCmdEnableBB(3), 0);
    // The enable request just made is a vendor request as well and would otherwise count among the
    // packets below.
    ClearFace("bb");
    const DWORD end = static_cast<DWORD>(Chip()->Settings().flashSize);
    const Bytes zeros(6000, 0x00);
    // The write starts 4096 bytes before the end of the flash, so the first piece fills it exactly
    // and the second, 6000 - 4096 = 1904 bytes, begins at the end and is refused.
    EXPECT_NE(Qn_WriteFlashBB(end - 4096, zeros.data(), static_cast<DWORD>(zeros.size())), 0);
    EXPECT_EQ(VendorSetups("bb").size(), 2u);
    EXPECT_EQ(Flash(end - 4096, 4096), Bytes(4096, 0x00));
}

TEST_F(BBApiTest, WhatARequestCannotCarryIsRefusedBeforeAnythingIsSent) {
    OpenMaker();
    // Static, so the lambdas can use it without a capture. Its 0x10001 bytes cover the longest
    // length that a row passes. The local byte below has no such storage and needs the capture by
    // reference.
    static Bytes big(0x10001);
    BYTE byte = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // A length of 0 succeeds even at an address beyond the 16-bit range (0xFFFF0, 0x20000), so
    // that check comes before the range check. Otherwise address plus length may not pass 0x10000:
    // 0xFF80 + 0x100 is 0x10080 and is refused. A length of 0x10000 does not fit the 16-bit length
    // field. A flash range may not pass 32 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000. The CRC
    // check refuses 0x10000 both as an address and as a length.
    const Case cases[] = {
        {"write mem of 0", [] { return Qn_WriteMemBB(0xFF80, big.data(), 0); }, 0},
        {"read mem of 0", [] { return Qn_ReadMemBB(0xFFFF0, big.data(), 0); }, 0},
        {"efuse of 0", [] { return Qn_ReadEfuseBB(0x20000, big.data(), 0); }, 0},
        {"write mem past 0xFFFF", [] { return Qn_WriteMemBB(0xFF80, big.data(), 0x100); }, ERROR_INVALID_PARAMETER},
        {"read mem past 0xFFFF", [] { return Qn_ReadMemBB(0x10000, big.data(), 1); }, ERROR_INVALID_PARAMETER},
        {"efuse past 0xFFFF", [] { return Qn_ReadEfuseBB(0xFFF0, big.data(), 0x20); }, ERROR_INVALID_PARAMETER},
        {"efuse of 0x10000", [] { return Qn_ReadEfuseBB(0, big.data(), 0x10000); }, ERROR_INVALID_PARAMETER},
        {"status of 0x10000", [] { return Qn_StatusBB(big.data(), 0x10000); }, ERROR_INVALID_PARAMETER},
        {"ic status of 0x10001", [] { return Qn_GetICStatusBB(big.data(), 0x10001); }, ERROR_INVALID_PARAMETER},
        {"crc bank 0x10000", [&] { return Qn_CheckCodeCRCValidBB(0, 0x10000, 0x20000, &byte); },
         ERROR_INVALID_PARAMETER},
        {"crc length", [&] { return Qn_CheckCodeCRCValidBB(0, 0, 0x10000, &byte); }, ERROR_INVALID_PARAMETER},
        {"write flash past 4 GB", [] { return Qn_WriteFlashBB(0xFFFFF000, big.data(), 0x2000); },
         ERROR_INVALID_PARAMETER},
        {"read flash past 4 GB", [] { return Qn_ReadFlashBB(0xFFFFFFFF, big.data(), 2); }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        // The face is not cleared between rows, so one stray packet fails this row and each row
        // after it; look at the first failure.
        EXPECT_TRUE(VendorSetups("bb").empty());
    }
    EXPECT_EQ(log.Count("Qn_CheckCodeCRCValidBB, Qn_CheckCodeCRCValidBB invalid address 0x10000\n", LOG_LEVEL_INFO),
              1);
    // The last bytes of the memory still go.
    EXPECT_EQ(Qn_WriteMemBB(0xFF00, big.data(), 0x100), 0);
    // 0xFF00 + 0x100 is exactly 0x10000, the largest sum allowed, so this pins the limit from the
    // accepted side. It is also the only packet in the list, after all the refusals.
    EXPECT_EQ(VendorSetups("bb"), (std::vector<Bytes>{{0x40, 0x0E, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x01}}));
}

TEST_F(BBApiTest, AResetReturnsItsResultAndClosesTheDevice) {
    struct Case {
        const char* name;
        std::function<int()> call;
        Bytes setup;
    };
    const Case cases[] = {
        {"Qn_FwResetBB", [] { return Qn_FwResetBB(0); }, {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"Qn_SwResetBB", [] { return Qn_SwResetBB(); }, {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"Qn_ResetCodeBB", [] { return Qn_ResetCodeBB(1, 1); }, {0x40, 0xE9, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    // Each reset leaves the device closed, so every case gets its own bench and a fresh open. The
    // family is torn down before its bench stops.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenMaker();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(VendorSetups("bb"), std::vector<Bytes>{c.setup});
        EXPECT_EQ(log.Count(std::string(c.name) + ", " + c.name + ", return 0\n", LOG_LEVEL_INFO), 1);
        EXPECT_FALSE(BBFamilyDevice()->IsOnline());
        EXPECT_EQ(Qn_VdCmdEnableBB(1), -1) << "no device until it is opened again";
        Qn_UnInitBB();
        CMsg::GetInstance()->AddResponder(&log);
        sim::StopBench();
    }
    // A refused reset is returned and logged as an error; the device is
    // closed all the same.
    OpenMaker();
    auto faults = sim::Bench::Current()->Faults("bb");
    // Faults are addressed by request number. Counting from the current total makes the very next
    // request, the reset itself, the one that fails, however many the open has used.
    faults->FailRequest(faults->RequestCount() + 1, 31);
    const int result = Qn_FwResetBB(0);
    EXPECT_NE(result, 0);
    EXPECT_EQ(log.Count("Qn_FwResetBB, Qn_FwResetBB, return " + std::to_string(result) + "\n", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(Qn_VdCmdEnableBB(1), -1);
}

// ---- The generic update over the billboard device ----

class BBUpdateTest : public BBApiTest {
protected:
    // A dual-bank chip running bank 0 in flash code, verifying by CRC.
    void StartUpdate() {
        // With bank 0 running, the update has to go to bank 1, which starts at 0x20000.
        StartDevices(MakerBillboard(R"({"dualBank": true, "runningBank": 0, "verify": "crc"})"));
        InitFamily();
        ASSERT_TRUE(Qn_OpenBBEx(0x8152, 0xE4A2, 0));
        // What the running bank's retire word holds when the reset comes.
        Chip()->AddVendorHandler(sim::HubChip::Direction::Out, 0xE9,
                                 [this](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                     // Runs when the reset request arrives, before the chip acts
                                     // on it, so it catches the flash as the update left it.
                                     // Returning nullopt gives no answer of its own and leaves the
                                     // request to the chip's normal handling.
                                     retireAtReset = Flash(0x7EF0, 2);
                                     return std::nullopt;
                                 });
    }
    // Stays empty as long as no 0xE9 request arrives; the failing update uses that as its proof
    // that no reset was sent.
    Bytes retireAtReset;
};

TEST_F(BBUpdateTest, TheNewImageGoesToTheInactiveBankWhichRunsAfterTheReset) {
    TempFolder folder;
    const Bytes image = sim::MakeStampedImage(0x10000, 41);
    folder.Write("fw.bin", image);
    StartUpdate();
    CUniversalFlow* flow = BBFamilyFlow();
    // The finder must have the file before DevUpdate runs. The path goes through folder.Host,
    // which gives the form that the flow can open.
    ASSERT_TRUE(flow->InitFwFinder(folder.Host("fw.bin")));
    ASSERT_TRUE(flow->DevUpdate());
    EXPECT_EQ(Flash(0x20000, image.size()), image) << "bank 1 holds the image";
    // A result of 2 is the passing one here; the truncated image in the next test gives 1, and its
    // update stops there.
    EXPECT_EQ(log.Count("CBBPDDev::MP_CheckCRC, Check CRC return is 2\n", LOG_LEVEL_DETAIL), 1);
    EXPECT_EQ(retireAtReset, (Bytes{0x00, 0x00})) << "bank 0 retired before the reset";
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(Chip()->RunningBank(), 1);
    EXPECT_EQ(ProgressReports().back(), 100);
    EXPECT_EQ(log.CountHolding("Update Fw Success!spend time is"), 1);
}

TEST_F(BBUpdateTest, ATruncatedImageFileFailsTheCrcCheckAndTheUpdate) {
    TempFolder folder;
    const Bytes image = sim::MakeStampedImage(0x10000, 41);
    // Only the first 0xC000 of the 0x10000 bytes are written to the file. InitFwFinder still
    // accepts it, so the fault shows only when the flash is checked.
    folder.Write("fw.bin", Bytes(image.begin(), image.begin() + 0xC000));
    StartUpdate();
    // Taken before the update so the whole running bank can be compared afterwards. It spans
    // 0x7EF0, so a retire word written too early would show as well.
    const Bytes bank0 = Flash(0, 0x20000);
    CUniversalFlow* flow = BBFamilyFlow();
    ASSERT_TRUE(flow->InitFwFinder(folder.Host("fw.bin")));
    EXPECT_FALSE(flow->DevUpdate());
    EXPECT_EQ(log.Count("CBBPDDev::MP_CheckCRC, Check CRC return is 1\n", LOG_LEVEL_DETAIL), 1);
    EXPECT_EQ(log.Count("CUniversalFlow::DevUpdate, \nfail to check flash\n", LOG_LEVEL_ERROR), 1);
    EXPECT_TRUE(retireAtReset.empty()) << "no reset";
    EXPECT_EQ(Flash(0, 0x20000), bank0) << "the running bank keeps its image and its retire word";
    EXPECT_EQ(Chip()->RunningBank(), 0);
    EXPECT_EQ(ProgressReports().back(), 0);
}

}  // namespace
}  // namespace devicelib_test
