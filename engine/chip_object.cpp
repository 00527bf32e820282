/*
 * Supplies the fallback answers of the operation table and the thin forwarding that joins the
 * flash classes to it. A call through a CDevFlow pointer lands on the most derived override. In
 * the two flash classes below, that override often only passes the call, its argument and its
 * result to a second virtual operation declared in CFlashInfo. Where a class has no override, the
 * CDevFlow body answers with a failure, so a forgotten override still compiles and shows up only
 * at run time.
 */
#include "engine/chip_object.h"

#include "engine/not_supported.h"

// The bodies of this file are the defaults, and the answers of the
// operations whose bodies this build does not carry yet (see the header).


int CMpFlow_SerialFlash::MP_OpenRomDevice() { return NotSupported(); }

// Clearing leaves both lists empty but usable, so a later scan can refill them and a repeated call
// does nothing.
void CMpFlow3::FreeDeviceLists() {
    m_listDevices2.clear();
    m_listDevices1.clear();
}

// Runs before the member strings and the base classes are destroyed, so the string destructors
// that follow find the texts already emptied.
CDevTypeInfo::~CDevTypeInfo() { ReleaseStrings(); }

void CDevTypeInfo::ReleaseStrings() {
    for (std::wstring& text : m_strIndexed) {
        // The loop variable must stay a reference, since a copy would leave the member untouched.
        // clear() only sets the length to 0 and keeps the capacity; shrink_to_fit() then asks for
        // the memory back, a request the standard library may decline.
        text.clear();
        text.shrink_to_fit();
    }
    for (std::wstring& text : m_strMain) {
        text.clear();
        text.shrink_to_fit();
    }
}

// The base constructors have finished by now, so this value replaces whatever they set, while a
// derived constructor runs later and can still change it.
CDevFlow::CDevFlow() {
    // The one setting of the handle block that starts on: the PCH SMBus
    // controller is reached by mapped memory unless a front end says not.
    m_bPchSmbusMemMap = 1;
}

int CDevFlow::ReadDevice() { return NotSupported(); }
int CDevFlow::EraseDevice() { return NotSupported(); }
int CDevFlow::UpdateDevice() { return NotSupported(); }
int CDevFlow::DownloadDevice() { return NotSupported(); }
int CDevFlow::ScalarUp() { return NotSupported(); }
int CDevFlow::CheckFwInfo() { return NotSupported(); }
int CDevFlow::TestDownstreamPort() { return NotSupported(); }
// The hub count is ignored: 0 or 5 hubs get the same answer.
int CDevFlow::UpdateHubFw(int) { return NotSupported(); }
int CDevFlow::UpdateLevelHubFw(int) { return NotSupported(); }
int CDevFlow::ReadFwVersion() { return NotSupported(); }
int CDevFlow::UpdateSerialNumber() { return NotSupported(); }
int CDevFlow::GetStatus() { return NotSupported(); }
int CDevFlow::ReadBinVersions() { return NotSupported(); }
// The image is not touched, and the caller sees only the 0, so a message for the operator has to
// come from the caller.
int CDevFlow::CheckImage(BYTE*) { return 0; }
int CDevFlow::InitBusHost() { return 0; }
int CDevFlow::FindBaseAddress() { return 0; }

int CDevFlow::EraseOptionalReset(int) { return NotSupportedCmd(); }
int CDevFlow::EraseCmd() { return NotSupportedCmd(); }
// The path is unused in these defaults, so no file is opened or created.
int CDevFlow::UpdateCmd(const std::wstring&) { return NotSupportedCmd(); }
int CDevFlow::ReadCmd(const std::wstring&) { return NotSupportedCmd(); }
int CDevFlow::ReadBinVersionCmd(const std::wstring&) { return NotSupportedCmd(); }
int CDevFlow::ReadVersionCmd() { return NotSupportedCmd(); }
int CDevFlow::ReadTextCmd(const std::wstring&) { return NotSupportedCmd(); }
int CDevFlow::TestDownstreamPortCmd() { return NotSupportedCmd(); }
int CDevFlow::GetStatusCmd() { return NotSupportedCmd(); }
int CDevFlow::ResetToFlashCmd() { return NotSupportedCmd(); }
int CDevFlow::CheckVersionCmd(const std::wstring&) { return NotSupportedCmd(); }
int CDevFlow::WriteIcInfoCmd() { return NotSupportedCmd(); }
int CDevFlow::ShutdownCmd() { return NotSupportedCmd(); }
int CDevFlow::ReadBaseAddressCmd() { return NotSupportedCmd(); }
int CDevFlow::SetReconnectCmd() { return NotSupportedCmd(); }

// The SMBus flash class routes to its flash operations.

int CFlashInfo_SM::ReadDevice() { return ReadSm(); }
// EraseSm is itself virtual, so a class derived from this one can replace the job and keep this
// route.
int CFlashInfo_SM::EraseDevice() { return EraseSm(); }
int CFlashInfo_SM::UpdateCmd(const std::wstring& file) { return UpdateSmCmd(file); }
int CFlashInfo_SM::ReadCmd(const std::wstring& file) { return ReadSmCmd(file); }
int CFlashInfo_SM::ReadBinVersionCmd(const std::wstring& file) { return ReadBinVersionSmCmd(file); }
int CFlashInfo_SM::ReadVersionCmd() { return ReadVersionSmCmd(); }
int CFlashInfo_SM::GetStatusCmd() { return GetStatusSmCmd(); }
int CFlashInfo_SM::ResetToFlashCmd() { return ResetToFlashSmCmd(); }
int CFlashInfo_SM::CheckVersionCmd(const std::wstring& file) { return CheckVersionSmCmd(file); }
int CFlashInfo_SM::WriteIcInfoCmd() { return WriteIcInfoSmCmd(); }
int CFlashInfo_SM::ShutdownCmd() { return ShutdownSmCmd(); }
int CFlashInfo_SM::ReadBaseAddressCmd() { return ReadBaseAddressSmCmd(); }
int CFlashInfo_SM::SetReconnectCmd() { return SetReconnectSmCmd(); }

// The USB flash class routes to its flash operations where it says which.
int CFlashInfo_USB::ReadDevice() { return ReadUsb(); }
// Operations without a route keep their default: GetStatusCmd on a USB flash object, for example,
// reaches CDevFlow and ends with exit code 41500.
int CFlashInfo_USB::EraseDevice() { return EraseUsb(); }
int CFlashInfo_USB::UpdateSerialNumber() { return UpdateSn(); }
int CFlashInfo_USB::ReadVersionCmd() { return PrintFwVersionUsb(); }
int CFlashInfo_USB::CheckVersionCmd(const std::wstring& file) { return CheckVersionUsb(file); }
