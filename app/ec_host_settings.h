// The description of the embedded controller's SMBus master that a command
// line over the EC host (bus type 4) reads from five sections of
// "config.ini" into the chip operation object: the EC's ports and register
// offsets, the write sequences that open and release the host, and the
// block-transfer protocol. Every key has a default, so a "config.ini"
// without the sections still describes a host.
#pragma once

#include <vector>

#include "platform/win_types.h"

class CDevFlow;
class CIniFile;

// One key: where it is, its default, and the field it fills (a flag byte or
// a number; "64Bit Align" fills the handle block's value as read).
struct EcKey {
    const char* section;
    const char* key;
    int defaultValue;
    BYTE CDevFlow::*flag;
    int CDevFlow::*number;
};

// The keys in their reading order; the customer dialog keeps a value per key.
const std::vector<EcKey>& EcKeys();

// Reads all 77 keys, in their fixed order, into the object. A flag is
// stored as 1 when its value is not 0, a number as read.
void ReadEcHostSettings(const CIniFile& ini, CDevFlow& flow);
