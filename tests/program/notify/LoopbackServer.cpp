/*
 * Implements the loopback socket and the peer connection the delivery tests talk to. A socket gets
 * a free port, Accept() hands out a connection, and TPeer takes over that descriptor and reads
 * through one buffer shared by its two reading methods.
 */
#include "tests/program/notify/LoopbackServer.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skv::test {

// The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
// back. If a step fails, Port() stays 0 and the destructor still closes what was opened.
TLoopbackSocket::TLoopbackSocket(int type) {
    FFd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(FFd, 4) != 0) ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    FPort = ntohs(addr.sin_port);
    timeval tv{PeerTimeoutMs / 1000, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TLoopbackSocket::~TLoopbackSocket() {
    if (FFd >= 0)
        ::close(FFd);
}

int TLoopbackSocket::Accept() const {
    // Waiting in poll puts a bound on accept4, which might otherwise block for good.
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, PeerTimeoutMs) != 1)
        return -1;
    const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval tv{PeerTimeoutMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

TPeer::~TPeer() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TPeer::ReadLine(QByteArray& line) {
    for (;;) {
        // One recv may bring several lines or half of one. What follows the CR LF stays in the
        // buffer for the next call.
        const qsizetype end = FBuffer.indexOf("\r\n");
        if (end >= 0) {
            line = FBuffer.left(end);
            FBuffer.remove(0, end + 2);
            return true;
        }
        char buf[4096];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        FBuffer.append(buf, n);
    }
}

bool TPeer::ReadExact(qsizetype n, QByteArray& out) {
    while (FBuffer.size() < n) {
        char buf[4096];
        const ssize_t got = ::recv(FFd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        FBuffer.append(buf, got);
    }
    out = FBuffer.left(n);
    // Bytes beyond n remain for the next read, by line or by count.
    FBuffer.remove(0, n);
    return true;
}

bool TPeer::Send(const QByteArray& data) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that ends the process. A
    // partial send counts as failure.
    return ::send(FFd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
}

} // namespace skv::test
