// Small loopback servers for the delivery tests: a listening socket on 127.0.0.1 and a
// thread that serves one peer. Every wait is a blocking call with a time-out.
#pragma once

#include <QByteArray>
#include <functional>
#include <thread>

namespace skv::test {

constexpr int PeerTimeoutMs = 10000;

// One TCP or UDP socket bound to 127.0.0.1 on a free port; closed on destruction.
class TLoopbackSocket {
public:
    explicit TLoopbackSocket(int type);
    ~TLoopbackSocket();
    TLoopbackSocket(const TLoopbackSocket&) = delete;
    TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;
    int Fd() const { return FFd; }
    int Port() const { return FPort; }
    // TCP: the next peer, or -1 when none comes in time. The peer's receive time-out is set.
    int Accept() const;

private:
    int FFd = -1;
    int FPort = 0;
};

// A line-based peer connection (CR LF lines), for text protocols.
class TPeer {
public:
    explicit TPeer(int fd) : FFd(fd) {}
    ~TPeer();
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;
    bool Valid() const { return FFd >= 0; }
    int Fd() const { return FFd; }
    // One line without its CR LF; false at end of stream or time-out.
    bool ReadLine(QByteArray& line);
    bool ReadExact(qsizetype n, QByteArray& out);
    bool Send(const QByteArray& data);

private:
    int FFd;
    QByteArray FBuffer;
};

// Runs `serve` on a thread; joined on destruction or Join().
class TServerThread {
public:
    explicit TServerThread(std::function<void()> serve) : FThread(std::move(serve)) {}
    ~TServerThread() { Join(); }
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }

private:
    std::thread FThread;
};

} // namespace skv::test
