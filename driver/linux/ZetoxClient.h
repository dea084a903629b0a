// The program's end of the capture daemon's control socket: open it, send one request and
// receive its reply, hand over the notification event. Standard library and POSIX only.
#pragma once

#include "driver/ControlCodes.h"
#include "driver/linux/ControlWire.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace skv::zetox {

// The event the daemon sets when adapters come or go: a local socket pair, one end handed
// over with command 21, on which the daemon sends a byte without ever waiting. Waiting on it
// and reading it resets it.
class ZetoxEvent {
public:
    ZetoxEvent();
    ~ZetoxEvent();
    ZetoxEvent(const ZetoxEvent&) = delete;
    ZetoxEvent& operator=(const ZetoxEvent&) = delete;

    bool Valid() const { return fd_ >= 0 && peerFd_ >= 0; }
    // The end to wait on.
    int Fd() const { return fd_; }
    // The end the daemon receives.
    int PeerFd() const { return peerFd_; }
    // True when the event was set within the timeout; resets it.
    bool Wait(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    int peerFd_ = -1;
};

class ZetoxClient {
public:
    struct Reply {
        int status = 0; // 0: the call succeeded; otherwise an errno value and no data
        std::vector<uint8_t> data;
        bool Ok() const { return status == 0; }
    };

    ZetoxClient() = default;
    ~ZetoxClient();
    ZetoxClient(const ZetoxClient&) = delete;
    ZetoxClient& operator=(const ZetoxClient&) = delete;

    // Connects to the daemon within the connect timeout; false with the errno in LastError()
    // when it cannot (ETIMEDOUT when a daemon with a full backlog never took the connection).
    bool Open(const std::string& path = ControlPath());
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int LastError() const { return lastError_; }
    // How long one whole request may take, from sending it to its reply, before the
    // connection is given up: a daemon that stopped answering costs at most this.
    void SetReplyTimeout(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }
    // How long Open may wait for the daemon to take the connection.
    void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
    // Both of the above.
    void SetTimeout(std::chrono::milliseconds timeout) {
        replyTimeout_ = timeout;
        connectTimeout_ = timeout;
    }

    // One request; eventFd, when given, travels with it. A failed exchange (no daemon, a
    // timeout) answers its errno and closes the connection, whose replies could no longer
    // be matched to their requests.
    Reply Request(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
                  int eventFd = -1);
    // A command of the command code: the command byte followed by its parameters.
    Reply Command(capture::ControlCommand command, std::span<const uint8_t> parameters,
                  uint32_t outputLength, int eventFd = -1);

    // The binds-complete counter; -1 when it cannot be read.
    int64_t BindsComplete();
    // Hands the event over (command 21); nullptr releases the held one (command 22).
    bool SetNotifyEvent(const ZetoxEvent* event);

private:
    Reply Fail(int error);

    int fd_ = -1;
    int lastError_ = 0;
    std::chrono::milliseconds replyTimeout_{10000};
    std::chrono::milliseconds connectTimeout_{3000};
};

} // namespace skv::zetox
