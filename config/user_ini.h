// The layers between the INI file and the chip-type description. They will
// carry the vendor-info field codec and the typed settings getters of the
// chip-type INI; for now they hold only what selecting a chip-type INI
// resets.
#pragma once

#include "config/ini_file.h"
#include "platform/win_types.h"

class CUserIni : public CIniFile {
public:
    CUserIni() = default;
    ~CUserIni() override = default;

    // Position of the vendor-info field written last; a new chip-type INI
    // starts again from 0.
    BYTE m_byLastWritePos = 0;
};

class CUserIni2 : public CUserIni {
public:
    ~CUserIni2() override = default;
};

class CUserIni3 : public CUserIni2 {
public:
    ~CUserIni3() override = default;
};

class CUserIni4 : public CUserIni3 {
public:
    ~CUserIni4() override = default;
};
