// The program's command line as one text, the way the rest of the program
// looks at it: the arguments after the program name joined with single
// blanks. The start-up sets it once; code that must not wait for an operator
// in an unattended run asks whether this is a command-line run.
#pragma once

#include <string>

// argv[1..argc-1] (bytes in the terminal's UTF-8) joined with single blanks.
std::wstring CommandLineFromArgs(int argc, const char* const argv[]);

void SetCommandLineText(std::wstring text);
std::wstring GetCommandLineText();

// True when the command line asks for the command-line mode: it is not empty
// and is not "/forcerestart" alone (letter case ignored), which opens the
// window instead.
bool IsCommandLineRun();
