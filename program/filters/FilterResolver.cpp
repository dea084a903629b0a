/*
 * Host names are looked up on detached worker threads, and the caller waits for an answer only
 * until a deadline fixed when the bounded resolver was built. Caller and worker share one job
 * object, guarded by its own lock, and a process-wide counter limits how many workers run at once.
 * Service names skip the threads and go straight to the services database. A locked global hands
 * out the resolver that does the real work and creates it on first use.
 */
#include "program/filters/FilterResolver.h"

#include "program/platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace skv {

THostLookup TSystemResolver::LookupHost(const std::string& name) {
    THostLookup result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one answer per address, not one per socket type
    addrinfo* list = nullptr;
    // Failure leaves the status at its default, NotFound, and there is no list to free.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return result;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr)
            result.Addresses.push_back(
                reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(list);
    if (!result.Addresses.empty())
        result.Status = TLookupStatus::Found;
    return result;
}

static int ServicePort(const std::string& name) {
    servent entry{};
    servent* found = nullptr;
    // The buffer doubles from 1024 bytes while the call reports ERANGE; the last try is made with
    // 65536 bytes, and if that fails too the name counts as unknown.
    std::vector<char> buffer(1024);
    while (getservbyname_r(name.c_str(), nullptr, &entry, buffer.data(), buffer.size(), &found) ==
               ERANGE &&
           buffer.size() < 65536)
        buffer.resize(buffer.size() * 2);
    return found != nullptr ? ntohs(static_cast<uint16_t>(found->s_port)) : 0;
}

int TSystemResolver::LookupService(const std::string& name) {
    int port = ServicePort(name);
    if (port != 0)
        return port;
    // The services database spells names in lower case; users often write "HTTP".
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower != name ? ServicePort(lower) : 0;
}

namespace {

std::atomic<int> gWorkers{0};

// What a worker hands back; shared so that a late worker never writes into freed memory.
struct TJob {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    THostLookup Result;
};

} // namespace

TBoundedResolver::TBoundedResolver(std::shared_ptr<TNameResolver> inner,
                                   std::chrono::milliseconds budget, const TClock& clock)
    : FInner(std::move(inner)), FClock(clock), FDeadlineMs(clock.MonotonicMs() + budget.count()) {}

THostLookup TBoundedResolver::LookupHost(const std::string& name) {
    THostLookup late;
    late.Status = TLookupStatus::TimedOut;
    if (FInner == nullptr || FClock.MonotonicMs() >= FDeadlineMs)
        return late;
    // Adding first and checking the old value keeps two callers from both taking the last slot;
    // the one that finds 4 already running gives its count back.
    if (gWorkers.fetch_add(1) >= kMaxWorkers) {
        gWorkers.fetch_sub(1);
        return late;
    }
    auto job = std::make_shared<TJob>();
    try {
        // The lambda holds its own references and a copy of the name, never this object, which may
        // be gone before the lookup ends.
        std::thread([inner = FInner, job, name] {
            THostLookup answer = inner->LookupHost(name);
            {
                std::lock_guard<std::mutex> hold(job->Lock);
                job->Result = std::move(answer);
                job->Finished = true;
            }
            job->Done.notify_all();
            gWorkers.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        gWorkers.fetch_sub(1);
        return late;
    }
    std::unique_lock<std::mutex> hold(job->Lock);
    // Finished is tested before the clock, so an answer that is already there is returned even
    // after the deadline. With 10 ms left the wait is 10 ms, not the full slice.
    while (!job->Finished) {
        const int64_t left = FDeadlineMs - FClock.MonotonicMs();
        if (left <= 0)
            return late;
        job->Done.wait_for(hold, std::min(std::chrono::milliseconds(left), kWaitSlice));
    }
    return job->Result;
}

int TBoundedResolver::LookupService(const std::string& name) {
    return FInner != nullptr ? FInner->LookupService(name) : 0;
}

namespace {

std::mutex gSystemLock;
std::shared_ptr<TNameResolver> gSystem;

} // namespace

std::shared_ptr<TNameResolver> SystemResolver() {
    std::lock_guard<std::mutex> hold(gSystemLock);
    if (gSystem == nullptr)
        gSystem = std::make_shared<TSystemResolver>();
    return gSystem;
}

void SetSystemResolver(std::shared_ptr<TNameResolver> resolver) {
    std::lock_guard<std::mutex> hold(gSystemLock);
    gSystem = std::move(resolver);
}

} // namespace skv
