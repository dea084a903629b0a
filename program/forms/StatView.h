// The statistics viewer: a tree of diagrams and their filter rules, a summary page with the
// amounts of a period, and a graph page with zoom, scrolling, a mouse selection and a legend.
// Rows are read on a worker thread; the window shows progress and refuses to close meanwhile.
// One viewer exists at a time.
#pragma once

#include "program/display/StatGraph.h"
#include "program/display/StatSummary.h"
#include "program/stats/StatPeriod.h"
#include "program/stats/StatViewData.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QComboBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QSplitter;
class QStackedWidget;
class QStatusBar;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace skv {

class TCountManager;
class TDiagram;
class TStatEngine;
class TStatGraphBox;

// Messages the viewer takes (posted to it).
enum TStatViewMessage : int {
    WM_STAT_SELECTION = 0x0464,        // the tree's selection changed
    WM_STAT_PERIOD_SHIFTED = 0x0465,   // the scroll timer moved the period
    WM_STAT_REFRESH = 0x0466,          // rows were written; wParam 1 also clears the selection
    WM_STAT_DIAGRAMS_CHANGED = 0x0467, // diagrams added, changed or deleted
    WM_STAT_SCHEMES_CHANGED = 0x0468,  // colour schemes edited
    WM_STAT_REPAINT_TREE = 0x0469,     // a diagram was enabled or disabled
};

// Pages of the notebook.
enum TStatPage : int { spStats = 0, spGraph = 1, spCommon = 2 };

struct TStatViewEnv {
    TCountManager* Manager = nullptr; // diagrams, colour schemes, engine mode
    TStatEngine* Store = nullptr;     // the folder; repairs damaged tables
    // The custom period dialog on `period`; false when cancelled. Unset: TfrmPeriod.
    std::function<bool(TStatPeriod& period)> AskPeriod;
};

class TfrmStatView : public QWidget {
    Q_OBJECT
public:
    explicit TfrmStatView(TStatViewEnv env, QWidget* parent = nullptr);
    ~TfrmStatView() override;

    // The open viewer, or null.
    static TfrmStatView* Instance();

    // Rebuilds the tree, selects the diagram (or the previous object, or the root), shows the
    // window and brings it forward a moment later.
    void ShowFor(TDiagram* diagram);
    // Closes at once, a running computation abandoned (the program is closing or switching
    // engines).
    void CloseNow();

    // Selects a diagram (filterId < 0) or one of its filter rules; the root when not found.
    void SelectObject(int64_t diagramId, int64_t filterId = -1);
    int64_t SelectedDiagram() const { return FDiagramId; }
    int64_t SelectedFilter() const { return FFilterId; }

    bool Computing() const { return static_cast<bool>(FJob); }
    // Lets the running computation finish (it is bounded by the period's rows) and shows its
    // result. For tests.
    void WaitForLoad();
    // Shows how far the running computation is (its timer calls this after a moment).
    void ShowProgress();

    // Period.
    const TStatPeriod& Period() const { return FPeriod; }
    int PeriodItem() const { return FItem; }
    void SetPeriodItem(int item, bool byUser);
    void SetCustomPeriod(const TStatPeriod& period);

    // Graph operations.
    void ShowPage(int page);
    int Page() const;
    void ZoomIn();
    void ZoomOut();
    bool HasSelection() const { return FSelX1 <= FSelX2; }
    // The selection as times, snapped to the rows; meaningful with HasSelection.
    TStatPeriod SelectionSpan() const { return FSelSpan; }
    const StatTotals& SelectionTotals() const { return FSelTotals; }
    void ClearSelection();
    // Mouse on the graph, in its pixels (also used by tests).
    void GraphMousePress(int x);
    void GraphMouseMove(int x, bool buttonDown);
    void GraphMouseRelease(int x);
    // Scroll-bar steps as the bar reports them and the timer's end.
    void ScrollBy(int steps);
    void ScrollTimerTimeout();
    void SetDirections(bool in, bool out);
    void SetLegendVisible(bool visible);
    void ChooseScheme(const QString& name);
    QString SchemeName() const;

    const TStatLoad& Load() const { return FLoad; }
    const TStatSummary& Summary() const { return FSummary; }
    const TStatLegend& Legend() const { return FLegend; }
    QString StatusText() const;
    // The graph picture as the window shows it.
    QImage GraphPicture() const;

    // Controls, named as the language files address them.
    QFrame* pnlTree = nullptr;
    QTreeWidget* tvDiagrams = nullptr;
    QStackedWidget* Notebook = nullptr;
    QLabel* lbCaption = nullptr;
    QLabel* lblDiagramName = nullptr;
    QLabel* lblInBCap = nullptr;
    QLabel* lblDInB = nullptr;
    QLabel* lblOutBCap = nullptr;
    QLabel* lblDOutB = nullptr;
    QLabel* lblInPCap = nullptr;
    QLabel* lblDInP = nullptr;
    QLabel* lblOutPCap = nullptr;
    QLabel* lblDOutP = nullptr;
    QLabel* lblSinceCap = nullptr;
    QLabel* lblSince = nullptr;
    QComboBox* cbPeriod = nullptr;
    QPushButton* btnGraph = nullptr;
    QLabel* lblFilters = nullptr;
    QLabel* lblFUnits = nullptr;
    QTreeWidget* lvFilters = nullptr;
    QToolBar* tbGraph = nullptr;
    QToolButton* btnStats = nullptr;
    QComboBox* cbPeriod_ = nullptr;
    QToolButton* btnZoomIn = nullptr;
    QToolButton* btnZoomOut = nullptr;
    QToolButton* btnInput = nullptr;
    QToolButton* btnOutput = nullptr;
    QToolButton* btnLegend = nullptr;
    QComboBox* cbScheme = nullptr;
    QWidget* pbGraph = nullptr; // the graph
    QScrollBar* sbTime = nullptr;
    QFrame* pnlLegend = nullptr;
    QStatusBar* StatusBar = nullptr;
    QProgressBar* pbProgress = nullptr;

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    struct TJob;
    friend class TStatGraphBox;

    QWidget* BuildStatsPage();
    QWidget* BuildGraphPage();
    QWidget* BuildCommonPage();
    void BuildTree();
    void PaintTree();
    void TreeSelectionChanged();
    // Reads the selected object's statistics for the period on the worker.
    void Reload(bool clearSelection);
    void StartJob();
    void CancelJob();
    void JobFinished();
    void ApplyLoad();
    void ShowSummary();
    void UpdateLegend();
    void UpdateGraph();
    void UpdateZoomButtons();
    void FillSchemes();
    void PeriodChanged();
    void PeriodComboActivated(int index);
    void SaveWindowSettings();
    void LoadWindowSettings();
    QString ObjectName() const;
    std::vector<int64_t> FilterIds(std::vector<QString>* names) const;
    TDiagram* Diagram() const;
    bool DriverMode() const;
    bool TimeGrowsRight() const;
    TGraphMapping Mapping() const;
    int GraphWidth() const;

    TStatViewEnv FEnv;
    TStatGraphBox* FGraph = nullptr;
    // The selected object: a diagram, and one of its rules when FFilterId >= 0.
    int64_t FDiagramId = -1;
    int64_t FFilterId = -1;
    TStatPeriod FPeriod;
    TStatPeriod FCustom;
    int FItem = piMonth;
    int FLastItem = piMonth;
    bool FSettingItem = false;

    std::shared_ptr<TJob> FJob;
    std::thread FWorker;
    bool FPendingReload = false;
    bool FPendingClear = false;
    bool FRepairTried = false;
    QTimer FProgressTimer;
    QString FNotice;

    TStatLoad FLoad;
    TStatSummary FSummary;
    TStatLegend FLegend;
    bool FShowIn = true;
    bool FShowOut = true;
    TColor FBackground = 0, FInput = 0, FOutput = 0, FAverage = 0;

    int FSelX1 = 0, FSelX2 = -1;
    int FDragStart = -1;
    TStatPeriod FSelSpan;
    StatTotals FSelTotals;

    int FPendingShift = 0;
    QTimer FScrollTimer;
    QTimer FForegroundTimer;
};

} // namespace skv

namespace skv {

// Opens the viewer as the program's menus ask: an open viewer comes forward (a minimised one
// is only restored) and selects the diagram when one is given; otherwise a new viewer is made,
// translated and shown on the diagram.
TfrmStatView* OpenStatView(const TStatViewEnv& env, TDiagram* diagram);

} // namespace skv
