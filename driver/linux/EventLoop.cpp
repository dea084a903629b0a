/*
 * Waits on epoll and dispatches each ready descriptor to its callback through a token that keys
 * entries_. Add, Remove and Run share that map without a lock, so they belong on one thread.
 */
#include "driver/linux/EventLoop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace skv::zetox {

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
    if (epoll_ >= 0)
        ::close(epoll_);
}

uint64_t EventLoop::Add(int fd, Callback onReadable) {
    // Tokens are not reused as descriptor numbers are, so a stale event cannot reach a newer
    // entry. They start at 1, leaving 0 for failure.
    const uint64_t token = nextToken_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return 0;
    entries_.emplace(token, Entry{fd, std::move(onReadable)});
    return token;
}

void EventLoop::Remove(uint64_t token) {
    auto it = entries_.find(token);
    if (it == entries_.end())
        return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
}

void EventLoop::Run() {
    stopped_ = false;
    epoll_event events[32];
    while (!stopped_) {
        const int n = ::epoll_wait(epoll_, events, 32, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < n && !stopped_; ++i) {
            auto it = entries_.find(events[i].data.u64);
            if (it == entries_.end())
                continue; // removed by an earlier callback of this round
            // Copied because the callback may remove its own entry, which would destroy the
            // function while it runs.
            const Callback callback = it->second.callback;
            callback();
        }
    }
}

} // namespace skv::zetox
