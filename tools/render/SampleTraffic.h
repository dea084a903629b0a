// A made-up but plausible traffic history for pictures and benchmarks: a download that comes
// and goes over a steady trickle, a few bursts, and far less sent than received.
#pragma once

#include <cstdint>

namespace skv {
class TDiagram;
}

namespace skv::render {

// The wall-clock time of the newest sample: 2024-03-05 14:37:21.4, as a local day number.
constexpr double SampleDay = 45356.0 + (14 * 3600 + 37 * 60 + 21.4) / 86400.0;

// Clears the diagram's history and adds `samples` samples (the newest at `SampleDay`); the
// totals become their sum.
void FillSampleTraffic(TDiagram& diagram, int samples);

// The colours of the default scheme.
void ApplyDefaultColors(TDiagram& diagram);

} // namespace skv::render
