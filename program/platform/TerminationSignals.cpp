/*
 * Turns termination signals into Qt signals and sends state texts to a service manager's socket.
 * The handler puts the signal number into a pipe as one byte; a notifier on the read end has the
 * event loop run Drain, which emits Requested for it. The pipe and the previous handlers are
 * file-level state, because a signal handler gets no object to work on.
 */
#include "program/platform/TerminationSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
int gPipe[2] = {-1, -1};
struct sigaction gPrevious[std::size(kSignals)];

void OnSignal(int signo) {
    // The handler can run between a failed call and the code that reads its errno, so the value is
    // put back.
    int saved = errno;
    const char byte = static_cast<char>(signo);
    (void)!::write(gPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent) {
    // The pipe is made once and stays open, so a later instance reuses it. On failure FNotifier
    // stays null, which tells the destructor that no handler was installed.
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FNotifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    connect(FNotifier.get(), &QSocketNotifier::activated, this, &TTerminationSignals::Drain);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(kSignals[i], &sa, &gPrevious[i]);
    }
}

TTerminationSignals::~TTerminationSignals() {
    if (!FNotifier)
        return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    FNotifier.reset();
}

void TTerminationSignals::Drain() {
    char bytes[16];
    ssize_t n;
    // Reads until the pipe is empty; the loop ends only because O_NONBLOCK makes that read fail
    // instead of wait.
    while ((n = ::read(gPipe[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            emit Requested(static_cast<unsigned char>(bytes[i]));
}

void NotifyServiceManager(const char* state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (*path != '/' && *path != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path, len);
    // Every byte counts in an abstract name, so the address length passed below stops at len:
    // "@abc" gives four bytes, a zero and "abc", without the zeros after them.
    if (*path == '@')
        addr.sun_path[0] = '\0'; // abstract name
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                   socklen_t(offsetof(sockaddr_un, sun_path) + len));
    ::close(fd);
}

} // namespace skv
