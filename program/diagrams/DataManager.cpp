/*
 * Stores traffic rates in a fixed ring and derives from it the figures and columns a diagram
 * shows. AddSample turns the amounts of one interval into rates and overwrites the oldest slot
 * once the ring is full; the calculations read through SampleAt, which counts ages back from the
 * newest sample. The display length, set separately, limits how far they look back, and Fill maps
 * that span onto the requested number of columns. A TSampleView tells which directions count and
 * how they combine.
 */
#include "program/diagrams/DataManager.h"

#include "program/diagrams/Diagram.h"
#include "program/foundation/Rounding.h"
#include "program/platform/Clock.h"

#include <algorithm>

namespace skv {

namespace {

double NowDays() {
    return ToDateTime(Clock().Now());
}

// Rate in bytes per second of an amount counted over `ticks` ticks of 200 ms.
int32_t RateOf(int64_t amount, int ticks) {
    // Five ticks make a second: 3000 bytes over 10 ticks give 1500 bytes per second.
    return RoundToInt32(static_cast<double>(amount) / ticks * 5.0);
}

} // namespace

TDataManager::TDataManager() : FLastAdd(NowDays()) {}

// Length, interval and the columns of the last Fill are kept.
void TDataManager::Clear() {
    FCount = 0;
    FPos = -1;
    FRing.fill(TSample{});
    FLastAdd = NowDays();
}

void TDataManager::AddSample(int64_t in, int64_t out) {
    FLastAdd = NowDays();
    // FPos is the newest slot. It starts at -1, so the first sample lands in slot 0, and it wraps
    // from 1202 to 0.
    FPos = FPos + 1 >= RingSize ? 0 : FPos + 1;
    if (FCount < RingSize)
        ++FCount;
    // An interval of 0 or less (a damaged file) counts as the default interval.
    const int ticks = FInterval > 0 ? FInterval : DefaultInterval;
    FRing[FPos] = TSample{RateOf(in, ticks), RateOf(out, ticks)};
}

TSample TDataManager::SampleAt(int age) const {
    if (age < 0 || age >= FCount)
        return {};
    // Goes negative only in a full ring that has wrapped: with FPos 1, age 3 gives -2 and so slot
    // 1201.
    int slot = FPos - age;
    if (slot < 0)
        slot += RingSize;
    return FRing[slot];
}

TSample TDataManager::SampleLeaving() const {
    // The display covers ages 0 to FLength - 1, so age FLength is the sample that has just moved
    // out of it.
    if (FLength < 0 || FLength > FCount - 1)
        return {};
    return SampleAt(FLength);
}

int TDataManager::Shown() const {
    return std::max(0, std::min(FLength, FCount));
}

// With both directions shown, their rates are added together. A length of 80 with ten stored
// samples of 800 gives 8000 / 80 = 100.
int64_t TDataManager::Average(const TSampleView& view) const {
    int64_t sum = 0;
    const int n = Shown();
    for (int age = 0; age < n; ++age) {
        const TSample s = SampleAt(age);
        if (view.ShowInput)
            sum += s.In;
        if (view.ShowOutput)
            sum += s.Out;
    }
    // Missing samples count as zero, so a young history gives a low average.
    if (FLength > 1)
        return DivRoundHalfEven(sum, FLength);
    return sum;
}

int64_t TDataManager::Max(const TSampleView& view) const {
    int64_t best = 0;
    // Looks one sample further back than Shown does, including age FLength when it is stored.
    const int n = FLength < 0 ? 0 : std::min(FLength + 1, FCount);
    for (int age = 0; age < n; ++age) {
        const TSample s = SampleAt(age);
        int64_t value;
        // With both directions shown, a tray diagram is measured by their sum and others by the
        // larger one. Widening before the addition keeps two large 32-bit rates from overflowing.
        if (view.ShowInput && view.ShowOutput)
            value = view.IsTray ? int64_t{s.In} + s.Out : std::max(s.In, s.Out);
        else if (view.ShowInput)
            value = s.In;
        else if (view.ShowOutput)
            value = s.Out;
        else
            value = 0;
        best = std::max(best, value);
    }
    return best;
}

int64_t TDataManager::Sums(int64_t* inSum, int64_t* outSum) const {
    int64_t in = 0;
    int64_t out = 0;
    const int n = Shown();
    for (int age = 0; age < n; ++age) {
        const TSample s = SampleAt(age);
        in += s.In;
        out += s.Out;
    }
    if (inSum)
        *inSum = in;
    if (outSum)
        *outSum = out;
    return in + out;
}

// The newest samples go to the right end, and k below counts columns from there, starting at 1.
// Columns without stored samples stay zero.
void TDataManager::Fill(const TSampleView& view, int columns) {
    const int n = std::max(0, columns);
    if (static_cast<int>(FDisplay.size()) != n)
        FDisplay.resize(n);
    std::fill(FDisplay.begin(), FDisplay.end(), TSample{});
    if (n == 0)
        return;
    const int64_t len = FLength;
    // Ceiling of k * len / n, computed exactly.
    auto ceilPart = [&](int64_t k) {
        const int64_t num = k * len;
        // Integer division truncates toward zero, so a negative product needs its own branch.
        return num >= 0 ? (num + n - 1) / n : -((-num) / n);
    };
    if (len == n) {
        const int stored = std::min(n, FCount);
        for (int age = 0; age < stored; ++age)
            FDisplay[n - 1 - age] = SampleAt(age);
    } else if (len > n) {
        // One column stands for b samples; the phase keeps each group together as time passes.
        const int64_t b = (len + n - 1) / n;
        // The second modulo keeps the phase within 0 to b - 1 even for a negative TickCount.
        const int64_t phase = ((view.TickCount % b) + b) % b;
        for (int k = 1; k <= n; ++k) {
            TSample col;
            const int64_t first = ceilPart(k) + phase - 1;
            for (int64_t j = 0; j < b; ++j) {
                const int64_t age = first + j;
                if (age >= FCount)
                    break;
                const TSample s = SampleAt(static_cast<int>(age));
                col.In = std::max(col.In, s.In);
                col.Out = std::max(col.Out, s.Out);
            }
            FDisplay[n - k] = col;
        }
    } else {
        for (int k = 1; k <= n; ++k) {
            // Repeats samples over columns: 2 samples on 4 columns give ages 0, 0, 1, 1 from the
            // right. A length of 0 or less yields negative ages, which SampleAt answers with
            // zeros.
            const int64_t age = ceilPart(k) - 1;
            FDisplay[n - k] = age < FCount ? SampleAt(static_cast<int>(age)) : TSample{};
        }
    }
}

int64_t TDataManager::Average(const TDiagram& diagram) const {
    return Average(diagram.SampleView());
}
int64_t TDataManager::Max(const TDiagram& diagram) const {
    return Max(diagram.SampleView());
}
void TDataManager::Fill(const TDiagram& diagram, int columns) {
    Fill(diagram.SampleView(), columns);
}

} // namespace skv
