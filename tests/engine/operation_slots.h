// The operation table of the chip operation object as a list the tests run
// through: every slot in its order, how its default answers, and a call of
// it. Slots 88 to 109 exist only in the flash classes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/chip_object.h"

// Lists the operations as rows that pair a call with the kind of answer its default gives. A test
// walks the rows, runs each call on an object, and judges the returned int, the posted messages
// and the exit code by the row's Answer. The lambdas reduce many return types to that int, so 1
// can mean that the expected default value came back. Rows below 88 work on a plain CDevFlow; the
// later ones need an object that is also a CFlashInfo. The rows share one image buffer.
enum class Answer {
    // The lambda does the comparison and returns 1 on a match: for GetVID, 1 means that 0xFFFF
    // came back. The setters' results are dropped by a comma expression that always gives 1, so
    // for them only the missing message and the untouched exit code prove anything.
    Accessor,      // a field accessor: no message, the exit code untouched
    // Without a main dialog the broadcast also leaves 41500 in the exit code. The posted message
    // is then the only thing that tells this answer from Command.
    NotSupported,  // one WM_SHOW_ERROR 41500, result 0
    // The caller learns of the failure from the exit code alone, so a message posted here fails
    // the test.
    Command,       // exit code 41500, no message, result 0
    // The result alone says that nothing was done. A caller that looks only at messages or the
    // exit code would miss it.
    Zero,          // result 0, no message, the exit code untouched
    // Checked exactly like Accessor, but here the 1 is the operation's own result and not the
    // outcome of a comparison in the lambda.
    Closed,        // result 1, no message, the exit code untouched (nothing open to close)
    // The returned value is not compared, so these rows may give 0 or 1. Only a message or a
    // changed exit code fails them.
    Quiet,         // a body of every class that reports nothing: no message, the exit code untouched
    // The shared check accepts whatever such a call does, and the loop over the flash classes
    // skips these rows. They stay in the list so that it runs on to slot 109 without a gap.
    Body,          // a flash operation with its body, proven by its own tests on a bench
};

// One row of the table. A row can be copied freely, since its call holds copies of what it
// captured.
struct OperationSlot {
    // Must equal the row's index in the list, because tests also pick rows by position: slots[71]
    // has to be InitBusHost. A row put in the middle without renumbering would make them call
    // another operation.
    int slot;
    // Used only in failure traces, so it need not match the method called: slot 28 is labelled as
    // no operation and calls Reserved.
    const char* name;
    // What the default does. A class with an override may answer differently, and a test of such a
    // class states its own expected answer.
    Answer answer;
    // std::function gives the lambdas one common type, since some capture the file name or the
    // cast helper and others capture nothing.
    std::function<int(CDevFlow&)> call;
};

// Builds a new list on each call. It stays valid after the return because the lambdas captured by
// value and the image they use is static.
inline std::vector<OperationSlot> OperationSlots() {
    // Static for two reasons: lambdas can use it without capturing it, and it outlives this
    // function, while the calls run later. It starts zeroed and is shared, so whatever one call
    // writes is there for the next.
    static BYTE image[64];
    // A compile-time constant, 64, which lets the lambdas read its value without a capture. It has
    // to follow the size of the image, since it is the length passed along with it.
    constexpr DWORD n = sizeof image;
    // Only an argument to hand over. The default command rows must answer 41500 whatever is at
    // this path, so no file is prepared. Each lambda that needs the name captures a copy.
    const std::wstring file = L"/nowhere/fw.bin";
    // Casting to a reference throws std::bad_cast when the object is no CFlashInfo. Running a row
    // from 88 up on a serial-flash object therefore ends in an exception and not in a call through
    // the wrong type.
    auto flash = [](CDevFlow& f) -> CFlashInfo& { return dynamic_cast<CFlashInfo&>(f); };
    using A = Answer;
    // Keep the rows in slot order without gaps. The default a getter is compared with depends on
    // its kind: 0xFFFF for IDs and the firmware version, 0xFF for modes and LUN settings, an empty
    // text for strings, and 0 for the config offset and for raw bits, bytes, words and dwords.
    return {
        {0, "CloseDevice", A::Closed, [](CDevFlow& f) { return f.CloseDevice(); }},
        {1, "EraseFlash", A::Zero, [](CDevFlow& f) { return f.EraseFlash(); }},
        {2, "ReadFlash", A::Zero, [](CDevFlow& f) { return f.ReadFlash(0, image, n); }},
        {3, "MP_OpenRomDevice", A::NotSupported, [](CDevFlow& f) { return f.MP_OpenRomDevice(); }},
        {4, "GetVID", A::Accessor, [](CDevFlow& f) { return f.GetVID(image, n) == 0xFFFF; }},
        {5, "GetPID", A::Accessor, [](CDevFlow& f) { return f.GetPID(image, n) == 0xFFFF; }},
        {6, "GetSSPID", A::Accessor, [](CDevFlow& f) { return f.GetSSPID(image, n) == 0xFFFF; }},
        {7, "GetHSPID", A::Accessor, [](CDevFlow& f) { return f.GetHSPID(image, n) == 0xFFFF; }},
        {8, "GetFSPID", A::Accessor, [](CDevFlow& f) { return f.GetFSPID(image, n) == 0xFFFF; }},
        {9, "SetVID", A::Accessor, [](CDevFlow& f) { return f.SetVID(image, n, 1), 1; }},
        {10, "SetPID", A::Accessor, [](CDevFlow& f) { return f.SetPID(image, n, 1), 1; }},
        {11, "SetSSPID", A::Accessor, [](CDevFlow& f) { return f.SetSSPID(image, n, 1), 1; }},
        {12, "SetHSPID", A::Accessor, [](CDevFlow& f) { return f.SetHSPID(image, n, 1), 1; }},
        {13, "SetFSPID", A::Accessor, [](CDevFlow& f) { return f.SetFSPID(image, n, 1), 1; }},
        {14, "GetFwVersion", A::Accessor, [](CDevFlow& f) { return f.GetFwVersion(image, n) == 0xFFFF; }},
        {15, "GetManuString", A::Accessor, [](CDevFlow& f) { return f.GetManuString(image, n).empty(); }},
        {16, "GetProdString", A::Accessor, [](CDevFlow& f) { return f.GetProdString(image, n).empty(); }},
        {17, "GetSeriString", A::Accessor, [](CDevFlow& f) { return f.GetSeriString(image, n).empty(); }},
        {18, "SetUsbStrings", A::Accessor, [](CDevFlow& f) { return f.SetUsbStrings(image, n, L"m", L"p", L"s") == 0; }},
        {19, "GetInquiryVendor", A::Accessor, [](CDevFlow& f) { return f.GetInquiryVendor(image, n).empty(); }},
        {20, "GetInquiryProduct", A::Accessor, [](CDevFlow& f) { return f.GetInquiryProduct(image, n).empty(); }},
        {21, "GetInquiryRevision", A::Accessor, [](CDevFlow& f) { return f.GetInquiryRevision(image, n).empty(); }},
        {22, "SetInquiryVendor", A::Accessor, [](CDevFlow& f) { return f.SetInquiryVendor(image, n, L"v") == 0; }},
        {23, "SetInquiryProduct", A::Accessor, [](CDevFlow& f) { return f.SetInquiryProduct(image, n, L"p") == 0; }},
        {24, "SetInquiryRevision", A::Accessor, [](CDevFlow& f) { return f.SetInquiryRevision(image, n, L"r") == 0; }},
        {25, "GetLunProdString", A::Accessor, [](CDevFlow& f) { return f.GetLunProdString(image, n, 0).empty(); }},
        {26, "SetLunProdString", A::Accessor, [](CDevFlow& f) { return f.SetLunProdString(image, n, 0, L"x") == 0; }},
        {27, "GetConfigOffset", A::Accessor, [](CDevFlow& f) { return f.GetConfigOffset(image, n) == 0; }},
        {28, "(no operation)", A::Accessor, [](CDevFlow& f) { return f.Reserved(), 1; }},
        {29, "GetBits", A::Accessor, [](CDevFlow& f) { return f.GetBits(image, n, 0, 0xFF) == 0; }},
        {30, "SetBits", A::Accessor, [](CDevFlow& f) { return f.SetBits(image, n, 0, 0x0F, 0), 1; }},
        {31, "GetByte", A::Accessor, [](CDevFlow& f) { return f.GetByte(image, n, 0) == 0; }},
        {32, "SetByte", A::Accessor, [](CDevFlow& f) { return f.SetByte(image, n, 0, 0), 1; }},
        {33, "GetWordBE", A::Accessor, [](CDevFlow& f) { return f.GetWordBE(image, n, 0) == 0; }},
        {34, "SetWordBE", A::Accessor, [](CDevFlow& f) { return f.SetWordBE(image, n, 0, 0), 1; }},
        {35, "GetWordLE", A::Accessor, [](CDevFlow& f) { return f.GetWordLE(image, n, 0) == 0; }},
        {36, "SetWordLE", A::Accessor, [](CDevFlow& f) { return f.SetWordLE(image, n, 0, 0), 1; }},
        {37, "GetDwordBE", A::Accessor, [](CDevFlow& f) { return f.GetDwordBE(image, n, 0) == 0; }},
        {38, "SetDwordBE", A::Accessor, [](CDevFlow& f) { return f.SetDwordBE(image, n, 0, 0), 1; }},
        {39, "GetDwordLE", A::Accessor, [](CDevFlow& f) { return f.GetDwordLE(image, n, 0) == 0; }},
        {40, "SetDwordLE", A::Accessor, [](CDevFlow& f) { return f.SetDwordLE(image, n, 0, 0), 1; }},
        {41, "GetLunStrMode", A::Accessor, [](CDevFlow& f) { return f.GetLunStrMode(image, n) == 0xFF; }},
        {42, "SetLunStrMode", A::Accessor, [](CDevFlow& f) { return f.SetLunStrMode(image, n, 1), 1; }},
        {43, "GetLunAddr", A::Accessor, [](CDevFlow& f) { return f.GetLunAddr(image, n, 0) == 0xFF; }},
        {44, "GetLunConfig", A::Accessor, [](CDevFlow& f) { return f.GetLunConfig(image, n, 0, 0xFF) == 0xFF; }},
        {45, "SetLunConfig", A::Accessor, [](CDevFlow& f) { return f.SetLunConfig(image, n, 0, 0xFF, 1), 1; }},
        {46, "GetAllComboMode", A::Accessor, [](CDevFlow& f) { return f.GetAllComboMode(image, n) == 0xFF; }},
        {47, "SetAllComboMode", A::Accessor, [](CDevFlow& f) { return f.SetAllComboMode(image, n, 1), 1; }},
        {48, "GetModeLunString", A::Accessor, [](CDevFlow& f) {
             // Starts with a text because the default must leave the argument alone. With an empty
             // start, a body that cleared it would look the same.
             std::wstring text = L"keep";
             f.GetModeLunString(1, 0, text);
             // Gives 1 only while the text is unchanged, which turns an operation that answers
             // through its argument into the result Accessor expects.
             return text == L"keep";
         }},
        {49, "ReadDevice", A::NotSupported, [](CDevFlow& f) { return f.ReadDevice(); }},
        {50, "EraseDevice", A::NotSupported, [](CDevFlow& f) { return f.EraseDevice(); }},
        {51, "UpdateDevice", A::NotSupported, [](CDevFlow& f) { return f.UpdateDevice(); }},
        {52, "DownloadDevice", A::NotSupported, [](CDevFlow& f) { return f.DownloadDevice(); }},
        {53, "ScalarUp", A::NotSupported, [](CDevFlow& f) { return f.ScalarUp(); }},
        {54, "CheckFwInfo", A::NotSupported, [](CDevFlow& f) { return f.CheckFwInfo(); }},
        {55, "TestDownstreamPort", A::NotSupported, [](CDevFlow& f) { return f.TestDownstreamPort(); }},
        {56, "UpdateHubFw", A::NotSupported, [](CDevFlow& f) { return f.UpdateHubFw(1); }},
        {57, "UpdateLevelHubFw", A::NotSupported, [](CDevFlow& f) { return f.UpdateLevelHubFw(2); }},
        {58, "ReadFwVersion", A::NotSupported, [](CDevFlow& f) { return f.ReadFwVersion(); }},
        {59, "UpdateSerialNumber", A::NotSupported, [](CDevFlow& f) { return f.UpdateSerialNumber(); }},
        {60, "GetStatus", A::NotSupported, [](CDevFlow& f) { return f.GetStatus(); }},
        {61, "WriteConnectorStatusLog", A::Quiet, [](CDevFlow& f) { return f.WriteConnectorStatusLog(); }},
        {62, "ReadBinVersions", A::NotSupported, [](CDevFlow& f) { return f.ReadBinVersions(); }},
        {63, "GetDummyDriverIds", A::Quiet, [](CDevFlow& f) {
             // The old entry gives the call a list that is already filled, as a caller reusing its
             // vector would.
             std::vector<std::wstring> ids{L"old"};
             // The call runs first and the list is looked at only if it returned false, because ||
             // works from left to right. The result is 1 when the call reported success or left
             // anything in the list.
             return f.GetDummyDriverIds(ids) || !ids.empty() ? 1 : 0;
         }},
        {64, "GetSpbDriverIds", A::Quiet, [](CDevFlow& f) {
             std::vector<std::wstring> ids{L"old"};
             // Reduced to 0 or 1 as for the dummy driver. Quiet does not judge the number, so the
             // outcome may differ between machines.
             return f.GetSpbDriverIds(ids) || !ids.empty() ? 1 : 0;
         }},
        {65, "IsWow64", A::Quiet, [](CDevFlow& f) { return f.IsWow64() ? 1 : 0; }},
        {66, "InstallDummyDriver", A::Quiet, [](CDevFlow& f) { return f.InstallDummyDriver(L"USB") ? 1 : 0; }},
        {67, "UninstallDummyDriver", A::Quiet, [](CDevFlow& f) { return f.UninstallDummyDriver(L"USB") ? 1 : 0; }},
        {68, "InstallSpbDriver", A::Quiet, [](CDevFlow& f) { return f.InstallSpbDriver(L"ACPI") ? 1 : 0; }},
        {69, "UninstallSpbDriver", A::Quiet, [](CDevFlow& f) { return f.UninstallSpbDriver(L"ACPI") ? 1 : 0; }},
        {70, "CheckImage", A::Zero, [](CDevFlow& f) { return f.CheckImage(image); }},
        {71, "InitBusHost", A::Zero, [](CDevFlow& f) { return f.InitBusHost(); }},
        {72, "FindBaseAddress", A::Zero, [](CDevFlow& f) { return f.FindBaseAddress(); }},
        {73, "EraseOptionalReset", A::Command, [](CDevFlow& f) { return f.EraseOptionalReset(1); }},
        {74, "EraseCmd", A::Command, [](CDevFlow& f) { return f.EraseCmd(); }},
        {75, "UpdateCmd", A::Command, [file](CDevFlow& f) { return f.UpdateCmd(file); }},
        {76, "ReadCmd", A::Command, [file](CDevFlow& f) { return f.ReadCmd(file); }},
        {77, "ReadBinVersionCmd", A::Command, [file](CDevFlow& f) { return f.ReadBinVersionCmd(file); }},
        {78, "ReadVersionCmd", A::Command, [](CDevFlow& f) { return f.ReadVersionCmd(); }},
        {79, "ReadTextCmd", A::Command, [file](CDevFlow& f) { return f.ReadTextCmd(file); }},
        {80, "TestDownstreamPortCmd", A::Command, [](CDevFlow& f) { return f.TestDownstreamPortCmd(); }},
        {81, "GetStatusCmd", A::Command, [](CDevFlow& f) { return f.GetStatusCmd(); }},
        {82, "ResetToFlashCmd", A::Command, [](CDevFlow& f) { return f.ResetToFlashCmd(); }},
        {83, "CheckVersionCmd", A::Command, [file](CDevFlow& f) { return f.CheckVersionCmd(file); }},
        {84, "WriteIcInfoCmd", A::Command, [](CDevFlow& f) { return f.WriteIcInfoCmd(); }},
        {85, "ShutdownCmd", A::Command, [](CDevFlow& f) { return f.ShutdownCmd(); }},
        {86, "ReadBaseAddressCmd", A::Command, [](CDevFlow& f) { return f.ReadBaseAddressCmd(); }},
        {87, "SetReconnectCmd", A::Command, [](CDevFlow& f) { return f.SetReconnectCmd(); }},
        {88, "DownloadToHub", A::Body, [flash](CDevFlow& f) { return flash(f).DownloadToHub(); }},
        {89, "EraseUsb", A::Body, [flash](CDevFlow& f) { return flash(f).EraseUsb(); }},
        {90, "ReadUsb", A::Body, [flash](CDevFlow& f) { return flash(f).ReadUsb(); }},
        {91, "UpdateUsb", A::Body, [flash](CDevFlow& f) { return flash(f).UpdateUsb(); }},
        {92, "PrintFwVersionUsb", A::Body, [flash](CDevFlow& f) { return flash(f).PrintFwVersionUsb(); }},
        {93, "CheckVersionUsb", A::Body, [flash, file](CDevFlow& f) { return flash(f).CheckVersionUsb(file); }},
        {94, "UpdateSn", A::Body, [flash](CDevFlow& f) { return flash(f).UpdateSn(); }},
        {95, "EraseSm", A::Body, [flash](CDevFlow& f) { return flash(f).EraseSm(); }},
        {96, "UpdateViaEc", A::Body, [flash](CDevFlow& f) { return flash(f).UpdateViaEc(); }},
        {97, "ReadSm", A::Body, [flash](CDevFlow& f) { return flash(f).ReadSm(); }},
        {98, "UpdateSm", A::Body, [flash](CDevFlow& f) { return flash(f).UpdateSm(); }},
        {99, "UpdateSmCmd", A::Body, [flash, file](CDevFlow& f) { return flash(f).UpdateSmCmd(file); }},
        {100, "ReadSmCmd", A::Body, [flash, file](CDevFlow& f) { return flash(f).ReadSmCmd(file); }},
        {101, "ReadVersionSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).ReadVersionSmCmd(); }},
        {102, "CheckVersionSmCmd", A::Body, [flash, file](CDevFlow& f) { return flash(f).CheckVersionSmCmd(file); }},
        {103, "ResetToFlashSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).ResetToFlashSmCmd(); }},
        {104, "GetStatusSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).GetStatusSmCmd(); }},
        {105, "ReadBinVersionSmCmd", A::Body, [flash, file](CDevFlow& f) { return flash(f).ReadBinVersionSmCmd(file); }},
        {106, "WriteIcInfoSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).WriteIcInfoSmCmd(); }},
        {107, "ShutdownSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).ShutdownSmCmd(); }},
        {108, "ReadBaseAddressSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).ReadBaseAddressSmCmd(); }},
        {109, "SetReconnectSmCmd", A::Body, [flash](CDevFlow& f) { return flash(f).SetReconnectSmCmd(); }},
    };
}
