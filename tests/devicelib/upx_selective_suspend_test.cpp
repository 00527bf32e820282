// The proxy transport's selective-suspend switch: the COM WMI road of an
// elevated process (which instances the query selects, what it writes) and
// the hub-service road of any other (the request's bytes, the service's
// account and its event, each wait bounded).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devicelib/upx_transfers.h"
#include "platform/clock.h"
#include "platform/com_wmi.h"
#include "platform/process.h"
#include "sim/hub_service.h"
#include "tests/devicelib/bench_fixture.h"

namespace {

// Hubs whose ids start alike, one with a problem, one whose id holds WQL's
// special characters and a twin that a wildcard would also select.
const char* const kBench = R"json({"devices": [
  {"id": "xhci", "kind": "hostController"},
  {"id": "root", "kind": "rootHub", "parent": "xhci", "powerEnable": 1},
  {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "powerEnable": 1,
   "instanceId": "USB\\VID_E4A2&PID_8150\\5&1A2B"},
  {"id": "longer", "kind": "makerHub", "parent": "root", "port": 2, "powerEnable": 1,
   "instanceId": "USB\\VID_E4A2&PID_8150\\5&1A2B7"},
  {"id": "wild", "kind": "makerHub", "parent": "root", "port": 3, "powerEnable": 1,
   "instanceId": "USB\\VIDXE4A2&PIDX8150\\5&1A2B"},
  {"id": "special", "kind": "makerHub", "parent": "root", "port": 4, "powerEnable": 1,
   "instanceId": "USB\\VID_E4A2&PID_8150\\[A]%1"},
  {"id": "twin", "kind": "makerHub", "parent": "root", "port": 5, "powerEnable": 1,
   "instanceId": "USB\\VID_E4A2&PID_8150\\A-1"},
  {"id": "off", "kind": "makerHub", "parent": "root", "port": 6, "powerEnable": 0,
   "instanceId": "USB\\VID_E4A2&PID_8150\\OFF012345678901234"},
  {"id": "sick", "kind": "makerHub", "parent": "root", "port": 7, "powerEnable": 1, "problem": 10}
]})json";

// The bench's hubs without the controller and the root hub. A hub added to kBench has to be added
// here and to `initial` as well, or the comparisons will not cover it.
const std::vector<std::string> kHubs = {"hub", "longer", "wild", "special", "twin", "off", "sick"};

class UpxSSTest : public devicelib_test::BenchTest {
protected:
    void SetUp() override { Start(kBench); }
    void TearDown() override {
        // The elevation belongs to the process and not to the fixture, so a test that took it away
        // would change the road taken by the tests after it.
        platform::CurrentProcess().SetElevated(true);
        // The service goes before the bench, whose hubs it switches.
        service.reset();
        BenchTest::TearDown();
    }

    std::map<std::string, int> Enables() {
        std::map<std::string, int> out;
        for (const std::string& id : kHubs) {
            BYTE enable = 0;
            // A node that cannot be read gives -1, so a hub that is missing or disabled is not
            // mistaken for one that is switched off.
            out[id] = Tree().GetPowerEnable(Dev(id), &enable) == 0 ? enable : -1;
        }
        return out;
    }
    // Compares the whole bench and not just the hub under test: {"hub", 0} means that hub is 0 and
    // the other six are as they started, so a switch that hits a neighbour fails the test.
    std::map<std::string, int> EnablesWith(std::map<std::string, int> changes) {
        std::map<std::string, int> out = initial;
        for (auto& [id, value] : changes) out[id] = value;
        return out;
    }
    // Takes the id from the tree, so that the test uses exactly what the code under test would
    // find for that node.
    std::wstring IdOf(const std::string& id) {
        platform::DeviceNode node;
        EXPECT_TRUE(Tree().Node(Dev(id), &node));
        return node.instanceId;
    }
    void RunService(sim::HubServiceSettings settings = {}) {
        service = sim::HubService::Start(settings);
        ASSERT_NE(service, nullptr);
    }
    // The bench's clock moves with the waits of the tests and not with real time, which is why
    // durations can be compared for equality.
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

    CUpxTransfers transfers;
    std::shared_ptr<sim::HubService> service;
    // Repeats the powerEnable values of kBench and has to change along with them.
    const std::map<std::string, int> initial = {{"hub", 1},     {"longer", 1}, {"wild", 1}, {"special", 1},
                                                {"twin", 1},    {"off", 0},    {"sick", 1}};
};

TEST(UpxSSPattern, EveryLikeCharacterIsEscapedOnceAndTheBackslashesDoubled) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"USB\\VID_E4A2&PID_8150\\5&1A2B", L"USB\\\\VID[_]E4A2&PID[_]8150\\\\5&1A2B"},
        {L"A[_]B", L"A[[][_]]B"},
        {L"50%[x]", L"50[%][[]x]"},
        {L"plain", L"plain"},
        {L"", L""},
    };
    // The second case shows why the text is escaped in one pass: "[" becomes "[[]" and "_" becomes
    // "[_]", while "]" stays, giving "A[[][_]]B". A second pass would escape the added brackets
    // again.
    for (auto [id, pattern] : cases) EXPECT_EQ(CUpxTransfers::InstanceNamePattern(id), pattern) << id;
}

TEST_F(UpxSSTest, TheQueryNamesTheIdAsAPrefixPattern) {
    EXPECT_EQ(transfers.Qn_TurnOffSS(Dev("hub")), 1);
    EXPECT_EQ(log.CountHolding("CUpxTransfers::Wmi_TurnoffSS, Query string=SELECT * FROM MSPower_DeviceEnable WHERE "
                        "InstanceName LIKE \"USB\\\\VID[_]E4A2&PID[_]8150\\\\5&1A2B%\"\n"),
              1);
    // The id selects every instance whose name starts with it, and nothing a
    // wildcard of its own would add.
    EXPECT_EQ(Enables(), EnablesWith({{"hub", 0}, {"longer", 0}}));
    // One write for each selected instance: the id ending in 5&1A2B is also the start of 5&1A2B7.
    // The "wild" hub, with X where the id has an underscore, would join them if the underscores
    // were left as wildcards.
    EXPECT_EQ(log.CountHolding("CUpxTransfers::Wmi_TurnoffSS, Set Enable=False Succeeded.\n"), 2);
}

TEST_F(UpxSSTest, AnIdWithLikeCharactersSelectsOnlyItsOwnInstance) {
    // Unescaped, [A] would mean the one letter A and % any run of characters, so the pattern would
    // select the twin "A-1" and miss "[A]%1" itself.
    std::wstring id = IdOf("special");
    // The call takes pointers to writable text, so the list points into a local string that has to
    // outlive it.
    WCHAR* list[] = {id.data()};
    EXPECT_EQ(transfers.Wmi_TurnoffSS(list, 1), 1);
    EXPECT_EQ(Enables(), EnablesWith({{"special", 0}}));
}

TEST_F(UpxSSTest, AnIdWithADoubleQuoteIsRefusedUnqueried) {
    // The quote would close the pattern's string early, and the rest would be read as a second
    // condition, LIKE "%", that selects every instance. Escaping LIKE characters does not cover
    // this, so such an id is turned away before a query is built.
    std::wstring id = L"USB\\VID_E4A2\" OR InstanceName LIKE \"%";
    WCHAR* list[] = {id.data()};
    EXPECT_EQ(transfers.Wmi_TurnoffSS(list, 1), 0);
    EXPECT_EQ(transfers.Wmi_TurnOnSS(list, 1), 0);
    EXPECT_EQ(Enables(), initial);
    EXPECT_EQ(log.CountHolding("Query string="), 0);
}

TEST_F(UpxSSTest, PreviousIsTheEnableFoundBeforeTheWrite) {
    struct Case {
        const char* hub;
        DWORD previous;
    };
    for (const Case& c : {Case{"hub", 0xFFFFFFFFu}, Case{"off", 0u}}) {
        SCOPED_TRACE(c.hub);
        // A mark that is neither of the two expected values, so an output left unwritten can be
        // recognised.
        DWORD previous = 0x1234;
        EXPECT_EQ(transfers.Qn_TurnOffSS(Dev(c.hub), &previous), 1);
        // The old value is a VARIANT_BOOL, where true is -1. Widened to a DWORD it becomes
        // 0xFFFFFFFF, so a caller should test it for nonzero and not compare it with 1.
        EXPECT_EQ(previous, c.previous);
        EXPECT_EQ(Enables()[c.hub], 0);
    }
    // An id that matches nothing leaves it alone and still counts as done.
    std::wstring none = L"USB\\NOTHING";
    WCHAR* list[] = {none.data()};
    DWORD previous = 0x1234;
    EXPECT_EQ(transfers.Wmi_TurnoffSS(list, 1, &previous), 1);
    EXPECT_EQ(previous, 0x1234u);
    // The log is not cleared on the way, so this counts the lines of all three calls together.
    EXPECT_EQ(log.CountHolding("Current Dev Not Support SS, Set bRet = True.\n"), 3);
}

TEST_F(UpxSSTest, SwitchingOnWritesTrue) {
    EXPECT_EQ(transfers.Qn_TurnOnSS(Dev("off")), 1);
    EXPECT_EQ(Enables(), EnablesWith({{"off", 1}}));
    EXPECT_EQ(platform::CurrentComSecurity().authnLevel, RPC_C_AUTHN_LEVEL_DEFAULT);
    EXPECT_EQ(platform::CurrentComSecurity().impLevel, RPC_C_IMP_LEVEL_IMPERSONATE) << "never delegate";
}

// A node with a problem gives an empty list: off fails after three tries,
// on succeeds when elevated and goes to the service (which refuses an
// empty list) when not.
TEST_F(UpxSSTest, ANodeWithAProblemGivesAnEmptyList) {
    struct Case {
        const char* what;
        bool elevated, on;
        int result, tries;
    };
    const Case cases[] = {
        {"off, elevated", true, false, 0, 3},
        {"off, not elevated", false, false, 0, 3},
        {"on, elevated", true, true, 1, 1},
        {"on, not elevated", false, true, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        // Chooses the road: an elevated process uses WMI itself, any other asks the service.
        platform::CurrentProcess().SetElevated(c.elevated);
        const std::uint64_t start = NowMs();
        EXPECT_EQ(c.on ? transfers.Qn_TurnOnSS(Dev("sick")) : transfers.Qn_TurnOffSS(Dev("sick")), c.result);
        EXPECT_EQ(log.CountHolding(c.on ? "SS Ret=" : "Turnoff Movanta Hub SS Ret=0"), c.tries);
        EXPECT_EQ(log.CountHolding("HUB index"), 0);
        // Each failed try costs one second on the bench's clock, so three of them take 3000 ms.
        // The one success comes at the first try and waits for nothing.
        EXPECT_EQ(NowMs() - start, c.result ? 0u : 3000u);
        // The empty list is turned down before the service is contacted, which is why this holds
        // although no service is running here.
        EXPECT_EQ(log.CountHolding("WaitServiceSwitchSS return, error for nStringCount=0. \n"),
                  c.elevated ? 0 : c.tries);
        EXPECT_EQ(Enables(), initial);
    }
}

TEST_F(UpxSSTest, NotElevatedTheServiceGetsTheRequestAndSwitches) {
    RunService();
    platform::CurrentProcess().SetElevated(false);
    const std::wstring id = IdOf("off");
    // The request's size follows from this length: one flag byte, 41 characters of two bytes with
    // the id's NUL, which is 82, and two bytes for the closing NUL, 85 in all.
    ASSERT_EQ(id.size(), 40u);
    struct Case {
        bool on;
        BYTE flag;
        int enable;
    };
    // The hub starts switched off, so on comes first and off second. In the other order the off
    // request would change nothing that could be seen.
    for (const Case& c : {Case{true, 1, 1}, Case{false, 0, 0}}) {
        SCOPED_TRACE(c.on ? "on" : "off");
        EXPECT_EQ(c.on ? transfers.Qn_TurnOnSS(Dev("off")) : transfers.Qn_TurnOffSS(Dev("off")), 1);
        const sim::HubService::Request r = service->Requests().back();
        EXPECT_EQ(r.bytes.size(), 85u) << "1 + 82 + 2";
        EXPECT_EQ(r.bytes[0], c.flag);
        EXPECT_FALSE(r.ignored);
        EXPECT_EQ(r.ids, std::vector<std::wstring>{id});
        EXPECT_EQ(Enables()["off"], c.enable);
    }
    DWORD previous = 0x1234;
    EXPECT_EQ(transfers.Qn_TurnOffSS(Dev("off"), &previous), 1);
    EXPECT_EQ(previous, 0x1234u) << "the service says nothing of the old value";
    // One line for each of the three calls, each of which waited for the service's event before it
    // returned 1.
    EXPECT_EQ(log.CountHolding("Waitfor ZHubSSEvent Success\n"), 3);
}

TEST_F(UpxSSTest, AServiceThatIsNotTheSystemsOrNeverAnswersGives0InBoundedTime) {
    struct Case {
        const char* what;
        bool start;
        sim::HubServiceSettings settings;
        // An ordinary account gets no request at all, so the owner is checked before anything is
        // written to the pipe. The silent service does receive one.
        std::size_t requests;
        const char* line;
        std::uint64_t waitedMs;
    };
    sim::HubServiceSettings user;
    // The id of a user account. The service's default settings, used by the other tests, are
    // accepted as the system's.
    user.accountSid = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    sim::HubServiceSettings silent;
    silent.silent = true;
    const Case cases[] = {
        {"an ordinary program holds the names", true, user, 0, "not served by the system account", 0},
        {"the service never sets the event", true, silent, 1, "Waitfor ZHubSSEvent timed out", 30000},
        {"no service", false, {}, 0, "OpenEvent Global\\ZHubSSEvent fail", 0},
    };
    platform::CurrentProcess().SetElevated(false);
    std::wstring id = IdOf("hub");
    WCHAR* list[] = {id.data()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous service has to be gone before the next case, or the case without a service
        // would still find its event.
        service.reset();
        if (c.start) RunService(c.settings);
        log.Clear();
        const std::uint64_t start = NowMs();
        EXPECT_EQ(transfers.WaitServiceSwitchSS(list, 1, 0), 0);
        EXPECT_EQ(NowMs() - start, c.waitedMs);
        EXPECT_EQ(log.CountHolding(c.line), 1);
        // Null in the last case, which has no service to ask.
        if (service) {
            EXPECT_EQ(service->Requests().size(), c.requests);
        }
        // Checked on each failing road, since every one leaves at a different point with different
        // handles open.
        EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), 0u) << "event and pipe closed";
    }
    // The result 0 does not mean that nothing happened: the silent service carried the request out
    // and just failed to report it, so the caller cannot take the old state for granted.
    EXPECT_EQ(Enables(), EnablesWith({{"hub", 0}})) << "only the silent service switched";
}

TEST_F(UpxSSTest, TheServiceIgnoresARequestWithoutItsClosingNul) {
    RunService();
    // Writes to the pipe directly, because the transport itself puts the closing NUL in place and
    // could not produce these requests.
    HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\ZHubServicePipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // "A" with its NUL but without the closing one, then an odd length.
    const std::vector<std::vector<BYTE>> cut = {{0, 'A', 0, 0, 0}, {0, 'A', 0, 0, 0, 0, 0, 0}};
    for (const auto& bytes : cut) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    CloseHandle(pipe);
    // Gives the service time on the bench's clock to take both requests before they are counted.
    Sleep(1000);
    ASSERT_EQ(service->Requests().size(), 2u);
    for (const auto& r : service->Requests()) EXPECT_TRUE(r.ignored);
    // The event is not set for a request that was ignored, so a sender waiting for it would run
    // into its time limit.
    EXPECT_EQ(service->Signals(), 0);
}

// An instance that left between the query and the update is not made anew.
TEST_F(UpxSSTest, AnUpdateOfAMissingInstanceIsRefused) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    LPVOID raw = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &raw), S_OK);
    auto* locator = static_cast<IWbemLocator*>(raw);
    IWbemServices* services = nullptr;
    ASSERT_EQ(locator->ConnectServer(L"ROOT\\WMI", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    IEnumWbemClassObject* found = nullptr;
    ASSERT_EQ(services->ExecQuery(L"WQL",
                                  L"SELECT * FROM MSPower_DeviceEnable WHERE InstanceName LIKE "
                                  L"\"USB\\\\VID[_]E4A2&PID[_]8150\\\\5&1A2B7%\"",
                                  WBEM_FLAG_FORWARD_ONLY, nullptr, &found),
              S_OK);
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    // The object has to be fetched while the hub is still there, since the test is about a copy
    // that outlives its instance.
    ASSERT_EQ(found->Next(WBEM_INFINITE, 1, &object, &returned), S_OK);
    ASSERT_EQ(Tree().ChangeState(Dev("longer"), false), 0u);
    VARIANT value;
    value.vt = VT_BOOL;
    value.boolVal = VARIANT_FALSE;
    // This succeeds although the hub is gone: it changes the local copy, and the instance is not
    // looked up until PutInstance.
    EXPECT_EQ(object->Put(L"Enable", 0, &value, 0), S_OK);
    // The update-only flag makes a missing instance an error; without it the call would be allowed
    // to create one.
    EXPECT_EQ(services->PutInstance(object, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_NOT_FOUND);
    // Every interface is released before COM is shut down for this thread.
    object->Release();
    found->Release();
    services->Release();
    locator->Release();
    CoUninitialize();
    // Brought back so that its value can be read again, as a disabled node would show as -1. The
    // final comparison then proves that the refused update left no trace.
    ASSERT_EQ(Tree().ChangeState(Dev("longer"), true), 0u);
    EXPECT_EQ(Enables(), initial);
}

}  // namespace
