// A file descriptor closed when its owner goes: the raw system calls the program makes (sockets,
// folders opened for a scan or a sync) cannot leak one on an early return.
#pragma once

#include <unistd.h>

namespace skv {

class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    // -1 when the call that made it failed.
    int Get() const { return FFd; }

private:
    int FFd;
};

} // namespace skv
