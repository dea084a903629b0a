/*
 * Changes files, links, folders and owners in steps that can be taken back. Each step first looks
 * at what is there with lstat, makes its change mostly by renaming a finished entry into place,
 * and registers with the Transaction how to restore the former state. The old entry stays beside
 * the new one under a second name until Commit unlinks it, or Rollback renames it back. Callers
 * pass one Transaction through a whole run, so that undoing goes from the newest change to the
 * oldest.
 */
#include "driver/install/InstallSteps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace skv::install {

namespace fs = std::filesystem;

namespace {

// Both names lie in the same folder as the entry they stand for, so rename and link stay within
// one file system, which they require.
constexpr const char* kOldSuffix = ".tarnbind-old";
constexpr const char* kNewSuffix = ".tarnbind-new";

std::string Failed(const std::string& what, const fs::path& path, int error) {
    return "cannot " + what + " " + path.string() + ": " + std::strerror(error);
}

// Appends to the whole name and leaves its extension alone: "a/x.service" becomes
// "a/x.service.tarnbind-old".
fs::path WithSuffix(const fs::path& path, const char* suffix) {
    fs::path p = path;
    p += suffix;
    return p;
}

// Makes a rename in the folder durable. This is best effort: a folder that cannot be opened or
// synced does not fail the step.
void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The file holds exactly `content` with `mode`; read through a descriptor that followed no link.
bool SameFile(const fs::path& file, std::string_view content, mode_t mode) {
    // O_NONBLOCK keeps the open from hanging when the name turns out to be a FIFO; fstat then
    // rules out anything but a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The mode counts as part of being the same, set-id and sticky bits included, so a file with
    // the right bytes but mode 0644 instead of 0755 is written again. Comparing sizes first avoids
    // reading a file that must differ.
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
                st.st_size == static_cast<off_t>(content.size());
    std::string text(same ? content.size() : 0, '\0');
    size_t done = 0;
    while (same && done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            same = false;
        else
            done += size_t(n);
    }
    ::close(fd);
    return same && text == content;
}

// Writes a complete new file under a temporary name. It starts as 0600 and gets its real mode only
// once the content is in, so nobody else can open it half written, and a failure removes it again.
bool WriteNew(const fs::path& file, std::string_view content, mode_t mode, std::string& error) {
    ::unlink(file.c_str()); // a leftover of an interrupted run
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = Failed("create", file, errno);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    int problem = done == content.size() ? 0 : (errno != 0 ? errno : EIO);
    // fchmod sets the mode exactly, untouched by the umask. The fsync comes before the caller's
    // rename, so that the final name does not come to stand for data that never reached the disk.
    if (problem == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
        problem = errno;
    if (::close(fd) != 0 && problem == 0)
        problem = errno;
    if (problem != 0) {
        ::unlink(file.c_str());
        error = Failed("write", file, problem);
        return false;
    }
    return true;
}

} // namespace

Transaction::~Transaction() {
    Rollback();
}

void Transaction::OnUndo(std::function<void()> undo) {
    undo_.push_back(std::move(undo));
}

void Transaction::OnCommit(std::function<void()> done) {
    commit_.push_back(std::move(done));
}

// The undo list is emptied first: from here on the change stands, and the destructor's Rollback
// finds nothing to do.
void Transaction::Commit() {
    undo_.clear();
    for (auto& done : commit_)
        done();
    commit_.clear();
}

// Goes backwards because later steps build on earlier ones: a file must be gone before the rmdir
// of the folder made for it can succeed. Both lists end empty, so a second call does nothing.
void Transaction::Rollback() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        (*it)();
    undo_.clear();
    // Copies kept aside are back in place; one that could not be put back stays where it is.
    commit_.clear();
}

// Walks the path from its first part down: for /a/b/c it looks at /, /a, /a/b and /a/b/c. A
// symbolic link on the way is refused as not a folder, because lstat sees the link itself.
bool MakeFolders(Transaction& tx, const fs::path& folder, mode_t mode, std::string& error) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                error = "cannot use " + at.string() + ": it is not a folder";
                return false;
            }
            continue;
        }
        if (::mkdir(at.c_str(), mode) != 0) {
            error = Failed("create", at, errno);
            return false;
        }
        // Registered per folder, so only those made here are removed; rmdir leaves a folder that
        // has gained other entries.
        tx.OnUndo([at] { ::rmdir(at.c_str()); });
    }
    return true;
}

// Must run before the entry is replaced. It leaves the entry in place and registers both outcomes:
// rename the kept copy back on rollback, or unlink it on commit.
bool KeepForUndo(Transaction& tx, const fs::path& file, std::string& error) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = Failed("examine", file, errno);
            return false;
        }
        // Nothing was there, so restoring means removing whatever a later step puts under this
        // name.
        tx.OnUndo([file] { ::unlink(file.c_str()); });
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot replace " + file.string() + ": it is a folder";
        return false;
    }
    // A second name for the same file keeps it whole whatever is put in its place.
    const fs::path old = WithSuffix(file, kOldSuffix);
    ::unlink(old.c_str());
    // On Linux link() does not follow a symbolic link, so this keeps the link itself when PutLink
    // is the caller.
    if (::link(file.c_str(), old.c_str()) != 0) {
        error = Failed("keep a copy of", file, errno);
        return false;
    }
    // Renaming a name onto another name of the same file changes nothing, hence the unlink.
    tx.OnUndo([file, old] {
        if (::rename(old.c_str(), file.c_str()) == 0)
            ::unlink(old.c_str());
    });
    tx.OnCommit([old] { ::unlink(old.c_str()); });
    return true;
}

// The order matters: the new content is complete on disk before the old file is touched, the old
// one is kept before the rename, and the rename swaps them at once. A reader sees either the old
// file or the new one, never a gap.
bool PutFile(Transaction& tx, const fs::path& file, std::string_view content, mode_t mode,
             bool& changed, std::string& error) {
    changed = false;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "cannot replace " + file.string() + ": it is not a regular file";
        return false;
    }
    if (SameFile(file, content, mode))
        return true;
    if (!MakeFolders(tx, file.parent_path(), 0755, error))
        return false;
    const fs::path fresh = WithSuffix(file, kNewSuffix);
    if (!WriteNew(fresh, content, mode, error))
        return false;
    // The fresh file has no undo of its own, so each failure from here to the rename has to unlink
    // it.
    if (!KeepForUndo(tx, file, error)) {
        ::unlink(fresh.c_str());
        return false;
    }
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        error = Failed("install", file, errno);
        ::unlink(fresh.c_str());
        return false;
    }
    SyncFolder(file.parent_path());
    changed = true;
    return true;
}

bool PutLink(Transaction& tx, const fs::path& link, const fs::path& target, bool& changed,
             std::string& error) {
    changed = false;
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = "cannot replace " + link.string() + ": it is not a symbolic link";
            return false;
        }
        std::error_code ec;
        // Compares the text stored in the link, not where it leads, so another spelling of the
        // same place is replaced.
        if (fs::read_symlink(link, ec) == target && !ec)
            return true;
    }
    if (!MakeFolders(tx, link.parent_path(), 0755, error))
        return false;
    // symlink() cannot replace an existing name, so the link is made under a fresh name and
    // renamed over the old one.
    const fs::path fresh = WithSuffix(link, kNewSuffix);
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0) {
        error = Failed("create", fresh, errno);
        return false;
    }
    if (!KeepForUndo(tx, link, error)) {
        ::unlink(fresh.c_str());
        return false;
    }
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
        error = Failed("create", link, errno);
        ::unlink(fresh.c_str());
        return false;
    }
    changed = true;
    return true;
}

// Removal is a rename to the kept name: the entry vanishes from its place at once, but its data
// goes only at commit.
bool RemoveEntry(Transaction& tx, const fs::path& path, bool& changed, std::string& error) {
    changed = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = Failed("examine", path, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot remove " + path.string() + ": it is a folder";
        return false;
    }
    const fs::path old = WithSuffix(path, kOldSuffix);
    ::unlink(old.c_str());
    if (::rename(path.c_str(), old.c_str()) != 0) {
        error = Failed("remove", path, errno);
        return false;
    }
    tx.OnUndo([path, old] { ::rename(old.c_str(), path.c_str()); });
    tx.OnCommit([old] { ::unlink(old.c_str()); });
    changed = true;
    return true;
}

namespace {

// Sets owner and mode of the entry itself (a link's own owner), through a descriptor opened
// without following a link; the mode only for a regular file, which is opened again and
// checked to be the same one.
bool SetOwnerAndMode(const fs::path& path, uid_t uid, gid_t gid, std::optional<mode_t> mode) {
    // O_PATH opens a symbolic link itself when combined with O_NOFOLLOW, and needs no read
    // permission on the entry.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 &&
              ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && mode && S_ISREG(st.st_mode)) {
        // fchmod does not work on an O_PATH descriptor, hence the second open. Comparing device
        // and inode makes sure the name still leads to the entry whose owner was just set.
        const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat again {};
        ok = file >= 0 && ::fstat(file, &again) == 0 && again.st_dev == st.st_dev &&
             again.st_ino == st.st_ino && ::fchmod(file, *mode) == 0;
        if (file >= 0)
            ::close(file);
    }
    ::close(fd);
    return ok;
}

} // namespace

bool ChangeOwner(Transaction& tx, const fs::path& path, uid_t uid, gid_t gid, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = Failed("examine", path, errno);
        return false;
    }
    // An entry that already has the right owner registers no undo and is not touched.
    if (st.st_uid == uid && st.st_gid == gid)
        return true;
    if (!SetOwnerAndMode(path, uid, gid, std::nullopt)) {
        error = Failed("change the owner of", path, errno);
        return false;
    }
    // chown clears the set-id bits; putting the owner back restores the whole mode too.
    tx.OnUndo([path, st] { SetOwnerAndMode(path, st.st_uid, st.st_gid, st.st_mode & 07777); });
    return true;
}

} // namespace skv::install
