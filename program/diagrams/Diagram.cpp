/*
 * Holds the settings and running state of one traffic diagram and keeps the parts that depend on
 * each other in step. The setters pass interval and length on to the sample history, turn an
 * adapter name into a number, and copy the colours of a named scheme into the diagram. Adapter
 * directory and scheme list are reached through the owner's host, and the code copes with a
 * diagram that has neither. Start clears the measuring state, looks the adapter up again and then
 * hands the diagram to the host for counting.
 */
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramWindow.h"

#include "program/diagrams/DiagramHost.h"
#include "program/diagrams/DiagramList.h"
#include "program/filters/FilterSettings.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/platform/Clock.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace skv {

// Stored and compared in this fixed form; ParameterDisplayName replaces it with text from the
// string table for display.
const char* const AllAdaptersName = "All adapters";

namespace {

constexpr TColor PureRed = 255;
constexpr int MaxStoredSamples = TDataManager::RingSize;

// The spans offered for kinds without tray icons, in seconds.
constexpr std::array<int64_t, 13> StandardSpans{10,    30,    60,    180,   600,    1800,  3600,
                                                10800, 21600, 43200, 86400, 259200, 604800};
// Multiples of the icon span offered for kinds with tray icons.
constexpr std::array<int64_t, 7> IconSpanFactors{1, 2, 4, 16, 64, 256, 1024};

double NowDays() {
    return ToDateTime(Clock().Now());
}

} // namespace

TDiagram::TDiagram(TDiagramList* owner) : Owner(owner) {
    WindowW = TypeAt(0).MinSize.width();
    WindowH = TypeAt(0).MinSize.height();
    IntervalCaption = QStringLiteral("1 ") + LoadStr(sSeconds);
    History.SetInterval(TimeInterval);
    LastFlush = NowDays();
    SetDiagramLength(80);
    SetParameterName({});
    // Schemes is still null here, so the colours come through the owner's host; without one, only
    // the name is stored.
    SetColorScheme(QString::fromLatin1(DefaultSchemeName));
}

// Defined here, where TFilterSettings is a complete type, because the unique_ptr member must be
// able to delete it.
TDiagram::~TDiagram() = default;

int32_t TDiagram::EffectiveInterval() const {
    return TimeInterval > 0 ? TimeInterval : TDataManager::DefaultInterval;
}

// The history receives the raw value and makes the same substitution for 0 or less as
// EffectiveInterval, so both must go on using DefaultInterval.
void TDiagram::SetTimeInterval(int32_t ticks) {
    TimeInterval = ticks;
    History.SetInterval(ticks);
}

void TDiagram::SetDiagramLength(int32_t n) {
    if (n == DiagramLength)
        return;
    // The display always covers at least one sample, and never more than the longest span
    // the properties offer (a damaged file must not ask for billions of columns).
    DiagramLength = std::clamp(n, 1, MaxDiagramLength);
    History.SetLength(DiagramLength);
}

// Moves the length to the nearest span offered for this kind. For a window without icons at 5
// ticks and length 300, the target is 1500 ticks; the spans that fit are 150, 300, 900 and 3000,
// so 900 wins and the length becomes 180.
void TDiagram::NormaliseLength() {
    const TDiagramType& kind = Type();
    if (DiagramLength < 1) {
        if (kind.IsTray && kind.HasIcons)
            SetDiagramLength(IconsCount < 1 ? 80 : 80 * IconsCount);
        else if (kind.IsWindow)
            SetDiagramLength(300);
        else
            SetDiagramLength(5);
    }
    // These two kinds show a single value, so the span search does not apply.
    if (kind.ID == dtIcon || kind.ID == dtWiFi) {
        SetDiagramLength(1);
        return;
    }
    // Everything below is counted in ticks (5 per second) so that comparisons are exact.
    const int64_t interval = EffectiveInterval();
    std::vector<int64_t> spans;
    if (kind.HasIcons) {
        // One sample per column, 16 columns per icon: two icons at 5 ticks give 160 ticks, which
        // is 32 samples.
        const int64_t iconSpan = interval * std::max(1, IconsCount) * 16;
        for (int64_t f : IconSpanFactors)
            spans.push_back(iconSpan * f);
    } else {
        for (int64_t seconds : StandardSpans) {
            const int64_t ticks = seconds * 5;
            // A span must hold more than 10 samples and fewer than the ring can store. At 5 ticks,
            // 10 seconds is exactly 10 samples and drops out.
            if (ticks > 10 * interval && ticks < MaxStoredSamples * interval)
                spans.push_back(ticks);
        }
    }
    // With a very long interval no standard span holds enough samples, and the length stays as it
    // is.
    if (spans.empty())
        return;
    const int64_t target = int64_t{DiagramLength} * interval;
    int64_t best = spans.front();
    // The strict comparison leaves a tie with the earlier, shorter span.
    for (int64_t span : spans)
        if (std::llabs(span - target) < std::llabs(best - target))
            best = span;
    // A span need not be a multiple of the interval: 150 ticks at interval 7 round to 21 samples.
    SetDiagramLength(static_cast<int32_t>(DivRoundHalfEven(best, interval)));
}

// Sets AdapterNo to 0 for all adapters, to the directory index plus one for a known name, and to
// -1 when the name or the directory is not found. An empty name becomes the "all" name.
void TDiagram::ResolveAdapter() {
    if (ParameterName.isEmpty() || ParameterName == QLatin1String(AllAdaptersName)) {
        ParameterName = QString::fromLatin1(AllAdaptersName);
        AdapterNo = 0;
        return;
    }
    // Without an owner there is nothing to search, so the previous number stands.
    if (!Owner)
        return;
    const TDiagramHost* host = Host();
    const TAdapterDirectory* adapters = host ? host->Adapters() : nullptr;
    AdapterNo = adapters ? adapters->AdapterIndexOfName(ParameterName) : -1;
    if (AdapterNo >= 0) {
        AdapterIsWireless = adapters->AdapterIsWireless(AdapterNo);
        // Shifted by one because 0 already means all adapters: directory index 0 becomes number 1.
        ++AdapterNo;
    }
}

void TDiagram::SetParameterName(const QString& name) {
    // Reset first, since ResolveAdapter writes this flag only when it finds the adapter.
    AdapterIsWireless = false;
    ParameterName = name;
    ResolveAdapter();
    AdapterMissing = AdapterNo < 0;
    // A negative signal marks the adapter as missing even though its name was found.
    if (IsWiFi() && GetWiFiSignal() < 0)
        AdapterMissing = true;
}

// Repeats the lookup for the current name. Unlike SetParameterName, it neither resets the wireless
// flag nor tests the signal.
void TDiagram::RefreshAdapter() {
    if (!Owner)
        return;
    ResolveAdapter();
    AdapterMissing = AdapterNo < 0;
}

// The diagram's own list takes precedence over the host's. With neither, the name is kept for
// later and the colours stay unchanged.
void TDiagram::SetColorScheme(const QString& name) {
    TColorSchemes* list = Schemes;
    if (!list && Owner) {
        TDiagramHost* host = Host();
        list = host ? host->Schemes() : nullptr;
    }
    if (!list) {
        ColorScheme = name;
        return;
    }
    const TColorScheme* scheme = list->FindByName(name);
    // An unknown name falls back to the default, and ColorScheme then takes the default's name
    // instead of the one asked for.
    if (!scheme)
        scheme = &list->Items(0);
    ColorScheme = scheme->Name;
    InputColor = scheme->InputColor;
    OutputColor = scheme->OutputColor;
    AverageColor = scheme->AverageColor;
    BackgroundColor = scheme->BackgroundColor;
    FrameColor = scheme->FrameColor;
    // Comes last, so the window is told only after all five colours are in place.
    if (IsWindow() && Window)
        Window->ColorsChanged();
}

// Recv, Sent and the packet totals are not cleared here; ResetTotals does that.
void TDiagram::Start(int32_t baseIconId) {
    InMark = OutMark = PacketsInMark = PacketsOutMark = 0;
    MarksValid = false;
    History.Clear();
    TickCount = 0;
    // Pending statistics (the diagram's and its rules') stay: they are zero after a
    // successful flush, and after a failed one the next flush still owes them.
    WiFiSignal = 0;
    WiFiSignalSum = 0;
    RefreshAdapter();
    // Ten consecutive ids are assigned whatever IconsCount is: base 100 gives 100 to 109.
    for (int i = 0; i < static_cast<int>(IconIds.size()); ++i)
        IconIds[i] = baseIconId + i;
    BaseIconId = baseIconId;
    TDiagramHost* host = Host();
    if (!host)
        return;
    // Follows the reset and the adapter lookup, so the host receives the diagram with its current
    // adapter number and with unset marks.
    host->StartCounting(*this);
    LastFlush = NowDays();
    if (Enabled) {
        Countdown = EffectiveInterval();
        host->UpdateDiagram(*this);
    }
}

void TDiagram::ResetTotals() {
    Recv = Sent = PacketsIn = PacketsOut = 0;
}

// Copies settings, not measurements: samples, totals and window position stay those of this
// diagram. Length and interval go through their setters so that the history follows.
void TDiagram::Assign(const TDiagram& source) {
    Name = source.Name;
    Enabled = source.Enabled;
    SetDiagramLength(source.DiagramLength);
    SetTimeInterval(source.TimeInterval);
    IntervalCaption = source.IntervalCaption;
    SetColorScheme(source.ColorScheme);
    ShowInput = source.ShowInput;
    ShowOutput = source.ShowOutput;
    ShowAverage = source.ShowAverage;
    ShowFrame = source.ShowFrame;
    DiagramType = source.DiagramType;
    // Must come after DiagramType, because the signal test inside depends on the kind.
    SetParameterName(source.ParameterName);
    Hint = source.Hint;
    BaseIconId = source.BaseIconId;
    ScalingMode = source.ScalingMode;
    ScalingValue = source.ScalingValue;
    LastIconState = source.LastIconState;
    // The rules stay where they are: the counter list of a running diagram writes into them.
    if (FilterSettings && source.FilterSettings)
        FilterSettings->AssignKeepingRules(*source.FilterSettings);
    else
        FilterSettings = source.FilterSettings
                             ? std::make_unique<TFilterSettings>(*source.FilterSettings)
                             : nullptr;
    IconsCount = source.IconsCount;
    Quota = source.Quota;
    // A readable quota takes precedence, so the two are not both carried over.
    UnreadQuota = Quota ? QString() : source.UnreadQuota;
    // The copy shares the source's id, and EnsureIds replaces only an id of 0.
    ID = source.ID;
}

void TDiagram::EnsureIds() {
    if (!Owner)
        return;
    // The diagram's own id is settled before the rules receive theirs, so it is already in place
    // while those are drawn.
    if (ID == 0)
        ID = Owner->NewId(this, FilterSettings.get());
    if (FilterSettings)
        FilterSettings->AssignMissingIds(
            [this] { return Owner->NewId(this, FilterSettings.get()); });
}

// Red replaces the scheme colour while the adapter is missing; InputColor itself is untouched, so
// the colour returns with the adapter.
TColor TDiagram::InColor() const {
    return AdapterMissing ? PureRed : InputColor;
}
TColor TDiagram::OutColor() const {
    return AdapterMissing ? PureRed : OutputColor;
}

// Answers -1 for other kinds, which keeps "no signal reading" apart from a signal of 0.
int32_t TDiagram::GetWiFiSignal() const {
    return IsWiFi() ? WiFiSignal : -1;
}

QString TDiagram::ParameterDisplayName() const {
    if (ParameterName == QLatin1String(AllAdaptersName))
        return LoadStr(sAllAdapters);
    return ParameterName;
}

// Pads to eight digits, so 42 becomes "00000042"; longer numbers are not cut.
QString TDiagram::IdText() const {
    return QString::number(ID).rightJustified(8, QLatin1Char('0'));
}

TSampleView TDiagram::SampleView() const {
    // The values fill TSampleView by position, and three of them are bools, so reordering its
    // fields would mix them up without a compile error.
    return {ShowInput, ShowOutput, IsTray(), TickCount};
}

TDiagramHost* TDiagram::Host() const {
    return Owner ? Owner->Host : nullptr;
}

} // namespace skv
