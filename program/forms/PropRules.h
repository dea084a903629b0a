// The rules of the diagram properties dialog that need no widgets: the duration captions and
// candidates, the scaling entries and values, the checks on OK, and the working copy that a
// Cancel throws away whole.
#pragma once

#include "program/conditions/Condition.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace skv {

class TDiagram;
class TColorSchemes;
struct TDiagramType;

// "1 Day 12 Hours", "2 Minutes 8 Seconds", "3.2 Seconds" for a span in days.
QString FormatDuration(double days);

// The spans (seconds) the duration list offers for a kind, interval (ticks of 0.2 s) and icon
// count, in list order; none for a kind without a length.
std::vector<double> DurationSpans(const TDiagramType& kind, int32_t interval, int32_t icons);
// The position of the span nearest `seconds` (the earlier on a tie); -1 for an empty list.
int NearestSpan(const std::vector<double>& spans, double seconds);
// The number of samples that covers `seconds` at `interval` ticks, halves to even.
int32_t LengthOfSpan(double seconds, int32_t interval);

// The scaling list shows "Auto" first: entries 0..3 stand for modes 2, 0, 1, 3.
int ScaleEntryOfMode(int mode);
int ScaleModeOfEntry(int entry);
// The value the scaling edit shows for a stored mode and value.
int32_t ScalingShown(int mode, int32_t value);
// The largest value the edit offers for a mode: 32000, and for megabits the most that the
// stored 32-bit bytes per second hold (16383).
int32_t ScalingShownMax(int mode);
// The stored value for a mode and the value typed, in 64 bits and kept within 1 to the
// largest 32-bit value; "Auto" keeps `current`.
int32_t ScalingStored(int mode, int32_t shown, int32_t current);

// Deep copies: the copy shares no condition object with the original.
TConditionList CopyConditions(const TConditionList& list);

// The string-table number of the message that refuses OK, 0 when OK may close.
int NameProblem(const QString& typed);
// False when both directions would be hidden.
bool DirectionsValid(bool received, bool sent);

// The working copy the dialog edits: every setting of the diagram, its filter and copies of its
// conditions. The original is not touched until the caller takes the copy over.
std::unique_ptr<TDiagram> MakeWorkingCopy(const TDiagram& original, TColorSchemes* schemes);
// Copies the edited settings back into the diagram; its conditions are replaced by the copy's.
void TakeOver(TDiagram& diagram, TDiagram& edited);

} // namespace skv
