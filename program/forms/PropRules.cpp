/*
 * Converts between the values a diagram stores and the values its properties dialog shows, with
 * functions that keep no state of their own. Spans offered by DurationSpans are matched by
 * NearestSpan and turned back into a sample count by LengthOfSpan, while scaling values go out
 * through ScalingShown and return through ScalingStored. An edit starts with MakeWorkingCopy and
 * is accepted with TakeOver, which empties the copy's condition list, so a working copy can be
 * taken over once.
 */
#include "program/forms/PropRules.h"

#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/StringTable.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace skv {

namespace {

constexpr int StrSeconds = 60;
constexpr int StrNameMissing = 66;
constexpr int StrMinute = 107;
constexpr int StrHour = 108;
constexpr int StrMinutes = 163;
constexpr int StrHours = 164;
constexpr int StrDay = 165;
constexpr int StrDays = 166;
constexpr int StrSecond = 197;

constexpr double TickSeconds = 0.2;
// Both sample limits are exclusive: a span must hold more than MinSamples and fewer than
// MaxSamples.
constexpr int MaxSamples = 1203;
constexpr int MinSamples = 10;
constexpr int IconSpanFactors[] = {1, 2, 4, 16, 64, 256, 1024};
constexpr int StandardSpans[] = {10,    30,    60,    180,   600,    1800,  3600,
                                 10800, 21600, 43200, 86400, 259200, 604800};
constexpr int ScaleModes[] = {2, 0, 1, 3};

} // namespace

QString FormatDuration(double days) {
    // Whole milliseconds first, so that 64 s is 1 minute 4 seconds and not 59.99... seconds.
    const int64_t ms = std::llround(days * 86400000.0);
    const int64_t d = ms / 86400000;
    const int64_t h = ms % 86400000 / 3600000;
    const int64_t m = ms % 3600000 / 60000;
    const double s = static_cast<double>(ms % 60000) / 1000.0;
    QString text;
    if (d >= 1)
        text += d == 1 ? QStringLiteral("1 ") + LoadStr(StrDay)
                       : QString::number(d) + QLatin1Char(' ') + LoadStr(StrDays);
    if (h != 0)
        text += h == 1 ? QStringLiteral(" 1 ") + LoadStr(StrHour)
                       : QStringLiteral(" %1 ").arg(h) + LoadStr(StrHours);
    if (m != 0)
        text += m == 1 ? QStringLiteral(" 1 ") + LoadStr(StrMinute)
                       : QStringLiteral(" %1 ").arg(m) + LoadStr(StrMinutes);
    // Seconds are left out from one hour up, so 3605 s reads as one hour alone. A span that rounds
    // to 0 ms gives an empty text.
    if (d == 0 && h == 0 && s >= 0.001) {
        const double whole = RoundHalfEven(s);
        if (s == 1.0)
            text += QStringLiteral(" 1 ") + LoadStr(StrSecond);
        else if (m != 0 || s - whole < 0.05)
            text += QStringLiteral(" %1 ").arg(static_cast<int64_t>(whole)) + LoadStr(StrSeconds);
        else
            text += QLatin1Char(' ') + QLocale().toString(RoundHalfEven(s * 10) / 10, 'f', 1) +
                    QLatin1Char(' ') + LoadStr(StrSeconds);
    }
    // Hours, minutes and seconds each bring a leading space as separator; when no days come first,
    // that space has to go.
    if (text.startsWith(QLatin1Char(' ')))
        text.remove(0, 1);
    return text;
}

std::vector<double> DurationSpans(const TDiagramType& kind, int32_t interval, int32_t icons) {
    std::vector<double> spans;
    if (!kind.HasLength || interval <= 0)
        return spans;
    const double tick = interval * TickSeconds;
    if (kind.HasIcons) {
        // At interval 5 a tick is 1 s, so 2 icons give a base of 2 * 16 = 32 s and the list runs
        // 32, 64, 128, 512 and on to 32768 s. An icon count below 1 counts as 1.
        const double d = tick * std::max(1, icons) * 16;
        for (int f : IconSpanFactors)
            spans.push_back(d * f);
        return spans;
    }
    for (int seconds : StandardSpans) {
        // At interval 5 a sample takes 1 s: 10 s is left out with exactly 10 samples, 30 s to 600
        // s are offered, and 1800 s holds too many.
        const double samples = seconds / tick;
        if (samples > MinSamples && samples < MaxSamples)
            spans.push_back(seconds);
    }
    return spans;
}

int NearestSpan(const std::vector<double>& spans, double seconds) {
    int best = -1;
    for (int i = 0; i < static_cast<int>(spans.size()); ++i)
        if (best < 0 || std::fabs(spans[i] - seconds) < std::fabs(spans[best] - seconds))
            best = i;
    return best;
}

int32_t LengthOfSpan(double seconds, int32_t interval) {
    if (interval <= 0)
        return 1;
    // 600 s at interval 5 is 600 / 0.2 / 5 = 600 samples. The check above keeps a zero interval
    // out of the division.
    return RoundToInt32(seconds / TickSeconds / interval);
}

int ScaleEntryOfMode(int mode) {
    for (int i = 0; i < 4; ++i)
        if (ScaleModes[i] == mode)
            return i;
    // An unknown mode maps to entry 0, which is mode 2, the same fallback that ScaleModeOfEntry
    // uses for an unknown entry.
    return 0;
}

int ScaleModeOfEntry(int entry) {
    return entry >= 0 && entry < 4 ? ScaleModes[entry] : 2;
}

int32_t ScalingShown(int mode, int32_t value) {
    int64_t shown = 4;
    switch (mode) {
    case 0:
        // Widened before multiplying, because a large 32-bit value times 8 would overflow; the
        // clamp below brings it back into range.
        shown = int64_t{value} * 8;
        break;
    case 1:
        // The division drops the remainder, so 300 shows as 2, and anything below 128 becomes 0
        // and is lifted to 1 by the clamp.
        shown = value / 128;
        break;
    case 3:
        shown = value / 131072;
        break;
    default:
        break;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(shown, 1, 32000));
}

int32_t ScalingShownMax(int mode) {
    constexpr int32_t kHighest = 32000;
    return mode == 3 ? std::min<int32_t>(kHighest, INT32_MAX / 131072) : kHighest;
}

int32_t ScalingStored(int mode, int32_t shown, int32_t current) {
    int64_t stored = 0;
    switch (mode) {
    case 0:
        // 20 / 8 = 2.5 is stored as 2; 4 / 8 = 0.5 becomes 0, which the clamp raises to 1.
        stored = DivRoundHalfEven(shown, 8);
        break;
    case 1:
        stored = int64_t{shown} * 128;
        break;
    case 3:
        stored = int64_t{shown} * 131072;
        break;
    default:
        return current;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(stored, 1, INT32_MAX));
}

TConditionList CopyConditions(const TConditionList& list) {
    TConditionList copy;
    copy.reserve(list.size());
    for (const auto& c : list) {
        auto fresh = std::make_shared<TCondition>();
        // Each entry is dereferenced, so the list must not hold null pointers.
        fresh->Assign(*c);
        copy.push_back(std::move(fresh));
    }
    return copy;
}

int NameProblem(const QString& typed) {
    return typed.trimmed().isEmpty() ? StrNameMissing : 0;
}

bool DirectionsValid(bool received, bool sent) {
    return received || sent;
}

std::unique_ptr<TDiagram> MakeWorkingCopy(const TDiagram& original, TColorSchemes* schemes) {
    auto copy = std::make_unique<TDiagram>();
    copy->Schemes = schemes;
    copy->Assign(original);
    copy->Owner = original.Owner;
    // Set after Assign, so the copy ends with condition objects of its own whatever Assign put
    // there.
    copy->Conditions = CopyConditions(original.Conditions);
    return copy;
}

void TakeOver(TDiagram& diagram, TDiagram& edited) {
    // The list row belongs to the diagram and not to the edit, so it is kept across Assign.
    void* row = diagram.ListItem;
    diagram.Assign(edited);
    diagram.ListItem = row;
    diagram.Conditions = std::move(edited.Conditions);
    // A moved-from vector has no guaranteed content; clearing it makes sure that the copy no
    // longer shares conditions with the diagram.
    edited.Conditions.clear();
}

} // namespace skv
