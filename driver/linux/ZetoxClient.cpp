#include "driver/linux/ZetoxClient.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv::zetox {

// ---- ZetoxEvent -------------------------------------------------------------------------

ZetoxEvent::ZetoxEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ZetoxEvent::~ZetoxEvent() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ZetoxEvent::Wait(std::chrono::milliseconds timeout) {
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return false;
    uint64_t value = 0;
    return ::read(fd_, &value, sizeof value) == sizeof value;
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
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        lastError_ = errno;
        return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        lastError_ = errno;
        Close();
        return false;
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
    ssize_t sent;
    while ((sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A daemon that refused the connection has left its reason behind before closing.
    const int sendError = sent < 0 ? errno : 0;

    std::vector<uint8_t> reply(kReplyHeaderSize + std::min(outputLength, kMaxOutputLength));
    pollfd p{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, sendError != 0 ? 0 : static_cast<int>(replyTimeout_.count()))) <
               0 &&
           errno == EINTR) {
    }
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
    return Command(capture::ControlCommand::SetNotificationEvent, handle, 0, event->Fd()).Ok();
}

} // namespace skv::zetox
