// The settings and image buffers of the chip operation object: the device
// image and the file image with the paths they come from, the results of
// the last status and version reads, and every setting of the target and of
// the bus host that the flows read (the list is mp_config_fields.def).
//
// The front ends, the command-line executor and the chip classes fill the
// settings after the factory made the object; the flows read them. The
// object owns both images and the four flow buffers; the vendor-area
// pointers point into the images and are reset whenever an image is
// replaced.
#pragma once

#include <string>

#include "config/image_host.h"
#include "devicelib/hub_lib_external_use.h"
#include "platform/win_types.h"

class CHubStr {};

class CMpConfig : public CHubStr, public virtual IImageHost, public IHubLibChipObject {
public:
    CMpConfig();
    ~CMpConfig() override;
    CMpConfig(const CMpConfig&) = delete;
    CMpConfig& operator=(const CMpConfig&) = delete;

#define CMP_TEXT(name) std::wstring name;
#define CMP_OWNED(name) BYTE* name = nullptr;
#define CMP_POINTER(name) BYTE* name = nullptr;
#define CMP_VALUE(type, name, start) type name = start;
#define CMP_ARRAY(type, name, count) type name[count] = {};
#include "engine/mp_config_fields.def"
#undef CMP_TEXT
#undef CMP_OWNED
#undef CMP_POINTER
#undef CMP_VALUE
#undef CMP_ARRAY

    // Replaces the device image with the chip type's default image (the
    // BINARY resource "Def Bin" names), or, without one, fills the present
    // device image with 0xFF. A default image that cannot be found or loaded
    // leaves the device image as it was.
    void LoadDefaultBin();
    // 1 when the device-image file was read whole into a new device image.
    int LoadDevImage();
    // 1 when the download file was read into a new file image and accepted.
    // A file of exactly 256 KB is taken as its first 128 KB; an image of 128
    // KB or more whose word at 0x7EFB (high byte first) is 0x6551 or 0x6560
    // is refused (its bytes stay loaded).
    int LoadDownloadFile();
    // The unsigned sum of the file image's bytes, 0 without one.
    int GetFileChecksum();
    void SetDownloadFilePath(const std::wstring& path);
    // Frees the four flow buffers, then allocates the two 22-byte keep
    // buffers (hub host only) and the two read-back buffers of the length.
    // 1 when every allocation succeeded; those made before a failure stay.
    int AllocFlowBuffers(DWORD length);

    // The image buffers and the flow buffers freed, the texts emptied: the
    // destructor's work, also run by hand when the factory destroys the
    // object. Running it twice frees nothing twice.
    void ReleaseConfig();

    // The image host of the vendor-info accessors.
    HostImage GetDevImage() override;
    HostImage GetFileImage() override;

    // What the device library reads of the object.
    int GetSMHostType() const override { return SMHostType; }
    int GetI2CLengthPrefix() const override { return m_bI2CLengthPrefix; }
    void ClearI2CLengthPrefix() override { m_bI2CLengthPrefix = 0; }
    int GetECSubType() const override { return m_nEcSubType; }

private:
    void FreeFlowBuffers();
};
