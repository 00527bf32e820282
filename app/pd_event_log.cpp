/*
 * Cuts a log image into fixed-size records and renders each by its type byte as a slash-separated
 * line that starts with the time. The decoder at the end walks the image and appends what
 * RecordLine returns, which takes its names from the tables through small lookup helpers. A state
 * or reason number without a name yields empty text, so an odd byte leaves a blank field and
 * decoding goes on. Nothing is kept between calls.
 */
#include "app/pd_event_log.h"

#include <cstring>

#include "platform/format.h"

const std::map<BYTE, std::wstring> g_mapPdStateName = {
    {0, L"READY"},
    {1, L"PWR_NEGO"},
    {2, L"PR_SWAP"},
    {3, L"DR_SWAP"},
    {4, L"VCONN_SWAP"},
    {5, L"SOFT_RST"},
    {6, L"HARD_RST"},
    {7, L"CABLE_RST"},
    {8, L"GET_SRC_CAP"},
    {9, L"GIVE_SRC_CAP"},
    {10, L"GIVE_SNK_CAP"},
    {11, L"GET_SNK_CAP"},
    {12, L"VDM_IN_PRO"},
    {14, L"DFP_TO_CB_IN_PRO"},
    {15, L"ERROR_RCVY"},
    {16, L"SRC_DISABLED"},
    {17, L"BIST"},
    {18, L"GET_SRC_CAP_EXTD"},
    {19, L"GIVE_SRC_CAP_EXTD"},
    {20, L"GET_STATUS"},
    {21, L"GIVE_STATUS"},
    {22, L"GET_BAT_CAP"},
    {23, L"GIVE_BAT_CAP"},
    {24, L"GET_BAT_STATUS"},
    {25, L"GIVE_BAT_STATUS"},
    {26, L"GET_MF_INFO"},
    {27, L"GIVE_MF_INFO"},
    {28, L"SECURITY_REQUEST"},
    {29, L"SECURITY_RESPONSE"},
    {30, L"PDFU_INITIATOR"},
    {31, L"PDFU_RESPONDER"},
    {32, L"FR_SWAP"},
    {33, L"NOT_SUPPORTED"},
    {34, L"REJECT"},
    {35, L"GET_PPS_STATUS"},
    {36, L"GIVE_PPS_STATUS"},
    {37, L"GET_COUNTRY_CODE"},
    {38, L"GIVE_COUNTRY_CODE"},
    {39, L"GET_COUNTRY_INFO"},
    {40, L"GIVE_COUNTRY_INFO"},
    {41, L"GET_SNK_CAP_EXTD"},
    {42, L"GIVE_SNK_CAP_EXTD"},
    {43, L"DATA_RESET"},
    {44, L"ENTER_USB"},
    {45, L"GET_REVISION"},
    {46, L"GET_SOURCE_INFO"},
    {47, L"INVALID"},
};

const std::vector<std::wstring> g_vecErrRecoveryReason = {L"", L"CC_OVP", L"SMB_set_csd_mode", L"SMB_set_reconnect"};

// The position is the bit number, so the blanks must stay to keep the names aligned.
const std::vector<std::wstring> g_vecPswProtectReason = {L"", L"", L"RVP", L"OTP", L"UVLO", L"SCP", L"OVP", L""};

namespace {

// A number the controller may write but the table lacks names nothing.
std::wstring StateName(BYTE number) {
    auto it = g_mapPdStateName.find(number);
    return it == g_mapPdStateName.end() ? std::wstring() : it->second;
}

// The bound check keeps an out-of-range reason byte from indexing past the table.
std::wstring RecoveryReason(BYTE reason) {
    return reason < g_vecErrRecoveryReason.size() ? g_vecErrRecoveryReason[reason] : std::wstring();
}

// The names of protection bits 2 to 6, in bit order, comma-separated.
std::wstring ProtectionList(BYTE bits) {
    std::wstring list;
    bool first = true;
    // For example, bits 0x14 has bits 2 and 4 set and gives "RVP,UVLO".
    for (int bit = 2; bit <= 6; ++bit) {
        if ((bits & (1u << bit)) == 0) continue;
        if (!first) list += L",";
        list += g_vecPswProtectReason[bit];
        first = false;
    }
    return list;
}

std::wstring PayloadText(const PdEventRecord& record) {
    std::wstring text;
    for (BYTE b : record.data) text += platform::FormatW(L"0x%02x ", b);
    return text;
}

std::wstring RecordLine(const PdEventRecord& record) {
    // Bytes 0x01 0x2C give 1 * 256 + 44 = 300; the range is 0 to 65535.
    const int time = record.time[0] * 256 + record.time[1];
    const std::wstring port = platform::FormatW(L"Port%d", record.port);
    const BYTE state = record.data[0];
    // Only types 1 to 4 leave the switch by break, so this is set whenever the shared format at
    // the end uses it.
    const wchar_t* resetKind = nullptr;
    switch (record.type) {
    case 1: resetKind = L"INIT_HARD_RESET"; break;
    case 2: resetKind = L"RCV_HARD_RESET"; break;
    case 3: resetKind = L"INIT_SOFT_RESET"; break;
    case 4: resetKind = L"RCV_SOFT_RESET"; break;
    case 5: {
        const BYTE reason = record.data[2];
        if (reason == 0) return platform::FormatW(L"%d/ERR_RECOVERY/%s/%s\n", time, port, StateName(state));
        return platform::FormatW(L"%d/ERR_RECOVERY/%s/%s/%s\n", time, port, StateName(state), RecoveryReason(reason));
    }
    case 6:
        // Over-current has its own byte, not a bit, so it is appended last: bits 0x08 with the
        // flag set ends in "OTP,OCP".
        return platform::FormatW(record.data[1] != 0 ? L"%d/PSW_PROTECT/%s/%s,OCP\n" : L"%d/PSW_PROTECT/%s/%s\n",
                                 time, port, ProtectionList(record.data[0]));
    case 7: return platform::FormatW(L"%d/SMBUS/idx%d/%s\n", time, record.port, PayloadText(record));
    // An erased record, all 0xFF, ends here and adds no text.
    default: return std::wstring();
    }
    return platform::FormatW(L"%d/%s/%s/%s\n", time, resetKind, port, StateName(state));
}

}  // namespace

std::wstring DecodePdEventRecords(const BYTE* image, DWORD length, BYTE& eventType) {
    std::wstring text;
    if (image == nullptr) return text;
    // Integer division drops the tail: 40 bytes make two records and the last 8 are not read.
    const DWORD count = length / kPdEventRecordSize;
    for (DWORD i = 0; i < count; ++i) {
        PdEventRecord record;
        std::memcpy(&record, image + i * kPdEventRecordSize, sizeof record);
        // Set even for a record that yields no line; a null image or one under 16 bytes leaves the
        // caller's value untouched.
        eventType = record.type;
        text += RecordLine(record);
    }
    return text;
}
