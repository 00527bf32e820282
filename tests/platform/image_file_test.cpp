/*
 * Checks that an image record survives being built into bytes and parsed back, and that damaged or
 * foreign bytes are told apart and refused. Most tests start from SignedDriver, pass it through
 * BuildImage and then parse the bytes with ParseImage. The last test writes such bytes to a
 * temporary folder and reads them through ReadImageFile, which reports file errors separately from
 * the parse result.
 */
#include "platform/image_file.h"

#include <gtest/gtest.h>

#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::ImageParse;
using platform::ImageRecord;

// A record with all optional parts filled in; tests change or remove a part before building.
ImageRecord SignedDriver() {
    ImageRecord record;
    record.driverName = L"KovUpx";
    record.machine = IMAGE_FILE_MACHINE_AMD64;
    record.version = platform::MakeVersionRecord(2, 4, 1, 0);
    // Comes after the FileVersion string that MakeVersionRecord already supplies, so it is found
    // at index 1. Its language pair differs from the record's own translation, and its value has
    // letters outside ASCII.
    record.version->strings.push_back({{0x0407, 0x04E4}, L"CompanyName", L"Grüße GmbH"});
    record.signature = platform::SignatureRecord{true, L"Cabraflux Test Signer"};
    return record;
}

TEST(ImageFile, BuildAndParseRoundTrip) {
    ImageRecord parsed;
    ASSERT_EQ(platform::ParseImage(platform::BuildImage(SignedDriver()), &parsed), ImageParse::Ok);
    EXPECT_EQ(parsed.driverName, L"KovUpx");
    EXPECT_EQ(parsed.machine, IMAGE_FILE_MACHINE_AMD64);
    // Must stop the test when absent, because the lines below dereference the optional.
    ASSERT_TRUE(parsed.version);
    EXPECT_EQ(parsed.version->fileVersion[0], 2);
    EXPECT_EQ(parsed.version->fileVersion[1], 4);
    EXPECT_EQ(parsed.version->fileVersion[2], 1);
    EXPECT_EQ(parsed.version->fileVersion[3], 0);
    // Still one entry: a string with another language pair does not add to the translations.
    ASSERT_EQ(parsed.version->translations.size(), 1u);
    EXPECT_EQ(parsed.version->translations[0].language, 0x0409);
    EXPECT_EQ(parsed.version->translations[0].codePage, 0x04B0);
    ASSERT_EQ(parsed.version->strings.size(), 2u);
    EXPECT_EQ(parsed.version->strings[0].name, L"FileVersion");
    EXPECT_EQ(parsed.version->strings[0].value, L"2.4.1.0");
    EXPECT_EQ(parsed.version->strings[1].value, L"Grüße GmbH");
    EXPECT_EQ(parsed.version->strings[1].translation.language, 0x0407);
    ASSERT_TRUE(parsed.signature);
    EXPECT_TRUE(parsed.signature->valid);
    EXPECT_EQ(parsed.signature->signer, L"Cabraflux Test Signer");
}

// Parts that were not set must come back as empty optionals, not as records with default values.
TEST(ImageFile, OptionalRecordsStayAbsent) {
    ImageRecord parsed;
    ASSERT_EQ(platform::ParseImage(platform::BuildImage(ImageRecord{}), &parsed), ImageParse::Ok);
    EXPECT_TRUE(parsed.driverName.empty());
    EXPECT_EQ(parsed.machine, IMAGE_FILE_MACHINE_UNKNOWN);
    EXPECT_FALSE(parsed.version);
    EXPECT_FALSE(parsed.signature);
}

TEST(ImageFile, SignatureVerifiesOnlyTheBytesThatWereSigned) {
    ImageRecord invalid = SignedDriver();
    // An image can carry a signature that is marked as not valid; parsing still succeeds and only
    // the flag tells.
    invalid.signature->valid = false;
    ImageRecord parsed;
    ASSERT_EQ(platform::ParseImage(platform::BuildImage(invalid), &parsed), ImageParse::Ok);
    EXPECT_FALSE(parsed.signature->valid);

    // One byte of the version text changed after signing: still an image,
    // no longer a valid signature.
    std::vector<BYTE> tampered = platform::BuildImage(SignedDriver());
    // The start of the version text, 2.4, as UTF-16 with the low byte first. Changing its first
    // byte turns the 2 into a 3 and leaves all lengths as they were, so the image still parses.
    std::vector<BYTE> text = {'2', 0, '.', 0, '4', 0};
    auto at = std::search(tampered.begin(), tampered.end(), text.begin(), text.end());
    // Without a match the iterator is the end and must not be written through.
    ASSERT_NE(at, tampered.end());
    *at = '3';
    ASSERT_EQ(platform::ParseImage(tampered, &parsed), ImageParse::Ok);
    EXPECT_FALSE(parsed.signature->valid);
}

// Bytes that do not start with the image magic are NotAnImage. Once the magic is there, any defect
// in what follows is Malformed, even if nothing follows at all.
TEST(ImageFile, AnythingElseIsRefused) {
    std::vector<BYTE> good = platform::BuildImage(SignedDriver());
    // A record behind a signature is refused for its place alone. The cases about a bad record
    // therefore append to an image without a signature, so that the record itself is the reason.
    std::vector<BYTE> unsignedImage = platform::BuildImage([] {
        ImageRecord r = SignedDriver();
        r.signature.reset();
        return r;
    }());
    auto withTail = [](std::vector<BYTE> bytes, std::vector<BYTE> tail) {
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // A four-letter tag, a four-byte length with the low byte first, and then as many bytes as the
    // length says, here 4. The image already has a name, so this one is a duplicate.
    std::vector<BYTE> nameRecord = {'N', 'A', 'M', 'E', 4, 0, 0, 0, 1, 0, 'X', 0};
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        ImageParse expected;
    };
    const Case cases[] = {
        {"empty", {}, ImageParse::NotAnImage},
        {"another file", {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0, 0, 0}, ImageParse::NotAnImage},
        {"magic only", {'C', 'F', 'X', 'I', 'M', 'A', 'G', 'E'}, ImageParse::Malformed},
        {"cut inside a record", std::vector<BYTE>(good.begin(), good.end() - 3), ImageParse::Malformed},
        {"a record after the signature", withTail(good, {'M', 'A', 'C', 'H', 2, 0, 0, 0, 0x4C, 0x01}),
         ImageParse::Malformed},
        {"a second name", withTail(unsignedImage, nameRecord), ImageParse::Malformed},
        {"an unknown record", withTail(unsignedImage, {'J', 'U', 'N', 'K', 0, 0, 0, 0}), ImageParse::Malformed},
        {"a length past the end", withTail(unsignedImage, {'M', 'A', 'C', 'H', 0xFF, 0, 0, 0, 1}),
         ImageParse::Malformed},
    };
    for (const Case& c : cases) {
        ImageRecord parsed;
        parsed.driverName = L"stale";
        EXPECT_EQ(platform::ParseImage(c.bytes, &parsed), c.expected) << c.what;
    }
}

// The error field tells whether the file could be read, the parse field what its bytes were. A
// text file is read with ERROR_SUCCESS and still ends as NotAnImage.
TEST(ImageFile, ReadsFilesAndReportsWhyNot) {
    TempFolder folder;
    std::wstring image = folder.Write("KovUpx.sys", platform::BuildImage(SignedDriver()));
    platform::ImageFile file = platform::ReadImageFile(image);
    EXPECT_EQ(file.error, ERROR_SUCCESS);
    ASSERT_EQ(file.parse, ImageParse::Ok);
    EXPECT_EQ(file.record.driverName, L"KovUpx");
    // By another case of its name, and through a link, the same file.
    EXPECT_EQ(platform::ReadImageFile(folder.Wide("KOVUPX.SYS")).record.driverName, L"KovUpx");
    // The target is relative, so it resolves inside the folder that holds the link.
    std::filesystem::create_symlink("KovUpx.sys", folder.Host("link.sys"));
    EXPECT_EQ(platform::ReadImageFile(folder.Wide("link.sys")).record.driverName, L"KovUpx");

    file = platform::ReadImageFile(folder.Write("notes.txt", "just text"));
    EXPECT_EQ(file.error, ERROR_SUCCESS);
    EXPECT_EQ(file.parse, ImageParse::NotAnImage);

    EXPECT_EQ(platform::ReadImageFile(folder.Wide("missing.sys")).error, ERROR_FILE_NOT_FOUND);
    // An empty name stands for the temporary folder itself, and reading a folder reports access
    // denied rather than a missing file.
    EXPECT_EQ(platform::ReadImageFile(folder.Wide("")).error, ERROR_ACCESS_DENIED) << "a folder";
}

}  // namespace
