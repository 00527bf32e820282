// Both chip models judge an image by what their flash holds, by one rule:
// the CRC answer, ISP validation and the bank a reset to flash starts
// follow the bytes, whatever order the writes came in.
#include "sim/firmware_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/device_time.h"
#include "sim/hub_chip.h"
#include "sim/pd_controller.h"
#include "sim/usb_hub_face.h"
#include "tests/sim/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

TEST(FirmwareImage, TheCheckValueIsCrc32Jamcrc) {
    const std::string check = "123456789", abc = "abc";
    EXPECT_EQ(sim::Jamcrc({reinterpret_cast<const BYTE*>(check.data()), check.size()}), 0x340BC6D9u);
    EXPECT_EQ(sim::Jamcrc({reinterpret_cast<const BYTE*>(abc.data()), abc.size()}), 0xCADBBE3Du);
    EXPECT_EQ(sim::Jamcrc({}), 0xFFFFFFFFu);
    // Longer runs go eight bytes a step, with the rest after; each must give
    // what a byte at a time gives.
    for (const auto& [length, value] : {std::pair<std::size_t, std::uint32_t>{13, 0x56852A3Eu}, {1000, 0xE843D5B9u}}) {
        std::vector<BYTE> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 7 + 3);
        EXPECT_EQ(sim::Jamcrc(bytes), value) << length;
    }
}

// The register a bit at a time, against the check taken in steps of
// several bytes: every length, start and split gives the same value.
TEST(FirmwareImage, TheCheckValueDoesNotDependOnHowTheBytesAreCut) {
    auto bitwise = [](const BYTE* p, std::size_t n, std::uint32_t crc) {
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return crc;
    };
    const Bytes bytes = sim::MakeStampedImage(sim::kImageMinLength, 11);
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length = 0; length < 40; ++length) {
            const std::span<const BYTE> part(bytes.data() + start, length);
            EXPECT_EQ(sim::Jamcrc(part), bitwise(part.data(), length, 0xFFFFFFFFu)) << start << " " << length;
            for (std::size_t split = 0; split <= length; split += 5)
                EXPECT_EQ(sim::Jamcrc(part.subspan(split), sim::Jamcrc(part.first(split))), sim::Jamcrc(part))
                    << start << " " << length << " " << split;
        }
    EXPECT_EQ(sim::Jamcrc(bytes), bitwise(bytes.data(), bytes.size(), 0xFFFFFFFFu));
}

TEST(FirmwareImage, AStampedImageIsIntactAndBootableAndNamesItsLength) {
    for (std::size_t length : {sim::kImageMinLength, std::size_t{0x12300}, sim::kImageBankSize}) {
        SCOPED_TRACE(length);
        const Bytes image = sim::MakeStampedImage(length, 5);
        ASSERT_EQ(image.size(), length);
        EXPECT_TRUE(sim::Bootable(image));
        EXPECT_EQ(image[sim::kImageLengthAt] | image[sim::kImageLengthAt + 1] << 8 |
                      image[sim::kImageLengthAt + 2] << 16,
                  static_cast<int>(length));
        EXPECT_EQ(image[sim::kTagBlockAt], 0x55);
        EXPECT_EQ(image[sim::kTagBlockAt + 1], 0xAA);
        // The tag block is the one nearest the image's end.
        for (std::size_t at = sim::kTagBlockAt + 256; at + 256 <= length; at += 256)
            EXPECT_FALSE((image[at] == 0x55 && image[at + 1] == 0xAA) || (image[at] == 0xAA && image[at + 1] == 0x55))
                << at;
    }
    Bytes tooShort(sim::kImageMinLength - 1), tooLong(sim::kImageBankSize + 1);
    EXPECT_FALSE(sim::StampImage(tooShort));
    EXPECT_FALSE(sim::StampImage(tooLong));
    EXPECT_NE(sim::MakeStampedImage(0x8000, 1), sim::MakeStampedImage(0x8000, 2));
}

// Hosts read a file's firmware version at 0x7EF9/0x7EFA and its chip word at
// 0x7EFB/0x7EFC; stamping an image keeps them as the image has them.
TEST(FirmwareImage, StampingKeepsTheVersionAndChipWord) {
    Bytes image = sim::MakeStampedImage(sim::kImageBankSize, 3);
    const Bytes own = {0x12, 0x34, 0x65, 0x51};
    std::copy(own.begin(), own.end(), image.begin() + 0x7EF9);
    ASSERT_TRUE(sim::StampImage(image));
    EXPECT_EQ(Bytes(image.begin() + 0x7EF9, image.begin() + 0x7EFD), own);
    EXPECT_TRUE(sim::ImageIntact(image));
}

// What a host changes after the code itself leaves the image intact: the
// tag block (written last, or edited), the retire word, the kept bytes.
TEST(FirmwareImage, TheBytesAHostWritesAfterTheCodeDoNotCount) {
    const Bytes stamped = sim::MakeStampedImage(sim::kImageBankSize, 9);
    struct Change {
        const char* what;
        std::size_t at, length;
        bool intact;
    };
    const Change changes[] = {
        {"the tag block erased", sim::kTagBlockAt, sim::kTagBlockSize, true},
        {"the retire word cleared", sim::kRetireWordAt, 2, true},
        {"the kept bytes", sim::kKeptBytesAt, sim::kKeptBytesSize, true},
        {"a code byte", 0x10, 1, false},
        {"the byte before the retire word", sim::kRetireWordAt - 1, 1, false},
        {"the length", sim::kImageLengthAt, 1, false},
        {"the check value", sim::kImageCheckAt, 1, false},
        {"the byte before the kept bytes", sim::kKeptBytesAt - 1, 1, false},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        Bytes image = stamped;
        for (std::size_t i = 0; i < c.length; ++i) image[c.at + i] ^= 0x5A;
        EXPECT_EQ(sim::ImageIntact(image), c.intact);
    }
    Bytes erased(sim::kImageBankSize, 0xFF), zeros(sim::kImageBankSize, 0x00);
    EXPECT_FALSE(sim::ImageIntact(erased));
    EXPECT_FALSE(sim::ImageIntact(zeros));
    Bytes retired = stamped;
    retired[sim::kRetireWordAt] = retired[sim::kRetireWordAt + 1] = 0;
    EXPECT_TRUE(sim::Retired(retired));
    EXPECT_FALSE(sim::Bootable(retired));
}

// One chip model as the table drives it: flash writes in the pieces its
// host sends, an erase, and its answers.
struct ChipUnderTest {
    std::function<bool(DWORD address, const Bytes& bytes)> write;
    std::function<bool()> erase;
    std::function<int(int bank)> crc;  // its answer byte
    std::function<bool()> isp;
    std::function<int()> resetToFlash;  // the bank it starts, -1 for ROM code
    int crcValid, crcInvalid;
};

// The maker's hub's chip, through its USB face, in ROM code.
class HubChipDriver {
public:
    HubChipDriver() {
        platform::ResetClockForTesting();
        sim::StartBenchFromText(R"({"hotplug": {"resetLeaveMs": 0, "resetReturnMs": 10}, "devices": [
            {"id": "xhci", "kind": "hostController"},
            {"id": "root", "kind": "rootHub", "parent": "xhci"},
            {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1,
             "chip": {"dualBank": true, "code": "rom"}}]})");
        m_face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
        m_chip = sim::Bench::Current()->HubChipOf("hub");
        Send(0x40, 0x02, 1, 0xE4A2, {});
    }
    ~HubChipDriver() { sim::StopBench(); }

    DWORD Send(BYTE type, BYTE request, WORD value, WORD index, Bytes data) {
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        const sim::SetupPacket setup{type, request, value, index, static_cast<WORD>(data.size())};
        if (m_face->ControlTransfer(setup, data, &answer, &latency) != 0) return 1;
        m_last = data;
        return answer.usbdStatus;
    }

    ChipUnderTest Chip() {
        ChipUnderTest c;
        c.write = [this](DWORD address, const Bytes& bytes) {
            for (std::size_t done = 0; done < bytes.size(); done += 4096) {
                const DWORD at = address + static_cast<DWORD>(done);
                Bytes piece(bytes.begin() + done, bytes.begin() + std::min(bytes.size(), done + 4096));
                if (Send(0x40, 0xC8, LOWORD(at), HIWORD(at), piece) != 0) return false;
            }
            return true;
        };
        c.erase = [this] { return Send(0x40, 0xE8, 1, 0, {}) == 0; };
        c.crc = [this](int bank) {
            return Send(0xC0, 0xF4, static_cast<WORD>(bank << 8), 0, Bytes(1)) == 0 ? m_last[0] : -1;
        };
        c.isp = [this] { return Send(0x40, 0xD9, 0, 0, {}) == 0; };
        c.resetToFlash = [this] {
            Send(0x40, 0xE9, 0x0101, 0, {});
            Sleep(20);
            Send(0x40, 0x02, 1, 0xE4A2, {});
            return m_chip->CodeState() == sim::HubChip::Code::Flash ? m_chip->RunningBank() : -1;
        };
        c.crcValid = 2;
        c.crcInvalid = 1;
        return c;
    }

private:
    std::shared_ptr<sim::UsbHubFace> m_face;
    std::shared_ptr<sim::HubChip> m_chip;
    Bytes m_last;
};

// The PD controller, through its SMBus face, in ROM code.
class PdControllerDriver {
public:
    PdControllerDriver() {
        sim::PdControllerSettings s;
        s.dualBank = true;
        s.flashCode = false;
        s.resetDelayMs = 0;
        auto flash0 = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), s.flashSize, 0xFF);
        auto flash1 = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), s.flashSize, 0xFF);
        m_chip = std::make_shared<sim::PdController>(s, flash0, flash1);
        m_bus.Attach(0xCC, m_chip);
        Run(0x01, {0xA2, 0xE4, 0x03});
    }

    BYTE Run(BYTE command, const Bytes& bytes, Bytes* in = nullptr) {
        Bytes buffer(64);
        std::size_t count = 0;
        sim::SmbusOutcome o;
        std::uint64_t spent = 0;
        {
            sim::DeviceWork work;
            o = sim::RunSmbusCommand(m_bus, 0xCC, command, bytes, 60'000'000, buffer, in ? &count : nullptr);
            spent = work.SpentUs();
        }
        Sleep(static_cast<DWORD>((spent + 999) / 1000));
        if (in) in->assign(buffer.begin(), buffer.begin() + count);
        return o.status == sim::SmbusStatus::Ack ? o.answer : 0xFF;
    }

    ChipUnderTest Chip() {
        ChipUnderTest c;
        c.write = [this](DWORD address, const Bytes& bytes) {
            for (std::size_t done = 0; done < bytes.size(); done += 61) {
                const DWORD a = address + static_cast<DWORD>(done);
                const BYTE command = a < 0x10000 ? 0x04 : a < 0x20000 ? 0x06 : a < 0x30000 ? 0x13 : 0x14;
                const std::size_t n = std::min<std::size_t>(61, bytes.size() - done);
                Bytes unit = {LOBYTE(a), HIBYTE(a), static_cast<BYTE>(n)};
                unit.insert(unit.end(), bytes.begin() + done, bytes.begin() + done + n);
                if (Run(command, unit) != sim::kSmbusDone) return false;
            }
            return true;
        };
        c.erase = [this] { return Run(0x03, {0xA2, 0xE4, 0x00}) == sim::kSmbusDone; };
        c.crc = [this](int bank) {
            Bytes in;
            return Run(0x35, {0x00, static_cast<BYTE>(bank), 1}, &in) == sim::kSmbusDone && in.size() == 1 ? in[0] : -1;
        };
        c.isp = [this] { return Run(0x16, {0x01}) == sim::kSmbusDone; };
        c.resetToFlash = [this] {
            Run(0x05, {0xA2, 0xE4, 0x01});
            Run(0x01, {0xA2, 0xE4, 0x03});
            return m_chip->RunningBank();
        };
        c.crcValid = 2;
        c.crcInvalid = 0;
        return c;
    }

private:
    sim::SmbusBus m_bus;
    std::shared_ptr<sim::PdController> m_chip;
};

// A write of `image` at bank 0, the way the row says.
using Writing = std::function<bool(ChipUnderTest& chip, const Bytes& image)>;

bool InOrder(ChipUnderTest& chip, const Bytes& image) { return chip.write(0, image); }

bool InReverse(ChipUnderTest& chip, const Bytes& image) {
    for (std::size_t end = image.size(); end > 0;) {
        const std::size_t start = end >= 0x1000 ? end - 0x1000 : 0;
        if (!chip.write(static_cast<DWORD>(start), Bytes(image.begin() + start, image.begin() + end))) return false;
        end = start;
    }
    return true;
}

// 4 KB pieces, those that are all 0xFF left out.
bool SkippingErasedPages(ChipUnderTest& chip, const Bytes& image) {
    for (std::size_t at = 0; at < image.size(); at += 0x1000) {
        Bytes piece(image.begin() + at, image.begin() + std::min(image.size(), at + 0x1000));
        if (std::all_of(piece.begin(), piece.end(), [](BYTE b) { return b == 0xFF; })) continue;
        if (!chip.write(static_cast<DWORD>(at), piece)) return false;
    }
    return true;
}

// The tag block's page held back as 0xFF, then written on its own.
bool TagLast(ChipUnderTest& chip, const Bytes& image) {
    Bytes held = image;
    std::fill_n(held.begin() + sim::kTagBlockAt, sim::kTagBlockSize, 0xFF);
    return chip.write(0, held) &&
           chip.write(sim::kTagBlockAt, Bytes(image.begin() + sim::kTagBlockAt,
                                              image.begin() + sim::kTagBlockAt + sim::kTagBlockSize));
}

bool HalfOfIt(ChipUnderTest& chip, const Bytes& image) {
    return chip.write(0, Bytes(image.begin(), image.begin() + image.size() / 2));
}

bool OneByteFlipped(ChipUnderTest& chip, const Bytes& image) {
    Bytes flipped = image;
    flipped[0x4321] ^= 0x10;
    return chip.write(0, flipped);
}

// Another image first, then this one over it without an erase: the bits
// the second needs set do not land.
bool WithoutTheErase(ChipUnderTest& chip, const Bytes& image) {
    return chip.write(0, sim::MakeStampedImage(image.size(), 77)) && chip.write(0, image);
}

bool Garbage(ChipUnderTest& chip, const Bytes& image) { return chip.write(0, Bytes(image.size(), 0x00)); }

struct ContentCase {
    const char* what;
    Writing writing;
    bool valid;  // CRC, ISP validation and the boot follow it
};

const ContentCase kContentCases[] = {
    {"a correct image in order", InOrder, true},
    {"in reverse order", InReverse, true},
    {"with erased pages skipped", SkippingErasedPages, true},
    {"with the tag written last", TagLast, true},
    {"garbage", Garbage, false},
    {"half written", HalfOfIt, false},
    {"one byte flipped", OneByteFlipped, false},
    {"written without the erase", WithoutTheErase, false},
};

// An image with whole erased pages in it, so that skipping them matters.
Bytes TestImage() {
    Bytes image = sim::MakeStampedImage(0x12000, 3);
    std::fill(image.begin() + 0x9000, image.begin() + 0xB000, 0xFF);
    sim::StampImage(image);
    return image;
}

void CheckContent(ChipUnderTest chip) {
    const Bytes image = TestImage();
    for (const ContentCase& c : kContentCases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(chip.erase());
        ASSERT_TRUE(c.writing(chip, image));
        EXPECT_EQ(chip.crc(0), c.valid ? chip.crcValid : chip.crcInvalid);
        EXPECT_EQ(chip.crc(1), chip.crcInvalid) << "bank 1 holds nothing";
        EXPECT_EQ(chip.isp(), c.valid);
        EXPECT_EQ(chip.resetToFlash(), c.valid ? 0 : -1);  // then back in ROM code for the next row
    }
}

class ContentRule : public benchtest::BenchTest {};

TEST_F(ContentRule, TheHubChipJudgesAnImageByItsBytes) {
    HubChipDriver driver;
    ChipUnderTest chip = driver.Chip();
    // Each row ends back in ROM code: a firmware reset.
    auto reset = chip.resetToFlash;
    chip.resetToFlash = [&driver, reset]() mutable {
        const int bank = reset();
        driver.Send(0x40, 0x00, 0, 0, {});
        Sleep(20);
        driver.Send(0x40, 0x02, 1, 0xE4A2, {});
        return bank;
    };
    CheckContent(chip);
}

TEST_F(ContentRule, ThePdControllerJudgesAnImageByItsBytes) {
    PdControllerDriver driver;
    ChipUnderTest chip = driver.Chip();
    auto reset = chip.resetToFlash;
    chip.resetToFlash = [&driver, reset]() mutable {
        const int bank = reset();
        driver.Run(0x02, {0xA2, 0xE4, 0x00});
        driver.Run(0x01, {0xA2, 0xE4, 0x03});
        return bank;
    };
    CheckContent(chip);
}

}  // namespace
