/*
 * Keeps a marker file whose content is a boot id: writing stores the running boot's id, and
 * checking compares the stored text with the id the kernel gives now. An empty folder path or an
 * unreadable boot id makes both operations answer false before the marker is touched.
 */
#include "program/app/StartupReboot.h"

#include "program/platform/SingleInstance.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace {

constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr const char* kMarkerName = "need-reboot";
// A boot id is a 36-character UUID, 37 bytes with its newline, so one read of 64 bytes takes in a
// whole marker.
constexpr size_t kMaxMarker = 64;

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

std::string CurrentBootId() {
    std::ifstream in(kBootIdFile);
    std::string id;
    std::getline(in, id);
    return Trimmed(id);
}

std::filesystem::path RebootMarkerFile() {
    auto dir = LockFolder();
    return dir.empty() ? dir : dir / kMarkerName;
}

bool RebootMarkerPresent() {
    const auto file = RebootMarkerFile();
    const std::string boot = CurrentBootId();
    if (file.empty() || boot.empty())
        return false;
    // O_NONBLOCK keeps a FIFO under this name from holding up the call until a writer appears.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    std::string text(kMaxMarker, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0)
        return false;
    text.resize(size_t(n));
    return Trimmed(text) == boot;
}

bool AddRebootMarker() {
    const auto file = RebootMarkerFile();
    const std::string boot = CurrentBootId();
    if (file.empty() || boot.empty())
        return false;
    // Written aside and renamed, so a reader never sees half a marker.
    std::string tmpl = file.string() + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    const std::string text = boot + "\n";
    // mkstemp creates the file readable by its owner only, so the mode is widened for other users'
    // checks.
    bool ok = ::fchmod(fd, 0644) == 0 &&
              ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    // The close stands first in the expression, so the descriptor is released even when an earlier
    // step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpl.c_str(), file.c_str()) == 0;
    if (!ok)
        ::unlink(tmpl.c_str());
    return ok;
}

} // namespace skv
