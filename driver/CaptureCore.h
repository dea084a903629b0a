// The capture core: the per-frame entry point, the shared state it counts into (totals,
// rules, connection tables, expected flows), the adapter list, and the worker that ages idle
// connections.
//
// Locks, always taken in this order when more than one is needed:
//   lifecycle     serialises attaching and detaching adapters (and so the worker's start and
//                 stop); the worker never takes it.
//   adapter guard the adapter list and the lifetime of listed adapters; held by a control
//                 session for a whole command and by the worker while it ages.
//   counters lock totals, rules, every connection table and the expected flows; held by
//                 CountFrame, by a control session's counter access and by the worker.
#pragma once

#include "driver/AdapterContext.h"
#include "driver/CaptureClock.h"
#include "driver/ExpectedFlows.h"
#include "driver/FilterRules.h"
#include "driver/LifetimeCounters.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace skv::capture {

// How a frame finds the rules that count it: through each adapter's rule index, or by
// offering it to every rule in turn (the plain walk the index must agree with).
enum class RuleMatching { Indexed, Scan };

struct CaptureOptions {
    // Service classification and connection tracking; 0 turns both off.
    uint32_t socketProcessing = 1;
    // Run the ageing thread while adapters are listed (off for replay tools and fuzzing,
    // which age by hand).
    bool ageingWorker = true;
    // Connections tracked per adapter (at most kMaxConnectionLimit).
    size_t maxConnections = kDefaultMaxConnections;
    // The connection tables' hash key; a random one unless a test needs it fixed.
    std::optional<HashKey> hashKey;
    RuleMatching ruleMatching = RuleMatching::Indexed;

    // Classification on, no worker (replay tools, fuzzing and tests age by hand), and the
    // given hash key or a random one.
    static CaptureOptions ManualAgeing(std::optional<HashKey> key = std::nullopt) {
        CaptureOptions options;
        options.ageingWorker = false;
        options.hashKey = key;
        return options;
    }
};

// Counts the worker's idle waits: every kIdleWaitsPerAgeing-th one is due for ageing.
class AgeingCadence {
public:
    bool IdleWaitElapsed();

private:
    int countdown_ = kIdleWaitsPerAgeing;
};

class CaptureCore {
public:
    using AdapterList = std::vector<std::shared_ptr<AdapterContext>>;

    // Access to the counted state; exists only inside a Control, so the counters lock is
    // always taken after the adapter guard.
    class Counters {
    public:
        uint32_t AddRule(const FilterRule& rule);
        void RemoveRule(uint32_t index);
        void ClearRules();
        void ResetAllCounters();
        void ResetCounters(uint32_t index);
        size_t ReadAndResetCounters(uint8_t* buffer, size_t length);
        std::optional<TrafficCounters> ReadCounters(uint32_t index) const;
        size_t RuleCount() const;
        const FilterRule& Rule(size_t index) const;

        // Empties every listed adapter's connection table and the expected-flow list.
        void ClearConnectionTables();
        // Removes idle connections of every listed adapter that has seen traffic.
        size_t AgeConnections();

        uint32_t SocketProcessing() const;
        // Switching it off empties the connection tables.
        void SetSocketProcessing(uint32_t value);

        const AdapterList& Adapters() const;
        const ExpectedFlowList& ExpectedFlows() const;

        // The counters that only grow, and the health figures, of the core and every listed
        // adapter. Ring drops are the platform's; they stay 0 here.
        LifetimeCounters Lifetime() const;

    private:
        friend class CaptureCore;
        explicit Counters(CaptureCore& core);
        CaptureCore* core_;
        std::unique_lock<std::mutex> lock_;
    };

    // One control command's hold on the adapter list.
    class Control {
    public:
        const AdapterList& Adapters() const;
        std::shared_ptr<AdapterContext> FindAdapter(uint32_t id) const;
        Counters LockCounters();

    private:
        friend class CaptureCore;
        explicit Control(CaptureCore& core);
        CaptureCore* core_;
        std::unique_lock<std::mutex> guard_;
    };

    explicit CaptureCore(CaptureClock& clock, CaptureOptions options = {});
    ~CaptureCore();
    CaptureCore(const CaptureCore&) = delete;
    CaptureCore& operator=(const CaptureCore&) = delete;

    // The per-frame entry point of the receive path. direction is given for frames whose
    // direction the interface knows (links without a link header); otherwise the link
    // addresses decide. Frames of an adapter that is not listed are ignored.
    void CountFrame(const uint8_t* capture, uint32_t capturedLength, AdapterContext& adapter,
                    std::optional<uint8_t> direction, uint32_t frameLength);

    // Lists a bound adapter, starting the worker for the first one. False when the list is
    // full, the adapter or its identifier is already listed, or the worker cannot start.
    bool AttachAdapter(std::shared_ptr<AdapterContext> adapter);
    // Unlists the adapter and empties its connection table; the last one stops the worker
    // and frees the expected flows.
    void DetachAdapter(AdapterContext& adapter);
    bool WorkerRunning() const;

    Control OpenControl();

private:
    bool StartWorker();
    void StopWorker();
    void WorkerMain();
    size_t AgeConnectionsLocked();
    void ClearConnectionTablesLocked();
    // Adds the counts the adapters' rule indexes hold back to the rules. Done before counters
    // are read or reset and before the rules change.
    void SettleLocked();
    // Builds every listed adapter's rule index anew from the rules.
    void RebuildRuleIndexesLocked();

    CaptureClock& clock_;
    const bool ageingWorker_;
    const size_t maxConnections_;
    const HashKey hashKey_;
    const RuleMatching ruleMatching_;
    std::atomic<uint32_t> socketProcessing_;

    std::mutex lifecycle_;
    std::mutex adapterGuard_;
    std::mutex countersLock_;

    AdapterList adapters_;
    TrafficAccounts accounts_;
    // Grow only; guarded by the counters lock.
    // What adapters no longer listed had counted.
    uint64_t framesOfDetached_ = 0;
    uint64_t untrackedOfDetached_ = 0;
    const uint64_t started_;
    ExpectedFlowList flows_;

    std::thread worker_;
    std::atomic<bool> stopRequested_{false};
    WakeEvent wake_;
};

} // namespace skv::capture
