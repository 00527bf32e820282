// libFuzzer target for the vendor-info field codec: any field description,
// chip-type INI keys and value on any image touch no byte outside the image,
// shift nothing undefined, and behave as the codec promises: a read changes
// nothing, a refused write of a known data mode changes nothing, and a write
// repeated with the same arguments changes nothing more.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/user_ini.h"
#include "fuzz/fuzz_input.h"

namespace {

const std::uint8_t kAddrModes[] = {ADDRMODE_ABSOLUTE, ADDRMODE_RELATIVE, ADDRMODE_ABSENT};
const std::uint8_t kDataModes[] = {10, 11, 12, 21, 22, 31, 41, 42, 255, 13, 30};
const std::uint8_t kEnableModes[] = {ENABLEMODE_SET, ENABLEMODE_CLEAR, 0, 13};

bool KnownDataMode(BYTE mode) {
    for (BYTE known : {10, 11, 12, 21, 22, 31, 41, 42})
        if (mode == known) return true;
    return false;
}

// Positions near the image are the interesting ones; a few are anywhere.
DWORD Position(FuzzInput& in) {
    const BYTE kind = in.Byte();
    return (kind & 0x80) ? in.Dword() : in.Byte();
}

void SetConfigKeys(FuzzInput& in, CUserIni& ini) {
    const BYTE present = in.Byte();
    const char* keys[] = {"Config DataMode", "Config Addr", "PreOffset"};
    for (int i = 0; i < 3; ++i) {
        const DWORD value = in.Dword();
        if (present & (1 << i)) ini.SetValue("Vendor Info M1", keys[i], std::to_string(value));
    }
}

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Image {
    explicit Image(const FuzzInput& in) : size(static_cast<DWORD>(in.RestSize())) {
        bytes.reset(new BYTE[size]);
        std::memcpy(bytes.get(), in.Rest(), size);
    }
    std::unique_ptr<BYTE[]> Copy() const {
        std::unique_ptr<BYTE[]> copy(new BYTE[size]);
        std::memcpy(copy.get(), bytes.get(), size);
        return copy;
    }
    bool Equals(const BYTE* other) const { return std::memcmp(bytes.get(), other, size) == 0; }

    DWORD size;
    std::unique_ptr<BYTE[]> bytes;
};

// The configuration offset, or -1 when the image has none.
int ConfigOffset(const CUserIni& ini, const Image& image) {
    BYTE offset = 0;
    return ini.GetConfigOffset(image.bytes.get(), image.size, &offset) ? offset : -1;
}

void CheckField(CUserIni& ini, Image& image, BYTE addrMode, DWORD addr, DWORD mask,
                BYTE dataMode, BYTE checksum, DWORD value) {
    const auto before = image.Copy();
    const int offsetBefore = ConfigOffset(ini, image);
    DWORD read = 0;
    const bool readOk = ini.ReadField(image.bytes.get(), image.size, addrMode, addr, mask,
                                      dataMode, &read);
    Require(image.Equals(before.get()));

    ini.m_byLastWritePos = 0xA5;
    const bool written = ini.WriteField(image.bytes.get(), image.size, addrMode, addr, mask,
                                        dataMode, checksum, &value);
    if (!written && KnownDataMode(dataMode)) {
        Require(image.Equals(before.get()));
        Require(ini.m_byLastWritePos == 0xA5);
        Require(!readOk);
    }
    if (written) Require(readOk);

    // A write that moved the configuration offset (its field or the checksum
    // covered the configuration byte) may land elsewhere the second time.
    if (ConfigOffset(ini, image) != offsetBefore) return;
    const auto once = image.Copy();
    const bool again = ini.WriteField(image.bytes.get(), image.size, addrMode, addr, mask,
                                      dataMode, checksum, &value);
    Require(again == written);
    Require(image.Equals(once.get()));
}

void CheckEnableBit(Image& image, BYTE mode, BYTE checksum, DWORD position, BYTE mask) {
    const bool ok = WriteEnableBitChecksum(image.bytes.get(), image.size, mode, checksum,
                                           position, mask);
    Require(ok == (image.size != 0));
    const auto once = image.Copy();
    Require(WriteEnableBitChecksum(image.bytes.get(), image.size, mode, checksum, position, mask) ==
            ok);
    Require(image.Equals(once.get()));
    Require(WriteEnableBit(image.bytes.get(), image.size, mode, position, mask) == ok);
    ReadMaskedBits(image.bytes.get(), image.size, position, mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    CUserIni ini;
    SetConfigKeys(in, ini);

    const BYTE addrMode = in.Pick(kAddrModes);
    const DWORD addr = Position(in);
    const DWORD mask = in.Dword();
    const BYTE dataMode = in.Pick(kDataModes);
    const BYTE checksum = in.Byte() & 3;
    const DWORD value = in.Dword();
    const BYTE enableMode = in.Pick(kEnableModes);
    const DWORD enablePos = Position(in);
    const BYTE enableMask = in.Byte();
    const DWORD maskedPos = Position(in);

    Image image(in);
    CheckField(ini, image, addrMode, addr, mask, dataMode, checksum, value);
    CheckEnableBit(image, enableMode, checksum, enablePos, enableMask);

    WriteMaskedDwordBE(image.bytes.get(), image.size, maskedPos, value, mask);
    WriteMaskedDwordLE(image.bytes.get(), image.size, maskedPos, value, mask);
    WriteMaskedWordLE(image.bytes.get(), image.size, maskedPos, static_cast<WORD>(value),
                      static_cast<WORD>(mask));
    UpdateImageChecksum(image.bytes.get(), image.size);
    return 0;
}
