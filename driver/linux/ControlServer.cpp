#include "driver/linux/ControlServer.h"

#include "driver/linux/ControlWire.h"
#include "driver/linux/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv::zetox {

namespace {

constexpr int kListenBacklog = 16;
constexpr size_t kMaxPassedDescriptors = 8;

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

std::string Describe(int error) {
    return std::strerror(error);
}

} // namespace

bool PeerAllowed(int fd, std::optional<gid_t> group) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    if (cred.uid == 0)
        return true;
    if (!group)
        return false;
    if (cred.gid == *group)
        return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), *group) != groups.end();
        }
        if (errno != ERANGE)
            return false;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return false;
}

ControlServer::ControlServer(EventLoop& loop, Handler handler, EventAdopter adopter)
    : loop_(loop), handler_(std::move(handler)), adopter_(std::move(adopter)) {}

ControlServer::~ControlServer() {
    Shutdown();
}

bool ControlServer::Listen(const ControlServerOptions& options, std::string& error) {
    options_ = options;
    sockaddr_un addr{};
    if (!MakeAddress(options.path, addr)) {
        error = "the control path \"" + options.path + "\" is empty or too long";
        return false;
    }
    const std::filesystem::path parent = std::filesystem::path(options.path).parent_path();
    if (!parent.empty() && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + parent.string() + ": " + Describe(errno);
        return false;
    }

    struct stat st {};
    if (::lstat(options.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = options.path + " exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int probeError = rc == 0 ? 0 : errno;
        ::close(probe);
        if (rc == 0) {
            error = "another zetoxd is already listening on " + options.path;
            return false;
        }
        if (probeError != ECONNREFUSED && probeError != ENOENT) {
            error = "cannot check " + options.path + ": " + Describe(probeError);
            return false;
        }
        ::unlink(options.path.c_str()); // left behind by a daemon that is gone
    }

    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = "cannot create the control socket: " + Describe(errno);
        return false;
    }
    // Nobody but the owner can reach the socket until its group and mode are set.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindError = errno;
    ::umask(oldMask);
    if (bound != 0) {
        error = "cannot create " + options.path + ": " + Describe(bindError);
        Shutdown();
        return false;
    }
    if (options.group &&
        ::chown(options.path.c_str(), static_cast<uid_t>(-1), *options.group) != 0) {
        error = "cannot give " + options.path + " to its group: " + Describe(errno);
        ::unlink(options.path.c_str());
        Shutdown();
        return false;
    }
    if (::chmod(options.path.c_str(), options.group ? 0660 : 0600) != 0 ||
        ::listen(listenFd_, kListenBacklog) != 0 || ::stat(options.path.c_str(), &st) != 0) {
        error = "cannot set up " + options.path + ": " + Describe(errno);
        ::unlink(options.path.c_str());
        Shutdown();
        return false;
    }
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
    buffer_.resize(kMaxRequestSize + 1);
    return true;
}

void ControlServer::Start() {
    if (listenFd_ >= 0 && listenToken_ == 0)
        listenToken_ = loop_.Add(listenFd_, [this] { Accept(); });
}

void ControlServer::Shutdown() {
    while (!clients_.empty())
        Drop(clients_.begin()->first);
    if (listenToken_ != 0)
        loop_.Remove(listenToken_);
    listenToken_ = 0;
    if (listenFd_ < 0)
        return;
    ::close(listenFd_);
    listenFd_ = -1;
    // Only our own socket is removed, never one a later daemon put in its place.
    struct stat st {};
    if (socketInode_ != 0 && ::lstat(options_.path.c_str(), &st) == 0 &&
        st.st_dev == socketDevice_ && st.st_ino == socketInode_)
        ::unlink(options_.path.c_str());
    socketInode_ = 0;
}

void ControlServer::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!PeerAllowed(fd, options_.group)) {
            ucred cred{};
            socklen_t length = sizeof cred;
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length);
            LogMessage("refused a connection from uid " + std::to_string(cred.uid) +
                       " (not root and not in the daemon's group)");
            // The reason waits in the socket; the client reads it as its first reply.
            SendReply(fd, EACCES, {});
            ::close(fd);
            continue;
        }
        if (clients_.size() >= options_.maxClients) {
            SendReply(fd, EBUSY, {});
            ::close(fd);
            continue;
        }
        // Replies may be as long as the longest output the protocol allows.
        const int sendBuffer = static_cast<int>(kMaxReplySize + 64 * 1024);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        const uint64_t token = loop_.Add(fd, [this, fd] { Serve(fd); });
        if (token == 0) {
            ::close(fd);
            continue;
        }
        clients_[fd] = Client{fd, token};
    }
}

void ControlServer::Serve(int fd) {
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            Drop(fd);
        return;
    }
    std::vector<int> passed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            passed.push_back(received);
        }
    }
    // Descriptors nobody asked for are closed at once.
    const auto closePassed = [&](size_t from) {
        for (size_t i = from; i < passed.size(); ++i)
            ::close(passed[i]);
    };
    if (n == 0) {
        closePassed(0);
        Drop(fd);
        return;
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0 || size_t(n) > kMaxRequestSize) {
        closePassed(0);
        if (!SendReply(fd, EMSGSIZE, {}))
            Drop(fd);
        return;
    }
    const auto wire = DecodeRequest(std::span<const uint8_t>(buffer_.data(), size_t(n)));
    if (!wire) {
        closePassed(0);
        if (!SendReply(fd, EINVAL, {}))
            Drop(fd);
        return;
    }
    capture::ControlRequest request;
    request.code = wire->code;
    request.input = wire->input;
    request.outputLength = wire->outputLength;
    const bool takesEvent =
        wire->code == capture::kCodeCommand && !wire->input.empty() &&
        wire->input[0] == static_cast<uint8_t>(capture::ControlCommand::SetNotificationEvent);
    if (takesEvent && !passed.empty()) {
        request.event = adopter_(passed[0]);
        closePassed(1);
    } else {
        closePassed(0);
    }
    auto answer = handler_(std::move(request));
    if (answer.size() > wire->outputLength)
        answer.resize(wire->outputLength);
    if (!SendReply(fd, 0, answer))
        Drop(fd);
}

bool ControlServer::SendReply(int fd, uint32_t status, std::span<const uint8_t> answer) {
    const auto datagram = EncodeReply(status, answer);
    ssize_t n;
    while ((n = ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    // A client that leaves its replies unread is dropped rather than waited for.
    return n == static_cast<ssize_t>(datagram.size());
}

void ControlServer::Drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    loop_.Remove(it->second.token);
    ::close(fd);
    clients_.erase(it);
}

} // namespace skv::zetox
