// The executable-image format of the simulated machine.
//
// A real driver image is a signed PE file with a version resource. Ours is a
// small tagged file that carries only what the system looks at: which
// simulated driver the image loads, the machine it is built for, a version
// record and a signature record. The program and the tests generate the
// per-machine images with BuildImage; the service manager, WinVerifyTrust
// and the version calls read them with ReadImageFile.
//
// Layout (all numbers little-endian, texts UTF-16LE without terminator):
//   "CFXIMAGE"                      8-byte magic
//   u16 format version (1), u16 0
//   records, each: 4-byte tag, u32 payload length, payload
//     "NAME"  the driver kind's name
//     "MACH"  u16 IMAGE_FILE_MACHINE_* the image is built for
//     "VERS"  u16 major, minor, build, revision;
//             u16 n, n x (u16 language, u16 code page);
//             u16 m, m x (u16 language, u16 code page, u16 length, name,
//                         u16 length, value)
//     "SIGN"  u8 1, u64 digest, u16 length, signer; always the last record
// Each tag appears at most once. The digest is the 64-bit FNV-1a hash of
// every byte before the "SIGN" tag, so a signature verifies only while the
// bytes it covers are the ones that were signed: an image built with an
// invalid signature, or changed after it was built, fails the check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/win_types.h"

namespace platform {

struct Translation {
    WORD language = 0;
    WORD codePage = 0;
};

struct VersionString {
    Translation translation;
    std::wstring name;  // "FileVersion"
    std::wstring value;
};

struct VersionRecord {
    WORD fileVersion[4] = {0, 0, 0, 0};  // major, minor, build, revision
    std::vector<Translation> translations;
    std::vector<VersionString> strings;
};

// A record for version a.b.c.d in US English, Unicode (0409/04B0), with the
// string "FileVersion" = "a.b.c.d".
VersionRecord MakeVersionRecord(WORD major, WORD minor, WORD build, WORD revision);

struct SignatureRecord {
    // Building: whether the record's digest matches the image. Parsing:
    // whether it does.
    bool valid = true;
    std::wstring signer;
};

struct ImageRecord {
    std::wstring driverName;  // empty: the image loads no simulated driver
    WORD machine = IMAGE_FILE_MACHINE_UNKNOWN;  // unknown: runs on any machine
    std::optional<VersionRecord> version;
    std::optional<SignatureRecord> signature;
};

std::vector<BYTE> BuildImage(const ImageRecord& record);

enum class ImageParse {
    Ok,
    NotAnImage,  // no magic: any other file
    Malformed,   // the magic, then something that is not a well-formed image
};
ImageParse ParseImage(std::span<const BYTE> bytes, ImageRecord* record);

struct ImageFile {
    DWORD error = 0;  // the Win32 code of opening or reading the file
    ImageParse parse = ImageParse::NotAnImage;
    ImageRecord record;  // set when parse is Ok
};
// Reads the file at a native path and parses it.
ImageFile ReadImageFile(const std::wstring& path);
// Reads an open file from its start (the handle needs read access).
ImageFile ReadImage(HANDLE file);

}  // namespace platform
