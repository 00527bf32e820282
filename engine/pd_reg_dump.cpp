/*
 * Turns a list of PD controller registers supplied by a library into a scrambled text file. The
 * calls run in order: Create checks the key and binds the current chip object, LoadRegisterList
 * fills the address map, ReadRegisters adds a text line to the dump for each read that succeeds,
 * and EncryptText XORs that text and writes it out. The steps pass their results on through
 * members. The dump text is not cleared between reads, so a second ReadRegisters adds its lines
 * after those of the first.
 */
#include "engine/pd_reg_dump.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "devicelib/hub_smbus.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "platform/crt_file.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/ui/modal_services.h"

namespace {

constexpr char kKeySection[] = "Cabraflux Config";
constexpr char kKeyName[] = "PD Register Key";
constexpr char kDefaultKey[] = "Cbx7pDq2R";
static_assert(sizeof kDefaultKey - 1 == kPdRegisterKeyLength);

constexpr std::size_t kEntrySize = 8;
// A 32-bit program can hold no list larger than this.
constexpr std::uint64_t kMaxListBytes = 0x7FFFFFFF;

constexpr BYTE kReadMemory = 0x38;  // one byte
constexpr BYTE kReadPhy = 0x3B;     // two bytes
constexpr DWORD kReadTimeoutMs = 100;

bool IsAsciiKey(const std::string& key) {
    // A zero byte fails the first test, and so does a byte from 0x80 up where char is signed; the
    // second test catches those bytes where char is unsigned.
    return key.size() == kPdRegisterKeyLength &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string PdRegisterKey() {
    return g_pConfigIni ? g_pConfigIni->GetValue(kKeySection, kKeyName, kDefaultKey) : kDefaultKey;
}

std::unique_ptr<CPdRegDump> CPdRegDump::Create(HMODULE library) {
    std::string key = PdRegisterKey();
    if (!IsAsciiKey(key)) {
        AfxMessageBox(L"PD Register Key must be 9 ASCII characters\n", MB_ICONERROR);
        return nullptr;
    }
    // The chip object is bound here, so a later change of g_pDevFlow does not reach this dump. A
    // null one is accepted and makes ReadRegisters fail.
    return std::make_unique<CPdRegDump>(library, std::move(key), g_pDevFlow);
}

CPdRegDump::CPdRegDump(HMODULE library, std::string key, CDevFlow* flow)
    : m_hModule(library), m_strKey(std::move(key)), m_pDevFlow(flow) {}

bool CPdRegDump::LoadRegisterList() {
    m_pfnGetRegisterList = reinterpret_cast<GetRegisterListFn>(GetProcAddress(m_hModule, "GetRegisterList"));
    if (m_pfnGetRegisterList == nullptr) return false;
    std::uint32_t count = 0;
    m_pfnGetRegisterList(nullptr, &count);
    // The product is formed in 64 bits: a count of 0x20000000 would give 0 in 32 bits and pass.
    // The largest count accepted is 0x0FFFFFFF, which needs 0x7FFFFFF8 bytes.
    if (static_cast<std::uint64_t>(count) * kEntrySize > kMaxListBytes) return false;
    const std::uint32_t allocated = count;
    m_aList.assign(static_cast<std::size_t>(allocated) * kEntrySize, 0);
    m_pfnGetRegisterList(allocated ? m_aList.data() : nullptr, &count);
    // The library may store a new count; the entries it can have filled
    // are the ones allocated, whatever it says.
    const std::uint32_t entries = std::min(count, allocated);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const BYTE* e = m_aList.data() + i * kEntrySize;
        // Entries are little-endian and bytes 2 and 3 are not used: 34 12 00 00 01 00 00 00 gives
        // address 0x1234 with flag 1.
        const WORD address = static_cast<WORD>(e[0] | e[1] << 8);
        const DWORD flag = static_cast<DWORD>(e[4]) | static_cast<DWORD>(e[5]) << 8 | static_cast<DWORD>(e[6]) << 16 |
                           static_cast<DWORD>(e[7]) << 24;
        m_mapRegisters.emplace(address, flag);  // the first entry of an address wins
    }
    m_aList.clear();
    m_aList.shrink_to_fit();
    return !m_mapRegisters.empty();
}

bool CPdRegDump::ReadOne(WORD address, DWORD flag) {
    CDevFlow& flow = *m_pDevFlow;
    const bool twoBytes = flag != 0;
    const BYTE slave = static_cast<BYTE>(flow.m_nSlaveAddr);
    bool read = false;
    // The two paths report success differently: ECBlockIn returns 1, the hub calls return 0.
    if (flow.SMHostType == 2) {
        read = flow.ECBlockIn(slave, twoBytes ? kReadPhy : kReadMemory, address, m_abyRead, twoBytes ? 2 : 1,
                              kReadTimeoutMs) == 1;
    } else {
        read = (twoBytes ? QnHub_SmbusReadPhy(flow.m_dwHubDevInst, address, m_abyRead, 2, slave)
                         : QnHub_SmbusReadMemory(flow.m_dwHubDevInst, address, m_abyRead, 1, slave)) == 0;
    }
    if (!read) return false;
    m_strDump += twoBytes ? platform::FormatW(L"0x%04X: 0x%02X 0x%02X\n", address, m_abyRead[0], m_abyRead[1])
                          : platform::FormatW(L"0x%04X: 0x%02X\n", address, m_abyRead[0]);
    return true;
}

bool CPdRegDump::ReadRegisters() {
    if (m_pDevFlow == nullptr) return false;
    CDevFlow& flow = *m_pDevFlow;
    // Only the hub's tunnel and the EC's master carry these reads; on any
    // other host nothing is touched.
    const bool onHub = g_nBusType == SM && flow.SMHostType == 0;
    const bool onEc = g_nBusType == SM && flow.SMHostType == 2;
    if (!onHub && !onEc) return false;
    bool result = false;
    if (flow.MP_EC_Init()) {
        do {
            if (onHub && !flow.MP_OpenDevice()) break;
            if (!flow.MP_EnableVdCmd(1)) break;
            // Set before the loop, so an empty register map counts as success once MP_EnableVdCmd
            // has succeeded.
            result = true;
            for (const auto& [address, flag] : m_mapRegisters)
                if (!ReadOne(address, flag)) {
                    result = false;
                    break;
                }
        } while (false);
        if (onHub) flow.CloseDevice();
    }
    flow.MP_EC_UnInit();
    return result;
}

std::string CPdRegDump::XorText(const std::string& text) const {
    std::string out(text);
    // The constructor is public and takes a key unchecked, so an empty one can arrive here; the
    // modulo below would then divide by zero. With 9 key bytes, text byte 9 uses key byte 0 again.
    if (m_strKey.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ m_strKey[i % m_strKey.size()]);
    return out;
}

bool CPdRegDump::EncryptText() {
    if (m_strDump.empty()) return false;
    // The whole text: the lines are ASCII, and the short conversion of the
    // shell would cut a long dump off.
    const std::string scrambled = XorText(platform::WideToAnsi(m_strDump));
    const std::wstring path = GetExeDirectory() + L"ReadPDRegisterValue.txt";
    auto file = platform::CrtFile::Open(path, "w");
    if (!file) {
        AfxMessageBox(L"Unable to open the file.\n", MB_ICONERROR);
        return false;
    }
    const bool written = file->Write(scrambled) == scrambled.size();
    // Close comes first in the test so that the file is closed even after a short write, and its
    // result counts because buffered bytes may reach the disk only then.
    if (file->Close() && written) return true;
    // A dump cut short is no dump: nothing is left that looks like one.
    file.reset();
    DeleteFileW(path.c_str());
    return false;
}
