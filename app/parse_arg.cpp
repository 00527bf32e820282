/*
 * Turns a command line into the fields of a CParseArg: ParseArg finds the command marker, and the
 * helpers below it read that command's operands from left to right with token readers. A result of
 * 1 means the fields describe a command to run. A result of 0 means nothing is to run, and a
 * refused line also leaves a code in g_dwErrorCode. The silent commands take their settings from
 * the ini file instead of from operands. The usage text and its printing are here too.
 */
#include "app/parse_arg.h"

#include <cwctype>

#include "config/console_print.h"
#include "config/ini_file.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/text_convert.h"
#include "platform/files.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";

// The decimal value of the token's beginning (blanks, an optional sign,
// digits), kept to its low 8 bits as the record's byte fields hold it.
BYTE TokenNumber(const std::wstring& token) {
    // Parsing stops at the first character that is not a digit, so "12ab" gives 12, "0x10" gives 0
    // and an empty token gives 0.
    std::size_t i = 0;
    while (i < token.size() && (token[i] == L' ' || token[i] == L'\t' || token[i] == L'\n')) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == L'+' || token[i] == L'-')) negative = token[i++] == L'-';
    unsigned value = 0;
    // A long number wraps in the unsigned value without harm, since the low 8 bits stay right:
    // "300" ends as 44, and "-1" as 255.
    for (; i < token.size() && token[i] >= L'0' && token[i] <= L'9'; ++i)
        value = value * 10 + static_cast<unsigned>(token[i] - L'0');
    if (negative) value = 0u - value;
    return static_cast<BYTE>(value);
}

// Reads a number token into a byte field; without a token the field stays.
void NextNumber(CArgTokens& tokens, BYTE& field, std::wstring_view delimiters = CArgTokens::kBlanks) {
    std::wstring token;
    if (tokens.Next(&token, delimiters)) field = TokenNumber(token);
}

// A missing operand leaves the field as it was, as with NextNumber, so a field's earlier value
// serves as its default.
void NextText(CArgTokens& tokens, std::wstring& field) {
    std::wstring token;
    if (tokens.Next(&token)) field = token;
}

// Bus types whose command lines name the slave address.
bool TakesSlave(BYTE busType) { return busType == 0 || (busType >= 3 && busType <= 6); }

// The text after "-Q ", where the quiet switch stands in the rest.
void RemoveQuiet(CArgText& rest) {
    // Whatever stood before the switch is dropped along with it; without the switch the text stays
    // unchanged. Callers must do this before they look for their other markers.
    CArgText after;
    if (rest.After(L"-Q ", after)) rest = after;
}

void PrintRed(const wchar_t* text) { ConsolePrint(text, 0, kConsoleColourRed); }

// A line whose operands cannot be read: the text in red, 41500, nothing run.
int RefuseParameters(const wchar_t* text) {
    // The fixed result 0 lets a parse method return this call directly. m_cCommand may already be
    // set by then, so a caller must go by the result and not by the command letter.
    PrintRed(text);
    g_dwErrorCode = IDS_CMD_NOT_SUPPORT;
    return 0;
}

}  // namespace

// The first marker that matches decides the command, so the order of the tests matters. Markers
// with a closing blank keep short and long names apart: " -R " does not match " -RESET ", nor " -U
// " " -UPDATE ".
int CParseArg::ParseArg(const CArgText& line) {
    CArgText rest;
    if (line.After(L" -C ", rest)) {
        m_cCommand = 'C';
        m_strFilePath = rest.Operand();
        return 1;
    }
    if (line.After(L" -U ", rest)) {
        m_cCommand = 'U';
        m_strFilePath = rest.Operand();
        return 1;
    }
    if (line.After(L" -I ", rest)) {
        m_cCommand = 'I';
        CArgTokens tokens(rest);
        NextText(tokens, m_strSlaveAddr);
        NextText(tokens, m_strFilePath);
        return 1;
    }
    // Without "-T " the command is still accepted and the fields keep their values. The file is
    // not checked for existence, because it is the target of the read.
    if (line.After(L" -R ", rest)) {
        m_cCommand = 'R';
        CArgText t;
        if (rest.After(L"-T ", t)) {
            CArgTokens tokens(t);
            NextNumber(tokens, m_byBusType);
            NextText(tokens, m_strSlaveAddr);
            NextText(tokens, m_strFilePath);
        }
        return 1;
    }
    if (line.After(L" -B ", rest)) return ParseBinVersion(rest);
    if (line.After(L" -E ", rest)) return ParseErase(rest);
    if (line.After(L" -V ", rest)) return ParseVersion(rest);
    if (line.After(L" -K ", rest)) return ParseCheckVersion(rest);
    if (line.After(L" -P ", rest)) {
        m_cCommand = 'P';
        CArgText t;
        if (rest.After(L"-T ", t)) {
            CArgTokens tokens(t);
            NextNumber(tokens, m_byBusType);
            NextText(tokens, m_strSlaveAddr);
        }
        return 1;
    }
    // Must come before the " -S" test below: on an update line "-S" is an option that asks for a
    // shutdown afterwards, not the shutdown command.
    if (line.After(L" -X ", rest)) return ParseUpdate(rest);
    // Must be tested before " -S", which is also the beginning of this marker; the other way
    // round, a silent update would run as a plain shutdown.
    if (line.FindMarker(L" -SILENT") != std::wstring::npos) {
        m_cCommand = 'W';
        m_bSilent = 1;
        ReadSilentSettings();
        if (line.FindMarker(L" -FORCERESTART") != std::wstring::npos) m_bForceRestart = 1;
        // The silent line names no file, so exactly one .bin file has to lie in the program's
        // folder; none or several end the command with error 2.
        if (!FindOnlyBinFile()) {
            g_dwErrorCode = 2;
            return 0;
        }
        return 1;
    }
    if (line.FindMarker(L" -S") != std::wstring::npos) {
        m_cCommand = 'S';
        ReadSilentSettings();
        return 1;
    }
    if (line.After(L" -RESET ", rest)) {
        m_cCommand = 'T';
        m_byHostType = 0;
        m_strSlaveAddr = rest.Operand();
        return 1;
    }
    if (line.After(L" -UPDATE ", rest)) {
        m_cCommand = 'M';
        m_byHostType = 0;
        CArgText operands;
        if (!rest.After(L"-M ", operands)) {
            // The sub-device update names its operands after "-m"; a line
            // without it is not guessed at.
            return RefuseParameters(L"Invalid parameters.\r\n");
        }
        CArgTokens tokens(operands);
        NextText(tokens, m_strSlaveAddr);
        NextText(tokens, m_strUpdateArg);
        NextText(tokens, m_strFilePath);
        return 1;
    }
    if (line.After(L" -N ", rest)) return ParseReconnect(rest);
    if (line.FindMarker(L" -?") != std::wstring::npos) {
        m_cCommand = 'H';
        return 1;
    }
    // No known marker: no command and no error code are set here.
    return 0;
}

int CParseArg::ParseBinVersion(const CArgText& found) {
    m_cCommand = 'B';
    CArgText rest = found;
    RemoveQuiet(rest);
    CArgText t;
    if (!rest.After(L"-T ", t)) return 1;
    return ReadTypeSlaveFile(t);
}

int CParseArg::ParseErase(const CArgText& rest) {
    m_cCommand = 'E';
    ReadFlashType(rest);
    CArgText t;
    if (rest.After(L"-T ", t)) {
        CArgTokens tokens(t);
        NextNumber(tokens, m_byBusType);
        NextText(tokens, m_strSlaveAddr);
    }
    return 1;
}

int CParseArg::ParseVersion(const CArgText& found) {
    m_cCommand = 'V';
    CArgText rest = found;
    RemoveQuiet(rest);
    CArgText t;
    if (!rest.After(L"-T ", t)) return 1;
    CArgTokens typeTokens(t);
    NextNumber(typeTokens, m_byBusType);
    CArgText v;
    if (rest.After(L"-M ", v)) {
        CArgTokens tokens(v);
        // This command has no file operand, so a dot anywhere marks a dotted version. "-M 1.2.3
        // 0xCC" gives 1, 2 and 3 and then the slave address, while "-M 0x12 0xCC" keeps the text
        // "0x12".
        ReadVersion(tokens, rest.Contains(L"."));
        NextText(tokens, m_strSlaveAddr);
    } else {
        NextText(typeTokens, m_strSlaveAddr);
    }
    return 1;
}

int CParseArg::ParseCheckVersion(const CArgText& rest) {
    m_cCommand = 'K';
    CArgText t;
    if (!rest.After(L"-T ", t)) {
        return RefuseParameters(L"Invalid parameters.\r\n");
    }
    return ReadTypeSlaveFile(t);
}

int CParseArg::ParseUpdate(const CArgText& found) {
    m_cCommand = 'X';
    CArgText rest = found;
    RemoveQuiet(rest);
    const std::size_t shutdown = rest.FindMarker(L" -S");
    if (shutdown != std::wstring::npos) {
        // Cuts out the three characters of " -S" so that the token readers never meet them. In "-F
        // 0 -T 0 -S 0xCC file.bin" the switch would otherwise be taken as the slave address and
        // 0xCC would slip into the file path.
        rest.Erase(shutdown, 3);
        m_bShutdown = 1;
    }
    ReadFlashType(rest);
    CArgText t;
    if (!rest.After(L"-T ", t)) {
        return RefuseParameters(L"Invalid parameters.\r\nReturn code:255\n");
    }
    CArgTokens typeTokens(t);
    NextNumber(typeTokens, m_byBusType);
    CArgText v;
    const bool hasVersion = rest.After(L"-M ", v);
    CArgTokens versionTokens(v);
    // With "-M " the slave address and the path follow the version, otherwise they follow the bus
    // type. The reference lets the same lines below continue from whichever reader stands at the
    // right place.
    CArgTokens& tokens = hasVersion ? versionTokens : typeTokens;
    // A bare dot cannot mark a dotted version here, since a path such as file.bin has one too; the
    // test looks for "128." instead.
    if (hasVersion) ReadVersion(tokens, rest.Contains(L"128."));
    // Types 1 and 2 have no slave address; reading one for them would swallow the beginning of the
    // path.
    if (TakesSlave(m_byBusType)) NextText(tokens, m_strSlaveAddr);
    m_strFilePath = tokens.Rest();
    return CheckFile(L"Invalid Firmware File path\r\nReturn code:255\n") ? 1 : 0;
}

int CParseArg::ParseReconnect(const CArgText& rest) {
    m_cCommand = 'N';
    // The bus type is fixed for this command and is not read from the line.
    m_byBusType = 5;
    CArgText v;
    if (rest.After(L"-M ", v)) {
        CArgTokens tokens(v);
        ReadVersion(tokens, rest.Contains(L"128."));
        NextText(tokens, m_strSlaveAddr);
    } else {
        CArgTokens tokens(rest);
        NextText(tokens, m_strSlaveAddr);
    }
    return 1;
}

void CParseArg::ReadFlashType(const CArgText& rest) {
    CArgText f;
    if (!rest.After(L"-F ", f)) return;
    CArgTokens tokens(f);
    NextNumber(tokens, m_byFlashType);
}

int CParseArg::ReadTypeSlaveFile(const CArgText& t) {
    CArgTokens tokens(t);
    NextNumber(tokens, m_byBusType);
    // The type has to be read first, as it decides whether the next token is an address or already
    // the file: "0 0xCC file.bin" against "1 file.bin".
    if (TakesSlave(m_byBusType)) NextText(tokens, m_strSlaveAddr);
    NextText(tokens, m_strFilePath);
    return CheckFile(L"Invalid Firmware File path\r\n") ? 1 : 0;
}

void CParseArg::ReadVersion(CArgTokens& tokens, bool dotted) {
    m_bHasVersion = 1;
    if (dotted) {
        NextNumber(tokens, m_byVer1, L".");
        NextNumber(tokens, m_byVer2, L".");
        // The last part ends at a blank, not at a dot; with a dot as delimiter the token would run
        // on into the slave address and take it away from the next read.
        NextNumber(tokens, m_byVer3);
        m_strVerHex = L"0x0";
    } else {
        NextText(tokens, m_strVerHex);
        m_byVer1 = m_byVer2 = m_byVer3 = 0;
    }
}

void CParseArg::ReadSilentSettings() {
    // Without an ini file the fields get the same values that the reads below fall back to for a
    // missing key.
    if (g_pConfigIni == nullptr) {
        m_byBusType = 0;
        m_strSlaveAddr.clear();
        m_byFlashType = 0;
        return;
    }
    m_byBusType = static_cast<BYTE>(g_pConfigIni->GetInt(0, kConfigSection, "Bus Type"));
    m_strSlaveAddr = AnsiToCString(g_pConfigIni->GetValue(kConfigSection, "Slave Addr", ""));
    m_byFlashType = static_cast<BYTE>(g_pConfigIni->GetInt(0, kConfigSection, "Flash Type"));
}

bool CParseArg::CheckFile(const wchar_t* errorText) const {
    // The absolute form is made on a copy, so m_strFilePath keeps the path as it was given.
    std::wstring path = m_strFilePath;
    MakeAbsolutePath(path);
    if (FileExists(path)) return true;
    if (g_bSimpleLog) PrintRed(L"1\n");
    PrintRed(errorText);
    g_dwErrorCode = IDS_CANNOT_FIND_FW_FILE;
    return false;
}

bool CParseArg::FindOnlyBinFile() {
    const std::wstring folder = GetExeDirectory();
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + L"*.bin").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    int count = 0;
    do {
        // The folder text must end with a separator, as the name is appended directly. Each match
        // overwrites the path, so it is meaningful only when the count ends at 1.
        m_strFilePath = folder + data.cFileName;
        ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count == 1;
}

bool IsQuietArg(const std::vector<std::wstring>& args) {
    return CArgText::FromArgs(args).FindMarker(L"-Q ") != std::wstring::npos;
}

const std::wstring& UsageText() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::wstring text =
        L"usage:\n"
        L"-v -t type slaveAddr: Read the firmware version.\n"
        L"-b -t type slaveAddr file.bin: Read the firmware file version.\n"
        L"-x -f flashType -t type slaveAddr(if needed) file.bin : Write the data in the binary file to FLASH\n"
        L"-x -f flashType -t type -s slaveAddr file.bin : Shut down after write flash success.\n"
        L"-r -t type slaveAddr read.bin: Read flash to file.\n"
        L"-p -t type slaveAddr: Get Connector Status.\n"
        L"-k -t type slaveAddr file.bin: Check fw version.\n"
        L"-e -t type slaveAddr : Erase Flash.\n"
        L"-s : Shut down.\n"
        L"  flashType can be one of the following values:\n"
        L"    0  - Embedded Flash\n"
        L"    1  - External SPI Flash\n"
        L"  type can be one of the following values:\n"
        L"    0 - SM Bus Hub(SM Bus cable), and slaveAddr needed\n"
        L"    1 - USB BillBoard(C to A cable)\n"
        L"    2 - TypeC CC(CC cable)\n"
        L"    3 - HID SM Bus, and slaveAddr needed\n"
        L"    4 - EC SM Bus, and slaveAddr needed\n"
        L"    5 - PCH I2C, and slaveAddr needed\n"
        L"    6 - PCH SM Bus, and slaveAddr needed\n"
        L"for example:\n"
        L"\tCabraflux.exe -v -t 0 0xCC\n"
        L"\tCabraflux.exe -b -t 0 0xCC file.bin\n"
        L"\tCabraflux.exe -x -f 0 -t 0 0xCC file.bin\n"
        L"\tCabraflux.exe -r -t 0 0xCC read.bin\n"
        L"\tCabraflux.exe -k -t 0 0xCC file.bin\n"
        L"\tCabraflux.exe -e -t 0 0xCC\n";
    return text;
}

void PrintUsage() {
    // The console log takes at most kMaxConvertedUnits per text, and the
    // usage is longer: it goes out in runs of whole lines that fit, so the
    // log holds all of it as the console shows it.
    const std::wstring& text = UsageText();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        for (;;) {
            const std::size_t next = text.find(L'\n', end);
            const std::size_t lineEnd = next == std::wstring::npos ? text.size() : next + 1;
            // Stops before a line that would exceed the limit: with a limit of 100 and lines of 60
            // and 50, the first run is 60 long and the second line starts the next. A single line
            // over the limit is still taken whole, because an empty run would never move start
            // forward.
            if (lineEnd - start > kMaxConvertedUnits && end > start) break;
            end = lineEnd;
            // Needed to leave the loop at the end of the text, where a further search would find
            // the same end again and again.
            if (end >= text.size()) break;
        }
        ConsolePrint(text.substr(start, end - start), 0, kConsoleColourGreen);
        start = end;
    }
}
