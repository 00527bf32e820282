// The customer dialog's settings: the members config.ini fills, with the
// defaults the dialog starts with, and the reading and writing of them in
// "Cabraflux Config" and the five sections of the EC host.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

class CIniFile;

// "Show ErrorInfo" and "Show SuccessInfo": whether the result boxes of the
// dialog's runs show the error or success detail.
extern BOOL g_bShowErrorInfo;
extern BOOL g_bShowSuccessInfo;

struct CCusDlgConfig {
    int m_nBusType = 0;
    std::vector<int> m_busTypeList;
    std::wstring m_strFw1Path;
    std::wstring m_strFw2Path;
    BYTE m_byDev1SlaveAddr = 0xCC;
    BYTE m_byEcSlaveAddr = 0xD4;
    BYTE m_byDev2SlaveAddr = 0xD6;
    int m_nMultiDevDelay = 3000;
    int m_nReadStartAddr = 0;
    int m_nGetIcStatus20Bytes = 0;
    int m_nReadVersionHex = 0;
    int m_nUpdateNoReset = 0;
    int m_nHidPid = 0x7299;
    int m_nHidVid = 0xE4A2;
    int m_nFlashType = 0;
    int m_nFixSelection = 0;
    int m_nLockFwPath = 0;
    int m_nCheckFwPath = 0;
    std::wstring m_strFwPathPattern;
    int m_nReadVersionOnly = 0;
    int m_nLoopMode = 0;
    int m_nDev1Selected = 0;
    int m_nDev2Selected = 0;
    int m_nDev1SubDevice = 0;
    int m_nDev2SubDevice = 0;
    BYTE m_bySubRom1Addr = 0xD4;
    BYTE m_bySubFlash1Addr = 0xD4;
    BYTE m_bySubRom2Addr = 0xD4;
    BYTE m_bySubFlash2Addr = 0xD4;
    int m_nShowErase = 0;
    int m_nShowRead = 1;
    int m_nShowReadAdc = 0;
    int m_nShowReadRegister = 0;
    int m_nI2cSpec2 = 0;
    int m_nAutoStart = 0;
    int m_nAutoClose = 0;
    int m_nShowDlOldbin = 0;
    int m_nDudDelay = 1000;
    int m_nRwFlashData = 0;
    int m_nRomCodeUpFlag = 0;
    int m_nBbFlashDataEnable = 0;
    int m_nWriteOzenecFlag = 0;
    int m_nDwQrb = 0;
    int m_nPchLumoGpio = 0;
    int m_nSilenceRunTimes = 0;
    int m_nResetToFlashTimes = 0;
    int m_nSaveResultFile = 0;
    int m_nShowFwKernelVer = 0;
    int m_nEcTimeoutMs = 2000;
    int m_nEcPollingTimeoutMs = 5000;
    int m_nShowSmbusIicSpeed = 0;
    int m_nHubSmbusWrBytesFlag = 0;
    int m_nHubSmbusWriteBytes = 0;
    int m_nBbOpenExFlag = 0;
    int m_nBbPid = 0;
    int m_nBbVid = 0;
    int m_nFlashUnlock = 0;
    int m_nShutDownAfterUpdate = 0;
    int m_nReadFlashAfterUpdate = 0;
    int m_nPchSmbusMemMap = 1;
    int m_nShowVidPid = 0;
    int m_nShowIcStatusDetail = 0;
    int m_nShowFlashType = 0;
    BYTE m_byPchI2cBus = 0;
    BYTE m_byPchI2cDev = 0;
    BYTE m_byPchI2cFunc = 0;
    int m_nPchI2cBaseAddr = 0;
    int m_nPchI2cSelect = 0;
    // One value per key of EcKeys(), in its order, starting at the defaults.
    std::vector<int> m_ecValues;

    CCusDlgConfig();

    // The EC host value of a key of the five EC sections (names ignoring
    // case); null for a key that is not one of them.
    int* EcValue(const char* section, const char* key);
    const int* EcValue(const char* section, const char* key) const;

    // Reads every key; what is missing keeps its default. The FW1 path is
    // not checked against the pattern here (see CheckFw1Pattern).
    void Load(const CIniFile& ini);
    // Writes the keys the dialog keeps, in its fixed order.
    void Save(CIniFile& ini) const;
    // With "Check FW path" set and a FW1 path: lower-cases the pattern in
    // place and, when the file name does not hold it, clears the FW1 path
    // and returns false.
    bool CheckFw1Pattern();
};

// The bus types of a "Bus Type List" text: a trailing run of "," removed,
// then every blank, then split at ","; a piece without digits is 0. An
// empty text gives 0 to 6.
std::vector<int> ParseBusTypeList(const std::string& text);
// A config.ini path in the form this program uses: one that does not begin
// at the root gets the program folder in front; an empty one stays empty.
std::wstring ConfigPathToLocal(const std::wstring& path, const std::wstring& exeDirectory);
// True when the file name of the path (the text after the last '/') holds
// the pattern, both lower-cased.
bool FileNameHasPattern(const std::wstring& path, const std::wstring& lowerPattern);
