/*
 * Builds and serves three run-time tables: the diagram kinds, the sample intervals and the scaling
 * labels. Constant rows hold the fixed data, and the register functions join them with texts from
 * the string table into file-level containers. A lookup that reads a container fills it first when
 * it is still empty, so an explicit registration is needed only to set a screen size or a painting
 * procedure. Registering again empties and refills the containers, so references handed out
 * earlier must not be kept across it.
 */
#include "program/diagrams/DiagramTypes.h"

#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <QGuiApplication>
#include <QScreen>
#include <array>

namespace skv {

namespace {

std::vector<TDiagramType> gTypes;
std::vector<TIntervalEntry> gIntervals;
QStringList gScaleLabels;

// The rows of KindTable set these fields by position, with many bools side by side. A field added
// or moved here must be matched in each row, because two swapped flags would still compile.
struct TKindRow {
    int32_t Id;
    int NameIndex;
    bool Window, Tray, Received, Sent, Average, Frame, Length, Scaling, Icons, Interval, WiFi,
        Driver;
    int MinW, MinH;
};

// In list order; the position in this table is what a diagram's DiagramType holds.
constexpr std::array<TKindRow, 7> KindTable{{
    {dtGraph, 101, false, true, true, true, true, true, true, true, true, true, false, false, 0, 0},
    {dtIcon, 103, false, true, true, true, false, false, false, false, false, true, false, false, 0,
     0},
    {dtWindow, 102, true, false, true, true, true, true, true, true, false, true, false, false, 200,
     70},
    {dtWinGr, 157, true, false, true, true, true, true, true, true, false, true, false, false, 200,
     45},
    {dtWinTxt, 158, true, false, true, true, true, true, false, false, false, true, false, false,
     85, 47},
    {dtInvisible, 186, false, false, false, false, false, false, false, false, false, false, false,
     false, 0, 0},
    {dtWiFi, 259, false, true, false, false, false, false, false, false, false, true, true, true, 0,
     0},
}};

struct TIntervalRow {
    const char* Number; // empty for the custom entry
    int UnitIndex;
    int32_t Ticks;
};

constexpr std::array<TIntervalRow, IntervalCount> IntervalRows{{
    {"", 105, 0},
    {"200 ", 106, 1},
    {"1 ", 197, 5},
    {"2 ", 60, 10},
    {"3 ", 60, 15},
    {"5 ", 60, 25},
    {"10 ", 60, 50},
    {"15 ", 60, 75},
    {"25 ", 60, 125},
    {"30 ", 60, 150},
    {"1 ", 107, 300},
    {"5 ", 163, 1500},
    {"10 ", 163, 3000},
}};

} // namespace

QSize PrimaryScreenSize() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {0, 0};
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize(0, 0);
}

void RegisterDiagramTypes(QSize screen, TDrawProc windowDraw) {
    gTypes.clear();
    for (const TKindRow& row : KindTable) {
        TDiagramType t;
        t.ID = row.Id;
        t.Name = LoadStr(row.NameIndex);
        t.IsWindow = row.Window;
        t.IsTray = row.Tray;
        t.HasAverage = row.Average;
        t.HasFrame = row.Frame;
        t.HasLength = row.Length;
        t.HasScaling = row.Scaling;
        t.MinSize = QSize(row.MinW, row.MinH);
        t.MaxSize = row.Window ? screen : QSize(0, 0);
        t.ImageIndex = row.Id;
        t.HasReceived = row.Received;
        t.HasSent = row.Sent;
        t.HasIcons = row.Icons;
        t.HasInterval = row.Interval;
        t.IsWiFi = row.WiFi;
        t.NeedsDriver = row.Driver;
        t.DrawProc = row.Window ? windowDraw : nullptr;
        gTypes.push_back(std::move(t));
    }
}

const std::vector<TDiagramType>& DiagramTypes() {
    if (gTypes.empty())
        RegisterDiagramTypes();
    return gTypes;
}

const TDiagramType& TypeAt(int position) {
    const auto& types = DiagramTypes();
    if (position < 0 || position >= static_cast<int>(types.size()))
        return types.front();
    return types[position];
}

// The result is a list position, which is not the same number as the identifier for some kinds: id
// 2 (dtIcon) sits at position 1 and id 1 (dtWindow) at position 2. An unknown id gives -1.
int IndexOfTypeId(int32_t id) {
    const auto& types = DiagramTypes();
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i].ID == id)
            return static_cast<int>(i);
    return -1;
}

int DiagramTypeCount() {
    return static_cast<int>(DiagramTypes().size());
}

void RegisterIntervals() {
    gIntervals.clear();
    for (const TIntervalRow& row : IntervalRows)
        gIntervals.push_back({QString::fromLatin1(row.Number) + LoadStr(row.UnitIndex), row.Ticks});
    gScaleLabels = QStringList{LoadStr(sScaleBits) + QLatin1Char(':'),
                               LoadStr(sScaleKilobits) + QLatin1Char(':'), LoadStr(sScaleAuto),
                               LoadStr(sScaleMegabits) + QLatin1Char(':')};
}

// Kind names are replaced one by one because registering the kinds again with default arguments
// would drop the painting procedure set earlier. Names pair up by position, as gTypes is filled in
// KindTable order. A kind list still empty stays so and takes its names on first use.
void RetranslateTables() {
    for (size_t i = 0; i < gTypes.size() && i < KindTable.size(); ++i)
        gTypes[i].Name = LoadStr(KindTable[i].NameIndex);
    RegisterIntervals();
}

TIntervalEntry GetInterval(int position) {
    if (gIntervals.empty())
        RegisterIntervals();
    if (position < 0 || position >= static_cast<int>(gIntervals.size()))
        return {};
    return gIntervals[position];
}

// Searches the constant rows, so it works before RegisterIntervals has run. Tick counts are unique
// there: 25 gives position 5, 0 gives the custom entry at position 0, and 7 gives -1.
int IndexOfInterval(int32_t ticks) {
    for (int i = 0; i < IntervalCount; ++i)
        if (IntervalRows[i].Ticks == ticks)
            return i;
    return -1;
}

const QStringList& ScaleLabels() {
    if (gScaleLabels.isEmpty())
        RegisterIntervals();
    return gScaleLabels;
}

} // namespace skv
