#include "program/foundation/StartState.h"

#include "program/platform/SingleInstance.h"

namespace skv {

namespace {
TStartState gStartState;
} // namespace

TStartState& StartState() {
    return gStartState;
}

bool DriverUsable() {
    return DriverLock().Owned() && !gStartState.RebootPending;
}

} // namespace skv
