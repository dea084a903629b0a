// Name look-ups for traffic filters: host names in address lists and service names in port
// lists. Filters only see the TNameResolver interface, so tests use a table and the program
// uses the system databases behind a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace skv {

class TClock;

enum class TLookupStatus {
    Found,
    NotFound, // the name does not resolve (or the resolver failed)
    TimedOut, // no answer within the allowed time; the name may resolve later
};

struct THostLookup {
    TLookupStatus Status = TLookupStatus::NotFound;
    std::vector<uint32_t> Addresses; // IPv4, network byte order, in the resolver's order
};

class TNameResolver {
public:
    virtual ~TNameResolver() = default;
    // All IPv4 addresses of a host name.
    virtual THostLookup LookupHost(const std::string& name) = 0;
    // The port of a service name in host byte order, for any protocol; 0 when unknown.
    virtual int LookupService(const std::string& name) = 0;
};

// The system's databases: getaddrinfo and getservbyname_r. Blocks the caller.
class TSystemResolver final : public TNameResolver {
public:
    THostLookup LookupHost(const std::string& name) override;
    int LookupService(const std::string& name) override;
};

// Runs host look-ups of another resolver on worker threads and waits for them only until a
// deadline fixed when this object is made: create one per operation (loading the diagram
// list, validating a dialog, rebuilding counters), so that the operation as a whole never
// blocks longer than the budget however many names it meets. A look-up that misses the
// deadline answers TimedOut; its worker finishes in the background and is then discarded.
// Service look-ups read a local file and are passed through.
class TBoundedResolver final : public TNameResolver {
public:
    TBoundedResolver(std::shared_ptr<TNameResolver> inner, std::chrono::milliseconds budget,
                     const TClock& clock);

    THostLookup LookupHost(const std::string& name) override;
    int LookupService(const std::string& name) override;

    // Workers still running at most at once, across all bounded resolvers; beyond it a
    // look-up answers TimedOut at once instead of piling up threads on a dead resolver.
    static constexpr int kMaxWorkers = 4;
    // Longest single wait between two looks at the clock.
    static constexpr std::chrono::milliseconds kWaitSlice{25};

private:
    std::shared_ptr<TNameResolver> FInner;
    const TClock& FClock;
    int64_t FDeadlineMs;
};

// Time that start-up, and any other single operation, may spend waiting for host names.
inline constexpr std::chrono::milliseconds kResolveBudget{2000};

// The process-wide resolver behind bounded ones (the system resolver unless replaced; tests
// install a table). SetSystemResolver(nullptr) restores the system resolver.
std::shared_ptr<TNameResolver> SystemResolver();
void SetSystemResolver(std::shared_ptr<TNameResolver> resolver);

} // namespace skv
