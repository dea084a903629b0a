#include "program/foundation/Trace.h"

#include "program/platform/Clock.h"
#include "program/platform/Folders.h"

#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

namespace {

std::atomic<bool> gTraceEnabled{false};

constexpr mode_t kTraceMode = 0600;

// Opens the trace file for appending without following a link at its name and without
// blocking on a pipe planted there; anything but a regular file of ours is refused.
int OpenTraceFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    kTraceMode);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    // A file left readable by others from an earlier run is narrowed to the user.
    if ((st.st_mode & 07777) != kTraceMode)
        ::fchmod(fd, kTraceMode);
    return fd;
}

} // namespace

void SetTraceEnabled(bool enabled) {
    gTraceEnabled = enabled;
}

bool TraceEnabled() {
    return gTraceEnabled;
}

std::filesystem::path TraceFilePath() {
    return StateFolder() / "skv.log";
}

QByteArray TraceLine(const QString& text) {
    auto now = Clock().Now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
    tm local{};
    ::localtime_r(&secs, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d.%02d.%02d %02d:%02d:%02d:%03d", local.tm_mday,
                  local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec,
                  int(((ms.count() % 1000) + 1000) % 1000));
    QByteArray line(stamp);
    line += ' ';
    line += text.toUtf8();
    line += "\r\n";
    return line;
}

void Trace(const QString& text) {
    if (!gTraceEnabled)
        return;
    QByteArray line = TraceLine(text);
    int fd = OpenTraceFile(TraceFilePath());
    if (fd < 0)
        return;
    // One write per line: with O_APPEND lines from several threads never interleave.
    ssize_t n;
    do {
        n = ::write(fd, line.constData(), size_t(line.size()));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

} // namespace skv
