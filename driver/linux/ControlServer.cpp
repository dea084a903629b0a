#include "driver/linux/ControlServer.h"

#include "driver/linux/ControlWire.h"
#include "driver/linux/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>

#include <linux/sockios.h>
#include <unistd.h>

namespace skv::zetox {

namespace {

constexpr int kListenBacklog = 16;
constexpr size_t kMaxPassedDescriptors = 8;
// The kernel doubles a send buffer it is given; a datagram must fit into what results.
constexpr int kSendBuffer = static_cast<int>((kMaxReplySize + 4096) / 2);

// Bytes this end has sent that the other end has not read yet (their kernel memory).
size_t UnreadBytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? size_t(queued) : 0;
}

uid_t PeerUid(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return static_cast<uid_t>(-1);
    return cred.uid;
}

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

std::string CheckSocketFolder(int dirFd, const std::string& folder) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0)
        return "cannot check " + folder + ": " + Describe(errno);
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self)
        return "refusing the control socket's folder " + folder + ": it belongs to uid " +
               std::to_string(st.st_uid) + ", not to root" +
               (self != 0 ? " or to uid " + std::to_string(self) : std::string());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "refusing the control socket's folder " + folder +
               ": it is writable by its group or by others";
    return {};
}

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
    const std::filesystem::path full(options.path);
    const std::string name = full.filename().string();
    if (!MakeAddress(options.path, addr) || name.empty() || name == "." || name == "..") {
        error = "the control path \"" + options.path + "\" is empty or too long";
        return false;
    }
    std::filesystem::path parent = full.parent_path();
    if (parent.empty())
        parent = ".";
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + parent.string() + ": " + Describe(errno);
        return false;
    }
    // Every later step works in this one folder, found once and checked: nobody who could
    // swap the socket for a link may write it.
    dirFd_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        error = "cannot open " + parent.string() + ": " + Describe(errno);
        return false;
    }
    error = CheckSocketFolder(dirFd_, parent.string());
    if (!error.empty()) {
        Shutdown();
        return false;
    }
    // The address names the checked folder itself when it fits, so a folder renamed or
    // replaced higher up the path changes nothing.
    const std::string pinned = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name;
    if (::access("/proc/self/fd", X_OK) == 0)
        MakeAddress(pinned, addr);

    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = options.path + " exists and is not a socket";
            Shutdown();
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int probeError = rc == 0 ? 0 : errno;
        ::close(probe);
        if (rc == 0) {
            error = "another zetoxd is already listening on " + options.path;
            Shutdown();
            return false;
        }
        if (probeError != ECONNREFUSED && probeError != ENOENT) {
            error = "cannot check " + options.path + ": " + Describe(probeError);
            Shutdown();
            return false;
        }
        ::unlinkat(dirFd_, name.c_str(), 0); // left behind by a daemon that is gone
    }

    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = "cannot create the control socket: " + Describe(errno);
        Shutdown();
        return false;
    }
    // Nobody but the owner can reach the socket until its group and mode are set.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindError = errno;
    ::umask(oldMask);
    if (bound != 0 || ::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot create " + options.path + ": " + Describe(bound != 0 ? bindError : errno);
        Shutdown();
        return false;
    }
    socketName_ = name;
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
    // Neither call follows a link: the name is the socket just made, in a folder only root
    // or this daemon may change.
    if (options.group && ::fchownat(dirFd_, name.c_str(), static_cast<uid_t>(-1), *options.group,
                                    AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot give " + options.path + " to its group: " + Describe(errno) +
                (errno == EPERM ? " (the daemon's user must be a member of the group)" : "");
        Shutdown();
        return false;
    }
    if (::fchmodat(dirFd_, name.c_str(), options.group ? 0660 : 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(listenFd_, kListenBacklog) != 0) {
        error = "cannot set up " + options.path + ": " + Describe(errno);
        Shutdown();
        return false;
    }
    buffer_.resize(kMaxRequestSize + 1);
    selfUid_ = ::geteuid();
    return true;
}

void ControlServer::Start() {
    if (listenFd_ < 0 || listenToken_ != 0)
        return;
    listenToken_ = loop_.Add(listenFd_, [this] { Accept(); });
    // Idle connections and held ones are looked at a few times per idle time-out.
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd_ < 0) {
        LogError("cannot watch idle control connections", errno);
        return;
    }
    const auto period = std::clamp<std::chrono::milliseconds>(
        options_.idleTimeout / 4, std::chrono::milliseconds(50), std::chrono::seconds(5));
    itimerspec spec{};
    spec.it_interval.tv_sec = period.count() / 1000;
    spec.it_interval.tv_nsec = (period.count() % 1000) * 1000000;
    spec.it_value = spec.it_interval;
    ::timerfd_settime(timerFd_, 0, &spec, nullptr);
    timerToken_ = loop_.Add(timerFd_, [this] { Tick(); });
}

void ControlServer::Shutdown() {
    while (!clients_.empty()) {
        ::close(clients_.begin()->first);
        loop_.Remove(clients_.begin()->second.token);
        clients_.erase(clients_.begin());
    }
    for (const Held& held : held_)
        ::close(held.fd);
    held_.clear();
    if (timerToken_ != 0)
        loop_.Remove(timerToken_);
    timerToken_ = 0;
    if (timerFd_ >= 0)
        ::close(timerFd_);
    timerFd_ = -1;
    if (listenToken_ != 0)
        loop_.Remove(listenToken_);
    listenToken_ = 0;
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
    // Only our own socket is removed, never one a later daemon put in its place.
    struct stat st {};
    if (dirFd_ >= 0 && socketInode_ != 0 &&
        ::fstatat(dirFd_, socketName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == socketDevice_ && st.st_ino == socketInode_)
        ::unlinkat(dirFd_, socketName_.c_str(), 0);
    socketInode_ = 0;
    if (dirFd_ >= 0)
        ::close(dirFd_);
    dirFd_ = -1;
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
        const uid_t uid = PeerUid(fd);
        if (!Admit(uid)) {
            SendReply(fd, EBUSY, {});
            ::close(fd);
            continue;
        }
        // Room for the longest reply; one reply at most is ever outstanding.
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBuffer, sizeof kSendBuffer) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        const uint64_t token = loop_.Add(fd, [this, fd] { Serve(fd); });
        if (token == 0) {
            ::close(fd);
            continue;
        }
        clients_[fd] = Client{fd, token, uid, Clock::now()};
    }
}

bool ControlServer::Admit(uid_t uid) {
    ReleaseRead();
    const bool privileged = Privileged(uid);
    size_t sameClass = 0, sameUser = 0;
    for (const auto& [fd, client] : clients_) {
        sameClass += Privileged(client.uid) == privileged;
        sameUser += client.uid == uid;
    }
    // Held connections keep their places: closing one does not free what it pins.
    for (const Held& held : held_) {
        sameClass += Privileged(held.uid) == privileged;
        sameUser += held.uid == uid;
    }
    if (sameClass >= options_.maxClients)
        return false;
    return privileged || sameUser < options_.maxClientsPerUser;
}

void ControlServer::Serve(int fd) {
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto client = clients_.find(fd);
    if (client == clients_.end())
        return;
    // A client asks again only once it has read the last reply; one that sends on while a
    // reply waits would make the daemon queue replies without bound.
    if (UnreadBytes(fd) > 0) {
        Drop(fd);
        return;
    }
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            Drop(fd);
        return;
    }
    client->second.lastRequest = Clock::now();
    const uid_t uid = client->second.uid;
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
    // A user whose unread replies already pin its budget gets the status alone.
    if (!Privileged(uid) &&
        Unread(uid) + kReplyHeaderSize + answer.size() > options_.unreadBudget) {
        if (!SendReply(fd, ENOBUFS, {}))
            Drop(fd);
        return;
    }
    if (!SendReply(fd, 0, answer))
        Drop(fd);
}

size_t ControlServer::Unread(uid_t uid) const {
    size_t total = 0;
    for (const auto& [fd, client] : clients_)
        if (client.uid == uid)
            total += UnreadBytes(fd);
    for (const Held& held : held_)
        if (held.uid == uid)
            total += UnreadBytes(held.fd);
    return total;
}

void ControlServer::Tick() {
    uint64_t expirations;
    [[maybe_unused]] const ssize_t n = ::read(timerFd_, &expirations, sizeof expirations);
    const auto now = Clock::now();
    std::vector<int> idle;
    for (const auto& [fd, client] : clients_)
        if (now - client.lastRequest >= options_.idleTimeout)
            idle.push_back(fd);
    for (const int fd : idle)
        Drop(fd);
    ReleaseRead();
}

void ControlServer::ReleaseRead() {
    std::erase_if(held_, [](const Held& held) {
        if (UnreadBytes(held.fd) > 0)
            return false;
        ::close(held.fd);
        return true;
    });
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
    const uid_t uid = it->second.uid;
    clients_.erase(it);
    // A reply the client has not read stays in its socket after this end is closed, so the
    // connection is kept, deaf, until the reply is read or the client goes; its requests
    // are refused from now on and those already queued are discarded.
    if (UnreadBytes(fd) > 0) {
        ::shutdown(fd, SHUT_RDWR);
        while (::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT) > 0) {
        }
        held_.push_back(Held{fd, uid});
        return;
    }
    ::close(fd);
}

} // namespace skv::zetox
