// A diagram's sample history: a fixed ring of the most recent rates, received and sent,
// in bytes per second, and the columns prepared for drawing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace skv {

class TDiagram;

struct TSample {
    int32_t In = 0;
    int32_t Out = 0;
    bool operator==(const TSample&) const = default;
};

// What the history needs to know about the diagram it serves.
struct TSampleView {
    bool ShowInput = true;
    bool ShowOutput = true;
    bool IsTray = false;
    int32_t TickCount = 0;
};

class TDataManager {
public:
    static constexpr int RingSize = 1203;
    static constexpr int DefaultInterval = 5;

    TDataManager();

    void Clear();
    // Amounts counted over one interval; stored as rates, clamped to the 32-bit range.
    void AddSample(int64_t in, int64_t out);

    TSample SampleAt(int age) const;
    TSample SampleLeaving() const;

    int64_t Average(const TSampleView& view) const;
    int64_t Max(const TSampleView& view) const;
    int64_t Sums(int64_t* inSum = nullptr, int64_t* outSum = nullptr) const;
    void Fill(const TSampleView& view, int columns);

    int64_t Average(const TDiagram& diagram) const;
    int64_t Max(const TDiagram& diagram) const;
    void Fill(const TDiagram& diagram, int columns);

    int Count() const { return FCount; }
    int Pos() const { return FPos; }
    int Length() const { return FLength; }
    void SetLength(int length) { FLength = length; }
    int Interval() const { return FInterval; }
    void SetInterval(int ticks) { FInterval = ticks; }
    double LastAdd() const { return FLastAdd; }
    const std::vector<TSample>& Display() const { return FDisplay; }

private:
    std::array<TSample, RingSize> FRing{};
    std::vector<TSample> FDisplay;
    int FCount = 0;
    int FPos = -1;
    int FLength = 0;
    int FInterval = DefaultInterval;
    double FLastAdd = 0;

    int Shown() const; // newest samples that the display covers
};

} // namespace skv
