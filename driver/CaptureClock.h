// The capture core's only source of time, injected so that tests move time instead of
// sleeping: a coarse monotonic tick for idle time-outs, wall-clock stamps for connection
// records, and the worker's timed wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace skv::capture {

// A manual-reset event the worker waits on; setting it wakes the waiter at once.
class WakeEvent {
public:
    void Set();
    void Reset();
    bool IsSet() const;

private:
    friend class SteadyCaptureClock;
    friend class ManualCaptureClock;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

class CaptureClock {
public:
    // One tick is 2^32 nanoseconds (about 4.3 s): the idle limits of connections are counted
    // in ticks.
    static constexpr int kTickShift = 32;
    // 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (UTC).
    static constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

    virtual ~CaptureClock() = default;
    // Coarse monotonic tick; wraps at 2^32.
    virtual uint32_t Tick() const = 0;
    // Wall-clock time in 100-nanosecond units since 1601-01-01 UTC.
    virtual uint64_t SystemTime() const = 0;
    // Waits until the event is set or the timeout has passed; true when the event was set.
    virtual bool WaitFor(WakeEvent& event, std::chrono::nanoseconds timeout) = 0;
};

// Real time: the monotonic clock for ticks and waits, the system clock for stamps.
class SteadyCaptureClock final : public CaptureClock {
public:
    uint32_t Tick() const override;
    uint64_t SystemTime() const override;
    bool WaitFor(WakeEvent& event, std::chrono::nanoseconds timeout) override;
};

// Time that moves only when told to. A waiter's timeout expires when the clock is advanced
// past its deadline, so a worker loop can be stepped one wait at a time.
class ManualCaptureClock final : public CaptureClock {
public:
    static constexpr std::chrono::nanoseconds kOneTick{int64_t(1) << kTickShift};

    explicit ManualCaptureClock(uint64_t systemTime = kUnixEpochAsFileTime);

    uint32_t Tick() const override;
    uint64_t SystemTime() const override;
    bool WaitFor(WakeEvent& event, std::chrono::nanoseconds timeout) override;

    // Moves monotonic and wall time forward together and wakes expired waiters.
    void Advance(std::chrono::nanoseconds d);
    void AdvanceTicks(uint32_t ticks) { Advance(kOneTick * ticks); }
    // Blocks until some thread waits with a deadline still ahead, i.e. it has finished
    // whatever it did after its previous wait.
    void WaitUntilWaiting();
    // WaitUntilWaiting, then Advance: one step of a waiting worker.
    void AdvanceWhenWaiting(std::chrono::nanoseconds d);

private:
    struct Waiter {
        WakeEvent* event;
        int64_t deadline;
    };
    bool SomeoneWaitingLocked() const;
    void AdvanceLocked(std::chrono::nanoseconds d);

    std::atomic<int64_t> nowNs_{0};
    std::atomic<uint64_t> systemTime_;
    mutable std::mutex mutex_; // guards waiters_; taken before any event's mutex
    std::condition_variable waitersChanged_;
    std::vector<Waiter*> waiters_;
};

} // namespace skv::capture
