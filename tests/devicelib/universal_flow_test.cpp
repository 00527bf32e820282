// The generic update flow over the test finder and device on a bench hub:
// what the chip holds and runs afterwards, what it was sent and in which
// order, the progress sequence and the log, on the good road and on each
// failure road.
#include "devicelib/universal_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/firmware_image.h"
#include "tests/devicelib/finder_bench.h"
#include "tests/support/temp_folder.h"

namespace {

using devicelib_test::FinderBenchTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<BYTE>;
using Code = sim::HubChip::Code;
using Line = LogCapture::Line;

constexpr std::size_t kImageSize = 0x8000;  // eight 4096-byte pieces
constexpr DWORD kBank1 = 0x20000;

// The progress of an update whose device writes kImageSize bytes.
const std::vector<int> kUpdateProgress = {0, 10, 20, 30, 30, 34, 40, 44, 50, 54, 60, 64, 70, 90, 100};

// The callback carries no state of its own, so its calls are counted here. A case that expects a
// number of calls has to set this back to zero first.
int g_switchOnCalls = 0;
// Refuses each switch-on, so a flow that retries on refusal is driven through all its attempts,
// and the count shows how many there were.
bool RefuseSwitchOn() {
    ++g_switchOnCalls;
    return false;
}

// A test calls StartFlow before it touches the flow, which is null until then. The tests with
// several cases call TearDown themselves at the end of each, and gtest calls it once more after
// the body, so it has to bear running twice in a row.
class UniversalFlowTest : public FinderBenchTest {
protected:
    // The second argument is JSON text that follows the chip's object, which is why the cases that
    // use it begin with a comma. Faults of the chip go inside the first argument, faults of the
    // hub into the second.
    void StartFlow(const std::string& chip, const std::string& hubExtra = "") {
        StartHub(chip, hubExtra);
        // StartHub has to come first: the flow is given plain pointers to the finder and device of
        // this start, so each StartFlow builds a new flow to match.
        flow = std::make_unique<CUniversalFlow>(finder.get(), device.get());
        // Emptied last, so that the requests counted later are the flow's and not those of the
        // start.
        Chip()->Trace().Clear();
    }

    // The flow's own lines, without the qualified name.
    std::vector<Line> FlowLines(const std::string& name) const {
        std::vector<Line> out;
        // The comma after the name keeps longer names out: "DevUpdate" must not also collect the
        // lines of "DevUpdateNoReset". Searching backwards from position 0 can match only at the
        // start of the line.
        const std::string prefix = "CUniversalFlow::" + name + ", ";
        for (const Line& l : log.lines)
            if (l.text.rfind(prefix, 0) == 0) out.push_back({l.level, l.text.substr(prefix.size())});
        return out;
    }
    // A wait reports its status text once a pass, so the count of one text gives the number of
    // passes. Only an exact match counts.
    int StatusCount(const std::string& text) const {
        int n = 0;
        for (const LogCapture::Report& r : Statuses())
            if (r.text == text) ++n;
        return n;
    }
    // The requests that change the chip (resets, erase, writes, reads), in
    // the order the chip carried them out.
    static std::vector<int> FlashWork() {
        // As the expected lists show, 0x00 is the reset to ROM code, 0xE8 the erase, 0xC8 a write,
        // 0xD8 a read and 0xE9 the reset to flash code. Other requests are dropped, so the
        // expectations do not depend on how often the flow asks the chip something else.
        std::vector<int> out;
        for (int request : DoneRequests())
            if (request == 0x00 || request == 0xE8 || request == 0xC8 || request == 0xD8 || request == 0xE9)
                out.push_back(request);
        return out;
    }
    // The parentheses matter: they give `times` copies of the request, where braces would give a
    // vector of just the two numbers.
    static std::vector<int> Repeat(int request, int times) { return std::vector<int>(times, request); }
    // Lets an expected sequence be written in steps: {0x00, 0xE8}, eight writes and {0xE9} become
    // one flat list of eleven requests, comparable with FlashWork.
    static std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
        std::vector<int> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    std::unique_ptr<CUniversalFlow> flow;
};

// ---- The update ----

TEST_F(UniversalFlowTest, ASingleBankUpdateGoesThroughRomCodeAndBackToTheNewFlashCode) {
    StartFlow(R"({"code": "flash"})");
    const Bytes image = sim::MakeStampedImage(kImageSize, 7);
    device->SetFwBuffer(image);
    // Read from the same clock as the flow's own elapsed time, so the two can be compared.
    const DWORD before = GetTickCount();

    ASSERT_TRUE(flow->DevUpdate());
    // Read straight after the flow returns. The last expected log line is built from this number,
    // and whole-second division drops the fraction, so 4200 ms would be logged as 4.
    const DWORD seconds = (GetTickCount() - before) / 1000;

    EXPECT_EQ(Flash(0, kImageSize), image);
    EXPECT_TRUE(Chip()->ImageValid(0));
    EXPECT_EQ(Chip()->CodeState(), Code::Flash);
    // Reset to ROM code, erase, write, compare, reset to flash code.
    EXPECT_EQ(FlashWork(), Join({{0x00, 0xE8}, Repeat(0xC8, 8), Repeat(0xD8, 8), {0xE9}}));
    // The hub left the bus and came back after each reset.
    EXPECT_EQ(log.Count("IDevFinder::WaitDevUnconnect, wait dev unconnect return true.\n", LOG_LEVEL_DETAIL), 2);
    EXPECT_EQ(ProgressReports(), kUpdateProgress);
    // The erase's 2 s and the hub's two returns of 1.05 s pass on the
    // bench's clock, which the elapsed time is taken from.
    EXPECT_GE(seconds, 4u);
    // The match is exact: one line more, one missing, another order or another level fails the
    // test.
    EXPECT_THAT(FlowLines("DevUpdate"),
                ElementsAre(Line{LOG_LEVEL_DETAIL, "reset to rom success\n"},
                            Line{LOG_LEVEL_DETAIL, "erase flash success\n"},
                            Line{LOG_LEVEL_DETAIL, "write flash success\n"},
                            Line{LOG_LEVEL_DETAIL, "check flash success\n"},
                            Line{LOG_LEVEL_DETAIL, "reset to flash success\n"},
                            Line{LOG_LEVEL_DETAIL, "uninit dev success\n"},
                            Line{LOG_LEVEL_INFO, "Update Fw Success!spend time is " + std::to_string(seconds) + " Sec\n"}));
    // Released: the next operation reopens the hub.
    EXPECT_FALSE(property.Open());
    // Releasing also empties the finder's list, so a later operation has to search for the hub
    // again and cannot work on an entry from before the resets.
    EXPECT_TRUE(finder->CurrentList().empty());
}

TEST_F(UniversalFlowTest, ADualBankUpdateWritesTheBankNotRunningWithoutResetToRomOrErase) {
    // Both directions are run, because the target is derived from the running bank: bank 0 running
    // means writing at 0x20000, bank 1 running means writing at 0.
    for (int running : {0, 1}) {
        SCOPED_TRACE(running);
        StartFlow(R"({"dualBank": true, "code": "flash", "runningBank": )" + std::to_string(running) + "}");
        // Checked before the flow starts, since the target and the bank expected afterwards are
        // both worked out from it.
        ASSERT_EQ(Chip()->RunningBank(), running);
        const DWORD target = running == 0 ? kBank1 : 0;
        const Bytes image = sim::MakeStampedImage(kImageSize, 11);
        device->SetFwBuffer(image);

        ASSERT_TRUE(flow->DevUpdate());

        // The base is the device's own choice, made during the update; the test has not set it.
        EXPECT_EQ(device->FlashBase(), target);
        EXPECT_EQ(Chip()->CodeState(), Code::Flash);
        EXPECT_EQ(Chip()->RunningBank(), 1 - running);
        EXPECT_EQ(Flash(target, kImageSize), image);
        // Written and compared in flash code, the old bank retired, then
        // the one reset.
        EXPECT_EQ(FlashWork(), Join({Repeat(0xC8, 8), Repeat(0xD8, 8), {0xC8, 0xE9}}));
        // One wait instead of the single-bank update's two, because the chip is not reset to ROM
        // code first.
        EXPECT_EQ(log.Count("IDevFinder::WaitDevUnconnect, wait dev unconnect return true.\n", LOG_LEVEL_DETAIL), 1);
        // The same sequence as for a single bank: the steps left out here still count in the
        // progress, so a caller sees no difference.
        EXPECT_EQ(ProgressReports(), kUpdateProgress);
        EXPECT_EQ(log.Count("CUniversalFlow::DevUpdate, erase flash success\n"), 0);
        // Ends this case's bench, so that the next running bank starts with a new chip and an
        // empty record.
        TearDown();
    }
}

TEST_F(UniversalFlowTest, ADeviceThatStaysOnTheBusThroughAResetIsForgottenAfterTenSecondsAndArrivesAgain) {
    StartFlow(R"({"code": "flash", "faults": {"restartInPlace": true}})");
    // Kept to show at the end that the node is still the same one: the hub was restarted in place
    // and not enumerated anew.
    const DWORD devInst = Dev("hub");
    const Bytes image = sim::MakeStampedImage(kImageSize, 3);
    device->SetFwBuffer(image);

    ASSERT_TRUE(flow->DevUpdate());

    // Both unplug waits ran their full 10 s, eight passes a second.
    EXPECT_EQ(StatusCount("Wait Dev Unconnect"), 160);
    // A wait that runs out is logged as information and does not fail the update. The flow goes on
    // to forget the device and to wait for its arrival.
    EXPECT_EQ(log.Count("IDevFinder::WaitDevUnconnect, wait dev unconnect return false.\n", LOG_LEVEL_INFO), 2);
    // Forgotten twice, then released at the end.
    EXPECT_EQ(log.Count("CUSBDevFind::DummyRemove, Into dummy remove function\n"), 3);
    EXPECT_EQ(Dev("hub"), devInst);
    EXPECT_EQ(Flash(0, kImageSize), image);
    EXPECT_EQ(Chip()->CodeState(), Code::Flash);
    EXPECT_EQ(FlashWork(), Join({{0x00, 0xE8}, Repeat(0xC8, 8), Repeat(0xD8, 8), {0xE9}}));
    EXPECT_EQ(ProgressReports(), kUpdateProgress);
}

// The closing 0 marks the failure. A hub lost after the reset has already reached 20, so the
// sequence is 0, 10, 20, 0; one that is not found at all gives just the starting 0 and the failing
// 0.
TEST_F(UniversalFlowTest, AnUpdateThatLosesItsDeviceFailsWithProgressZero) {
    struct Case {
        const char* name;
        const char* hubExtra;
        // The product id the device searches for. 0x7777 is on no hub of the bench, so the real
        // hub stays plugged in and is passed over.
        DWORD lookForPid;
        std::vector<int> progress;
        std::vector<int> work;  // what the chip carried out
    };
    const Case cases[] = {
        {"never comes back after the reset", R"(, "faults": {"neverReturn": true})", devicelib_test::kHubPid,
         {0, 10, 20, 0}, {0x00}},
        {"never arrives", "", 0x7777, {0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFlow(R"({"code": "flash"})", c.hubExtra);
        device->RemoveVidPid(devicelib_test::kHubPid, devicelib_test::kMakerVid);
        device->AddVidPid(c.lookForPid, devicelib_test::kMakerVid);
        // Neither case gets as far as the erase, so the flash must still hold these bytes
        // afterwards. Losing the device this early costs no firmware.
        const Bytes before = Flash(0, kImageSize);
        device->SetFwBuffer(sim::MakeStampedImage(kImageSize, 5));

        EXPECT_FALSE(flow->DevUpdate());

        EXPECT_EQ(ProgressReports(), c.progress);
        EXPECT_EQ(log.Count("CUniversalFlow::DevUpdate, Update Fw Fail\n", LOG_LEVEL_INFO), 1);
        // The failure comes from the wait for the device, before its code mode is looked at. The
        // next test takes the other road.
        EXPECT_EQ(log.CountHolding("Judge Code Mode Fail"), 0);
        EXPECT_EQ(FlashWork(), c.work);
        EXPECT_EQ(Flash(0, kImageSize), before);
        EXPECT_FALSE(property.Open());
        TearDown();
    }
}

TEST_F(UniversalFlowTest, ADeviceLeftUnknownByItsRemovalPassesTheWaitAndFailsToBeJudged) {
    StartFlow(R"({"code": "flash"})");
    // The finder has to know the hub before it is unplugged, otherwise there would be no entry for
    // the removal to leave behind.
    ASSERT_TRUE(finder->WaitDevConnect(device.get(), 0));
    ASSERT_EQ(Tree().Replug(Dev("hub"), 0, 600000), ERROR_SUCCESS);
    // Lets the bench's clock move on, so that the refresh below finds the hub gone.
    Sleep(1);
    finder->Refresh();  // removed, but still unknown
    log.Clear();
    // Set to zero after the test's own refresh, so that the count below is the flow's alone.
    finder->refreshes = 0;

    EXPECT_FALSE(flow->DevUpdate());
    // One refresh means that the wait was satisfied at its first look, by the entry left over from
    // the removal. Nothing answers behind that entry, so the update stops at the next step.
    EXPECT_EQ(finder->refreshes, 1);
    EXPECT_THAT(FlowLines("DevUpdate"), ElementsAre(Line{LOG_LEVEL_ERROR, "Judge Code Mode Fail\n"},
                                                    Line{LOG_LEVEL_INFO, "Update Fw Fail\n"}));
    EXPECT_EQ(ProgressReports(), (std::vector<int>{0, 0}));
}

TEST_F(UniversalFlowTest, AWriteTheChipRefusesFailsTheUpdateAndTheFlashHoldsWhatTheChipTook) {
    StartFlow(R"({"code": "flash"})");
    // One piece more than the flash holds: the chip refuses the last one.
    Bytes image = sim::MakeStampedImage(0x20000, 13);
    // 0x81000 bytes are 129 pieces of 4096, and the flash takes 128. The filler 0x5A differs from
    // the 0xFF of erased flash, so pieces that landed can be told from pieces that were not
    // written.
    image.resize(0x80000 + 0x1000, 0x5A);
    device->SetFwBuffer(image);

    EXPECT_FALSE(flow->DevUpdate());

    // The message itself begins with a line break, after the qualified name, so the expected text
    // has to hold it too.
    EXPECT_EQ(log.Count("CUniversalFlow::DevUpdate, \nfail to write flash\n", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(log.Count("CUniversalFlow::DevUpdate, write flash success\n"), 0);
    EXPECT_EQ(log.Count("CUniversalFlow::DevUpdate, Update Fw Fail\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(ProgressReports().back(), 0);
    const auto entries = Chip()->Trace().Entries();
    ASSERT_FALSE(entries.empty());
    // The refusal is the last entry: the flow does not try the piece again and sends no reset
    // after it.
    EXPECT_EQ(entries.back().what, "refused: outside the memory");
    // Erased, then every piece inside the flash landed; nothing read back.
    EXPECT_EQ(Flash(0, 0x80000), Bytes(image.begin(), image.begin() + 0x80000));
    const std::vector<int> work = FlashWork();
    EXPECT_EQ(std::count(work.begin(), work.end(), 0xD8), 0);
    // The reset to flash code belongs to the good road. After a failed write the chip stays in ROM
    // code, where it does not run the incomplete image.
    EXPECT_EQ(Chip()->CodeState(), Code::Rom);
}

TEST_F(UniversalFlowTest, TheUpdateWithoutResetLeavesTheChipInRomCodeWithTheImage) {
    StartFlow(R"({"code": "flash"})");
    const Bytes image = sim::MakeStampedImage(kImageSize, 17);
    device->SetFwBuffer(image);

    ASSERT_TRUE(flow->DevUpdateNoReset());

    // The list of a full single-bank update without its closing 0xE9. The compare still takes
    // place, so success means that the image was read back.
    EXPECT_EQ(FlashWork(), Join({{0x00, 0xE8}, Repeat(0xC8, 8), Repeat(0xD8, 8)}));
    EXPECT_EQ(Chip()->CodeState(), Code::Rom);
    EXPECT_EQ(Flash(0, kImageSize), image);
    // Progress reaches 100 although the last reset is left out, so 100 does not tell a caller that
    // the new code is running.
    EXPECT_EQ(ProgressReports(), kUpdateProgress);
    EXPECT_EQ(log.Count("IDevFinder::WaitDevUnconnect, wait dev unconnect return true.\n", LOG_LEVEL_DETAIL), 1);
}

TEST_F(UniversalFlowTest, TheSwitchOnUpdateTriesFourConnectsThenTenSwitchOns) {
    struct Case {
        const char* name;
        const char* hubExtra;
        bool updated;
        std::vector<int> tries;  // the "Connect try" numbers logged
        int refusals;
    };
    const Case cases[] = {
        {"back within the first try", "", true, {0}, 0},
        {"never back, every switch-on refused", R"(, "faults": {"neverReturn": true})", false, {0, 1, 2, 3}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started in ROM code, so the one reset is the one to flash code.
        StartFlow(R"({"code": "rom"})", c.hubExtra);
        device->SetFwBuffer(sim::MakeStampedImage(kImageSize, 19));
        // The counter outlives the fixture, so each case has to start it from zero.
        g_switchOnCalls = 0;

        EXPECT_EQ(flow->DevUpdateSwitchOnBBafterReset(&RefuseSwitchOn), c.updated);

        std::vector<int> tries;
        // Looks for numbers up to 7, beyond the four tries expected, so that a fifth try would
        // show up in the list. The count of all such lines below also catches a repeated number or
        // one above 7.
        for (int t = 0; t < 8; ++t)
            if (log.Has("CUniversalFlow::DevUpdateSwitchOnBBafterReset, Connect try:" + std::to_string(t) + "\n"))
                tries.push_back(t);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(log.CountHolding("Connect try:"), static_cast<int>(c.tries.size()));
        EXPECT_EQ(log.Count("CUniversalFlow::DevUpdateSwitchOnBBafterReset, switch on BB failed\n", LOG_LEVEL_INFO),
                  c.refusals);
        // Matches the number of logged failures: each refusal by the callback gives one line, and
        // a hub that comes back by itself leaves the callback uncalled.
        EXPECT_EQ(g_switchOnCalls, c.refusals);
        EXPECT_EQ(ProgressReports().back(), c.updated ? 100 : 0);
        EXPECT_EQ(log.Has("CUniversalFlow::DevUpdateSwitchOnBBafterReset, Update Fw Fail\n"), !c.updated);
        TearDown();
    }
}

// ---- The smaller jobs ----

TEST_F(UniversalFlowTest, AnEraseResetsToRomCodeAndErasesWhenTheDeviceComesBack) {
    // The progress ends at 0 on both roads, after 100 when the erase worked. A caller therefore
    // has to go by the return value and not by the last progress.
    struct Case {
        const char* name;
        const char* hubExtra;
        bool erased;
        std::vector<int> progress;
    };
    const Case cases[] = {
        {"comes back", "", true, {0, 30, 100, 0}},
        {"never comes back", R"(, "faults": {"neverReturn": true})", false, {0, 30, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFlow(R"({"code": "flash"})", c.hubExtra);
        const Bytes before = Flash(0, kImageSize);

        EXPECT_EQ(flow->DevErase(), c.erased);

        EXPECT_EQ(ProgressReports(), c.progress);
        EXPECT_EQ(RawCount("Erase flash success\n", LOG_LEVEL_INFO), c.erased ? 1 : 0);
        EXPECT_EQ(RawCount("Erase flash fail\n", LOG_LEVEL_DETAIL), c.erased ? 0 : 1);
        // Expected in both cases: the reset itself succeeds even when the hub does not come back
        // from it. What fails then is the wait that follows.
        EXPECT_EQ(log.Count("CUniversalFlow::DevErase, force reset to rom success\n", LOG_LEVEL_DETAIL), 1);
        EXPECT_EQ(Flash(0, kImageSize), c.erased ? Bytes(kImageSize, 0xFF) : before);
        // The outer parentheses keep the commas inside the braces from being taken for further
        // macro arguments.
        EXPECT_EQ(FlashWork(), (c.erased ? std::vector<int>{0x00, 0xE8} : std::vector<int>{0x00}));
        TearDown();
    }
}

TEST_F(UniversalFlowTest, ReadJobsAnswerFromTheChipAndReleaseTheDevice) {
    struct Case {
        const char* name;
        const char* chip;
        // One signature for all the jobs: each gets both outputs and fills the one it needs, so a
        // single loop can run them.
        std::function<bool(CUniversalFlow&, WORD&, Bytes&)> job;
        bool ok;
    };
    const Case cases[] = {
        {"version", R"({"code": "flash"})", [](CUniversalFlow& f, WORD& v, Bytes&) { return f.DevReadVersion(v); }, true},
        {"version in no time", R"({"code": "flash"})",
         [](CUniversalFlow& f, WORD& v, Bytes&) { return f.DevReadVersionEx(v, 0); }, true},
        {"status", R"({"code": "flash"})", [](CUniversalFlow& f, WORD&, Bytes& s) { return f.DveGetICStatus(s.data()); },
         true},
        {"version in ROM code", R"({"code": "rom"})",
         [](CUniversalFlow& f, WORD& v, Bytes&) { return f.DevReadVersion(v); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFlow(c.chip);
        WORD version = 0;
        // Filled with 0xEE, so that a byte the job left unwritten differs from a zero the chip
        // might have answered.
        Bytes status(DEV_STATUS_SIZE, 0xEE);

        EXPECT_EQ(c.job(*flow, version, status), c.ok);

        if (c.ok && std::string(c.name) != "status") {
            EXPECT_EQ(version, 0x0213);
        }
        if (std::string(c.name) == "status") {
            // The chip's block may be longer than what the job copies, so just its first
            // DEV_STATUS_SIZE bytes are compared.
            const Bytes block = Chip()->StatusBlock();
            EXPECT_EQ(status, Bytes(block.begin(), block.begin() + DEV_STATUS_SIZE));
        }
        EXPECT_EQ(log.CountHolding("Read Version is Fail\n"), c.ok ? 0 : 1);
        // One release per job, whether it succeeded or failed: the version asked in ROM code fails
        // but must not leave the hub held open.
        EXPECT_EQ(log.Count("CUSBDevFind::DummyRemove, Into dummy remove function\n"), 1);
        EXPECT_FALSE(property.Open());
        TearDown();
    }
}

TEST_F(UniversalFlowTest, TheFlowsUnplugWaitAlwaysLastsTenSeconds) {
    StartFlow(R"({"code": "flash"})");
    ASSERT_TRUE(flow->WaitDevConnect(0));
    // Drops what the connect logged, so that the passes counted below belong to the unplug wait.
    log.Clear();
    const DWORD before = GetTickCount();
    // The argument 1 does not shorten the wait. Nobody resets the hub here, so it stays on the bus
    // and all 80 passes run: at 128 ms or more each, at least 10240 ms.
    EXPECT_FALSE(flow->WaitDevUnconnect(1));
    EXPECT_EQ(StatusCount("Wait Dev Unconnect"), 80);
    EXPECT_GE(GetTickCount() - before, 80u * 128);
}

// ---- The firmware file ----

TEST_F(UniversalFlowTest, AFirmwareFileThatCannotBeLoadedLeavesTheDevicesImage) {
    TempFolder folder;
    const Bytes previous = {1, 2, 3, 4};
    const Bytes file = sim::MakeStampedImage(kImageSize, 23);
    folder.Write("fw.bin", file);
    folder.Write("empty.bin", Bytes{});
    folder.MakeFolder("dir.bin");
    struct Case {
        const char* name;
        bool loads;
    };
    // An empty file and a folder count as failures just like a missing file, so a load that
    // succeeds has at least one byte to write.
    const Case cases[] = {{"fw.bin", true}, {"empty.bin", false}, {"missing.bin", false}, {"dir.bin", false}};
    StartFlow(R"({"code": "flash"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the image loaded from fw.bin would otherwise still be
        // there and hide what a failed load does.
        device->SetFwBuffer(previous);
        log.Clear();
        EXPECT_EQ(flow->InitFwFinder(folder.Host(c.name)), c.loads);
        EXPECT_EQ(device->FwImage(), c.loads ? file : previous);
        EXPECT_EQ(log.Count("CUniversalFlow::InitFwFinder, fail to load fw file to buf.\n", LOG_LEVEL_INFO),
                  c.loads ? 0 : 1);
    }
}

}  // namespace
