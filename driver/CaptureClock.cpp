/*
 * Reads time and runs timed waits for the capture worker, either on the real clocks or on a time
 * that callers move by hand. Both kinds of wait sleep on the event's own condition variable, so
 * setting the event ends either. The manual clock also lists its current waiters; advancing it
 * moves the time first, then notifies each waiter's event so that the deadline is tested again.
 */
#include "driver/CaptureClock.h"

#include <algorithm>

namespace skv::capture {

void WakeEvent::Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
}

void WakeEvent::Reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool WakeEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

uint32_t SteadyCaptureClock::Tick() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // Ten seconds is 10,000,000,000 ns, which shifted right by 32 bits gives tick 2.
    return uint32_t(uint64_t(ns) >> kTickShift);
}

uint64_t SteadyCaptureClock::SystemTime() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return kUnixEpochAsFileTime + uint64_t(ns / 100);
}

bool SteadyCaptureClock::WaitFor(WakeEvent& event, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(event.mutex_);
    // The result is the event's state, so one already set returns true at once and stays set.
    return event.cv_.wait_for(lock, timeout, [&] { return event.set_; });
}

ManualCaptureClock::ManualCaptureClock(uint64_t systemTime) : systemTime_(systemTime) {}

uint32_t ManualCaptureClock::Tick() const {
    return uint32_t(uint64_t(nowNs_.load()) >> kTickShift);
}

uint64_t ManualCaptureClock::SystemTime() const {
    return systemTime_.load();
}

bool ManualCaptureClock::WaitFor(WakeEvent& event, std::chrono::nanoseconds timeout) {
    // Registration and removal happen without the event's mutex, so the order
    // (clock mutex, then event mutex) used by Advance can never be reversed.
    Waiter self{&event, 0};
    {
        std::lock_guard lock(mutex_);
        // Taken under the clock mutex, so no Advance can fall between reading the time and joining
        // the list.
        self.deadline = nowNs_.load() + timeout.count();
        waiters_.push_back(&self);
        waitersChanged_.notify_all();
    }
    bool set;
    {
        std::unique_lock lock(event.mutex_);
        event.cv_.wait(lock, [&] { return event.set_ || nowNs_.load() >= self.deadline; });
        set = event.set_;
    }
    {
        std::lock_guard lock(mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        waitersChanged_.notify_all();
    }
    return set;
}

void ManualCaptureClock::AdvanceLocked(std::chrono::nanoseconds d) {
    nowNs_ += d.count();
    systemTime_ += uint64_t(d.count() / 100);
    for (Waiter* w : waiters_) {
        // With this mutex taken after the time has moved, a waiter either sees the new time in its
        // test or is already asleep and gets the notification.
        std::lock_guard eventLock(w->event->mutex_);
        w->event->cv_.notify_all();
    }
}

void ManualCaptureClock::Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(d);
}

bool ManualCaptureClock::SomeoneWaitingLocked() const {
    const int64_t now = nowNs_.load();
    // An expired waiter stays listed until it runs again and must not count: at 200 ms, a deadline
    // of 200 ms gives false.
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter* w) { return w->deadline > now; });
}

void ManualCaptureClock::WaitUntilWaiting() {
    std::unique_lock lock(mutex_);
    waitersChanged_.wait(lock, [&] { return SomeoneWaitingLocked(); });
}

void ManualCaptureClock::AdvanceWhenWaiting(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    waitersChanged_.wait(lock, [&] { return SomeoneWaitingLocked(); });
    AdvanceLocked(d);
}

} // namespace skv::capture
