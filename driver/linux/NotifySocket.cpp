#include "driver/linux/NotifySocket.h"

#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

namespace skv::zetox {

namespace {

bool IsConnectedLocalSocket(int fd) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
        return false;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

class NotifySocket final : public capture::ControlEvent {
public:
    explicit NotifySocket(int fd) : fd_(fd) {}
    ~NotifySocket() override { ::close(fd_); }

    void Set() override {
        // Bytes not yet read by the program stay charged to this end: while one is waiting
        // the event is already set, so at most one byte is ever queued.
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0)
            return;
        // MSG_DONTWAIT holds for this call alone, whatever the program does to the socket's
        // flags; a send that cannot go at once is dropped, never waited for.
        const uint8_t one = 1;
        while (::send(fd_, &one, sizeof one, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<capture::ControlEvent> AdoptNotifySocket(int fd) {
    if (fd < 0)
        return nullptr;
    if (!IsConnectedLocalSocket(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NotifySocket>(fd);
}

} // namespace skv::zetox
