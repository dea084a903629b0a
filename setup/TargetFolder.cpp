/*
 * Creates folders and writes or removes files below one folder, stepping from handle to handle
 * instead of using whole paths. Open must succeed first: it sets FFd, where each walk starts, and
 * FPath, from which full paths are built for messages and `created`. PutFile gets the parent
 * folder from OpenSubfolder, writes a temporary file there and renames it into place; RemoveFile
 * does its own walk, since it must not create folders. Folders made before a failure stay on disk
 * and in `created`.
 */
#include "setup/TargetFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace skv::setup {

namespace {

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    // write may take fewer bytes than asked, or be interrupted by a signal before taking any; both
    // go round again with the rest.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// The name is cut to 64 bytes, so the result has at most 1 + 64 + 5 + 16 = 86 and fits the usual
// 255-byte limit even when `name` just fits it.
std::string TempName(const std::string& name) {
    static std::mt19937_64 rng{std::random_device{}()};
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    return "." + name.substr(0, 64) + ".skv-" + tag;
}

} // namespace

TTargetFolder::~TTargetFolder() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TTargetFolder::Open(const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& created, std::string& error) {
    if (!folder.is_absolute()) {
        error = "the installation folder must be an absolute path";
        return false;
    }
    std::filesystem::path path = folder.lexically_normal();
    // "/opt/app/" keeps its trailing slash when normalized and would end in an empty name; it
    // becomes "/opt/app", while "/" stays as it is.
    if (path.has_filename() == false && path != path.root_path())
        path = path.parent_path();
    std::filesystem::path walk;
    for (const auto& part : path) {
        walk /= part;
        // EEXIST also comes for a plain file of that name; the next mkdir, or the O_DIRECTORY open
        // below, then fails.
        if (::mkdir(walk.c_str(), 0755) == 0)
            created.push_back(walk);
        else if (errno != EEXIST) {
            error = ErrnoText("cannot create " + walk.string());
            return false;
        }
    }
    FFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd < 0) {
        error = ErrnoText("cannot open " + path.string());
        return false;
    }
    FPath = path;
    return true;
}

int TTargetFolder::OpenSubfolder(std::span<const std::string> parts,
                                 std::vector<std::filesystem::path>& created,
                                 std::string& error) const {
    // The loop closes each handle once it has tried the next, so it starts from a copy: FFd stays
    // open, and empty `parts` yield the copy itself.
    int fd = ::dup(FFd);
    if (fd < 0) {
        error = ErrnoText("dup");
        return -1;
    }
    std::filesystem::path walk = FPath;
    for (const std::string& part : parts) {
        walk /= part;
        if (::mkdirat(fd, part.c_str(), 0755) == 0)
            created.push_back(walk);
        else if (errno != EEXIST) {
            error = ErrnoText("cannot create " + walk.string());
            ::close(fd);
            return -1;
        }
        // EEXIST may have meant a link or a plain file; O_NOFOLLOW and O_DIRECTORY refuse them
        // here.
        const int next =
            ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) {
            error = ErrnoText("not a folder: " + walk.string());
            return -1;
        }
        fd = next;
    }
    return fd;
}

bool TTargetFolder::PutFile(std::span<const std::string> parts, std::span<const uint8_t> content,
                            mode_t mode, const std::optional<timespec>& mtime,
                            std::vector<std::filesystem::path>& created, std::string& error) const {
    if (parts.empty() || FFd < 0) {
        error = "no file name";
        return false;
    }
    const int dir = OpenSubfolder(parts.first(parts.size() - 1), created, error);
    if (dir < 0)
        return false;
    const std::string& name = parts.back();
    const std::string temp = TempName(name);
    const std::string where = PathOf(parts).string();
    // O_EXCL insists on a new file, and 0600 keeps it private until fchmod, whose mode the umask
    // does not cut.
    const int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = ErrnoText("cannot create " + where);
        ::close(dir);
        return false;
    }
    bool ok = WriteAll(fd, content) && ::fchmod(fd, mode) == 0;
    if (ok && mtime) {
        // Set after the writing, which would itself move the modification time; UTIME_OMIT leaves
        // the access time alone.
        const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        ok = ::futimens(fd, times) == 0;
    }
    // Done before the rename, so that the final name does not come to stand for bytes not yet on
    // disk.
    ok = ::fsync(fd) == 0 && ok;
    if (!ok)
        error = ErrnoText("cannot write " + where);
    ::close(fd);
    // A folder of that name is not replaced: renameat would refuse it anyway.
    if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        error = ErrnoText("cannot replace " + where);
        ok = false;
    }
    // Until the rename succeeds the old file is untouched, so a failure costs just the temporary
    // one.
    if (!ok)
        ::unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    return ok;
}

bool TTargetFolder::RemoveFile(std::span<const std::string> parts, std::string& error) const {
    if (parts.empty())
        return false;
    std::vector<std::filesystem::path> none;
    int dir = ::dup(FFd);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0)
        return errno == ENOENT;
    // With flags of 0 unlinkat refuses a folder, and a link is removed itself, not what it points
    // to.
    const bool ok = ::unlinkat(dir, parts.back().c_str(), 0) == 0 || errno == ENOENT;
    if (!ok)
        error = ErrnoText("cannot remove " + PathOf(parts).string());
    ::close(dir);
    return ok;
}

std::filesystem::path TTargetFolder::PathOf(std::span<const std::string> parts) const {
    std::filesystem::path p = FPath;
    for (const std::string& part : parts)
        p /= part;
    return p;
}

mode_t ModeForContent(std::span<const uint8_t> content) {
    const bool elf = content.size() >= 4 && content[0] == 0x7F && content[1] == 'E' &&
                     content[2] == 'L' && content[3] == 'F';
    const bool script = content.size() >= 2 && content[0] == '#' && content[1] == '!';
    return elf || script ? 0755 : 0644;
}

} // namespace skv::setup
