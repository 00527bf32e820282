// The maker's vendor requests: bmRequestType and bRequest of each, shared
// by every family that sends them (the hub family, the billboard family and
// the request dispatcher). wValue, wIndex, the data stage and the time-out
// are each sender's own.
#pragma once

#include "platform/win_types.h"

struct QN_VENDOR_REQUEST {
    BYTE type;
    BYTE request;
};

namespace vendor_request {

inline constexpr QN_VENDOR_REQUEST kFirmwareReset{0x40, 0x00};
inline constexpr QN_VENDOR_REQUEST kSoftwareReset{0x40, 0x01};
inline constexpr QN_VENDOR_REQUEST kVendorCommandEnable{0x40, 0x02};
inline constexpr QN_VENDOR_REQUEST kMcuClock{0x40, 0x06};
inline constexpr QN_VENDOR_REQUEST kDownloadSlaveAddr{0x40, 0x08};
inline constexpr QN_VENDOR_REQUEST kDownloadSlaveAddrSub{0x40, 0x0F};
inline constexpr QN_VENDOR_REQUEST kStatus{0xC0, 0x09};
inline constexpr QN_VENDOR_REQUEST kVendorSetting{0xC0, 0x0B};
inline constexpr QN_VENDOR_REQUEST kICStatus{0xC0, 0x0C};
inline constexpr QN_VENDOR_REQUEST kReadMemory{0xC0, 0x0D};
inline constexpr QN_VENDOR_REQUEST kWriteMemory{0x40, 0x0E};
inline constexpr QN_VENDOR_REQUEST kReadEeprom{0xC0, 0x04};
inline constexpr QN_VENDOR_REQUEST kWriteEeprom{0x40, 0x05};
inline constexpr QN_VENDOR_REQUEST kReadEfuse{0xC0, 0xD5};
inline constexpr QN_VENDOR_REQUEST kWriteEfuse{0x40, 0xC5};
inline constexpr QN_VENDOR_REQUEST kWriteFlash{0x40, 0xC8};
inline constexpr QN_VENDOR_REQUEST kReadFlash{0xC0, 0xD8};
inline constexpr QN_VENDOR_REQUEST kEraseFlash{0x40, 0xE8};
inline constexpr QN_VENDOR_REQUEST kResetCode{0x40, 0xE9};
inline constexpr QN_VENDOR_REQUEST kIspValidation{0x40, 0xD9};
inline constexpr QN_VENDOR_REQUEST kCrcCheck{0xC0, 0xF4};
inline constexpr QN_VENDOR_REQUEST kCheckI2cMaster{0x40, 0xDE};
inline constexpr QN_VENDOR_REQUEST kI2cConfig{0x40, 0xF6};
inline constexpr QN_VENDOR_REQUEST kI2cRead{0xC0, 0xD6};
inline constexpr QN_VENDOR_REQUEST kI2cWrite{0x40, 0xC6};

}  // namespace vendor_request
