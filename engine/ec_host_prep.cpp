// EC and PCH host preparation before and after the work on the chip.
#include "engine/chip_object.h"

int CMpFlow::MP_EC_Init() { return OnBlockHost() && SMHostType >= 2 ? 0 : 1; }
int CMpFlow::MP_EC_UnInit() { return 1; }
int CMpFlow::MP_EC_UnInitAfterUpdate() { return 1; }
