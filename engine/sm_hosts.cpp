#include "engine/sm_hosts.h"

#include "engine/chip_object.h"

// The HID bridge, the EC and the PCH controllers are not reachable in this
// build: every transfer to them fails, and no bridge opens.
void* SmHostOpenHid(WORD, WORD) { return nullptr; }
void SmHostCloseHid(void*) {}
int SmHostHidVdCmdEnable(void*, BYTE) { return 0; }

bool CMpFlow::BlockOut(BYTE, WORD, const BYTE*, DWORD, DWORD) { return false; }
bool CMpFlow::BlockIn(BYTE, WORD, BYTE*, DWORD, DWORD) { return false; }

// The second I2C command set (the hub's I2C master with its length framing
// and the EC mailbox) is not reachable yet: its transfers fail.
bool CMpFlow::HubI2CWrite(BYTE, const BYTE*, DWORD) { return false; }
bool CMpFlow::HubI2CRead(BYTE, BYTE*, DWORD) { return false; }
bool CMpFlow::HubWaitMailboxIdle() { return false; }
bool CMpFlow::EcMailboxWrite(BYTE, const BYTE*, DWORD) { return false; }
bool CMpFlow::EcMailboxRead(BYTE, BYTE*, DWORD) { return false; }

// The SMBus flash transfer units are not part of this build.
int CMpFlow::MP_SM_FlashWriteUnit(DWORD, const BYTE*, DWORD) { return 0; }
