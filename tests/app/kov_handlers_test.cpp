/*
 * Runs the worker's message handlers against a scripted chip object and compares the operations
 * the chip records with the messages the dialog receives. Settings go into the chip, the ini
 * object or the request fields first; the test dialog then posts messages to the worker, whose
 * handlers act on the chip. The chip pointer and g_pDevFlow must name the same object, so tests
 * that replace one replace both. Separate tests cover what a single row cannot show: image
 * contents, timing, box texts and request fields shared by two posts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/resources.h"
#include "tests/app/worker_fixture.h"
#include "tests/support/temp_folder.h"

namespace workertest {
namespace {

// A request that sets the download path (and the slave address when given).
WorkerRequestFields LoadRequest(const std::wstring& path, std::optional<int> slave = std::nullopt) {
    WorkerRequestFields fields;
    fields.downloadFilePath = path;
    // An empty optional stays empty in the request, which leaves the chip object's own address in
    // force.
    fields.slaveAddr = slave;
    return fields;
}

// The members are public because the table's set-up lambdas are not members and reach them through
// a KovHandlers reference.
class KovHandlers : public WorkerTest {
public:
    // Overwrites the global pointer without deleting what it held, so call it only while
    // g_pIcTypeIni is null, as the table loop arranges before each set-up. The value "1" leads to
    // UpdateLevelHubFw; "0" leads to UpdateHubFw, as does having no ini object.
    void UseLevelHub(const char* value) {
        g_pIcTypeIni = new CIcTypeIni;
        g_pIcTypeIni->SetValue("Vendor Info M1", "Level Hub", value);
    }
    TempFolder files;
};

// One row of the table. Both line lists are compared whole and in order, so an empty list demands
// that nothing was recorded or broadcast. The set-up may be null for a row that needs a plain
// chip.
struct HandlerCase {
    const char* name;
    std::function<void(KovHandlers&, CTestChip&)> setUp;
    UINT message;
    WPARAM wParam;
    Lines operations;
    Lines broadcasts;
};

TEST_F(KovHandlers, EachMessageRunsItsOperationsAndRepliesAsItSays) {
    const std::vector<BYTE> image(64, 0x11);
    auto withImage = [&](KovHandlers&, CTestChip& c) { c.SetDevImage(image); };
    const HandlerCase cases[] = {
        {"load of a missing file", [](KovHandlers& t, CTestChip&) {
             // The file is never written, so the load stops before the image check and an error
             // takes the place of WM_FILE_LOADED.
             SetWorkerRequestFields(LoadRequest(t.files.Wide("missing.bin")));
         }, WM_THREAD_LOAD_FILE, 0, {}, {"WM_SHOW_ERROR 41530"}},
        {"load of an image", [](KovHandlers& t, CTestChip& c) {
             // The check's answer travels on as the number after WM_FILE_LOADED: 1 here, 0 in the
             // next row.
             c.checkAnswer = 1;
             SetWorkerRequestFields(LoadRequest(t.files.Write("fw.bin", std::string(4096, 'A'))));
         }, WM_THREAD_LOAD_FILE, 0, {"CheckImage file"}, {"WM_FILE_LOADED 1"}},
        {"load of an image its check refuses", [](KovHandlers& t, CTestChip& c) {
             c.checkAnswer = 0;
             SetWorkerRequestFields(LoadRequest(t.files.Write("fw.bin", std::string(4096, 'A'))));
         }, WM_THREAD_LOAD_FILE, 0, {"CheckImage file"}, {"WM_FILE_LOADED 0"}},
        {"init on an EC host whose set-up fails: silent", [](KovHandlers&, CTestChip& c) {
             // The flag asks for a base address, yet the failed InitBusHost ends the init first,
             // without a ready message.
             c.SMHostType = 2;
             c.m_byEcNeedUpdateBaseAddress = 1;
             c.results["InitBusHost"] = 0;
         }, WM_THREAD_INIT, 0, {"InitBusHost"}, {}},
        {"init on a PCH host whose base address is not found: silent", [](KovHandlers&, CTestChip& c) {
             // InitBusHost is left to succeed here, so the init gets as far as FindBaseAddress,
             // and that failure holds back the ready message.
             c.SMHostType = 4;
             c.m_byEcNeedUpdateBaseAddress = 1;
             c.results["FindBaseAddress"] = 0;
         }, WM_THREAD_INIT, 0, {"InitBusHost", "FindBaseAddress"}, {}},
        {"init on an EC host without a base address to find", [](KovHandlers&, CTestChip& c) {
             c.SMHostType = 3;
         }, WM_THREAD_INIT, 0, {"InitBusHost"}, {"WM_DEVICE_READY 0"}},
        {"init on the hub host checks the default image", withImage, WM_THREAD_INIT, 0,
         {"CheckImage device"}, {"WM_DEVICE_READY 0"}},
        {"init on the HID host prepares no host", [](KovHandlers&, CTestChip& c) { c.SMHostType = 1; },
         WM_THREAD_INIT, 0, {}, {"WM_DEVICE_READY 0"}},
        {"failing read", [&](KovHandlers&, CTestChip& c) {
             // A failed read does not end the handler: the image is still checked and the dialogs
             // are still told.
             c.SetDevImage(image);
             c.checkAnswer = 0;
             c.results["ReadDevice"] = 0;
         }, WM_THREAD_READ, 0, {"ReadDevice", "CheckImage device"}, {"WM_DATA_CHANGED 0"}},
        {"failing erase", [&](KovHandlers&, CTestChip& c) {
             // The erase fails but 1 is still expected, because the number reports the image
             // check, whose answer this row leaves at its default, and not the result of the
             // erase.
             c.SetDevImage(image);
             c.results["EraseDevice"] = 0;
         }, WM_THREAD_ERASE, 0, {"EraseDevice", "CheckImage device"}, {"WM_DATA_CHANGED 1"}},
        {"erase", withImage, WM_THREAD_ERASE, 0, {"EraseDevice", "CheckImage device"}, {"WM_DATA_CHANGED 1"}},
        {"recheck with an image", withImage, WM_THREAD_RECHECK, 0, {"CheckImage device"}, {"WM_DATA_CHANGED 1"}},
        {"recheck without an image", nullptr, WM_THREAD_RECHECK, 0, {}, {"WM_DATA_CHANGED 0"}},
        {"update", nullptr, WM_THREAD_UPDATE, 0, {"UpdateDevice"}, {}},
        {"download", nullptr, WM_THREAD_DOWNLOAD, 0, {"DownloadDevice"}, {}},
        {"scaler update", nullptr, WM_THREAD_SCALAR_UP, 0, {"ScalarUp"}, {}},
        {"firmware information check", nullptr, WM_THREAD_CHECK_FW_INFO, 0, {"CheckFwInfo"}, {}},
        {"hub test", nullptr, WM_THREAD_HUB_TEST, 0, {"TestDownstreamPort"}, {}},
        {"serial number", nullptr, WM_THREAD_UPDATE_SN, 0, {"UpdateSerialNumber"}, {}},
        {"failing update with no word of its own", [](KovHandlers&, CTestChip& c) {
             // The expected lines equal those of the successful update: the worker adds no message
             // of its own for the failure.
             c.results["UpdateDevice"] = 0;
         }, WM_THREAD_UPDATE, 0, {"UpdateDevice"}, {}},
        {"hub update", nullptr, WM_THREAD_UPDATE_HUB_FW, 3, {"UpdateHubFw 3"}, {"WM_UPDATE_DONE 41754"}},
        {"level hub update", [](KovHandlers& t, CTestChip&) { t.UseLevelHub("1"); },
         WM_THREAD_UPDATE_HUB_FW, 2, {"UpdateLevelHubFw 2"}, {"WM_UPDATE_DONE 41754"}},
        {"failing hub update", [](KovHandlers& t, CTestChip& c) {
             // Results are keyed by operation and argument, so this key must match the row's
             // wParam of 1. The failure suppresses WM_UPDATE_DONE.
             t.UseLevelHub("0");
             c.results["UpdateHubFw 1"] = 0;
         }, WM_THREAD_UPDATE_HUB_FW, 1, {"UpdateHubFw 1"}, {}},
    };
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each row drops the recorded calls and scripted results of the row before;
        // g_pDevFlow has to follow, or it would point at the deleted object.
        delete chip;
        chip = new CTestChip;
        g_pDevFlow = chip;
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        // Rows with nullptr hold an empty std::function, and calling one would throw.
        if (c.setUp) c.setUp(*this, *chip);
        CWorkerTestDlg dialog;
        Lines broadcasts = Run(dialog, [&](CWorkerTestDlg&) { Post(c.message, c.wParam); });
        EXPECT_EQ(chip->Names(), c.operations);
        EXPECT_EQ(broadcasts, c.broadcasts);
    }
}

TEST_F(KovHandlers, AFailingReadAndEveryEraseLeaveTheDefaultImage) {
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(5302), L"BINARY");
    ASSERT_NE(resource, nullptr);
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, resource)));
    const std::vector<BYTE> defaultImage(bytes, bytes + SizeofResource(nullptr, resource));
    for (UINT message : {WM_THREAD_READ, WM_THREAD_ERASE}) {
        SCOPED_TRACE(message);
        delete chip;
        chip = new CTestChip;
        g_pDevFlow = chip;
        delete g_pIcTypeIni;
        g_pIcTypeIni = new CIcTypeIni;
        g_pIcTypeIni->AddIniName(L"CHIP.INI");
        g_pIcTypeIni->SetValue("Cabraflux Config", "Def Bin", "EEU_8101");
        // The operation leaves what it read, or what is left after an
        // erase, in the image.
        chip->SetDevImage(std::vector<BYTE>(32, 0x00));
        // Only the read round uses this. The erase round succeeds and must still end with the
        // default image.
        chip->results["ReadDevice"] = 0;
        std::vector<BYTE> checked;
        chip->checkAnswer = 0;
        CWorkerTestDlg dialog;
        // Copies the image at the moment the dialog hears of the change, which shows that the
        // default is in place by then and not just after the worker ends.
        dialog.onEvent = [&](CWorkerTestDlg&, UINT, WPARAM) { checked = chip->DevImage(); };
        EXPECT_EQ(Run(dialog, [&](CWorkerTestDlg&) { Post(message); }), Lines{"WM_DATA_CHANGED 0"});
        EXPECT_EQ(checked, defaultImage);
        EXPECT_EQ(chip->Names().back(), "CheckImage device");
    }
}

TEST_F(KovHandlers, AHubUpdateReportsDoneTwoSecondsAfterItsSuccess) {
    DWORD updatedAt = 0;
    DWORD doneAt = 0;
    chip->actions["UpdateHubFw 1"] = [&](CTestChip&) { updatedAt = GetTickCount(); };
    CWorkerTestDlg dialog;
    dialog.onEvent = [&](CWorkerTestDlg&, UINT message, WPARAM) {
        if (message == WM_UPDATE_DONE) doneAt = GetTickCount();
    };
    Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_UPDATE_HUB_FW, 1); });
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x000006D0
    // gives 0x7D0, which is 2000. The upper bound leaves 100 ms for scheduling, so a heavily
    // loaded machine can exceed it.
    EXPECT_GE(doneAt - updatedAt, 2000u);
    EXPECT_LT(doneAt - updatedAt, 2100u);
}

TEST_F(KovHandlers, StatusReadShowsTheStatusBytesAndThePlugDirection) {
    struct StatusCase {
        BYTE connectorByte11;
        std::wstring direction;
    };
    // The two bytes are complements, so bit 5 alone decides: 0x20 has only that bit set and reads
    // Reverse, while 0xDF has all the others set and reads Obverse.
    for (const StatusCase& s : {StatusCase{0x20, L"Reverse"}, StatusCase{0xDF, L"Obverse"}}) {
        delete chip;
        chip = new CTestChip;
        g_pDevFlow = chip;
        chip->m_nFwVersion = 0x010203;
        chip->actions["GetStatus"] = [&](CTestChip& c) {
            // The version was set to 0x010203 above, so this proves that the worker clears it
            // before it asks for the status.
            EXPECT_EQ(c.m_nFwVersion, 0);
            const BYTE status[9] = {0x00, 0x05, 0x10, 0xFF, 0x01, 0x02, 0x03, 0x04, 0xA0};
            std::copy(std::begin(status), std::end(status), c.m_abyIcStatus);
            c.m_abyConnectorStatus[11] = s.connectorByte11;
        };
        services.Expect(Box(L"Status is 00 0x5 0x10 0xff 0x1 0x2 0x3 0x4 0xa0 \n"
                            L"Plug Direction is Obverse or Reverse? \nPlug Direction is " + s.direction));
        CWorkerTestDlg dialog;
        Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_GET_STATUS); });
        EXPECT_EQ(chip->Names(), (Lines{"GetStatus", "WriteConnectorStatusLog"}));
        EXPECT_EQ(services.Calls().back().type, MB_OK);
    }
}

TEST_F(KovHandlers, AFailedStatusReadSaysTheStatusIsUnknown) {
    chip->results["GetStatus"] = 0;
    services.Expect(Box(L"Current Status is Unknown!"));
    CWorkerTestDlg dialog;
    Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_GET_STATUS); });
    // The connector log is written only after a good status read, so its name must be absent here.
    EXPECT_EQ(chip->Names(), Lines{"GetStatus"});
    EXPECT_EQ(services.Calls().back().type, MB_ICONERROR);
}

TEST_F(KovHandlers, ARequestSeesTheFieldsTheDialogWroteBeforeItWasTaken) {
    const std::wstring a = files.Write("a.bin", std::string(4096, 'A'));
    const std::wstring b = files.Write("b.bin", std::string(4096, 'B'));
    std::vector<std::string> loaded;
    chip->actions.clear();
    // Differs from the 0x44 of the second request, so the final value can only have come from that
    // request.
    chip->m_nSlaveAddr = 0x22;
    CWorkerTestDlg dialog;
    dialog.onEvent = [&](CWorkerTestDlg&, UINT message, WPARAM) {
        if (message == WM_FILE_LOADED) loaded.push_back(std::string(1, static_cast<char>(chip->m_pFileImage[0])));
    };
    Run(dialog, [&](CWorkerTestDlg&) {
        // Two loads posted back to back, as the dialog does for its two files.
        SetWorkerRequestFields(LoadRequest(a));
        Post(WM_THREAD_LOAD_FILE);
        SetWorkerRequestFields(LoadRequest(b, 0x44));
        Post(WM_THREAD_LOAD_FILE);
    });
    ASSERT_EQ(loaded.size(), 2u);
    // The fields are shared, not queued with each message. If the worker takes the first load only
    // after the second SetWorkerRequestFields, it already sees b; the dialog may also look at the
    // image after the second load replaced it. Only the second result is certain.
    EXPECT_TRUE(loaded[0] == "A" || loaded[0] == "B");
    EXPECT_EQ(loaded[1], "B");
    EXPECT_EQ(chip->m_strDownloadFilePath, b);
    EXPECT_EQ(chip->m_nSlaveAddr, 0x44);
    // A field the dialog did not set keeps the object's value.
    EXPECT_EQ(chip->m_nSubDevRomAddr, 0xD4);
}

}  // namespace
}  // namespace workertest
