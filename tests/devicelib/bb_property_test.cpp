// The billboard property object and its two transports on the bench: WinUSB
// on the billboard devices bound to it, the KovUpx proxy driver on the
// maker's hub-class billboard parts, and the proxy driver shared with the
// hub family.
#include "devicelib/bb_property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/hub_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/kov_upx.h"
#include "devicelib/upx_transfers.h"
#include "devicelib/winusb_transfers.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"
#include "sim/bench.h"
#include "sim/hub_chip.h"
#include "sim/kov_upx_driver.h"
#include "sim/usb_hub_face.h"
#include "tests/support/hub_bench_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<BYTE>;

// A bare JSON member without braces, made to be spliced into a device object. Holding this
// registration is what separates "bb" from "plain" in the bench below.
const char* const kRegistered = R"("registry": {"DeviceInterfaceGUID": "{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}"})";

// "bb" is a billboard device registered under our class, "plain" one that
// is not, "bbhub" one of the maker's hub-class billboard parts.
std::string Bench(const std::string& machine = "", const std::string& bbExtra = "") {
    // Both arguments are raw JSON. The machine text goes between its own braces, while bbExtra
    // follows another member and so must begin with a comma when it is not empty. The proxy tests
    // rely on the location text of "bbhub", whose port number 12 differs from its tree port 2.
    return R"({"machine": {)" + machine + R"(},
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "bb", "kind": "billboard", "parent": "root", "port": 1, )" + std::string(kRegistered) + bbExtra + R"(},
    {"id": "plain", "kind": "billboard", "parent": "root", "port": 3, "pid": "8151"},
    {"id": "bbhub", "kind": "makerHub", "parent": "root", "port": 2, "pid": "8152", "usb": 2,
     "locationInfo": "Port_#0012.Hub_#0003"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 4}
  ]})";
}

// The log listens from construction to destruction and must be taken off the CMsg singleton before
// it dies, or the singleton would keep a dangling pointer. The bench is not started here: each
// test picks its own machine with Start.
class BBPropertyTest : public HubBenchFixture {
protected:
    BBPropertyTest() { CMsg::GetInstance()->AddResponder(&log); }
    ~BBPropertyTest() override { CMsg::GetInstance()->RemoveResponder(&log); }

    static DWORD Dev(const std::string& id) { return sim::Bench::Current()->Tree().DevInstOf(id); }
    static std::shared_ptr<sim::HubChip> Chip(const std::string& id) { return sim::Bench::Current()->HubChipOf(id); }
    // This is the virtual clock, which is why the tests can sleep for half a minute and compare
    // elapsed times exactly.
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

    // Asks the service manager whether the driver is installed. The handle is already closed when
    // it is compared at the end, which is fine because only its being null or not matters.
    static bool ServiceExists() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, L"KovUpx", SERVICE_QUERY_STATUS) : nullptr;
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        return service != nullptr;
    }

    // The eight bytes the chip was handed last, or none.
    static Bytes LastSetup(const std::string& id) {
        auto& trace = Chip(id)->Trace();
        // An empty trace has no last entry, so it must be caught before back() is called.
        if (trace.Size() == 0) return {};
        return trace.Entries().back().bytes;
    }

    LogCapture log;
};

// ---- The property object ----

TEST_F(BBPropertyTest, AWinUsbDeviceOpensOnWinUsbAndTheProxyIsNeverAsked) {
    Start(Bench());
    CBBProperty property;
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    // Transport 0 is WinUSB and transport 1 the proxy. Which one is current shows which of them
    // accepted the device.
    EXPECT_EQ(property.CurrentTransport(), property.Transports()[0].get());
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 0);
    EXPECT_FALSE(ServiceExists()) << "the proxy driver was never installed";
    BYTE none = 0;
    // A zero-length request may carry a non-null data pointer here; the next test sends the same
    // request with a null one.
    EXPECT_EQ(property.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, &none, 0, 5000), 0);
    EXPECT_EQ(Chip("bb")->VendorLevel(), 1);
}

TEST_F(BBPropertyTest, AHubClassBillboardPartOpensOnTheProxyTransport) {
    Start(Bench());
    CBBProperty property;
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    // WinUSB does not take this part, so the open moves on to the second transport.
    EXPECT_EQ(property.CurrentTransport(), property.Transports()[1].get());
    EXPECT_EQ(property.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), 0);
    EXPECT_EQ(Chip("bbhub")->VendorLevel(), 1);
    EXPECT_EQ(property.Qn_CloseDevice(), 0);
    // The proxy transport was the driver's only user in this process, so closing it brings the
    // count to 0 and the service is removed with it.
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 0);
    EXPECT_FALSE(ServiceExists()) << "its last user let the driver go";
}

TEST_F(BBPropertyTest, ASecondOpenClosesTheCurrentTransportFirst) {
    Start(Bench());
    CBBProperty property;
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    // The property has one current transport at a time. Opening "bbhub" closes the WinUSB handle
    // first, and opening "bb" again gives the proxy driver back, seen as the use count going from
    // 1 to 0.
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_CloseDevice, Close Winusb Handle\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 1);
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    EXPECT_EQ(property.CurrentTransport(), property.Transports()[0].get());
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 0) << "the proxy transport was closed";
    // A device instance that does not exist fails on both transports. The previous transport was
    // closed before the attempt, so a failed open leaves none current instead of falling back to
    // "bb".
    EXPECT_EQ(property.Qn_OpenDeviceByDevInst(Dev("hub") + 1000), -1);
    EXPECT_EQ(property.CurrentTransport(), nullptr);
}

TEST_F(BBPropertyTest, WithoutACurrentTransportEveryOperationIsRefused) {
    Start(Bench());
    CBBProperty property;
    BYTE setup[8] = {0x40, 0xF6, 0, 0, 0, 0, 0, 0};
    BYTE data[4] = {};
    // The 7 is a marker: a refused Qn_GetSpeed must leave the caller's variable untouched.
    DWORD speed = 7;
    EXPECT_EQ(property.Qn_CloseDevice(), -1);
    EXPECT_EQ(property.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), -1);
    EXPECT_EQ(property.Qn_CtlPipeNoDataOut(setup), -1);
    EXPECT_EQ(property.Qn_CtlPipeOut(setup, data), -1);
    EXPECT_EQ(property.Qn_CtlPipeIn(setup, data), -1);
    EXPECT_EQ(property.Qn_GetSpeed(&speed), -1);
    EXPECT_EQ(speed, 7u);
    EXPECT_EQ(property.Qn_OpenDeviceByDevInst(Dev("plain")), -1) << "elevated: only our class is asked";
    EXPECT_EQ(Chip("plain")->Trace().Size(), 0u);
    // Un-initialising reports success even though no proxy driver was ever in use.
    EXPECT_EQ(property.ZH_UnInitProxyDriver(), 1);
}

TEST_F(BBPropertyTest, NotElevatedADeviceOnlyUnderTheGenericClassOpens) {
    Start(Bench(R"("elevated": false)"));
    CBBProperty property;
    // The same device is refused in the test above, where the process is elevated. Without
    // elevation the search also covers the generic class, so "plain" is found.
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("plain")), 0);
    EXPECT_EQ(property.CurrentTransport(), property.Transports()[0].get());
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_OpenDeviceByDevInst, Current process is run on non-administrator "
                        "privilege\n",
                        LOG_LEVEL_DETAIL),
              1);
    // A hub-class part is under the generic class too, but WinUSB does not
    // serve it, and without elevation the proxy driver cannot be installed.
    EXPECT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bbhub")), -1);
    EXPECT_EQ(log.CountHolding("CUpxTransfers::Qn_OpenDeviceByDevInst, KovUpx_Init Fail,ErrorCode is"), 1);
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_OpenDeviceByDevInst, Init WinUsbHandle Fail.Error Code is 1\n",
                        LOG_LEVEL_ERROR),
              1);
}

TEST_F(BBPropertyTest, IsBBDeviceOnlyForDevicesOfOurClass) {
    Start(Bench());
    CBBProperty property;
    // The question is answered from the device instance alone; no device has been opened on this
    // property.
    EXPECT_EQ(property.IsBBDevice(Dev("bb")), 1);
    EXPECT_EQ(property.IsBBDevice(Dev("plain")), 0);
    EXPECT_EQ(property.IsBBDevice(Dev("bbhub")), 0);
}

TEST_F(BBPropertyTest, InitProxyDriverLogsTheTopologyOrItsAbsence) {
    Start(Bench());
    CBBProperty property;
    EXPECT_EQ(property.InitProxyDriver(), 1);
    ASSERT_EQ(log.CountHolding("CBBProperty::InitProxyDriver, BB TopoTree:\nROOT HUB - USBXHCI (BDF:0.20.0)\n"), 1);
    // The second bench holds a hub but no billboard part. InitProxyDriver still returns 1, so a
    // missing topology is only logged and is no failure. The log survives the change of bench and
    // is cleared to keep the first run's lines out.
    sim::StopBench();
    Start(R"({"devices": [{"id": "xhci", "kind": "hostController"},
                          {"id": "root", "kind": "rootHub", "parent": "xhci"},
                          {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1}]})");
    log.Clear();
    EXPECT_EQ(property.InitProxyDriver(), 1);
    EXPECT_EQ(log.Count("CBBProperty::InitProxyDriver, Failed to get BB topo tree\n", LOG_LEVEL_DETAIL), 1);
}

// ---- WinUSB ----

TEST_F(BBPropertyTest, WinUsbOpenOfDeviceInstanceZeroReturnsAtOnce) {
    Start(Bench());
    CWinUsbTransfers usb;
    EXPECT_EQ(usb.Qn_OpenDeviceByDevInst(0), -1);
    EXPECT_EQ(log.CountHolding("dwInst is"), 0) << "the device was never looked for";
    // A bare transport returns 0 when closed unopened, whereas the property object returns -1
    // without a current transport. The calls after it need an open handle and fail.
    EXPECT_EQ(usb.Qn_CloseDevice(), 0) << "closing an unopened transport";
    DWORD speed = 0;
    EXPECT_EQ(usb.Qn_GetSpeed(&speed), -1);
    EXPECT_EQ(usb.Qn_TurnOnSS(0), -1);
    EXPECT_EQ(usb.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), -1);
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_SendVDCmd, Error,Can't Open WinUSBHandle.\n", LOG_LEVEL_ERROR), 1);
}

TEST_F(BBPropertyTest, WinUsbSpeedMapsOnlyWinUsbsOneAndThree) {
    struct Case {
        int winUsb;
        DWORD speedClass;
    };
    // WinUSB's 1 becomes class 1 and its 3 becomes class 2; the 2 in between is not known and
    // gives 0. The output starts at 99, so the 0 must really have been written.
    for (const Case& c : {Case{1, 1}, Case{2, 0}, Case{3, 2}}) {
        Start(Bench("", ", \"speed\": " + std::to_string(c.winUsb)));
        CWinUsbTransfers usb;
        ASSERT_EQ(usb.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
        DWORD speed = 99;
        EXPECT_EQ(usb.Qn_GetSpeed(&speed), 0);
        EXPECT_EQ(speed, c.speedClass) << "WinUSB speed " << c.winUsb;
        usb.Qn_CloseDevice();
        sim::StopBench();
    }
}

// A request waits for at most 10 s, whatever the caller asked for; one the
// device has not answered by then is cancelled and never completes into
// the caller's buffer.
TEST_F(BBPropertyTest, WinUsbWaitsAtMostTenSecondsAndCancelsWhatIsLate) {
    // The device answers after 20 s. The caller asks for 30 s, which would be enough, so the
    // failure after exactly 10 s can only come from the cap.
    Start(Bench("", R"(, "faults": {"delayUs": 20000000})"));
    CWinUsbTransfers usb;
    ASSERT_EQ(usb.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    Bytes status(20, 0xAA);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(usb.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, status.data(), 20, 30000), static_cast<int>(WAIT_TIMEOUT_ERROR));
    EXPECT_EQ(NowMs() - start, 10000u);
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_SendVDCmd, Timeout > 10s,Set Timeout = 10 s \n", LOG_LEVEL_INFO), 1);
    // This sleep ends 40 s after the start, well past the answer at 20 s. A transfer left pending
    // would by then have overwritten the 0xAA bytes.
    Sleep(30000);
    EXPECT_EQ(status, Bytes(20, 0xAA));
}

// The chip needs 12 s for a whole-flash erase: over WinUSB the 30000 ms the
// caller allows are cut to 10 s, so the erase reports a time-out while the
// chip goes on erasing. The cancelled transfer completes nothing later, and
// the next request is answered by itself.
TEST_F(BBPropertyTest, AWinUsbEraseLongerThanTenSecondsTimesOut) {
    Start(Bench("", R"(, "chip": {"code": "rom", "chipEraseMs": 12000})"));
    CWinUsbTransfers usb;
    ASSERT_EQ(usb.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    ASSERT_EQ(usb.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), 0);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(usb.Qn_SendVDCmd(0x40, 0xE8, 1, 0, nullptr, 0, 30000), static_cast<int>(WAIT_TIMEOUT_ERROR));
    EXPECT_EQ(NowMs() - start, 10000u);
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_SendVDCmd, Timeout > 10s,Set Timeout = 10 s \n", LOG_LEVEL_INFO), 1);
    // 10 s have passed at the time-out and 5 more pass here, so the 12 s erase has ended when the
    // status is read.
    Sleep(5000);
    Bytes status(20, 0xAA);
    ASSERT_EQ(usb.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, status.data(), 20, 5000), 0);
    // The PID sits in the status low byte first: byte 11 is 0x52 and byte 12 is 0x81.
    EXPECT_EQ(MAKEWORD(status[11], status[12]), 0x8152);
    Bytes flash(16, 0);
    ASSERT_EQ(usb.Qn_SendVDCmd(0xC0, 0xD8, 0, 0, flash.data(), 16, 5000), 0);
    EXPECT_EQ(flash, Bytes(16, 0xFF)) << "the chip did erase";
}

// A transfer to a device that has left the bus fails with its own error at
// once, not with a time-out after the whole wait.
TEST_F(BBPropertyTest, AWinUsbTransferToAGoneDeviceFailsAtOnce) {
    Start(Bench());
    CWinUsbTransfers usb;
    ASSERT_EQ(usb.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    ASSERT_EQ(sim::Bench::Current()->Replug(Dev("bb"), 0, 1000), 0u);
    // Gives the device time to leave the bus, while the transport still holds the handle it opened
    // before.
    Sleep(2000);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(usb.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(NowMs() - start, 0u);
    // The log prints the code in hex: 48f is 1167, ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_EQ(log.Count("CWinUsbTransfers::Qn_SendVDCmd, Send FAIL,Last Error Code is 48f\n", LOG_LEVEL_ERROR), 1);
}

TEST_F(BBPropertyTest, WinUsbRefusesALengthTheSetupPacketCannotCarry) {
    Start(Bench());
    CWinUsbTransfers usb;
    ASSERT_EQ(usb.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    // The length field of a setup packet has 16 bits. 0x10000 is one more than it can hold and
    // would be cut to 0, so the request is refused before anything reaches the chip.
    Bytes big(0x10000);
    EXPECT_EQ(usb.Qn_SendVDCmd(0x40, 0xC8, 0, 0, big.data(), 0x10000, 5000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Chip("bb")->Trace().Size(), 0u);
}

TEST_F(BBPropertyTest, WinUsbAutoSuspendPolicy) {
    Start(Bench());
    CWinUsbTransfers usb;
    ASSERT_EQ(usb.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    // The previous state comes back as 0xFFFFFFFF for on and 0 for off. The 5 is neither, so a
    // call that did not fill it in would show.
    DWORD previous = 5;
    EXPECT_EQ(usb.Qn_TurnOffSS(Dev("bb"), &previous), 0);
    EXPECT_EQ(previous, 0xFFFFFFFFu) << "it was on";
    EXPECT_EQ(usb.Qn_TurnOffSS(Dev("bb"), &previous), 0);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(usb.Qn_TurnOnSS(Dev("bb")), 0);
    // The output pointer may be left out. The next call reads 0, which shows that this one did
    // switch the policy off after it had been turned on.
    EXPECT_EQ(usb.Qn_TurnOffSS(Dev("bb")), 0);
    EXPECT_EQ(usb.Qn_TurnOffSS(Dev("bb"), &previous), 0);
    EXPECT_EQ(previous, 0u);
}

// ---- Both transports ----

// A flash erase needs vendor-command level 3: at level 0 the chip stalls it,
// and the request fails on either road.
TEST_F(BBPropertyTest, AStalledRequestFailsOnBothTransports) {
    Start(Bench());
    struct Case {
        const char* id;
        int error;
    };
    // The two roads report the same stall in different number ranges: WinUSB gives a Win32 error,
    // the proxy the USBD status of the URB. A caller using both can rely on non-zero, not on one
    // code.
    for (const Case& c : {Case{"bb", ERROR_GEN_FAILURE}, Case{"bbhub", static_cast<int>(sim::USBD_STATUS_STALL_PID)}}) {
        CBBProperty property;
        ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev(c.id)), 0) << c.id;
        EXPECT_EQ(property.Qn_SendVDCmd(0x40, 0xE8, 1, 0, nullptr, 0, 30000), c.error) << c.id;
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // entry begins with "refused". The chip itself turned the request down.
        EXPECT_EQ(Chip(c.id)->Trace().Entries().back().what.rfind("refused", 0), 0u) << c.id;
    }
}

// ---- The proxy transport ----

TEST_F(BBPropertyTest, ProxyOpenTakesThePortFromTheLocationInformation) {
    Start(Bench());
    CUpxTransfers upx;
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    // "Port_#0012" is read as decimal 12. The tree port of the device is 2, so the number cannot
    // have come from there.
    EXPECT_EQ(upx.Device().dwDevLocation[0], 12u);
    EXPECT_EQ(upx.Device().dwLocationCount, 1u);
    // The magic is compared by an explicit length of four characters and need not end in a zero.
    EXPECT_EQ(std::string(upx.Device().magic, 4), "QNHD");
    EXPECT_NE(upx.Device().qwProxyContext, 0u);
    EXPECT_EQ(upx.Device().dwDevInst, 0u);
}

TEST_F(BBPropertyTest, ProxyOpenOfADeviceWithoutAHubInterfaceFails) {
    Start(Bench());
    CUpxTransfers upx;
    EXPECT_NE(upx.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
    EXPECT_EQ(upx.Device().qwProxyContext, 0u);
    // The driver is taken into use before the device's hub interface is looked for, and a failed
    // open does not give it back. The close that follows must therefore be called even after a
    // failure.
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 1) << "kept until the next close";
    EXPECT_EQ(upx.Qn_CloseDevice(), 0);
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 0);
}

// Only the hub's I2C requests go out raw, their direction taken from
// bRequest, whatever bmRequestType's bit 7 says.
TEST_F(BBPropertyTest, ProxyRawPacketsAreTheI2cRequestsOnly) {
    Start(Bench());
    CUpxTransfers upx;
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    auto driver = sim::RunningKovUpx();
    ASSERT_NE(driver, nullptr);
    // Opening has already put entries in the driver's trace, so the refusals below are measured
    // against this count and not against zero.
    const std::size_t sent = driver->Trace().Size();

    BYTE other[8] = {0xC0, 0x04, 0, 0, 0, 0, 4, 0};
    BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(upx.Qn_CtlPipeIn(other, data), -1);
    EXPECT_EQ(upx.Qn_CtlPipeOut(other, data), -1);
    // Request 0x04 would be refused with -1 anyway. The different code shows that the null buffer
    // is checked before the request is.
    EXPECT_EQ(upx.Qn_CtlPipeOut(other, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(driver->Trace().Size(), sent) << "nothing was sent";

    // The I2C configuration without data: a URB of length 0.
    const BYTE configure[8] = {0x40, 0xF6, 0x01, 0xD4, 0x80, 0x80, 0, 0};
    EXPECT_EQ(upx.Qn_CtlPipeNoDataOut(configure), 0);
    EXPECT_EQ(LastSetup("bbhub"), Bytes(configure, configure + 8));

    // An I2C write through Qn_CtlPipeIn still goes out with its data, even
    // with bit 7 of its bmRequestType set.
    Bytes received;
    // The handler is registered for the In direction because bit 7 of the packet's first byte is
    // set. It copies the data stage as it arrives at the chip, so 1, 2, 3, 4 in it proves that the
    // bytes went out and were not read in.
    Chip("bbhub")->AddVendorHandler(sim::HubChip::Direction::In, 0xC6,
                                    [&](const sim::SetupPacket&, std::span<BYTE> stage) {
                                        received.assign(stage.begin(), stage.end());
                                        return std::optional<sim::UsbAnswer>(sim::UsbAnswer{0, 0});
                                    });
    BYTE write[8] = {0xC0, 0xC6, 0x01, 0, 0, 0, 4, 0};
    EXPECT_EQ(upx.Qn_CtlPipeIn(write, data), 0);
    EXPECT_EQ(received, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(LastSetup("bbhub"), Bytes(write, write + 8));
}

TEST_F(BBPropertyTest, ProxyVendorRequestFailsWithTheStatusOfARefusal) {
    Start(Bench());
    CUpxTransfers upx;
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    Bytes status(20, 0);
    // The chip is still at level 0 and refuses even a status read. Once request 0x02 has set level
    // 1, the identical read succeeds.
    EXPECT_EQ(upx.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, status.data(), 20, 5000),
              static_cast<int>(sim::USBD_STATUS_STALL_PID));
    ASSERT_EQ(upx.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), 0);
    ASSERT_EQ(upx.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, status.data(), 20, 5000), 0);
    EXPECT_EQ(MAKEWORD(status[11], status[12]), 0x8152);
    Bytes big(0x10000);
    const std::size_t seen = Chip("bbhub")->Trace().Size();
    // The same 16-bit limit holds on this road, and the unchanged chip trace shows that the
    // request was stopped on the host.
    EXPECT_EQ(upx.Qn_SendVDCmd(0x40, 0xC8, 0, 0, big.data(), 0x10000, 5000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Chip("bbhub")->Trace().Size(), seen);
}

// The proxy transport passes the caller's time-out on uncut; an answer
// later than that fails the request.
TEST_F(BBPropertyTest, AProxyRequestAnsweredAfterItsTimeoutFails) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bbhub", "kind": "makerHub", "parent": "root", "port": 2, "pid": "8152", "usb": 2,
       "chip": {"code": "rom", "chipEraseMs": 12000}}
    ]})");
    CUpxTransfers upx;
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    ASSERT_EQ(upx.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), 0);
    std::uint64_t start = NowMs();
    // The erase needs 12 s and is allowed 5, so it fails after exactly the caller's own time, with
    // the driver's time-out error instead of WinUSB's.
    EXPECT_EQ(upx.Qn_SendVDCmd(0x40, 0xE8, 1, 0, nullptr, 0, 5000), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(NowMs() - start, 5000u);
    // The chip goes on with the first erase. At 15 s in all it is finished, so the second erase
    // starts on an idle chip and its 12000 ms are its own.
    Sleep(10000);
    start = NowMs();
    EXPECT_EQ(upx.Qn_SendVDCmd(0x40, 0xE8, 1, 0, nullptr, 0, 30000), 0) << "no cap on this road";
    EXPECT_EQ(NowMs() - start, 12000u);
}

TEST_F(BBPropertyTest, ProxySpeedClassComesFromTheDeviceDescriptor) {
    struct Case {
        WORD bcdUsb;
        BYTE deviceClass;
        BYTE protocol;
        DWORD speedClass;
    };
    Start(Bench());
    auto face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("bbhub"));
    ASSERT_NE(face, nullptr);
    CUpxTransfers upx;
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    // For these descriptors USB 3.20 gives 3, 2.01 gives 2 and 1.10 gives 0. Version 2.00 is told
    // apart by the protocol byte: 0 gives 1 and 2 gives 2.
    for (const Case& c : {Case{0x0320, 0x09, 3, 3}, Case{0x0201, 0x11, 0, 2}, Case{0x0110, 0x09, 0, 0},
                          Case{0x0200, 0x09, 0, 1}, Case{0x0200, 0x09, 2, 2}}) {
        // The descriptor is swapped while the transport stays open, so the speed has to be read
        // anew on each call. The result is also kept in the device record's dwKind.
        face->SetDeviceDescriptor(sim::UsbDeviceDescriptor(0xE4A2, 0x8152, c.bcdUsb, 0x0100, c.deviceClass, 0,
                                                           c.protocol));
        DWORD speed = 99;
        EXPECT_EQ(upx.Qn_GetSpeed(&speed), 0) << std::hex << c.bcdUsb;
        EXPECT_EQ(speed, c.speedClass) << std::hex << c.bcdUsb;
        EXPECT_EQ(upx.Device().dwKind, c.speedClass);
    }
}

TEST_F(BBPropertyTest, ProxySpeedWaitsForAWakingDeviceAsLongAsTheHubFamilyDoes) {
    Start(Bench());
    auto face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("bbhub"));
    CUpxTransfers upx;
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    // The device wakes after 500 ms. Retries come 200 ms apart, so those at 200 and 400 still find
    // it asleep and the one at 600 succeeds.
    face->Suspend(500);
    std::uint64_t start = NowMs();
    DWORD speed = 99;
    EXPECT_EQ(upx.Qn_GetSpeed(&speed), 0);
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(NowMs() - start, 600u) << "three 200 ms waits";

    face->Suspend(sim::UsbHubFace::kNeverWakes);
    start = NowMs();
    EXPECT_EQ(upx.Qn_GetSpeed(&speed), ERROR_NOT_READY);
    // 50 retries of 200 ms make 10 s before the call gives up with ERROR_NOT_READY.
    EXPECT_EQ(NowMs() - start, std::uint64_t{kHubWakeRetries} * kHubWakeRetryMs);
    EXPECT_EQ(log.Count("CUpxTransfers::Qn_GetSpeed, Device still waking from SS after 50 retries of 200 ms\n",
                        LOG_LEVEL_ERROR),
              1);
}

TEST_F(BBPropertyTest, ProxyCloseTwiceClosesTheHandleOnce) {
    Start(Bench());
    CUpxTransfers upx;
    // Counted before the open, so a handle leaked by open or close shows as a difference. A second
    // close must not bring the number below it either.
    const std::size_t before = platform::CurrentProcess().OpenHandleCount();
    ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    EXPECT_EQ(upx.Qn_CloseDevice(), 0);
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), before) << "interface and driver handles closed";
    EXPECT_EQ(upx.Qn_CloseDevice(), 0);
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), before);
    EXPECT_EQ(upx.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), -1);
}

// A 32-bit program on 64-bit Windows builds the driver's 64-bit URBs; the
// driver refuses any other size, so a request that reaches the chip proves
// the layout.
TEST_F(BBPropertyTest, ProxyUrbsFollowTheMachinesDriver) {
    // Both machines are 64-bit, so both need the wide URB layout.
    for (const char* arch : {"x64", "arm64"}) {
        Start(Bench(std::string(R"("arch": ")") + arch + "\""));
        CUpxTransfers upx;
        EXPECT_TRUE(upx.Wow64()) << arch;
        ASSERT_EQ(upx.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0) << arch;
        EXPECT_EQ(upx.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), 0) << arch;
        const BYTE configure[8] = {0x40, 0xF6, 0x01, 0xD4, 0x80, 0x80, 0, 0};
        EXPECT_EQ(upx.Qn_CtlPipeNoDataOut(configure), 0) << arch;
        EXPECT_EQ(Chip("bbhub")->VendorLevel(), 1) << arch;
        // The transport must be closed while its bench still exists; its destructor runs only at
        // the end of the loop body, after StopBench.
        upx.Qn_CloseDevice();
        sim::StopBench();
    }
    Start(Bench(R"("arch": "x86")"));
    EXPECT_FALSE(CUpxTransfers().Wow64());
}

TEST_F(BBPropertyTest, ReplaceAllStringGoesOnAfterEachInsertedText) {
    struct Case {
        const wchar_t* text;
        const wchar_t* from;
        const wchar_t* to;
        const wchar_t* result;
    };
    // The first case would never end if the search resumed inside the inserted "aa". An empty
    // search text changes nothing. Matches are taken from the left without overlap: "aaa" with
    // "aa" to "b" gives "b" and the remaining "a".
    const Case cases[] = {
        {L"aXa", L"a", L"aa", L"aaXaa"},  {L"aXa", L"", L"b", L"aXa"},      {L"abcabc", L"bc", L"", L"aa"},
        {L"xyz", L"q", L"r", L"xyz"},     {L"aaa", L"aa", L"b", L"ba"},     {L"", L"a", L"b", L""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::wstring text = cases[i].text;
        CUpxTransfers::ReplaceAllString(text, cases[i].from, cases[i].to);
        EXPECT_EQ(text, cases[i].result) << i;
    }
}

TEST_F(BBPropertyTest, IsRunasAdminFollowsTheToken) {
    Start(Bench(R"("elevated": false)"));
    EXPECT_EQ(CUpxTransfers().IsRunasAdmin(), 0);
    // The answer follows the process token of the running bench, so a second bench is needed to
    // see the elevated case.
    sim::StopBench();
    Start(Bench());
    EXPECT_EQ(CUpxTransfers().IsRunasAdmin(), 1);
}

// ---- One proxy driver, two users ----

TEST_F(BBPropertyTest, TheProxyDriverGoesOnlyAfterTheHubFamilyAndTheBillboardPartLetGo) {
    Start(Bench());
    ASSERT_TRUE(QnHub_InitDevice(false));
    CMsg::GetInstance()->AddResponder(&log);
    DWORD index = 0;
    const DWORD hub = QnHub_Open(&index, false);
    ASSERT_NE(hub, 0u);
    // Held by pointer so that the test can destroy the transport in its middle and watch what
    // happens to the service.
    auto upx = std::make_unique<CUpxTransfers>();
    ASSERT_EQ(upx->Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);

    // Closing the billboard transport leaves the hub answering.
    EXPECT_EQ(upx->Qn_CloseDevice(), 0);
    EXPECT_TRUE(ServiceExists());
    // The hub family is the other user of the driver, so its requests still reach the hub after
    // the billboard part has closed.
    EXPECT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);

    // Re-initialising the hub family leaves the billboard part working; the
    // family's own context does not outlive its use of the driver.
    ASSERT_EQ(upx->Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    auto driver = sim::RunningKovUpx();
    ASSERT_NE(driver, nullptr);
    // Re-initialising must add exactly one close to this count, the hub family's own context. The
    // billboard part's context stays open, as the request sent after it proves.
    const std::size_t closed = driver->Trace().BytesOf("close").size();
    ASSERT_TRUE(QnHub_InitDevice(false));
    EXPECT_EQ(driver->Trace().BytesOf("close").size(), closed + 1);
    CMsg::GetInstance()->AddResponder(&log);
    EXPECT_EQ(upx->Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), 0);
    EXPECT_EQ(Chip("bbhub")->VendorLevel(), 1);

    QnHub_UnInitDevice();
    CMsg::GetInstance()->AddResponder(&log);
    EXPECT_TRUE(ServiceExists()) << "the billboard part still holds it";
    EXPECT_EQ(upx->Qn_SendVDCmd(0x40, 0x02, 3, 0xE4A2, nullptr, 0, 5000), 0);
    // The transport is destroyed without a close call. Its destructor gives up the last use, and
    // only then is the service removed.
    upx.reset();
    EXPECT_FALSE(ServiceExists());
    EXPECT_EQ(CProxyDriverUse::UsesInProcess(), 0);
}

}  // namespace
