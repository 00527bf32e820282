/*
 * Classifies a device node as a billboard or a USB 3 hub and logs what it found. The billboard
 * check reads and splits the compatible id list itself, while the hub check leaves the test to
 * CDevProperty; neither keeps state between calls.
 */
#include "devicelib/filters.h"

#include <string>
#include <vector>

#include "devicelib/dev_property.h"
#include "devicelib/msg.h"
#include "platform/setupapi.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kCompatibleIdsBytes = 1024;

}  // namespace

bool CBillBoardFilter::Filter(DWORD devInst) {
    // A failed read leaves the buffer empty, and an empty list is no
    // billboard.
    WCHAR ids[kCompatibleIdsBytes] = {};
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    ULONG size = static_cast<ULONG>(devicelib::WideCapacity(kCompatibleIdsBytes) * sizeof(WCHAR));
    // size counts bytes and can come back as the size needed when the buffer is too small, so a
    // failure has to zero it or the split would run past ids.
    if (CM_Get_DevNode_PropertyW(devInst, &DEVPKEY_Device_CompatibleIds, &type, reinterpret_cast<BYTE*>(ids), &size,
                                 0) != CR_SUCCESS)
        size = 0;
    std::vector<std::wstring> entries = devicelib::SplitStringList(ids, size / sizeof(WCHAR));

    // For the log alone: the match below tries each entry.
    std::wstring first = entries.empty() ? std::wstring() : platform::LowerWide(entries.front());
    CMsg::GetInstance()->PrintLogW(LOG_LEVEL_INFO, "CBillBoardFilter::Filter", L"DevInst:%d,CompatibleId is:%s\n",
                                   devInst, first);
    for (const std::wstring& entry : entries)
        if (platform::LowerWide(entry).find(L"class_11") != std::wstring::npos) return true;
    return false;
}

bool CU3HubFilter::Filter(DWORD devInst) {
    if (CDevProperty::GetInstance().IsUSB30Hub(devInst)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, "CU3HubFilter::Filter", "filter u3 hub return true.\n");
        return true;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, "CU3HubFilter::Filter", "filter u3 hub return false.\n");
    return false;
}
