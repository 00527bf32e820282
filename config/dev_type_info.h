// The field-accessor operations of the chip operation object: the built-in
// layout that the vendor-info accessors (config/vendor_info_accessors.h)
// fall back on when the chip-type INI does not describe the image.
//
// The chip operation object's class chain takes these on at its
// CDevTypeInfo level, beside CDataInfo and CEestrFormat, right after the four
// device primitives of its programming-algorithm bases; the chip classes
// override what their images hold. The bodies here are the defaults every
// class starts from. The operations keep their table order, which the chip
// operation object's operation table follows: 45 entries.
//
// Every operation but GetModeLunString takes an image view (the image from
// its vendor area on, or the whole image) and its length first.
#pragma once

#include <string>

#include "config/image_host.h"
#include "platform/win_types.h"

class CDevTypeInfoOps : public virtual IImageHost {
public:
    ~CDevTypeInfoOps() override = default;

    // Identity: 0xFFFF when the class does not know the field.
    virtual WORD GetVID(const BYTE* image, DWORD length);
    virtual WORD GetPID(const BYTE* image, DWORD length);
    virtual WORD GetSSPID(const BYTE* image, DWORD length);
    virtual WORD GetHSPID(const BYTE* image, DWORD length);
    virtual WORD GetFSPID(const BYTE* image, DWORD length);
    virtual void SetVID(BYTE* image, DWORD length, WORD value);
    virtual void SetPID(BYTE* image, DWORD length, WORD value);
    virtual void SetSSPID(BYTE* image, DWORD length, WORD value);
    virtual void SetHSPID(BYTE* image, DWORD length, WORD value);
    virtual void SetFSPID(BYTE* image, DWORD length, WORD value);
    virtual WORD GetFwVersion(const BYTE* image, DWORD length);

    // USB strings: empty texts; the writer writes nothing and returns 0
    // (non-zero means written).
    virtual std::wstring GetManuString(const BYTE* image, DWORD length);
    virtual std::wstring GetProdString(const BYTE* image, DWORD length);
    virtual std::wstring GetSeriString(const BYTE* image, DWORD length);
    virtual int SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer,
                              const std::wstring& product, const std::wstring& serialNumber);

    // SCSI inquiry texts and LUN product strings, as the USB strings.
    virtual std::wstring GetInquiryVendor(const BYTE* image, DWORD length);
    virtual std::wstring GetInquiryProduct(const BYTE* image, DWORD length);
    virtual std::wstring GetInquiryRevision(const BYTE* image, DWORD length);
    virtual int SetInquiryVendor(BYTE* image, DWORD length, const std::wstring& text);
    virtual int SetInquiryProduct(BYTE* image, DWORD length, const std::wstring& text);
    virtual int SetInquiryRevision(BYTE* image, DWORD length, const std::wstring& text);
    virtual std::wstring GetLunProdString(const BYTE* image, DWORD length, BYTE lun);
    virtual int SetLunProdString(BYTE* image, DWORD length, BYTE lun, const std::wstring& text);

    // Base of the fields placed relative to it; 0.
    virtual BYTE GetConfigOffset(const BYTE* image, DWORD length);
    // An entry no class gives a body; it keeps the table's order.
    virtual void Reserved();

    // Typed reads and writes at a view position, the same in every class. A
    // field whose last byte lies at or beyond the view's end (an enable
    // position of a 128-byte vendor file can be 255) reads 0 and is not
    // written; a null view likewise.
    //
    // The bits under the mask, moved down to bit 0; 0 for a mask of 0.
    virtual BYTE GetBits(const BYTE* image, DWORD length, DWORD position, BYTE mask);
    // The value moved up to the mask's lowest set bit replaces the bits under
    // the mask; the other bits stay, so a mask of 0 changes nothing.
    virtual void SetBits(BYTE* image, DWORD length, DWORD position, BYTE mask, DWORD value);
    virtual BYTE GetByte(const BYTE* image, DWORD length, DWORD position);
    // Stores the value's low byte.
    virtual void SetByte(BYTE* image, DWORD length, DWORD position, DWORD value);
    // Whole values, no mask: BE most significant byte first, LE least.
    virtual WORD GetWordBE(const BYTE* image, DWORD length, DWORD position);
    virtual void SetWordBE(BYTE* image, DWORD length, DWORD position, WORD value);
    virtual WORD GetWordLE(const BYTE* image, DWORD length, DWORD position);
    virtual void SetWordLE(BYTE* image, DWORD length, DWORD position, WORD value);
    virtual DWORD GetDwordBE(const BYTE* image, DWORD length, DWORD position);
    virtual void SetDwordBE(BYTE* image, DWORD length, DWORD position, DWORD value);
    virtual DWORD GetDwordLE(const BYTE* image, DWORD length, DWORD position);
    virtual void SetDwordLE(BYTE* image, DWORD length, DWORD position, DWORD value);

    // Card-reader LUN items: 0xFF when the class has none; the writers do
    // nothing.
    virtual BYTE GetLunStrMode(const BYTE* image, DWORD length);
    virtual void SetLunStrMode(BYTE* image, DWORD length, BYTE mode);
    virtual BYTE GetLunAddr(const BYTE* image, DWORD length, BYTE lun);
    virtual BYTE GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask);
    virtual void SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value);
    virtual BYTE GetAllComboMode(const BYTE* image, DWORD length);
    virtual void SetAllComboMode(BYTE* image, DWORD length, BYTE value);
    // The display text of a LUN in a LUN-string mode; leaves the text as it
    // was.
    virtual void GetModeLunString(BYTE mode, BYTE lun, std::wstring& text);

    // The file image's firmware version and serial-number string on this
    // object (not on the current one), by the rules of the accessors: 0 and
    // an empty text without a file image, the chip-type INI's layout when it
    // has "Vendor Info M1", else GetFwVersion / GetSeriString.
    WORD GetFileImgFwVersion();
    std::wstring GetFileImgSeriString();
};

// The current chip operation object as the accessors see it; the engine's
// factory sets it together with its own pointer to the object, null when
// there is none. The accessors then behave as if there were no image.
extern CDevTypeInfoOps* g_pDevTypeInfo;
