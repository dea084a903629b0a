// Reverse name look-ups for the whole program run: one worker takes requests from a bounded
// queue, answers from a bounded cache when it can, and otherwise asks the resolver, giving up
// on one address after a time-out so that a name server that never answers delays nobody.
// Answers are posted to the window that asked (text = the name, lParam = the parameter);
// the user-interface thread reads the cache without waiting for the worker.
#pragma once

#include "program/engine/IpAddress.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace skv {

class THostNames {
public:
    // Blocking look-up of an address; empty when it has no name.
    using TResolver = std::function<QString(const TIpAddress& address)>;

    struct TOptions {
        TResolver Resolver; // none: getnameinfo
        int QueueLimit = 512;
        int CacheLimit = 65536; // the oldest entry goes when a new one would exceed it
        int TimeoutMs = 8000;
        // Look-ups that outlived their time-out and still hold a thread; past this the
        // worker waits for one to end before starting another.
        int MaxAbandoned = 4;
    };

    THostNames();
    explicit THostNames(TOptions options);
    ~THostNames();
    THostNames(const THostNames&) = delete;
    THostNames& operator=(const THostNames&) = delete;

    // The cached name; empty when absent or when the address has no name. Never waits for
    // a look-up.
    QString LookupHostName(const TIpAddress& address) const;
    bool IsCached(const TIpAddress& address) const;
    // Queues a look-up whose answer is posted to `window` as `message`. False when the queue
    // is full (a later pass asks again) or the same request is already waiting.
    bool RequestHostName(QObject* window, int message, const TIpAddress& address,
                         int64_t parameter);
    // The window goes away: its queued requests are dropped and nothing more is posted to it.
    void Forget(QObject* window);
    int QueuedCount() const;
    int CacheCount() const;
    // How many times the resolver was asked (tests).
    int ResolverCalls() const;

private:
    struct TRequest {
        QObject* Window;
        int Message;
        TIpAddress Address;
        int64_t Parameter;
    };
    struct TShared;
    void Run();
    void Serve(const TRequest& request);

    std::shared_ptr<TShared> FShared;
    std::thread FWorker;
};

// The program's one service (none before start-up made it and after the end).
THostNames* HostNames();
void SetHostNames(THostNames* names);

// getnameinfo with NI_NAMEREQD (IPv4 for a v4-mapped address, IPv6 otherwise); empty when
// no name is found.
QString ResolveHostName(const TIpAddress& address);

} // namespace skv
