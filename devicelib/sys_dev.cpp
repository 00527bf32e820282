/*
 * Keeps the defaulted virtual destructor out of line, in one translation unit.
 */
#include "devicelib/sys_dev.h"

CSysDev::~CSysDev() = default;
