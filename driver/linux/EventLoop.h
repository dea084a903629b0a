// A small epoll loop for the daemon's control plane: the control socket and its clients, the
// link watcher and the signals all run on one thread, one callback at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

namespace skv::zetox {

class EventLoop {
public:
    using Callback = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool Valid() const { return epoll_ >= 0; }
    // Calls onReadable whenever fd is readable (or hung up). Answers a token for Remove.
    uint64_t Add(int fd, Callback onReadable);
    // Safe from inside a callback; a removed callback is never called again.
    void Remove(uint64_t token);
    // Runs callbacks until Stop is called.
    void Run();
    void Stop() { stopped_ = true; }

private:
    struct Entry {
        int fd;
        Callback callback;
    };
    int epoll_ = -1;
    bool stopped_ = false;
    uint64_t nextToken_ = 1;
    std::unordered_map<uint64_t, Entry> entries_;
};

} // namespace skv::zetox
