// The fuzz targets of hub replies run on the built-in bench (the maker's
// hub with its chip), started once for the whole run, with the hub family
// ready and its log out of the way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "devicelib/hub_api.h"
#include "fuzz/ram_folder.h"
#include "sim/bench.h"
#include "sim/hub_chip.h"
#include "sim/kov_upx_driver.h"
#include "sim/usb_hub_face.h"

inline void StartHubBench() {
    UseRamFolderForTemporaryFiles();
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    if (sim::StartDefaultBench()) std::abort();
    if (!QnHub_InitDevice(false)) std::abort();
}

inline std::shared_ptr<sim::UsbHubFace> HubFace() {
    return std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
}

// The records of the requests so far, which would otherwise grow with every
// input (and make the leak check scan the heap after each one).
inline void ForgetRequests() {
    HubFace()->Trace().Clear();
    sim::Bench::Current()->HubChipOf("hub")->Trace().Clear();
    if (auto driver = sim::RunningKovUpx()) driver->Trace().Clear();
}

inline void Require(bool condition) {
    if (!condition) std::abort();
}
