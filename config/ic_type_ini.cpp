#include "config/ic_type_ini.h"

std::wstring g_strIcName;
