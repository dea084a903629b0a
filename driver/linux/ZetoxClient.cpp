#include "driver/linux/ZetoxClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv::zetox {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll, rounded up so that a wait never ends before
// it; 0 once it has passed.
int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for events on fd until the deadline: 1 when ready, 0 on timeout, -1 on error.
int PollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, Remaining(deadline));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

// ---- ZetoxEvent -------------------------------------------------------------------------

ZetoxEvent::ZetoxEvent() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    fd_ = fds[0];
    peerFd_ = fds[1];
}

ZetoxEvent::~ZetoxEvent() {
    if (fd_ >= 0)
        ::close(fd_);
    if (peerFd_ >= 0)
        ::close(peerFd_);
}

bool ZetoxEvent::Wait(std::chrono::milliseconds timeout) {
    if (fd_ < 0)
        return false;
    if (PollUntil(fd_, POLLIN, Clock::now() + timeout) != 1)
        return false;
    // Every waiting byte is one setting; all of them are taken together.
    bool set = false;
    uint8_t byte;
    while (::recv(fd_, &byte, sizeof byte, MSG_DONTWAIT) > 0)
        set = true;
    return set;
}

// ---- ZetoxClient ------------------------------------------------------------------------

ZetoxClient::~ZetoxClient() {
    Close();
}

bool ZetoxClient::Open(const std::string& path) {
    Close();
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        lastError_ = ENAMETOOLONG;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Non-blocking throughout, so that every wait below has a deadline.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        lastError_ = errno;
        return false;
    }
    const auto deadline = Clock::now() + connectTimeout_;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            break;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EINPROGRESS) {
            int soError = 0;
            socklen_t length = sizeof soError;
            const int ready = PollUntil(fd_, POLLOUT, deadline);
            if (ready == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 &&
                soError == 0)
                break;
            lastError_ = ready == 0 ? ETIMEDOUT : (soError != 0 ? soError : errno);
            Close();
            return false;
        }
        // A local socket whose backlog is full answers EAGAIN at once and never completes
        // later: ask again, with growing pauses, until the deadline.
        if (error != EAGAIN || Remaining(deadline) == 0) {
            lastError_ = error == EAGAIN ? ETIMEDOUT : error;
            Close();
            return false;
        }
        ::poll(nullptr, 0, std::min(Remaining(deadline), static_cast<int>(pause.count())));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    lastError_ = 0;
    return true;
}

void ZetoxClient::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

ZetoxClient::Reply ZetoxClient::Fail(int error) {
    lastError_ = error;
    Close();
    return Reply{error, {}};
}

ZetoxClient::Reply ZetoxClient::Request(uint32_t code, std::span<const uint8_t> input,
                                        uint32_t outputLength, int eventFd) {
    if (fd_ < 0)
        return Reply{lastError_ != 0 ? lastError_ : ENOTCONN, {}};
    if (input.size() > kMaxInputLength)
        return Reply{EMSGSIZE, {}};
    auto datagram = EncodeRequest(code, outputLength, input);

    iovec iov{datagram.data(), datagram.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (eventFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &eventFd, sizeof(int));
    }
    // One deadline covers the whole exchange: a daemon that stopped reading fills the
    // socket and a stopped one never answers; either costs at most the reply timeout.
    const auto deadline = Clock::now() + replyTimeout_;
    ssize_t sent;
    while ((sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            break;
        const int ready = PollUntil(fd_, POLLOUT, deadline);
        if (ready == 0)
            return Fail(ETIMEDOUT);
        if (ready < 0)
            break;
    }
    // A daemon that refused the connection has left its reason behind before closing.
    const int sendError = sent < 0 ? errno : 0;

    std::vector<uint8_t> reply(kReplyHeaderSize + std::min(outputLength, kMaxOutputLength));
    const int ready = PollUntil(fd_, POLLIN, sendError != 0 ? Clock::now() : deadline);
    if (ready == 0)
        return Fail(sendError != 0 ? sendError : ETIMEDOUT);
    // A daemon that closed on an unread request leaves a reset behind, which the first
    // read reports; a reply it sent before closing is still there for the next read.
    ssize_t got = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        while ((got = ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT | MSG_TRUNC)) < 0 &&
               errno == EINTR) {
        }
        if (got >= 0 || errno != ECONNRESET)
            break;
    }
    if (got < 0)
        return Fail(sendError != 0 ? sendError : errno);
    if (got < static_cast<ssize_t>(kReplyHeaderSize))
        return Fail(sendError != 0 ? sendError : ECONNRESET);
    if (static_cast<size_t>(got) > reply.size())
        return Fail(EMSGSIZE); // longer than asked for: not a reply of this protocol
    const uint32_t status = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 |
                            uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
    if (sendError != 0)
        Close();
    if (status != 0) {
        lastError_ = static_cast<int>(status);
        return Reply{static_cast<int>(status), {}};
    }
    reply.erase(reply.begin(), reply.begin() + kReplyHeaderSize);
    reply.resize(static_cast<size_t>(got) - kReplyHeaderSize);
    return Reply{0, std::move(reply)};
}

ZetoxClient::Reply ZetoxClient::Command(capture::ControlCommand command,
                                        std::span<const uint8_t> parameters, uint32_t outputLength,
                                        int eventFd) {
    std::vector<uint8_t> input(1 + parameters.size());
    input[0] = static_cast<uint8_t>(command);
    std::copy(parameters.begin(), parameters.end(), input.begin() + 1);
    return Request(capture::kCodeCommand, input, outputLength, eventFd);
}

int64_t ZetoxClient::BindsComplete() {
    auto reply = Request(capture::kCodeBindsComplete, {}, 4);
    if (!reply.Ok() || reply.data.size() != 4)
        return -1;
    return int64_t(reply.data[0]) | int64_t(reply.data[1]) << 8 | int64_t(reply.data[2]) << 16 |
           int64_t(reply.data[3]) << 24;
}

bool ZetoxClient::SetNotifyEvent(const ZetoxEvent* event) {
    if (event == nullptr || !event->Valid())
        return Command(capture::ControlCommand::ClearNotificationEvent, {}, 0).Ok();
    const uint8_t handle[4] = {1, 0, 0, 0};
    return Command(capture::ControlCommand::SetNotificationEvent, handle, 0, event->PeerFd()).Ok();
}

} // namespace skv::zetox
