// Traffic per cgroup v2, counted in the kernel at the sockets (driver/linux/bpf): where the
// hierarchy is mounted, the programs that count, and the counts read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skv::zetox {

// One cgroup's counters since the programs were attached, summed over the CPUs.
struct CgroupCounts {
    uint64_t id = 0; // inode number of the cgroup's folder; 0 = "other"
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t packetsIn = 0;
    uint64_t packetsOut = 0;
    uint64_t firstNs = 0; // CLOCK_MONOTONIC; 0 = no frame yet
    uint64_t lastNs = 0;
};

class CgroupCounter {
public:
    virtual ~CgroupCounter() = default;
    virtual std::vector<CgroupCounts> Read() = 0;
    // Frames that found the table full (4,096 cgroups) and went to "other".
    virtual uint64_t Overflowed() { return 0; }
};

// The cgroup v2 hierarchy's mount point from a /proc/self/mountinfo text: the mount of its
// root where there is one, else the first cgroup2 mount; none when cgroup2 is not mounted.
std::optional<std::filesystem::path> FindCgroup2Mount(std::string_view mountinfo);
std::optional<std::filesystem::path> FindCgroup2Mount();

// Loads the counting programs and attaches them to the cgroup at `root` through links that
// go when this object (or the process) goes. None, with the reason in `why`, when this
// machine or build lacks the means (BPF permission, BTF, cgroup_skb support, libbpf).
std::unique_ptr<CgroupCounter> AttachCgroupCounter(const std::filesystem::path& root,
                                                   std::string& why);

} // namespace skv::zetox
