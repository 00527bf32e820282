/*
 * Builds driver images on first request and hands out views of the cached bytes. A request is
 * checked against two driver names and three machine values before the cache is touched, so an
 * unsupported pair leaves no entry behind. Filling a descriptor goes through the same lookup, so
 * the pointers it stores refer to the cached bytes and need no freeing.
 */
#include "devicelib/carried_driver_images.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "devicelib/proxy_driver_loader.h"
#include "platform/image_file.h"
#include "platform/machine.h"

namespace {

std::vector<BYTE> Build(const std::wstring& name, WORD machine, const WORD (&version)[4]) {
    platform::ImageRecord record;
    record.driverName = name;
    record.machine = machine;
    record.version = platform::MakeVersionRecord(version[0], version[1], version[2], version[3]);
    record.signature = platform::SignatureRecord{true, kOwnDriverSigner};
    return platform::BuildImage(record);
}

}  // namespace

std::span<const BYTE> CarriedDriverImage(const std::wstring& driverName, WORD machine) {
    // The name comparison is exact and case-sensitive: "kovupx" gives an empty span.
    const WORD(*version)[4] = driverName == L"KovUpx"   ? &kKovUpxImageVersion
                              : driverName == L"KovTpx" ? &kKovTpxImageVersion
                                                        : nullptr;
    if (!version) return {};
    if (machine != IMAGE_FILE_MACHINE_I386 && machine != IMAGE_FILE_MACHINE_AMD64 &&
        machine != IMAGE_FILE_MACHINE_ARM64)
        return {};
    // Built once and kept for the program's lifetime, as resources are.
    static std::mutex mutex;
    // Spans stay valid after the lock is released: a later insert doesn't move existing map
    // entries, and none is erased or changed.
    static std::map<std::pair<std::wstring, WORD>, std::vector<BYTE>> images;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(driverName, machine);
    auto it = images.find(key);
    if (it == images.end()) it = images.emplace(key, Build(driverName, machine, *version)).first;
    return it->second;
}

void FillCarriedDriverDesc(PROXY_DRIVER_DESC* desc, const std::wstring& driverName) {
    desc->name = driverName;
    // The position is the slot number in the descriptor. Slot 2 has no machine; its 0 skips the
    // lookup and leaves null with size 0.
    const WORD machines[4] = {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64, 0, IMAGE_FILE_MACHINE_ARM64};
    for (int i = 0; i < 4; ++i) {
        std::span<const BYTE> image;
        if (machines[i]) image = CarriedDriverImage(driverName, machines[i]);
        desc->images[i] = image.empty() ? nullptr : image.data();
        desc->sizes[i] = static_cast<DWORD>(image.size());
    }
}
