#pragma once
// Traffic per application: the answer of command 42 and the names applications go by.
//
// An application is the cgroup (v2) its sockets live in: a systemd service, an app scope a
// desktop starts per launch (app-gnome-firefox-4711.scope), a container's scope. The daemon
// counts per cgroup; readers add the cgroups of one application up under its key
// (`ApplicationKeyFromCgroup`), which stays the same across launches and restarts.
//
// Request (the input of command 42, read-only):
//
//   OFFSET  SIZE  MEANING
//        0     1  42
//        1     3  zero
//        4     4  index of the first application to write (0 = from the start)
//
// An input shorter than 8 bytes or an output length below 48 answers nothing. Otherwise the
// answer is the header, then as many whole records as fit in the output length.
//
//   Header, 48 bytes (little-endian):
//   OFFSET  SIZE  MEANING
//        0     4  status, 0
//        4     2  header size (48)
//        6     2  record size (344)
//        8     4  source: 0 none (the daemon's log says why), 1 counted in the kernel per
//                 cgroup, 2 the daemon's own sockets table (TCP and UDP it could match)
//       12     4  applications tracked now (at most 4,096; "other" not included)
//       16     4  records in this answer
//       20     4  index to ask for next; 0 when this answer ends the list
//       24     8  the daemon's start, 100 ns units since 1601-01-01 UTC (counters count
//                 from here)
//       32     8  time of this snapshot, same units
//       40     8  zero
//
//   Application record, 344 bytes:
//   OFFSET  SIZE  MEANING
//        0     8  cgroup id (the inode number of its cgroup v2 folder); 0 = "other", every
//                 cgroup past the 4,096th and traffic no socket owned
//        8     8  bytes in
//       16     8  bytes out
//       24     8  packets in
//       32     8  packets out
//       40     8  first seen, 100 ns units since 1601-01-01 UTC
//       48     8  last activity, same units
//       56     4  user id of the owner last seen, 0xFFFFFFFF unknown
//       60     4  process id last seen, 0 unknown
//       64    16  command name of that process, UTF-8, NUL-padded
//       80     4  flags: 0x1 the cgroup is gone (kept until the next start)
//       84     4  zero
//       88   256  cgroup path below the cgroup v2 root without its leading '/', UTF-8,
//                 NUL-padded; a longer path keeps its last 252 bytes after "..."
//
// Bytes and packets are counted like the capture counts frames: a frame's length with its
// link header, one packet per frame on the wire.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skv::capture {

inline constexpr std::size_t kApplicationsHeaderSize = 48;
inline constexpr std::size_t kApplicationRecordSize = 344;
inline constexpr std::size_t kApplicationPathSize = 256;
inline constexpr std::size_t kApplicationCommSize = 16;
inline constexpr std::uint32_t kMaxApplications = 4096;
inline constexpr std::uint32_t kApplicationGone = 0x1;
inline constexpr std::uint32_t kUnknownUid = 0xFFFFFFFFu;

enum class ApplicationSource : std::uint32_t { None = 0, Kernel = 1, SocketTable = 2 };

struct ApplicationEntry {
    std::uint64_t cgroupId = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t firstSeen = 0;
    std::uint64_t lastActivity = 0;
    std::uint32_t uid = kUnknownUid;
    std::uint32_t pid = 0;
    std::string comm;
    std::uint32_t flags = 0;
    std::string path;
};

struct ApplicationsPage {
    ApplicationSource source = ApplicationSource::None;
    std::uint32_t tracked = 0;
    std::uint32_t resume = 0;
    std::uint64_t daemonStart = 0;
    std::uint64_t snapshotTime = 0;
    std::vector<ApplicationEntry> entries;
};

// Writes one answer of command 42 from `all` starting at `first`, as many whole records as
// fit in `outputLength`. Answers nothing (empty) when not even the header fits.
std::vector<std::uint8_t> EncodeApplicationsPage(ApplicationSource source, std::uint32_t tracked,
                                                 std::uint64_t daemonStart,
                                                 std::uint64_t snapshotTime,
                                                 std::span<const ApplicationEntry> all,
                                                 std::uint32_t first, std::size_t outputLength);

// Reads one answer; nullopt for anything that is not a well-formed page (short, bad sizes,
// a count the bytes do not hold). Later versions may grow header and record: the sizes are
// taken from the header.
std::optional<ApplicationsPage> DecodeApplicationsPage(std::span<const std::uint8_t> answer);

// The key one application's cgroups add up under, from a cgroup path (with or without the
// leading '/'): the application ID of a desktop app scope or service, a Flatpak's ID, a
// service's name, "docker-<12 hex>" for a container, "system" for the root cgroup. The rules
// are the table in docs/applications.md.
std::string ApplicationKeyFromCgroup(std::string_view path);

} // namespace skv::capture
