/*
 * Fills a diagram with repeatable synthetic traffic. The rates of a sample depend on its index
 * alone; they are turned into whole bytes for one interval, which go into both the history and the
 * running totals, so the two agree. A manual clock stopped at the sample day is installed during
 * the fill and taken out at the end.
 */
#include "tools/render/SampleTraffic.h"

#include "program/diagrams/Diagram.h"
#include "program/platform/Clock.h"

#include <algorithm>
#include <cmath>

namespace skv::render {

namespace {

// Bytes per second received and sent at sample i (0 = oldest).
struct TRates {
    double In;
    double Out;
};

TRates RatesAt(int i) {
    uint32_t noise = static_cast<uint32_t>(i) * 2654435761u;
    noise ^= noise >> 13;
    const double jitter = double(noise % 1000) / 1000.0; // 0 ... 1
    // The sines alone can sink to 42000 - 30000 - 14000 = -2000, hence the floor at zero on
    // return.
    double in = 42000 + 30000 * std::sin(i / 23.0) + 14000 * std::sin(i / 6.1) + 9000 * jitter;
    if (i % 97 > 84) // a burst now and then
        in += 60000;
    double out = 6000 + 3500 * std::sin(i / 11.0 + 1.0) + 2500 * jitter + in * 0.05;
    return {std::max(0.0, in), std::max(0.0, out)};
}

} // namespace

void FillSampleTraffic(TDiagram& d, int samples) {
    TManualClock clock;
    clock.SetNow(FromDateTime(SampleDay));
    SetClock(&clock);
    d.History.Clear();
    d.Recv = d.Sent = 0;
    const double seconds = d.EffectiveInterval() * 0.2;
    for (int i = 0; i < samples; ++i) {
        const TRates r = RatesAt(i);
        const auto in = static_cast<int64_t>(r.In * seconds);
        const auto out = static_cast<int64_t>(r.Out * seconds);
        d.History.AddSample(in, out);
        d.Recv += in;
        d.Sent += out;
    }
    d.TickCount = samples * d.EffectiveInterval();
    // Needed before returning, because the clock is a local whose address SetClock was given.
    SetClock(nullptr);
}

void ApplyDefaultColors(TDiagram& d) {
    d.InputColor = 0xFFFF00;
    d.OutputColor = 0x00FFFF;
    d.AverageColor = 0x00FF00;
    d.FrameColor = 0xC0C0C0;
    d.BackgroundColor = 0x800000;
}

} // namespace skv::render
