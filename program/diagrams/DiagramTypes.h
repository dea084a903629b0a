// The fixed tables that describe every diagram: its kinds, the sample intervals and the labels
// of the scaling modes. Filled once at start-up from the string table.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace skv {

class TDiagram;
struct TDiagramCommand;

// The painting procedure of the window kinds: takes a command record and answers in it.
using TDrawProc = void (*)(TDiagramCommand& command);

// Kind identifiers as stored in files ("DiagramType").
enum TDiagramTypeId : int32_t {
    dtGraph = 0,
    dtWindow = 1,
    dtIcon = 2,
    dtWinGr = 3,
    dtWinTxt = 4,
    dtInvisible = 5,
    dtWiFi = 6,
};

struct TDiagramType {
    int32_t ID = 0;
    QString Name;
    bool IsWindow = false;
    bool IsTray = false;
    bool HasAverage = false;
    bool HasFrame = false;
    bool HasLength = false;
    bool HasScaling = false;
    QSize MinSize{0, 0};
    QSize MaxSize{0, 0};
    int32_t ImageIndex = 0;
    bool HasReceived = false;
    bool HasSent = false;
    bool HasIcons = false;
    bool HasInterval = false;
    bool IsWiFi = false;
    bool NeedsDriver = false;
    TDrawProc DrawProc = nullptr;
};

// The primary screen's size, or 0 x 0 without a GUI application.
QSize PrimaryScreenSize();

// Fills the kind list: the seven kinds in their fixed order, window kinds limited by `screen`;
// window kinds paint with `windowDraw`; with none, their window uses the standard drawing.
void RegisterDiagramTypes(QSize screen = PrimaryScreenSize(), TDrawProc windowDraw = nullptr);
const std::vector<TDiagramType>& DiagramTypes();
// The kind at a list position; position 0 (the tray graph) for a position outside the list.
const TDiagramType& TypeAt(int position);
int IndexOfTypeId(int32_t id);
int DiagramTypeCount();

struct TIntervalEntry {
    QString Caption;
    int32_t Ticks = 0;
};

constexpr int IntervalCount = 13;

void RegisterIntervals();
// Caption and ticks of a table position; an empty entry outside the table.
TIntervalEntry GetInterval(int position);
int IndexOfInterval(int32_t ticks);
// The labels of the four scaling modes, in mode order.
const QStringList& ScaleLabels();

// After a language change: the kind names, interval captions and scaling labels are taken
// from the string table again; sizes and painting procedures stay.
void RetranslateTables();

} // namespace skv
