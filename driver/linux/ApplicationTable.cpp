/*
 * Turns the counter's rows per cgroup into a list of applications with path, owner, traffic and
 * times. Each refresh matches a row's id with the inode number of a folder below the cgroup root,
 * updates that entry, and adds rows whose folder is gone to the first entry, "other". Entries are
 * appended and never removed, so the indexes kept in known_ stay valid and a vanished cgroup keeps
 * its totals under a flag. Refresh and Applications take mutex_, which RefreshLocked expects to be
 * held. Without a counter the list stays empty and the source is None.
 */
#include "driver/linux/ApplicationTable.h"

#include "driver/CaptureClock.h"
#include "driver/linux/Log.h"

#include <charconv>
#include <ctime>
#include <fstream>
#include <sys/stat.h>

namespace skv::zetox {

namespace fs = std::filesystem;

namespace {

uint64_t ClockNs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return uint64_t(t.tv_sec) * 1000000000ULL + uint64_t(t.tv_nsec);
}

// The inode number serves as the cgroup's id: it is what the counter's ids are looked up by.
// Anything that is not a folder gives none.
std::optional<uint64_t> InodeOf(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return uint64_t(st.st_ino);
}

// Empty when the file is missing or cannot be read; ReadOwner relies on this for processes that
// have just ended.
std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The user a session's cgroups belong to, from their path (user-1000.slice,
// user@1000.service): the unit hides other users' processes in /proc from the daemon.
uint32_t UidFromPath(std::string_view path) {
    for (std::string_view head : {"user@", "user-"}) {
        for (size_t at = path.find(head); at != std::string_view::npos;
             at = path.find(head, at + 1)) {
            // The head must begin a path component, so "superuser-5.slice" does not match.
            if (at != 0 && path[at - 1] != '/')
                continue;
            uint32_t uid = 0;
            const char* first = path.data() + at + head.size();
            const auto [end, ec] = std::from_chars(first, path.data() + path.size(), uid);
            const std::string_view rest(end, size_t(path.data() + path.size() - end));
            if (ec == std::errc() && end != first &&
                (rest.starts_with(".service") || rest.starts_with(".slice")))
                return uid;
        }
    }
    return capture::kUnknownUid;
}

} // namespace

ApplicationTable::ApplicationTable(std::unique_ptr<CgroupCounter> counter, fs::path cgroupRoot,
                                   uint64_t daemonStart, fs::path procRoot)
    : counter_(std::move(counter)), root_(std::move(cgroupRoot)), proc_(std::move(procRoot)),
      daemonStart_(daemonStart) {
    // "other" must be entry 0, since RefreshLocked writes to entries_.front() whenever there is a
    // counter.
    if (counter_) {
        capture::ApplicationEntry other;
        other.path = "other";
        entries_.push_back(std::move(other));
    }
}

// Converts by age: a stamp of 5 s while the monotonic clock shows 8 s lies 3 s back, so it becomes
// the present wall time less 3 s, in units of 100 ns. Zero means no time and stays zero. A stamp
// ahead of the clock counts as now.
uint64_t ApplicationTable::ToFileTime(uint64_t monotonicNs) const {
    if (monotonicNs == 0)
        return 0;
    const uint64_t mono = ClockNs(CLOCK_MONOTONIC);
    const uint64_t real = ClockNs(CLOCK_REALTIME);
    const uint64_t ago = mono > monotonicNs ? mono - monotonicNs : 0;
    const uint64_t at = real > ago ? real - ago : 0;
    return capture::CaptureClock::kUnixEpochAsFileTime + at / 100;
}

bool ApplicationTable::WalkCgroups() {
    folders_.clear();
    std::error_code ec;
    // The iterator below visits what is inside the root but not the root itself, which can have a
    // row of its own.
    if (auto id = InodeOf(root_))
        folders_[*id] = root_;
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // Folders only; cgroup2 has no links, and its files are the interface files.
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind))
            continue;
        if (auto id = InodeOf(it->path()))
            folders_[*id] = it->path();
    }
    // A cgroup removed during the walk ends it early: what was not reached is unknown, not gone.
    return !ec;
}

void ApplicationTable::ReadOwner(capture::ApplicationEntry& entry, const fs::path& dir) const {
    // The first process listed stands for the whole cgroup. An empty file fails to parse and
    // leaves the entry as it was.
    const std::string line = FirstLine(dir / "cgroup.procs");
    uint32_t pid = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), pid).ec != std::errc() || pid == 0)
        return; // none in it now: keep the owner last seen
    const fs::path process = proc_ / std::to_string(pid);
    std::string comm = FirstLine(process / "comm");
    std::ifstream status(process / "status");
    uint32_t uid = capture::kUnknownUid;
    for (std::string l; std::getline(status, l);) {
        // The line reads like "Uid:\t1000\t1000\t1000\t1000"; parsing stops after the first
        // number, the real user id. The string's terminating null ends the skipping of blanks.
        if (l.rfind("Uid:", 0) == 0) {
            const char* p = l.data() + 4;
            while (*p == '\t' || *p == ' ')
                ++p;
            std::from_chars(p, l.data() + l.size(), uid);
            break;
        }
    }
    entry.pid = pid;
    entry.comm = comm;
    entry.uid = uid != capture::kUnknownUid ? uid : UidFromPath(entry.path);
}

void ApplicationTable::Refresh() {
    std::lock_guard lock(mutex_);
    RefreshLocked();
}

void ApplicationTable::RefreshLocked() {
    if (!counter_)
        return;
    // However many unknown ids turn up, the tree is walked at most once per refresh, and not at
    // all if the last walk already found their folders.
    bool walked = false;
    bool walkComplete = false;
    CgroupCounts other;
    for (const CgroupCounts& c : counter_->Read()) {
        // Id 0 stands for no single cgroup; its row is the base of the "other" entry.
        if (c.id == 0) {
            other = c;
            continue;
        }
        // Rows hold running totals, so the new row replaces the old one instead of being added to
        // it. A folded id stays folded.
        if (auto f = folded_.find(c.id); f != folded_.end()) {
            f->second = c;
            continue;
        }
        auto k = known_.find(c.id);
        if (k == known_.end()) {
            if (!folders_.contains(c.id) && !walked) {
                walkComplete = WalkCgroups();
                walked = true;
            }
            const auto folder = folders_.find(c.id);
            if (folder == folders_.end()) {
                // Not in a whole walk: gone before it could be named. After a broken walk it is
                // looked for again at the next refresh, counted nowhere until then.
                if (walkComplete)
                    folded_[c.id] = c;
                continue;
            }
            capture::ApplicationEntry e;
            e.cgroupId = c.id;
            // With the root /sys/fs/cgroup, the folder /sys/fs/cgroup/system.slice/ssh.service
            // gives "system.slice/ssh.service". The root itself gives ".", stored as an empty
            // path.
            e.path = folder->second.lexically_relative(root_).generic_string();
            if (e.path == ".")
                e.path.clear();
            // entries_.size() is the index the new entry is about to get, so this must come before
            // the push_back.
            k = known_.emplace(c.id, Known{entries_.size(), 0, folder->second}).first;
            entries_.push_back(std::move(e));
        }
        // Taken after the push_back, which may move the vector's elements.
        capture::ApplicationEntry& e = entries_[k->second.index];
        e.bytesIn = c.bytesIn;
        e.bytesOut = c.bytesOut;
        e.packetsIn = c.packetsIn;
        e.packetsOut = c.packetsOut;
        e.firstSeen = ToFileTime(c.firstNs);
        e.lastActivity = ToFileTime(c.lastNs);
        if ((e.flags & capture::kApplicationGone) != 0)
            continue;
        // A missing folder and one made anew under the same path, with another inode number, both
        // mean that this cgroup is gone. The flag is never cleared; later refreshes still update
        // the totals but leave the owner alone.
        if (InodeOf(k->second.dir) != c.id) {
            e.flags |= capture::kApplicationGone;
            continue;
        }
        // The owner is read again when there was new traffic or when none has been found yet,
        // which spares idle cgroups the reads in /proc.
        if (c.lastNs != k->second.lastNs || e.pid == 0) {
            ReadOwner(e, k->second.dir);
            k->second.lastNs = c.lastNs;
        }
    }
    capture::ApplicationEntry& o = entries_.front();
    o.bytesIn = other.bytesIn;
    o.bytesOut = other.bytesOut;
    o.packetsIn = other.packetsIn;
    o.packetsOut = other.packetsOut;
    uint64_t first = other.firstNs, last = other.lastNs;
    // The sums start from the fresh id 0 row each time, so folded rows are not counted twice. A
    // first time of 0 means none: with 0 in that row and 700 and 300 in folded ones, the result is
    // 300.
    for (const auto& [id, c] : folded_) {
        o.bytesIn += c.bytesIn;
        o.bytesOut += c.bytesOut;
        o.packetsIn += c.packetsIn;
        o.packetsOut += c.packetsOut;
        if (c.firstNs != 0 && (first == 0 || c.firstNs < first))
            first = c.firstNs;
        last = std::max(last, c.lastNs);
    }
    o.firstSeen = ToFileTime(first);
    o.lastActivity = ToFileTime(last);
    if (!fullLogged_ && counter_->Overflowed() != 0) {
        fullLogged_ = true;
        LogMessage("traffic per application: 4,096 cgroups are counted; the traffic of further "
                   "ones counts as other until the daemon starts again");
    }
}

capture::ApplicationsSnapshot ApplicationTable::Applications() {
    // Refreshing and copying happen under one hold of the lock, so all entries of a snapshot come
    // from the same refresh.
    std::lock_guard lock(mutex_);
    RefreshLocked();
    capture::ApplicationsSnapshot s;
    s.source = counter_ ? capture::ApplicationSource::Kernel : capture::ApplicationSource::None;
    s.daemonStart = daemonStart_;
    s.snapshotTime = capture::CaptureClock::kUnixEpochAsFileTime + ClockNs(CLOCK_REALTIME) / 100;
    s.entries = entries_;
    return s;
}

} // namespace skv::zetox
