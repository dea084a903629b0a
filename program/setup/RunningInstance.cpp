/*
 * Finds the process that holds the instance lock by looking up the lock file's inode in the
 * kernel's lock table, and ends a process with SIGTERM. The pid found by the first function is
 * meant for the second, which repeats the lookup on each poll to see whether the lock has been
 * released.
 */
#include "program/setup/RunningInstance.h"

#include "program/platform/SingleInstance.h"

#include <charconv>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace {
// Both the pause between polls and the step of the wait counter, so the wait is counted in
// requested pauses, not clock time.
constexpr int kPollMs = 100;
} // namespace

std::optional<pid_t> RunningInstancePid() {
    struct stat st;
    if (::stat(TInstanceGuard::LockFile().c_str(), &st) != 0)
        return std::nullopt;
    // Lines as "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the lock's owner and the
    // file's device and inode.
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, file;
        long pid = 0;
        if (!(fields >> id >> kind))
            continue;
        // Has to come before the remaining fields are read, because the arrow shifts them all by
        // one column.
        if (kind == "->")
            continue; // a waiter
        if (!(fields >> advisory >> mode >> pid >> file) || kind != "FLOCK")
            continue;
        const size_t colon = file.rfind(':');
        if (colon == std::string::npos)
            continue;
        unsigned long long inode = 0;
        const std::string digits = file.substr(colon + 1);
        // The whole text after the last colon must be a decimal number: in "08:01:5678" only 5678
        // is compared with the lock file's inode.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec != std::errc() || end != digits.data() + digits.size() || inode != st.st_ino ||
            pid <= 0 || pid == ::getpid())
            continue;
        // Only our own user's process is asked to end.
        struct stat proc;
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0 &&
            proc.st_uid == ::geteuid())
            return pid_t(pid);
    }
    return std::nullopt;
}

bool EndRunningInstance(pid_t pid, const std::function<void(int)>& pause, int waitMs) {
    if (::kill(pid, SIGTERM) != 0)
        return false;
    for (int waited = 0; waited <= waitMs; waited += kPollMs) {
        // Signal 0 delivers nothing and only tests whether the pid can be signalled. A free lock
        // also ends the wait, even if the process still exists.
        if (::kill(pid, 0) != 0 || !RunningInstancePid())
            return true;
        pause(kPollMs);
    }
    return false;
}

} // namespace skv
