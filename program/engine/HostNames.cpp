/*
 * Resolves addresses to names on one worker thread and posts the results to the windows that
 * asked. A request passes a duplicate check into the queue; the worker takes it and answers from
 * the cache, or starts a detached resolver thread and waits for it up to the time-out. Callers,
 * worker and resolver threads meet in one shared state, under one lock and one condition variable.
 * An answer that arrives after the time-out still goes into the cache and, when it holds a name,
 * is posted as a second reply.
 */
#include "program/engine/HostNames.h"

#include "program/platform/PostedEvents.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tuple>

namespace skv {

namespace {

std::atomic<THostNames*> gHostNames{nullptr};

// One look-up as seen by the worker and its resolver thread, guarded by TShared's Lock. If Done is
// set first, the worker posts the name; if Abandoned is set first, the worker posts an empty name
// and the resolver thread a late one.
struct TSlot {
    bool Done = false;
    bool Abandoned = false;
    QString Name;
};

} // namespace

// Held by shared_ptr because a detached resolver thread can outlive THostNames and still needs the
// lock, the cache and the counters.
struct THostNames::TShared {
    TOptions Options;
    mutable std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    std::deque<TRequest> Queue;
    // The key leaves out the parameter, so a request that differs only there counts as a
    // duplicate.
    std::set<std::tuple<QObject*, int, TIpAddress>> Queued;
    std::set<QObject*> Windows;
    std::unordered_map<TIpAddress, QString, TIpAddressHash> Cache;
    // The Cache's keys in order of insertion. Reading an entry does not move it, so the first one
    // stored is the first to go.
    std::deque<TIpAddress> CacheOrder;
    int Abandoned = 0;
    int ResolverCalls = 0;

    // Under Lock. A late name replaces the empty entry of a time-out.
    void Store(const TIpAddress& address, const QString& name) {
        if (auto it = Cache.find(address); it != Cache.end()) {
            if (!name.isEmpty())
                it->second = name;
            return;
        }
        Cache.emplace(address, name);
        CacheOrder.push_back(address);
        // A limit of 0 still keeps one entry; with a limit of 2, storing a third address drops the
        // first.
        while (int(CacheOrder.size()) > std::max(1, Options.CacheLimit)) {
            Cache.erase(CacheOrder.front());
            CacheOrder.pop_front();
        }
    }
    // Under Lock, so that Forget cannot run between the check and the post.
    void Reply(const TRequest& r, const QString& name) const {
        if (Windows.count(r.Window))
            PostMessage(r.Window, r.Message, 0, r.Parameter, name);
    }
};

THostNames::THostNames() : THostNames(TOptions{}) {}

THostNames::THostNames(TOptions options) : FShared(std::make_shared<TShared>()) {
    if (!options.Resolver)
        options.Resolver = ResolveHostName;
    FShared->Options = std::move(options);
    // Started last, because Run uses FShared and its options at once.
    FWorker = std::thread([this] { Run(); });
}

THostNames::~THostNames() {
    if (gHostNames.load() == this)
        gHostNames = nullptr;
    {
        std::lock_guard lock(FShared->Lock);
        FShared->Stop = true;
    }
    FShared->Wake.notify_all();
    // Does not wait for a slow resolver: the waits in Run and Serve also end on Stop.
    FWorker.join();
}

QString THostNames::LookupHostName(const TIpAddress& address) const {
    std::lock_guard lock(FShared->Lock);
    const auto it = FShared->Cache.find(address);
    return it == FShared->Cache.end() ? QString() : it->second;
}

// Also true for an address stored with an empty name, which LookupHostName cannot tell from one
// never looked up.
bool THostNames::IsCached(const TIpAddress& address) const {
    std::lock_guard lock(FShared->Lock);
    return FShared->Cache.count(address) != 0;
}

bool THostNames::RequestHostName(QObject* window, int message, const TIpAddress& address,
                                 int64_t parameter) {
    if (!window)
        return false;
    {
        std::lock_guard lock(FShared->Lock);
        if (int(FShared->Queue.size()) >= FShared->Options.QueueLimit)
            return false;
        if (!FShared->Queued.emplace(window, message, address).second)
            return false;
        FShared->Windows.insert(window);
        FShared->Queue.push_back(TRequest{window, message, address, parameter});
    }
    FShared->Wake.notify_all();
    return true;
}

// A look-up already running goes on and its name is cached, but Reply no longer finds the window.
void THostNames::Forget(QObject* window) {
    std::lock_guard lock(FShared->Lock);
    FShared->Windows.erase(window);
    std::erase_if(FShared->Queue, [window](const TRequest& r) { return r.Window == window; });
    std::erase_if(FShared->Queued, [window](const auto& k) { return std::get<0>(k) == window; });
}

int THostNames::QueuedCount() const {
    std::lock_guard lock(FShared->Lock);
    return int(FShared->Queue.size());
}

int THostNames::CacheCount() const {
    std::lock_guard lock(FShared->Lock);
    return int(FShared->Cache.size());
}

int THostNames::ResolverCalls() const {
    std::lock_guard lock(FShared->Lock);
    return FShared->ResolverCalls;
}

void THostNames::Run() {
    TShared& s = *FShared;
    std::unique_lock lock(s.Lock);
    for (;;) {
        s.Wake.wait(lock, [&] { return s.Stop || !s.Queue.empty(); });
        if (s.Stop)
            return;
        const TRequest r = s.Queue.front();
        s.Queue.pop_front();
        // Serve takes this same non-recursive lock itself.
        lock.unlock();
        Serve(r);
        lock.lock();
        // Kept queued until served, so that the same question is not asked twice meanwhile.
        s.Queued.erase({r.Window, r.Message, r.Address});
    }
}

void THostNames::Serve(const TRequest& r) {
    const std::shared_ptr<TShared> shared = FShared;
    std::unique_lock lock(shared->Lock);
    if (auto it = shared->Cache.find(r.Address); it != shared->Cache.end()) {
        shared->Reply(r, it->second);
        return;
    }
    // With MaxAbandoned 4 and four overdue look-ups, the worker stops here until one returns and
    // the count falls to 3.
    shared->Wake.wait(lock, [&] {
        return shared->Stop || shared->Abandoned < std::max(1, shared->Options.MaxAbandoned);
    });
    if (shared->Stop)
        return;
    ++shared->ResolverCalls;
    auto slot = std::make_shared<TSlot>();
    // The resolver may block far beyond the time-out; it runs on its own thread so that the
    // worker can give up on it and serve the next request.
    std::thread([shared, slot, r] {
        const QString name = shared->Options.Resolver(r.Address);
        std::lock_guard inner(shared->Lock);
        shared->Store(r.Address, name);
        slot->Done = true;
        slot->Name = name;
        if (slot->Abandoned) {
            --shared->Abandoned;
            if (!name.isEmpty() && !shared->Stop)
                shared->Reply(r, name);
        }
        shared->Wake.notify_all();
    }).detach();
    // Waiting releases the lock, which the resolver thread needs to store its result.
    shared->Wake.wait_for(lock, std::chrono::milliseconds(shared->Options.TimeoutMs),
                          [&] { return slot->Done || shared->Stop; });
    if (!slot->Done) {
        slot->Abandoned = true;
        ++shared->Abandoned;
        shared->Store(r.Address, QString()); // not asked again unless the late answer names it
        if (!shared->Stop)
            shared->Reply(r, QString());
        return;
    }
    shared->Reply(r, slot->Name);
}

THostNames* HostNames() {
    return gHostNames.load();
}

void SetHostNames(THostNames* names) {
    gHostNames = names;
}

QString ResolveHostName(const TIpAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.IsV4()) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        // V4() is in host order, while the socket address wants network order.
        sa->sin_addr.s_addr = htonl(address.V4());
        length = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        std::memcpy(&sa->sin6_addr, address.Bytes.data(), sizeof sa->sin6_addr);
        length = sizeof *sa;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a nameless address fail instead of returning its numeric text as a name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return {};
    return QString::fromUtf8(host);
}

} // namespace skv
