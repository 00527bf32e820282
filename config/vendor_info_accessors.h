// The vendor-info accessors through which the front ends and the engine read
// and write the fields of the current chip operation object's images
// (g_pDevTypeInfo, config/dev_type_info.h): the device image and, for the
// GetFileImg* family, the file image.
//
// Each call decides afresh, nothing is cached:
// 1. The view is the image from its vendor area on when one is located, else
//    the whole image. Without an image (no object, a null pointer or a
//    length of 0) the accessor gives its "no image" value and writes nothing.
// 2. The chip-type INI's layout is used when a chip-type INI is chosen
//    (g_pIcTypeIni's m_strIniName not empty) and it has the accessor's
//    section: "Vendor Info P2" for the LUN-string mode, LUN address, LUN
//    configuration and all-combo accessors, "Vendor Info M1" for the rest. A
//    getter starts from its "nothing found" value, which the layout reader
//    replaces only when it finds the field; the built-in layout is then not
//    asked.
// 3. Otherwise the object's field-accessor operation answers.
//
// No accessor reports an error or writes a log line. The layout path shares
// the chip-type description's scratch space: callers run one at a time.
#pragma once

#include <string>

#include "platform/win_types.h"

// Firmware version: 0 without an image, 0xFFFF when the layout has no such
// field.
WORD GetDevImgFwVersion();

// USB strings: empty without an image or field. The writer's result is
// non-zero when it wrote; 0 without an image.
std::wstring GetDevImgManuString();
std::wstring GetDevImgProdString();
std::wstring GetDevImgSeriString();
int SetDevImgUsbStrings(const std::wstring& manufacturer, const std::wstring& product,
                        const std::wstring& serialNumber);

// Enable writers: layout only, nothing otherwise. The string enables first
// store STRING_TAG_VALID as the string tag, so the image counts as carrying
// its own USB strings; the id enable leaves the tag alone.
void SetDevImgFunVIDEnable();
void SetDevImgManuStringEnable();
void SetDevImgProdStringEnable();
void SetDevImgSeriStringEnable();
void SetDevImgContStringEnable();
// The string tag is STRING_TAG_VALID; false without the layout.
bool IsDevImgStringTagSet();
// The container id in its braced text form; empty without the layout.
std::wstring GetDevImgContainerId();

// Enable bits, layout only (0 otherwise): the raw bits of the view byte at
// the low byte of "...EnableAddr" under "...EnableMask", moved down to bit
// 0. The enable mode is not applied, a missing mask gives 0, and a position
// at or beyond the view's end reads 0.
BYTE GetDevImgFunVIDEnable();
BYTE GetDevImgFunSSPIDEnable();
BYTE GetDevImgFunHSPIDEnable();
BYTE GetDevImgFunFSPIDEnable();
BYTE GetDevImgManuStringEnable();
BYTE GetDevImgProdStringEnable();
BYTE GetDevImgSeriStringEnable();
BYTE GetDevImgContStringEnable();

// SCSI inquiry texts and LUN product strings (LUN 0-7), as the USB strings.
std::wstring GetDevImgInquiryVendor();
std::wstring GetDevImgInquiryProduct();
std::wstring GetDevImgInquiryRevision();
int SetDevImgInquiryVendor(const std::wstring& text);
int SetDevImgInquiryProduct(const std::wstring& text);
int SetDevImgInquiryRevision(const std::wstring& text);
std::wstring GetDevImgLunProdString(BYTE lun);
int SetDevImgLunProdString(BYTE lun, const std::wstring& text);

// Configuration offset: 0xFF without an image, 0 when the layout has none.
BYTE GetDevImgConfigOffset();

// Card-reader LUN items ("Vendor Info P2"): 0xFF without an image or field.
BYTE GetDevImgLunStrMode();
void SetDevImgLunStrMode(BYTE mode);
BYTE GetDevImgLunAddr(BYTE lun);
BYTE GetDevImgLunConfig(BYTE lun, BYTE mask);
void SetDevImgLunConfig(BYTE lun, BYTE mask, BYTE value);
void SetDevImgAllComboMode(BYTE value);

// File image of the current object, as the device-image accessors. The
// firmware version and serial number of the file image are methods of the
// object (CDevTypeInfoOps::GetFileImgFwVersion, GetFileImgSeriString).
std::wstring GetFileImgManuString();
std::wstring GetFileImgProdString();
std::wstring GetFileImgContainerId();
