// The result file of the firmware updates: after a successful update the
// update's success line and the firmware version the chip reports then,
// for the operator or a script to read. Written only when "Save Result
// File" is on (the object's m_bSaveResultFile).
#pragma once

#include <string>

// The program folder followed by "Result File" of "Cabraflux Config" in
// config.ini ("Cabraflux.txt" without one).
std::wstring ResultFilePath();

// Waits for the chip to restart its firmware (5000 ms), reads its version
// again through the current chip object and writes the file at path anew:
// the success line, then "Current FwVersion is %d.%d", "... is ROM code" or
// "... is Unknown!" with no line end after it. A file that cannot be
// written is told in the message box "Cannot update log file\n"; the update
// stays a success either way.
void WriteResultFile(const std::wstring& path, const std::string& successLine);

// The success lines of the two kinds of update.
inline constexpr char kResultLineUsb[] = "Update Flash Code Succeed\r\n";  // USB, CC and EC updates
inline constexpr char kResultLineSm[] = "Update Flash Code Succeed.\n";    // the SMBus update
