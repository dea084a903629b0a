/*
 * Derives the file names of a statistics table from its id and moves such files on disk.
 * StatTableName gives the base name, which FileNames extends to the data file, its SQLite journal
 * and an index. Setting a table aside must not replace anything, so it goes through
 * RenameNoReplace, while MoveStatFile replaces its target and falls back to a verified copy when a
 * plain rename fails. The code keeps no state and opens no database, so callers must close their
 * connections to a table before its files move.
 */
#include "program/stats/StatFiles.h"

#include "program/platform/UniqueFd.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

constexpr int kIdDigits = 8;
constexpr const char* kTablePrefix = "stat_";
constexpr const char* kDataExt = ".dat";
constexpr const char* kJournalSuffix = "-journal"; // SQLite's rollback journal: <file>-journal
constexpr const char* kIndexExt = ".idx";
constexpr const char* kInvalidMark = "_invalid";
constexpr const char* kCopySuffix = ".part";
// Bounds the search for a free name in SetAsideTable, which answers false once all of these are
// taken.
constexpr int kMaxSetAside = 10000;
constexpr size_t kCopyChunk = 1 << 16;

// The file names of one table base name ("stat_00000042" or "stat_00000042_invalid_2").
std::array<fs::path, 3> FileNames(const QString& base) {
    // The journal suffix follows the extension (stat_00000042.dat-journal), where SQLite looks for
    // it, while the index replaces the extension (stat_00000042.idx). The data file must stay
    // first, as SetAsideTable relies on that order.
    const QString data = base + QLatin1String(kDataExt);
    return {FolderPath(data), FolderPath(data + QLatin1String(kJournalSuffix)),
            FolderPath(base + QLatin1String(kIndexExt))};
}

enum class TRename { Done, Exists, Failed };

// A rename that fails instead of replacing an existing file.
TRename RenameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return TRename::Done;
    if (errno == EEXIST)
        return TRename::Exists;
    // Only these two codes lead to the fallbacks below; other errors, such as a missing source,
    // are final.
    if (errno != EINVAL && errno != ENOSYS)
        return TRename::Failed;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        // Between link and unlink the file has both names. If the old one cannot be removed, the
        // new one is dropped again, so a failure leaves the source where it was.
        if (::unlink(from.c_str()) == 0)
            return TRename::Done;
        ::unlink(to.c_str());
        return TRename::Failed;
    }
    if (errno == EEXIST)
        return TRename::Exists;
    // Reached where hard links fail too. symlink_status does not follow links, so even a dangling
    // symlink counts as an existing target.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)))
        return TRename::Exists;
    return ::rename(from.c_str(), to.c_str()) == 0 ? TRename::Done : TRename::Failed;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, since retrying it could loop forever.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an error.
ssize_t ReadFull(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool CopyContents(int in, int out) {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        const ssize_t n = ReadFull(in, buf.data(), buf.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(out, buf.data(), size_t(n)))
            return false;
    }
}

bool SameContents(int a, int b) {
    // Copying leaves both offsets at the end, so both files are rewound before they are compared.
    if (::lseek(a, 0, SEEK_SET) != 0 || ::lseek(b, 0, SEEK_SET) != 0)
        return false;
    std::vector<char> ba(kCopyChunk), bb(kCopyChunk);
    for (;;) {
        const ssize_t na = ReadFull(a, ba.data(), ba.size());
        const ssize_t nb = ReadFull(b, bb.data(), bb.size());
        if (na < 0 || nb < 0 || na != nb)
            return false;
        if (na == 0)
            return true;
        if (std::memcmp(ba.data(), bb.data(), size_t(na)) != 0)
            return false;
    }
}

// A rename survives a power loss only once the folder itself is synced. This is best effort: a
// failure is not reported.
void SyncFolder(const fs::path& folder) {
    TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
}

// Copies into a side file in the target folder, syncs and compares it, then renames it over
// the target. The source is left alone.
bool CopyVerified(const fs::path& from, const fs::path& to) {
    const fs::path part = fs::path(to.string() + kCopySuffix);
    TFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.Get() < 0)
        return false;
    ::unlink(part.c_str()); // a side file a crash left behind is ours
    // Opened for reading as well, because SameContents reads the copy back through this
    // descriptor.
    TFd out(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.Get() < 0)
        return false;
    // The order matters: the data is synced and compared before the rename, so the target name
    // never refers to a half-written copy. The side file shares the target's folder, which keeps
    // the rename within one file system.
    const bool ok = CopyContents(in.Get(), out.Get()) && ::fsync(out.Get()) == 0 &&
                    SameContents(in.Get(), out.Get()) && ::rename(part.c_str(), to.c_str()) == 0;
    if (!ok) {
        ::unlink(part.c_str());
        return false;
    }
    SyncFolder(to.parent_path());
    return true;
}

} // namespace

QString StatTableName(int64_t id) {
    if (id < 0)
        return {};
    // Pads to eight digits without cutting longer ids: 42 gives stat_00000042 and 123456789 gives
    // stat_123456789.
    return QLatin1String(kTablePrefix) +
           QString::number(id).rightJustified(kIdDigits, QLatin1Char('0'));
}

fs::path StatTableFile(const fs::path& folder, int64_t id) {
    const QString name = StatTableName(id);
    if (name.isEmpty())
        return {};
    return folder / FolderPath(name + QLatin1String(kDataExt));
}

// Lists the names whether or not the files exist; a negative id gives an empty list.
std::vector<fs::path> StatCompanionFiles(const fs::path& folder, int64_t id) {
    const QString name = StatTableName(id);
    if (name.isEmpty())
        return {};
    std::vector<fs::path> files;
    for (const fs::path& f : FileNames(name))
        files.push_back(folder / f);
    return files;
}

bool SetAsideTable(const fs::path& folder, int64_t id) {
    const QString name = StatTableName(id);
    if (name.isEmpty())
        return false;
    const auto from = FileNames(name);
    // The first try has no number: stat_00000042_invalid, then stat_00000042_invalid_2, and so on.
    // The data file's rename claims the name, so its companions move only after it succeeds, and
    // their own failures do not change the answer.
    for (int n = 1; n <= kMaxSetAside; ++n) {
        QString base = name + QLatin1String(kInvalidMark);
        if (n > 1)
            base += QLatin1Char('_') + QString::number(n);
        const auto to = FileNames(base);
        const TRename r = RenameNoReplace(folder / from[0], folder / to[0]);
        if (r == TRename::Exists)
            continue;
        if (r == TRename::Failed)
            return false;
        // The journal and an old index go with their table, under the same number.
        for (size_t i = 1; i < from.size(); ++i) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(folder / from[i], ec)))
                RenameNoReplace(folder / from[i], folder / to[i]);
        }
        return true;
    }
    return false;
}

bool MoveStatFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        SyncFolder(to.parent_path());
        return true;
    }
    // A rename cannot cross file systems, so the contents are copied instead. The source is
    // removed only after the copy is verified and in place; a source that is already gone counts
    // as moved.
    if (!CopyVerified(from, to))
        return false;
    return ::unlink(from.c_str()) == 0 || errno == ENOENT;
}

bool FolderHasStatFiles(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Nine is the length of prefix plus extension, so the two cannot overlap in a match.
        // Tables set aside as _invalid count too, journals and index files do not, and a folder
        // that cannot be read answers false.
        if (name.size() >= 9 && name.rfind(kTablePrefix, 0) == 0 &&
            name.compare(name.size() - 4, 4, kDataExt) == 0)
            return true;
    }
    return false;
}

fs::path FolderPath(const QString& folder) {
    // encodeName gives the bytes Qt itself uses for file names, so both APIs reach the same file.
    return fs::path(QFile::encodeName(folder).toStdString());
}

} // namespace skv
