// The small text files the operations leave for the operator and for
// scripts (the result file, the connector-status log, the IC-information
// log): created anew in text mode, as the Windows C library writes them,
// so every LF reaches the file as CR LF.
#pragma once

#include <string>

// Writes the text as the file's whole content, each LF written as CR LF.
// The file is replaced at once or not at all, so a failed write never
// leaves a cut file behind. False (last error set) when it cannot be
// written; the old file, if any, is then as it was.
bool WriteTextFileAnew(const std::wstring& path, const std::string& text);

// The text-mode form of the text: each LF preceded by a CR (a CR LF in the
// text therefore becomes CR CR LF, as on Windows).
std::string TextModeBytes(const std::string& text);
