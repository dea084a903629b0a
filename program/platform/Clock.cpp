/*
 * Serves the process-wide time source and converts between wall-clock points and local day
 * numbers. Callers reach the clock through a pointer that starts at the system clock and is never
 * null.
 */
#include "program/platform/Clock.h"

#include <ctime>

namespace skv {

namespace {
TSystemClock gSystemClock;
TClock* gClock = &gSystemClock;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kUnixEpochDays = 25569.0; // 1970-01-01 as a day number since 1899-12-30
} // namespace

int64_t TSystemClock::MonotonicMs() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::chrono::system_clock::time_point TSystemClock::Now() const {
    return std::chrono::system_clock::now();
}

TClock& Clock() {
    return *gClock;
}
void SetClock(TClock* clock) {
    // The clock is not owned: it must outlive its use here or be replaced first.
    gClock = clock ? clock : &gSystemClock;
}

// Day numbers are local time, as the calendar of the user's desktop shows them.
double ToDateTime(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    auto sub = std::chrono::duration<double>(t.time_since_epoch()).count() - double(secs);
    time_t tt = static_cast<time_t>(secs);
    tm local{};
    ::localtime_r(&tt, &local);
    // Adding the zone's offset before dividing makes whole numbers fall on local midnight: 82800 s
    // (23:00 UTC) at offset 3600 gives 25569 + 86400 / 86400 = 25570.0.
    return kUnixEpochDays + (double(secs) + double(local.tm_gmtoff) + sub) / kSecondsPerDay;
}

std::chrono::system_clock::time_point FromDateTime(double days) {
    double localSecs = (days - kUnixEpochDays) * kSecondsPerDay;
    time_t guess = static_cast<time_t>(localSecs);
    tm local{};
    ::localtime_r(&guess, &local);
    // Takes off the offset ToDateTime added: 25570.0 is 86400 local seconds, less 3600 is 82800.
    double utc = localSecs - double(local.tm_gmtoff);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(utc)));
}

} // namespace skv
