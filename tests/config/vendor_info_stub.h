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

    WORD GetFwVersion(const BYTE* b, DWORD n) override { return Answer(0x4242, "GetFwVersion", b, n); }
    std::wstring GetManuString(const BYTE* b, DWORD n) override {
        return Answer(L"chip manu", "GetManuString", b, n);
    }
    std::wstring GetProdString(const BYTE* b, DWORD n) override {
        return Answer(L"chip prod", "GetProdString", b, n);
    }
    std::wstring GetSeriString(const BYTE* b, DWORD n) override {
        return Answer(L"chip seri", "GetSeriString", b, n);
    }
    int SetUsbStrings(BYTE* b, DWORD n, const std::wstring& m, const std::wstring& p,
                      const std::wstring& s) override {
        return Answer(7, "SetUsbStrings", b, n, Narrow(m) + "," + Narrow(p) + "," + Narrow(s));
    }
    std::wstring GetInquiryVendor(const BYTE* b, DWORD n) override {
        return Answer(L"chip vendor", "GetInquiryVendor", b, n);
    }
    std::wstring GetInquiryProduct(const BYTE* b, DWORD n) override {
        return Answer(L"chip product", "GetInquiryProduct", b, n);
    }
    std::wstring GetInquiryRevision(const BYTE* b, DWORD n) override {
        return Answer(L"chip revision", "GetInquiryRevision", b, n);
    }
    int SetInquiryVendor(BYTE* b, DWORD n, const std::wstring& t) override {
        return Answer(7, "SetInquiryVendor", b, n, Narrow(t));
    }
    int SetInquiryProduct(BYTE* b, DWORD n, const std::wstring& t) override {
        return Answer(7, "SetInquiryProduct", b, n, Narrow(t));
    }
    int SetInquiryRevision(BYTE* b, DWORD n, const std::wstring& t) override {
        return Answer(7, "SetInquiryRevision", b, n, Narrow(t));
    }
    std::wstring GetLunProdString(const BYTE* b, DWORD n, BYTE lun) override {
        return Answer(L"chip lun", "GetLunProdString", b, n, std::to_string(lun));
    }
    int SetLunProdString(BYTE* b, DWORD n, BYTE lun, const std::wstring& t) override {
        return Answer(7, "SetLunProdString", b, n, std::to_string(lun) + "," + Narrow(t));
    }
    BYTE GetConfigOffset(const BYTE* b, DWORD n) override { return Answer(0x33, "GetConfigOffset", b, n); }
    BYTE GetLunStrMode(const BYTE* b, DWORD n) override { return Answer(0x05, "GetLunStrMode", b, n); }
    void SetLunStrMode(BYTE* b, DWORD n, BYTE mode) override {
        Record("SetLunStrMode", b, n, std::to_string(mode));
    }
    BYTE GetLunAddr(const BYTE* b, DWORD n, BYTE lun) override {
        return Answer(0x44, "GetLunAddr", b, n, std::to_string(lun));
    }
    BYTE GetLunConfig(const BYTE* b, DWORD n, BYTE lun, BYTE mask) override {
        return Answer(0x0A, "GetLunConfig", b, n, std::to_string(lun) + "," + std::to_string(mask));
    }
    void SetLunConfig(BYTE* b, DWORD n, BYTE lun, BYTE mask, BYTE value) override {
        Record("SetLunConfig", b, n, std::to_string(lun) + "," + std::to_string(mask) + "," + std::to_string(value));
    }
    void SetAllComboMode(BYTE* b, DWORD n, BYTE value) override {
        Record("SetAllComboMode", b, n, std::to_string(value));
    }

private:
    template <class T>
    T Answer(T value, const char* op, const BYTE* b, DWORD n, std::string args = {}) {
        Record(op, b, n, std::move(args));
        return value;
    }
    void Record(const char* op, const BYTE* b, DWORD n, std::string args = {}) {
        calls.push_back({op, b, n, std::move(args)});
    }
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
};

}  // namespace vendor_info_test
