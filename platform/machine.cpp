#include "platform/machine.h"

namespace platform {

namespace {
MachineFacts& Facts() {
    static MachineFacts facts;
    return facts;
}
}  // namespace

const MachineFacts& Machine() { return Facts(); }

void SetMachine(const MachineFacts& facts) { Facts() = facts; }

}  // namespace platform
