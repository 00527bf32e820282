// The sample chip-type INI (fixtures/layout/sample.ini) and the 256-byte
// image it describes, shared by the layout reader tests, with a fixture that
// makes the INI the chip-type description for one test.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/ic_type_ini.h"
#include "platform/utf.h"

namespace layout_test {

using Bytes = std::vector<BYTE>;

constexpr DWORD kImageLength = 256;

inline void Put(Bytes& image, std::size_t pos, std::initializer_list<BYTE> bytes) {
    for (BYTE b : bytes) image[pos++] = b;
}

inline void PutText(Bytes& image, std::size_t pos, const std::string& text) {
    for (char c : text) image[pos++] = static_cast<BYTE>(c);
}

// Zeros but for the items of sample.ini.
inline Bytes SampleImage() {
    Bytes image(kImageLength, 0);
    Put(image, 0x02, {0x12, 0x34});  // vendor id
    Put(image, 0x04, {0x56, 0x78});  // product ids
    Put(image, 0x08, {0x60});        // configuration offset
    // String area from 0x28 to the offset: "Acme", "X1", "7", LUN 2 "SD".
    Put(image, 0x28, {0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1', 0x03, 0x03, '7',
                      0x44, 0x03, 'S', 'D'});
    // Inquiry texts in the 28 bytes below the offset.
    PutText(image, 0x44, "CABRA   ");
    PutText(image, 0x4C, "Flux Reader     ");
    PutText(image, 0x5C, "1.0 ");
    for (BYTE i = 0; i < 16; ++i) image[0x70 + i] = static_cast<BYTE>(i * 0x11);  // container id
    Put(image, 0x80, {0x01, 0x23});  // firmware version
    Put(image, 0x82, {0x00});        // string tag
    Put(image, 0x83, {0xC4});        // enable bits of "Vendor Info M1"
    Put(image, 0x84, {0x00});        // enable bits of "Vendor Info P2"
    Put(image, 0x85, {0x00});        // all-combo switch
    Put(image, 0x86, {0x02});        // LUN text mode
    Put(image, 0x90, {0x0F});        // LUN 0 configuration
    Put(image, 0x92, {0x0F});        // LUN 2 configuration
    Put(image, 0xA0, {0x21});        // port numbers of roles 1 and 2
    Put(image, 0xA1, {0x00});        // port totals
    return image;
}

inline std::string SampleIniPath() {
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "layout" / "sample.ini").string();
}

// The image bytes that differ from the sample: position and new value.
using Changes = std::vector<std::pair<int, int>>;

inline Changes Differences(const Bytes& before, const Bytes& after) {
    Changes changes;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] != after[i]) changes.emplace_back(static_cast<int>(i), after[i]);
    }
    return changes;
}

// What an operation gave: its result and the value or text it handed back.
struct Outcome {
    bool ok;
    std::wstring value;
    bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.ok ? "true" : "false") << " \"" << platform::WideToUtf8(o.value) << "\"";
}

inline std::wstring HexValue(DWORD value) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%04X", static_cast<unsigned>(value));
    return text;
}

struct IniEdit {
    const char* section;
    const char* key;
    const char* value;
};

// The sample INI (or an empty one) is the chip-type description for the
// test, and the sample image is at hand; what was there before comes back
// afterwards.
class LayoutTest : public ::testing::Test {
protected:
    LayoutTest() : m_savedIni(g_pIcTypeIni), m_savedIcName(g_strIcName), image(SampleImage()) {
        g_pIcTypeIni = &m_ini;
        g_strIcName = L"HX7382";
    }
    ~LayoutTest() override {
        g_pIcTypeIni = m_savedIni;
        g_strIcName = m_savedIcName;
    }

    void LoadSample() {
        m_ini.SetPath(platform::Utf8ToWide(SampleIniPath()));
        ASSERT_TRUE(m_ini.Load());
    }

    void Apply(const std::vector<IniEdit>& edits) {
        for (const IniEdit& e : edits) m_ini.SetValue(e.section, e.key, e.value);
    }

    BYTE* Data() { return image.data(); }

    CIcTypeIni* m_savedIni;
    std::wstring m_savedIcName;
    CIcTypeIni m_ini;
    Bytes image;
};

// One operation of a table of cases: it runs on the image (or its first
// `length` bytes) and tells what it gave.
using Action = std::function<Outcome(BYTE*, DWORD)>;

enum class Ini { Sample, Empty };

struct Case {
    const char* name;
    Ini ini;
    std::vector<IniEdit> edits;
    Action action;
    Outcome expected;
    // Every image byte the operation changed, by position.
    Changes changes;
    DWORD length = kImageLength;
};

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

inline const Outcome kOk{true, L""};
inline const Outcome kFailed{false, L""};

// Runs a case in a LayoutTest (the chip-type description already in place).
inline void RunCase(const Case& c, CIcTypeIni& ini, Bytes& image) {
    if (c.ini == Ini::Sample) {
        ini.SetPath(platform::Utf8ToWide(SampleIniPath()));
        ASSERT_TRUE(ini.Load());
    }
    for (const IniEdit& e : c.edits) ini.SetValue(e.section, e.key, e.value);
    const Bytes before = image;
    EXPECT_EQ(c.action(image.data(), c.length), c.expected);
    EXPECT_EQ(Differences(before, image), c.changes);
}

}  // namespace layout_test
