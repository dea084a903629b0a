/*
 * Deletes the running executable by resolving its link under /proc to a path and noting the device
 * and inode of the file actually running. The path is unlinked only while it still leads to that
 * same regular file, and the folder is tried only after the file has gone.
 */
#include "program/app/Suicide.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace {
constexpr const char* kSelfExe = "/proc/self/exe";
constexpr const char* kDeletedSuffix = " (deleted)";
} // namespace

TSelfRemoval RemoveProgramFiles(const std::filesystem::path& programFile,
                                const TFileIdentity& identity) {
    TSelfRemoval result;
    struct stat st {};
    if (::lstat(programFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != identity.Device || st.st_ino != identity.Inode)
        return result;
    result.FileRemoved = ::unlink(programFile.c_str()) == 0;
    // rmdir refuses a folder that still holds anything: other files are never removed.
    if (result.FileRemoved)
        result.FolderRemoved = ::rmdir(programFile.parent_path().c_str()) == 0;
    return result;
}

TSelfRemoval RemoveRunningProgram() {
    std::error_code ec;
    auto file = std::filesystem::read_symlink(kSelfExe, ec);
    struct stat st {};
    if (ec || ::stat(kSelfExe, &st) != 0)
        return {};
    const std::string name = file.string();
    // The kernel appends this suffix to the link's target once the file is unlinked, so the text
    // no longer names a file to remove.
    const std::string suffix = kDeletedSuffix;
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return {}; // already gone
    return RemoveProgramFiles(file, {st.st_dev, st.st_ino});
}

} // namespace skv
