// One live measurement of network traffic, shown in one way: the adapter it watches, its
// kind, interval, length, scale and colours, its running totals and its sample history.
#pragma once

#include "program/conditions/Quota.h"
#include "program/diagrams/AnStream.h"
#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/DataManager.h"
#include "program/diagrams/DiagramTypes.h"

#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace skv {

// The longest span a diagram can show: 1024 times eight tray icons of 16 columns.
constexpr int32_t MaxDiagramLength = 1024 * 8 * 16;

class TDiagramList;
class TDiagramWindow;
class TDiagramHost;
class TCondition; // a notification condition
class TFilterSettings;

extern const char* const AllAdaptersName; // "All adapters", as stored in files

class TDiagram : public TClass {
public:
    explicit TDiagram(TDiagramList* owner = nullptr);
    ~TDiagram() override;
    TDiagram(const TDiagram&) = delete;
    TDiagram& operator=(const TDiagram&) = delete;

    int32_t DiagramLength = 0;
    QString ColorScheme;
    TColor InputColor = 0;
    TColor OutputColor = 0;
    TColor AverageColor = 0;
    TColor BackgroundColor = 0;
    TColor FrameColor = 0;
    int32_t AdapterNo = 0;
    QString ParameterName;
    TDataManager History;
    int32_t WindowX = 0;
    int32_t WindowY = 0;
    int32_t WindowW = 0;
    int32_t WindowH = 0;
    int32_t ScaleFloor = 0;
    TDiagramWindow* Window = nullptr;
    void* ListItem = nullptr;
    int32_t LastIconState = -1;
    int32_t BaseIconId = 0;
    int32_t IconsCount = 1;
    std::array<int32_t, 10> IconIds{};
    int64_t InMark = 0;
    int64_t OutMark = 0;
    int64_t Recv = 0;
    int64_t Sent = 0;
    int64_t PacketsInMark = 0;
    int64_t PacketsOutMark = 0;
    int64_t PacketsIn = 0;
    int64_t PacketsOut = 0;
    // The four marks hold real readings (a failed or missing reading leaves them unset, and
    // the next good reading is only a starting point).
    bool MarksValid = false;
    int32_t WiFiSignal = 0;
    int32_t WiFiSignalSum = 0;
    int64_t StatBytesIn = 0;
    int64_t StatBytesOut = 0;
    int64_t StatPacketsIn = 0;
    int64_t StatPacketsOut = 0;
    QString Hint;
    QString Name;
    bool Enabled = true;
    bool ShowInput = true;
    bool ShowOutput = true;
    bool ShowAverage = true;
    bool ShowFrame = false;
    int32_t DiagramType = 0;
    int16_t ScalingMode = 2;
    int32_t ScalingValue = 16;
    int32_t TimeInterval = TDataManager::DefaultInterval;
    int32_t Countdown = 0;
    int32_t TickCount = 0;
    int32_t StatTicks = 0;
    QString IntervalCaption;
    int64_t AverageLine = 0;
    std::vector<std::shared_ptr<TCondition>> Conditions;
    // The data cap, when the user set one (kept under its own key, which older readers skip).
    std::optional<TQuota> Quota;
    // A quota text this version cannot read (a later version's): written back as it was.
    QString UnreadQuota;
    bool AdapterIsWireless = false;
    std::unique_ptr<TFilterSettings> FilterSettings;
    TDiagramList* Owner = nullptr;
    TColorSchemes* Schemes = nullptr;
    int32_t DisplayScale = 1;
    int64_t AverageSpeed = 0;
    int64_t MaxSpeed = 0;
    double LastFlush = 0;
    int32_t ID = 0;
    bool AdapterMissing = false;

    // The interval used for counting: `TimeInterval`, or the default when that is not positive.
    int32_t EffectiveInterval() const;
    void SetTimeInterval(int32_t ticks);
    void SetDiagramLength(int32_t n);
    void NormaliseLength();
    void SetParameterName(const QString& name);
    void RefreshAdapter();
    void SetColorScheme(const QString& name);

    void Start(int32_t baseIconId);
    void ResetTotals();
    void Assign(const TDiagram& source);
    void EnsureIds();

    // The keys of the list file; the stream may carry what reading needs from around the
    // diagram (TDiagramStream).
    void ReadFromStream(TAnStream& stream) override;
    void WriteToStream(TAnStream& stream) const override;

    TColor InColor() const;
    TColor OutColor() const;
    const TDiagramType& Type() const { return TypeAt(DiagramType); }
    bool IsWindow() const { return Type().IsWindow; }
    bool IsTray() const { return Type().IsTray; }
    bool IsWiFi() const { return Type().IsWiFi; }
    int32_t GetWiFiSignal() const;
    QString ParameterDisplayName() const;
    QString IdText() const;
    TSampleView SampleView() const;

    // The count manager that feeds this diagram through its owner list, or none.
    TDiagramHost* Host() const;

private:
    void ResolveAdapter();
};

} // namespace skv
