// Stand-ins for the chip operation object, which lives above config/: a host
// that holds the images a test builds, and chip classes on the same shape
// as the real ones (the image host a virtual base of both halves).
#pragma once

#include <string>
#include <vector>

#include "config/dev_type_info.h"
#include "config/image_host.h"

namespace vendor_info_test {

// The pointer, length and vendor area of each image are set independently,
// so a test can give a pointer with a length of 0.
class StubHost : public virtual IImageHost {
public:
    HostImage GetDevImage() override { return dev; }
    HostImage GetFileImage() override { return file; }

    HostImage dev;
    HostImage file;
};

// Every built-in operation keeps the default body.
class PlainChip : public StubHost, public CDevTypeInfoOps {};

// One call of a built-in operation: its name, the view it got and its
// further arguments as text.
struct Call {
    std::string op;
    const BYTE* view;
    DWORD length;
    std::string args;
    bool operator==(const Call&) const = default;
};

// Answers the string, LUN, version and configuration-offset operations with
// values no layout gives and records every call, so a test sees which road
// an accessor took and which view it handed on.
class StubChip : public PlainChip {
public:
    std::vector<Call> calls;

    WORD GetFwVersion(const BYTE* b, DWORD n) override { return Record("GetFwVersion", b, n), 0x4242; }
    std::wstring GetManuString(const BYTE* b, DWORD n) override {
        return Record("GetManuString", b, n), L"chip manu";
    }
    std::wstring GetProdString(const BYTE* b, DWORD n) override {
        return Record("GetProdString", b, n), L"chip prod";
    }
    std::wstring GetSeriString(const BYTE* b, DWORD n) override {
        return Record("GetSeriString", b, n), L"chip seri";
    }
    int SetUsbStrings(BYTE* b, DWORD n, const std::wstring& m, const std::wstring& p,
                      const std::wstring& s) override {
        return Record("SetUsbStrings", b, n, Narrow(m) + "," + Narrow(p) + "," + Narrow(s)), 7;
    }
    std::wstring GetInquiryVendor(const BYTE* b, DWORD n) override {
        return Record("GetInquiryVendor", b, n), L"chip vendor";
    }
    std::wstring GetInquiryProduct(const BYTE* b, DWORD n) override {
        return Record("GetInquiryProduct", b, n), L"chip product";
    }
    std::wstring GetInquiryRevision(const BYTE* b, DWORD n) override {
        return Record("GetInquiryRevision", b, n), L"chip revision";
    }
    int SetInquiryVendor(BYTE* b, DWORD n, const std::wstring& t) override {
        return Record("SetInquiryVendor", b, n, Narrow(t)), 7;
    }
    int SetInquiryProduct(BYTE* b, DWORD n, const std::wstring& t) override {
        return Record("SetInquiryProduct", b, n, Narrow(t)), 7;
    }
    int SetInquiryRevision(BYTE* b, DWORD n, const std::wstring& t) override {
        return Record("SetInquiryRevision", b, n, Narrow(t)), 7;
    }
    std::wstring GetLunProdString(const BYTE* b, DWORD n, BYTE lun) override {
        return Record("GetLunProdString", b, n, std::to_string(lun)), L"chip lun";
    }
    int SetLunProdString(BYTE* b, DWORD n, BYTE lun, const std::wstring& t) override {
        return Record("SetLunProdString", b, n, std::to_string(lun) + "," + Narrow(t)), 7;
    }
    BYTE GetConfigOffset(const BYTE* b, DWORD n) override { return Record("GetConfigOffset", b, n), 0x33; }
    BYTE GetLunStrMode(const BYTE* b, DWORD n) override { return Record("GetLunStrMode", b, n), 0x05; }
    void SetLunStrMode(BYTE* b, DWORD n, BYTE mode) override {
        Record("SetLunStrMode", b, n, std::to_string(mode));
    }
    BYTE GetLunAddr(const BYTE* b, DWORD n, BYTE lun) override {
        return Record("GetLunAddr", b, n, std::to_string(lun)), 0x44;
    }
    BYTE GetLunConfig(const BYTE* b, DWORD n, BYTE lun, BYTE mask) override {
        return Record("GetLunConfig", b, n, std::to_string(lun) + "," + std::to_string(mask)), 0x0A;
    }
    void SetLunConfig(BYTE* b, DWORD n, BYTE lun, BYTE mask, BYTE value) override {
        Record("SetLunConfig", b, n, std::to_string(lun) + "," + std::to_string(mask) + "," + std::to_string(value));
    }
    void SetAllComboMode(BYTE* b, DWORD n, BYTE value) override {
        Record("SetAllComboMode", b, n, std::to_string(value));
    }

private:
    void Record(const char* op, const BYTE* b, DWORD n, std::string args = {}) {
        calls.push_back({op, b, n, std::move(args)});
    }
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
};

}  // namespace vendor_info_test
