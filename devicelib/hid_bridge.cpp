/*
 * Runs SMBus block writes and reads as exchanges of 64-byte reports over an IHidBridgeChannel.
 * Both block functions check their arguments, build a request and take the channel's lock before
 * the first report goes out, since QnHid_Write and QnHid_Read take no lock themselves. A block
 * write is one QnHid_Write, which sends the request, checks its acceptance and polls for
 * completion. A block read uses the same handshake to announce the address and length, then
 * fetches the data with QnHid_Read.
 */
#include "devicelib/hid_bridge.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devicelib/msg.h"
#include "platform/clock.h"
#include "platform/win_errors.h"

namespace {

constexpr std::size_t kReport = CHidTransfers::kBridgeReport;
constexpr BYTE kRequest = 0xB1;
constexpr BYTE kAccepted = 0xA1;
constexpr BYTE kRefusedBit = 0x02;
// The read-back of QnHid_Read waits as long as a block read may.
constexpr DWORD kReadWaitMs = kHidBlockInTimeoutMs;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

std::string Hex(const BYTE* bytes, std::size_t count) {
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

// Logs the step and hands the error back unchanged, so a caller can log and return in one
// statement.
int Failed(const char* name, const char* step, int error) {
    Log(LOG_LEVEL_ERROR, name, "%s Fail,ErrorCode:%d\n", step, error);
    return error;
}

// Holds the transport's transfer lock for one block exchange.
class BridgeLock {
public:
    BridgeLock(IHidBridgeChannel& transport, DWORD timeoutMs) : m_transport(transport), m_held(transport.LockBridge(timeoutMs)) {}
    ~BridgeLock() {
        // After a time-out the lock belongs to another exchange, so it must not be released here.
        if (m_held) m_transport.UnlockBridge();
    }
    BridgeLock(const BridgeLock&) = delete;
    BridgeLock& operator=(const BridgeLock&) = delete;
    bool Held() const { return m_held; }

private:
    IHidBridgeChannel& m_transport;
    bool m_held;
};

}  // namespace

int QnHid_Write(IHidBridgeChannel& transport, BYTE slave, const BYTE* report, DWORD, DWORD timeoutMs) {
    const char* name = "QnHid_Write";
    // The poll writes nothing and asks for one byte back.
    BYTE poll[kReport] = {kRequest, 0x00, 0x00, 0x01, slave};
    Log(LOG_LEVEL_INFO, name, "%s\n", Hex(report, 32).c_str());
    BYTE reply[kReport] = {};
    if (int e = transport.BridgeWrite(report, timeoutMs)) return Failed(name, "Write Report", e);
    Sleep(kHidPollIntervalMs);
    if (int e = transport.BridgeRead(reply, timeoutMs)) return Failed(name, "Read Report", e);
    // This first reply tells only whether the request was taken; whether it finished comes from
    // the polls below.
    if (reply[0] != kAccepted || (reply[3] & kRefusedBit)) return ERROR_INVALID_PARAMETER;
    // 25000 ms gives 1251 polls and 5000 ms gives 251. The count bounds the pauses only: each
    // report may wait up to timeoutMs on its own.
    const DWORD polls = timeoutMs / kHidPollIntervalMs + 1;
    for (DWORD i = 0; i < polls; ++i) {
        if (int e = transport.BridgeWrite(poll, timeoutMs)) return Failed(name, "Write Report", e);
        if (int e = transport.BridgeRead(reply, timeoutMs)) return Failed(name, "Read Report", e);
        if (reply[0] == 0xC1 && reply[1] == 0x01 && reply[2] == 0x01) return 0;
        Sleep(kHidPollIntervalMs);
    }
    return ERROR_INVALID_PARAMETER;
}

int QnHid_Read(IHidBridgeChannel& transport, BYTE slave, BYTE count, BYTE* reply, DWORD) {
    const char* name = "QnHid_Read";
    // Asks for one byte more than the data, so 32 data bytes give 33 in byte 3. HidBridgeBlockIn
    // then takes the count from reply byte 2 and the data from byte 3 on.
    const BYTE request[kReport] = {kRequest, 0x02, 0x01, static_cast<BYTE>(count + 1), slave, 0x80};
    if (int e = transport.BridgeWrite(request, kReadWaitMs)) return Failed(name, "Write Report", e);
    if (int e = transport.BridgeRead(reply, kReadWaitMs)) return Failed(name, "Read Report", e);
    return 0;
}

int HidBridgeBlockOut(IHidBridgeChannel& transport, BYTE slave, BYTE command, WORD address, const BYTE* data,
                      DWORD length) {
    if (length > kHidBlockOutMax || data == nullptr) return ERROR_INVALID_PARAMETER;
    // The two counts cover different spans. For 16 data bytes, byte 2 is 21 (command, inner count,
    // two address bytes, length and data) and byte 6 is 19 (address, length and data).
    BYTE report[kReport] = {kRequest,
                            0x01,
                            static_cast<BYTE>(length + 5),
                            0x00,
                            slave,
                            command,
                            static_cast<BYTE>(length + 3),
                            LOBYTE(address),
                            HIBYTE(address),
                            static_cast<BYTE>(length)};
    // Ten bytes precede the data, so the 54-byte limit fills the 64-byte report exactly.
    std::memcpy(report + 10, data, length);
    BridgeLock lock(transport, kHidBlockOutTimeoutMs);
    if (!lock.Held()) return ERROR_INVALID_PARAMETER;
    return QnHid_Write(transport, slave, report, kReport, kHidBlockOutTimeoutMs);
}

int HidBridgeBlockIn(IHidBridgeChannel& transport, BYTE slave, BYTE command, WORD address, BYTE* buffer,
                     DWORD length) {
    if (length > kHidBlockInMax || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    // Same layout as a block write but with no data behind it, hence the fixed counts 5 and 3;
    // byte 9 tells how much is to be read.
    const BYTE setUp[kReport] = {kRequest, 0x01,           0x05,           0x00, slave, command, 0x03,
                                 LOBYTE(address), HIBYTE(address), static_cast<BYTE>(length)};
    BridgeLock lock(transport, kHidBlockInTimeoutMs);
    if (!lock.Held()) return ERROR_INVALID_PARAMETER;
    if (int e = QnHid_Write(transport, slave, setUp, kReport, kHidBlockInTimeoutMs)) return e;
    BYTE reply[kReport] = {};
    if (int e = QnHid_Read(transport, slave, static_cast<BYTE>(length), reply, kReport)) return e;
    // A reply holds at most 61 data bytes after its header; a count that is
    // not the one asked for is no answer to this read.
    if (reply[2] != length || 3 + length > kReport) return ERROR_INVALID_DATA;
    std::memcpy(buffer, reply + 3, length);
    return 0;
}
