// libFuzzer target for the device descriptor the hub transport reads when
// it opens a hub: whatever the hub answers (any length, any bytes), the
// open reads no byte past what came back, takes the missing bytes as zeros
// and gives the speed class those bytes say.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "devicelib/hub_transport.h"
#include "fuzz/hub_bench.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartHubBench();
    ForgetRequests();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto face = HubFace();
    Require(face != nullptr);
    const std::size_t answered = std::min<std::size_t>(size, 64);
    face->SetDeviceDescriptor(std::vector<BYTE>(data, data + answered));

    const DWORD index = 0;
    const DWORD hub = QnHub_Open(&index, true);
    Require(hub != 0);
    BYTE seen[USB_DEVICE_DESCRIPTOR_SIZE] = {};
    std::copy_n(data, std::min<std::size_t>(answered, sizeof seen), seen);
    DWORD kind = ~0u;
    Require(QnHub_Speed(hub, &kind) == 0);
    Require(kind == devicelib::SpeedClassOfDescriptor(seen));
    Require(kind <= HUB_KIND_SUPER_SPEED);
    Require(QnHub_Close(hub) == 0);
    ForgetRequests();
    return 0;
}
