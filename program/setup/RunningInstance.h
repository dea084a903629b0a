// The monitor this user already runs, as setup and removal see it: found through the holder of
// the instance lock, and asked to end the way a session end does (SIGTERM closes it in order,
// saving everything).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace skv {

// The process that holds this user's instance lock, other than this one; none when no monitor
// of this user runs.
std::optional<pid_t> RunningInstancePid();

// Asks it to end and waits for it, polling through `pause` (milliseconds) for at most
// `waitMs`; true once it is gone.
bool EndRunningInstance(pid_t pid, const std::function<void(int)>& pause, int waitMs = 10000);

} // namespace skv
