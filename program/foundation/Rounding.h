// Rounding used wherever amounts become rates or percentages: to nearest, halves to even.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace skv {

// Nearest integer value, ties to the even neighbour; independent of the FPU rounding mode.
inline double RoundHalfEven(double x) {
    if (!std::isfinite(x))
        return x;
    const double lower = std::floor(x);
    const double diff = x - lower;
    if (diff > 0.5)
        return lower + 1.0;
    if (diff < 0.5)
        return lower;
    return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

// Rounds and clamps into the 32-bit range; NaN gives 0.
inline int32_t RoundToInt32(double x) {
    if (std::isnan(x))
        return 0;
    const double r = RoundHalfEven(x);
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// An integer clamped into the 32-bit range.
inline int32_t ClampToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// num / den rounded halves to even, exactly, for den > 0.
inline int64_t DivRoundHalfEven(int64_t num, int64_t den) {
    int64_t q = num / den;
    int64_t r = num % den;
    if (r < 0) { // floor division
        r += den;
        --q;
    }
    const int64_t twice = 2 * r;
    if (twice > den || (twice == den && (q % 2) != 0))
        ++q;
    return q;
}

} // namespace skv
