// The daemon's table of applications: the kernel's counters per cgroup, named by their
// cgroup v2 path, with the owner last seen (process, command, user) and when they were first
// and last active. Command 42 reads it; a timer refreshes it so that short-lived cgroups are
// named while they still exist.
#pragma once

#include "driver/ControlDispatcher.h"
#include "driver/linux/CgroupTraffic.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace skv::zetox {

class ApplicationTable final : public capture::ApplicationsHost {
public:
    // Without a counter the table answers source 0 and no records. `procRoot` is /proc but
    // for tests.
    ApplicationTable(std::unique_ptr<CgroupCounter> counter, std::filesystem::path cgroupRoot,
                     uint64_t daemonStart, std::filesystem::path procRoot = "/proc");

    // Reads the counters, names new cgroups, notes owners and gone cgroups.
    void Refresh();
    capture::ApplicationsSnapshot Applications() override;

private:
    struct Known {
        size_t index = 0;          // in entries_
        uint64_t lastNs = 0;       // activity the owner was last read for
        std::filesystem::path dir; // the cgroup's folder
    };
    void RefreshLocked();
    // Folder of every cgroup below the root by id, walked again when an id is not in it; false
    // when the walk broke off.
    bool WalkCgroups();
    void ReadOwner(capture::ApplicationEntry& entry, const std::filesystem::path& dir) const;
    uint64_t ToFileTime(uint64_t monotonicNs) const;

    std::mutex mutex_;
    std::unique_ptr<CgroupCounter> counter_;
    std::filesystem::path root_;
    std::filesystem::path proc_;
    uint64_t daemonStart_;
    std::vector<capture::ApplicationEntry> entries_; // "other" first, then in order seen
    std::unordered_map<uint64_t, Known> known_;
    std::unordered_map<uint64_t, std::filesystem::path> folders_; // from the last walk
    // Cgroups gone before they could be named: counted under "other".
    std::unordered_map<uint64_t, CgroupCounts> folded_;
    bool fullLogged_ = false;
};

} // namespace skv::zetox
