#include "driver/linux/EventFdEvent.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace skv::zetox {

namespace {

bool IsEventFd(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[64] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

class EventFd final : public capture::ControlEvent {
public:
    explicit EventFd(int fd) : fd_(fd) {}
    ~EventFd() override { ::close(fd_); }

    void Set() override {
        // The descriptor's flags belong to the program as well, so it stays blocking; a
        // counter that could not take one more (the only way a write blocks) is skipped.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
            return;
        const uint64_t one = 1;
        ssize_t n;
        while ((n = ::write(fd_, &one, sizeof one)) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<capture::ControlEvent> AdoptEventFd(int fd) {
    if (fd < 0)
        return nullptr;
    if (!IsEventFd(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<EventFd>(fd);
}

} // namespace skv::zetox
