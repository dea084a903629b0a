// Injectable time source: every wait and time stamp in the program goes through it so that
// tests advance time instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace skv {

class TClock {
public:
    virtual ~TClock() = default;
    // Monotonic milliseconds (for intervals and time-outs).
    virtual int64_t MonotonicMs() const = 0;
    // Wall-clock time (for time stamps and the calendar).
    virtual std::chrono::system_clock::time_point Now() const = 0;
};

class TSystemClock final : public TClock {
public:
    int64_t MonotonicMs() const override;
    std::chrono::system_clock::time_point Now() const override;
};

// A clock that only moves when told to.
class TManualClock final : public TClock {
public:
    int64_t MonotonicMs() const override { return FMs; }
    std::chrono::system_clock::time_point Now() const override { return FWall; }
    void Advance(std::chrono::milliseconds d) {
        FMs += d.count();
        FWall += d;
    }
    void SetNow(std::chrono::system_clock::time_point t) { FWall = t; }

private:
    int64_t FMs = 0;
    std::chrono::system_clock::time_point FWall{};
};

// The process-wide clock; SetClock(nullptr) restores the system clock.
TClock& Clock();
void SetClock(TClock* clock);

// Delphi TDateTime: days since 1899-12-30, fraction = time of day (local time).
double ToDateTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromDateTime(double days);

} // namespace skv
