/*
 * Keeps one text hive file consistent between processes that read and change it at the same time.
 * A query loads and parses the whole file under a shared lock, then answers from that private
 * copy, so nothing is cached between calls. A change runs load, edit, format and atomic replace
 * under one exclusive lock. A hive that cannot be read or parsed is moved aside and treated as
 * empty. The parsing and formatting come from HiveText; this code adds locking, file handling and
 * the key and value operations.
 */
#include "hive/HiveFile.h"

#include "hive/HiveText.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace skv {

namespace {

// An flock on the side file "<hive>.lock", released when it goes out of scope.
class THiveLock {
public:
    // The lock sits on a side file because a write renames a new file over the hive: a lock on the
    // old hive file would not hold back a process that opens the new one. The call waits until the
    // lock is granted and starts again when a signal interrupts it.
    THiveLock(const std::filesystem::path& hive, bool exclusive) {
        std::error_code ec;
        std::filesystem::create_directories(hive.parent_path(), ec);
        auto lockPath = hive;
        lockPath += ".lock";
        FFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (FFd >= 0)
            while (::flock(FFd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
    }
    ~THiveLock() {
        if (FFd >= 0)
            ::close(FFd); // closing releases the lock
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // counts on it.
    THiveLock(const THiveLock&) = delete;
    THiveLock& operator=(const THiveLock&) = delete;
    bool Held() const { return FFd >= 0; }

private:
    int FFd = -1;
};

// Missing is an ordinary empty hive; Damaged makes the callers set the file aside.
enum class TLoad { Missing, Ok, Damaged };

// Fills `data` only on Ok. ENOENT alone means Missing; another open error, a read error or text
// that ParseHive refuses means Damaged.
TLoad LoadFile(const std::filesystem::path& file, std::string_view root, THiveData& data) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? TLoad::Missing : TLoad::Damaged;
    std::string text;
    char buf[65536];
    ssize_t n;
    // An interrupted read goes round again without appending; 0 (end of file) or another error
    // ends the loop, and the sign of `n` tells them apart after the close.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0)
        return TLoad::Damaged;
    auto parsed = ParseHive(text, root);
    if (!parsed)
        return TLoad::Damaged;
    data = std::move(*parsed);
    return TLoad::Ok;
}

// Moves an unreadable hive aside as "<file>.bad" (numbered when that exists) so that the
// user's file survives and a fresh hive can start.
void SetAside(const std::filesystem::path& file) {
    std::error_code ec;
    auto target = file;
    target += ".bad";
    // Tries ".bad", then ".bad1", ".bad2" and so on, and stops counting at ".bad999".
    for (int i = 1; std::filesystem::exists(target, ec) && i < 1000; ++i) {
        target = file;
        target += ".bad" + std::to_string(i);
    }
    std::filesystem::rename(file, target, ec);
}

} // namespace

// The temporary file lies beside the target, so the rename stays within one file system, where it
// is atomic. RemoveDeadTempFiles relies on the process id at the end of the name.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view text, bool keepMode) {
    auto tmp = file;
    tmp += ".tmp." + std::to_string(::getpid());
    // O_TRUNC empties a leftover from an earlier process with the same id; O_NOFOLLOW refuses a
    // symbolic link at that name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from `done`. An error or a zero
    // count leaves `done` short, which fails the size check below.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size();
    struct stat old {};
    if (!keepMode) {
        // The creation mode passes through the umask; private files must end up 0600.
        ok = ok && ::fchmod(fd, 0600) == 0;
    } else if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(fd, old.st_mode & 07777);
        // Changing the owner usually needs privileges, so a refusal is ignored and the save still
        // goes through.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) [[maybe_unused]]
            const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // The close comes first in the expression so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable. The new file is already in place, so
    // a failure here does not change the answer.
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

namespace {

// Strictly below: "A\B" is below "a", but "A" is not, nor is "AB", which has no backslash after
// the parent's length. An empty parent is the root, above each non-empty path.
bool IsBelow(std::string_view path, std::string_view parent) {
    if (parent.empty())
        return !path.empty();
    return path.size() > parent.size() && path[parent.size()] == '\\' &&
           SameName(path.substr(0, parent.size()), parent);
}

} // namespace

THive::THive(std::filesystem::path file, std::string rootName)
    : FFile(std::move(file)), FRootName(std::move(rootName)) {}

namespace {

// Reads the hive under a shared lock; a damaged file is set aside under the exclusive lock.
THiveData ReadHive(const THive& hive) {
    THiveData data;
    {
        // This lock must be gone before the exclusive one is requested: the two use separate
        // descriptors, so flock would make the process wait for itself.
        THiveLock lock(hive.File(), false);
        if (LoadFile(hive.File(), hive.RootName(), data) != TLoad::Damaged)
            return data;
    }
    THiveLock lock(hive.File(), true);
    data = {};
    // Loaded again because another process may have replaced or set aside the file between the two
    // locks.
    if (LoadFile(hive.File(), hive.RootName(), data) == TLoad::Damaged) {
        SetAside(hive.File());
        data = {};
    }
    return data;
}

// Read, change and write back under one exclusive lock, so that concurrent writers of
// other values lose nothing.
bool ModifyHive(const THive& hive, const std::function<bool(THiveData&)>& change) {
    // Without the lock file nothing is written. The lock also keeps threads of one process apart,
    // which would otherwise share a temporary file name.
    THiveLock lock(hive.File(), true);
    if (!lock.Held())
        return false;
    THiveData data;
    if (LoadFile(hive.File(), hive.RootName(), data) == TLoad::Damaged) {
        SetAside(hive.File());
        data = {};
    }
    // A `change` that answers false leaves the hive unwritten, and the caller gets that false.
    if (!change(data))
        return false;
    // A machine hive that others read must not turn private because one writer saved a value.
    return WriteFileAtomically(hive.File(), FormatHive(data, hive.RootName()), true);
}

} // namespace

std::optional<TRegValue> THive::Read(std::string_view key, std::string_view name) const {
    THiveData data = ReadHive(*this);
    const THiveKey* k = data.Find(NormaliseKeyPath(key));
    if (!k)
        return std::nullopt;
    for (const auto& [n, v] : k->Values)
        if (SameName(n, name))
            return v;
    return std::nullopt;
}

bool THive::ValueExists(std::string_view key, std::string_view name) const {
    return Read(key, name).has_value();
}

bool THive::Write(std::string_view key, std::string_view name, const TRegValue& value) {
    std::string path = NormaliseKeyPath(key);
    return ModifyHive(*this, [&](THiveData& data) {
        THiveKey& k = data.FindOrAdd(path);
        for (auto& [n, v] : k.Values)
            if (SameName(n, name)) {
                // The stored name keeps its spelling and place; only the value, possibly of
                // another type, is replaced.
                v = value;
                return true;
            }
        k.Values.emplace_back(std::string(name), value);
        return true;
    });
}

// Also succeeds when no such value exists; the answer tells whether the hive was saved.
bool THive::RemoveValue(std::string_view key, std::string_view name) {
    std::string path = NormaliseKeyPath(key);
    return ModifyHive(*this, [&](THiveData& data) {
        THiveKey& k = data.FindOrAdd(path);
        std::erase_if(k.Values, [&](const auto& p) { return SameName(p.first, name); });
        return true;
    });
}

// A key counts as present when only a deeper one has a section: "A\B\C" alone makes "A\B" exist.
// CreateKey therefore need not add the parents.
bool THive::KeyExists(std::string_view key) const {
    std::string path = NormaliseKeyPath(key);
    THiveData data = ReadHive(*this);
    return std::any_of(data.Keys.begin(), data.Keys.end(), [&](const THiveKey& k) {
        return SameName(k.Path, path) || IsBelow(k.Path, path);
    });
}

bool THive::CreateKey(std::string_view key) {
    std::string path = NormaliseKeyPath(key);
    return ModifyHive(*this, [&](THiveData& data) {
        data.FindOrAdd(path);
        return true;
    });
}

bool THive::DeleteKey(std::string_view key, bool recursive) {
    std::string path = NormaliseKeyPath(key);
    // The empty path is the root, and a recursive delete of it would match the entire hive.
    if (path.empty())
        return false;
    return ModifyHive(*this, [&](THiveData& data) {
        bool hasSubkeys = std::any_of(data.Keys.begin(), data.Keys.end(),
                                      [&](const THiveKey& k) { return IsBelow(k.Path, path); });
        if (hasSubkeys && !recursive)
            return false;
        auto before = data.Keys.size();
        std::erase_if(data.Keys, [&](const THiveKey& k) {
            return SameName(k.Path, path) || IsBelow(k.Path, path);
        });
        // When nothing matched, this false also spares the rewrite.
        return data.Keys.size() != before;
    });
}

std::vector<std::string> THive::SubKeys(std::string_view key) const {
    std::string path = NormaliseKeyPath(key);
    THiveData data = ReadHive(*this);
    std::vector<std::string> out;
    for (const auto& k : data.Keys) {
        if (!IsBelow(k.Path, path))
            continue;
        // For key "A" and path "A\B\C" the rest is "B\C" and the child "B". The root has no
        // separator to skip, hence offset 0. A child met again in another case is listed once, in
        // its first spelling.
        std::string_view rest = std::string_view(k.Path).substr(path.empty() ? 0 : path.size() + 1);
        std::string child(rest.substr(0, rest.find('\\')));
        if (std::none_of(out.begin(), out.end(),
                         [&](const std::string& o) { return SameName(o, child); }))
            out.push_back(child);
    }
    return out;
}

// An unknown key gives an empty list; the default value shows up as an empty name.
std::vector<std::string> THive::ValueNames(std::string_view key) const {
    THiveData data = ReadHive(*this);
    std::vector<std::string> out;
    if (const THiveKey* k = data.Find(NormaliseKeyPath(key)))
        for (const auto& [n, v] : k->Values)
            out.push_back(n);
    return out;
}

// Signal 0 delivers nothing and only probes. EPERM still proves that the process exists, so ESRCH
// alone means gone. Ids of 0 or less would address process groups, so they never reach kill.
bool ProcessAlive(long pid) {
    if (pid <= 0)
        return true;
    if (pid == ::getpid())
        return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

int RemoveDeadTempFiles(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + ".tmp.";
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec);
    if (ec)
        return 0;
    int removed = 0;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // At least one character must follow the prefix.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        // Nine digits at most keep the number, up to 999999999, within the range of stol and a
        // 32-bit pid.
        if (digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (ProcessAlive(std::stol(digits)))
            continue;
        std::error_code rm;
        if (entry.is_regular_file(rm) && std::filesystem::remove(entry.path(), rm))
            ++removed;
    }
    return removed;
}

} // namespace skv
