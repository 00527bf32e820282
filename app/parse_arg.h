// The command-line option record and its parser. One command option per
// run, tried in a fixed order (the first found decides), with its operands;
// the executor (Excute_Arg_Normal) then sets up the chip operation object
// from the record and runs the command.
#pragma once

#include <string>
#include <vector>

#include "app/arg_text.h"
#include "platform/win_types.h"

// No command recognised yet.
constexpr char kNoCommand = static_cast<char>(0xFF);

// "Not Support!": the exit code of a command line that runs no command.
constexpr DWORD IDS_CMD_NOT_SUPPORT = 41500;
// "Cannot find FW file!".
constexpr DWORD IDS_CANNOT_FIND_FW_FILE = 41907;

class CParseArg {
public:
    virtual ~CParseArg() = default;

    char m_cCommand = kNoCommand;  // C U I R B E V K P X W S T M N H
    int m_bSilent = 0;             // -silent
    int m_bForceRestart = 0;       // -forcerestart beside -silent
    BYTE m_byHostType = 0;         // SMBus host of -reset and -update (0 hub)
    BYTE m_byBusType = 0;          // -t, 0-6
    BYTE m_byFlashType = 1;        // -f: 0 embedded, 1 external SPI flash
    BYTE m_byVer1 = 0;             // dotted -m: PCI bus, device, function
    BYTE m_byVer2 = 0;
    BYTE m_byVer3 = 0;
    std::wstring m_strVerHex;      // undotted -m text; "0x0" when dotted
    std::wstring m_strFilePath;    // firmware or output file as typed
    std::wstring m_strSlaveAddr;   // slave address as typed
    std::wstring m_strUpdateArg;   // middle operand of -update
    int m_bShutdown = 0;           // -s inside -x
    int m_bHasVersion = 0;         // -m given

    // 1 when a command option was recognised and its operands passed their
    // checks, else 0 (an operand error has then been printed and its exit
    // code set; no option at all prints and sets nothing).
    int ParseArg(const CArgText& line);
    int ParseArg(const std::vector<std::wstring>& args) { return ParseArg(CArgText::FromArgs(args)); }

    // The second half of the command-line mode (cmd_executor.cpp): makes
    // and sets up the chip operation object and runs the command.
    void Excute_Arg_Normal();

    // True when exactly one entry of the program folder matches "*.bin"
    // (names compared ignoring case); m_strFilePath is then its full path.
    bool FindOnlyBinFile();

private:
    int ParseBinVersion(const CArgText& rest);
    int ParseErase(const CArgText& rest);
    int ParseVersion(const CArgText& rest);
    int ParseCheckVersion(const CArgText& rest);
    int ParseUpdate(const CArgText& rest);
    int ParseReconnect(const CArgText& rest);
    void ReadSilentSettings();
    // The flash type after "-f", when the rest holds one.
    void ReadFlashType(const CArgText& rest);
    // "-t type [slave] file" as B and K take it; false (41907) without the file.
    int ReadTypeSlaveFile(const CArgText& t);
    // The "-m" operand read from its text on; the tokens continue there.
    void ReadVersion(CArgTokens& tokens, bool dotted);
    // The file must exist; else the error text in red, 41907 and false.
    bool CheckFile(const wchar_t* errorText) const;
};

// True when the command line holds "-q" (or "/q") as a word of its own
// with a blank behind it.
bool IsQuietArg(const std::vector<std::wstring>& args);

// The usage text, in green.
void PrintUsage();
// The usage text itself.
const std::wstring& UsageText();
