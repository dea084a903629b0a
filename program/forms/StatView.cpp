/*
 * Shows the traffic of a diagram, or of one of its filters, for a chosen period as figures and as
 * a graph in which a time range can be marked. A new selection or period goes through Reload to
 * StartJob, which reads on a worker thread; the worker queues JobFinished on the window's thread,
 * and ApplyLoad puts the result on screen. FDiagramId, FFilterId and FPeriod say what is shown,
 * and FJob is set while a read is running. FWorker holds one thread, so the old one must be joined
 * before StartJob runs. Tree, scroll and refresh changes arrive as posted messages in event.
 */
#include "program/forms/StatView.h"

#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/PeriodDialog.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"
#include "program/platform/Clock.h"
#include "program/platform/PostedEvents.h"
#include "program/stats/StatEngine.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace skv {

// The graph: copies the picture, rebuilt only when something it shows changed, and hands the
// mouse to the viewer.
class TStatGraphBox : public QWidget {
public:
    explicit TStatGraphBox(TfrmStatView& view, QWidget* parent) : QWidget(parent), FView(view) {
        setObjectName(QStringLiteral("pbGraph"));
        // Moves must be reported with no button held too, because GraphMouseMove then shows the
        // time under the pointer.
        setMouseTracking(true);
        setMinimumSize(120, 80);
        // The picture covers the whole widget, so Qt need not clear the background before
        // painting.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    // Dropping the picture is enough: an empty image never has the widget's size, so the next
    // paint draws it again. Several calls before that paint cost one drawing.
    void Invalidate() {
        FPicture = QImage();
        update();
    }
    const QImage& Picture() {
        // The size doubles as the validity test, which covers both a dropped picture and a resized
        // widget.
        if (FPicture.size() != size())
            FPicture = FView.GraphPicture();
        return FPicture;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, Picture());
    }
    void resizeEvent(QResizeEvent*) override { FPicture = QImage(); }
    void mousePressEvent(QMouseEvent* e) override {
        FView.sbTime->setFocus(); // a click gives the focus to the scroll bar
        if (e->button() == Qt::LeftButton)
            FView.GraphMousePress(e->position().toPoint().x());
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        FView.GraphMouseMove(e->position().toPoint().x(), e->buttons() & Qt::LeftButton);
    }
    // The wheel scrolls the time bar by one line: to the right when it turns towards the user.
    void wheelEvent(QWheelEvent* e) override {
        const int delta = e->angleDelta().y();
        // Moving the bar off its middle triggers valueChanged and so ScrollBy. One wheel event is
        // one step, however large its delta.
        if (delta != 0 && !FView.Computing())
            FView.sbTime->setValue(FView.sbTime->value() + (delta < 0 ? 1 : -1));
        // Accepted even when ignored, so that the wheel does not scroll a parent widget instead.
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton)
            FView.GraphMouseRelease(e->position().toPoint().x());
    }

private:
    TfrmStatView& FView;
    QImage FPicture;
};

namespace {

enum : int {
    sOutput = 129,
    sInput = 130,
    sFilterCaption = 238,
    sDefault = 240,
};

// Both roles hold -1 for "none": the root has it in both, a diagram's row has it in the filter
// role.
constexpr int kDiagramRole = Qt::UserRole + 1;
constexpr int kFilterRole = Qt::UserRole + 2;
// Before the progress bar shows: a computation quicker than this shows none.
constexpr int kProgressDelayMs = 250;
// The timer is restarted by each scroll step, so quick steps are gathered into a single read.
constexpr int kScrollDelayMs = 200;
constexpr int kForegroundDelayMs = 10;
// The bar runs from 0 to 10 and rests here, which leaves five steps either way before ScrollBy
// sets it back.
constexpr int kScrollMiddle = 5;
// The plot ends this far from the right edge for a press to start a selection.
constexpr int kSelectableMargin = 26;

const QString kFormsKey = QString::fromLatin1(SettingsKey) + QStringLiteral("\\Forms");
const QString kWindowName = QStringLiteral("frmStatView");

const char* const kTableSetAsideText =
    "The statistics table of \"%1\" was damaged and could not be repaired; it was set aside "
    "beside the others as stat_%2_invalid.dat.";
const char* const kTableRepairedText = "The statistics table of \"%1\" was damaged and repaired.";

TfrmStatView* gInstance = nullptr;

// The position in this list is used as the period item, so the order must match the item
// constants, with the custom entry at piCustom.
QStringList PeriodTexts() {
    return {QStringLiteral("This year"), QStringLiteral("This month"), QStringLiteral("This week"),
            QStringLiteral("This day"),  QStringLiteral("This hour"),  QStringLiteral("Custom...")};
}

QIcon KindIcon(int image, bool filter) {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    static const QColor kColors[] = {Qt::darkBlue,    Qt::darkGreen,  Qt::darkRed, Qt::darkCyan,
                                     Qt::darkMagenta, Qt::darkYellow, Qt::gray};
    // The table has seven colours, so an image number outside 0 to 6 is clamped to the nearest
    // end. A filter ignores the number.
    const QColor c = filter ? QColor(0x80, 0x60, 0x10) : kColors[std::clamp(image, 0, 6)];
    p.setPen(c);
    p.setBrush(c.lighter(170));
    if (filter) {
        const QPoint funnel[] = {{2, 3}, {13, 3}, {9, 8}, {9, 13}, {6, 13}, {6, 8}};
        p.drawPolygon(funnel, 6);
    } else {
        p.drawRect(1, 2, 13, 12);
        p.fillRect(3, 9, 3, 4, c);
        p.fillRect(7, 6, 3, 7, c);
        p.fillRect(11, 4, 2, 9, c);
    }
    return QIcon(picture);
}

QLabel* Value(QWidget* parent, const char* name) {
    auto* l = new QLabel(QStringLiteral("-"), parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

QLabel* Caption(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

QToolButton* ToolButton(QToolBar* bar, const char* name, const QString& text, const QString& hint,
                        bool checkable) {
    auto* b = new QToolButton(bar);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(text);
    b->setToolTip(hint);
    b->setCheckable(checkable);
    // Toggle buttons start pressed, since both directions and the legend are switched on at first;
    // plain buttons are not checkable.
    b->setChecked(checkable);
    bar->addWidget(b);
    return b;
}

} // namespace

// One read, shared by the window and the worker through a shared pointer. Request is filled before
// the thread starts, and Result is read after the thread has been joined, so neither needs a lock.
// Cancel and Progress are used by both sides during the read and are therefore atomic.
struct TfrmStatView::TJob {
    TStatLoadRequest Request;
    std::atomic<bool> Cancel{false};
    std::atomic<int> Progress{0};
    TStatLoad Result;
};

TfrmStatView* TfrmStatView::Instance() {
    return gInstance;
}

TfrmStatView::TfrmStatView(TStatViewEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window), FEnv(std::move(env)) {
    // From here on OpenStatView finds this window and reuses it.
    gInstance = this;
    setObjectName(kWindowName);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Statistics"));
    setMinimumSize(400, 250);
    resize(640, 420);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Banner.
    auto* banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("pnlTop"));
    banner->setAutoFillBackground(true);
    QPalette bp = banner->palette();
    bp.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xFF));
    banner->setPalette(bp);
    auto* bl = new QHBoxLayout(banner);
    lbCaption = Caption(banner, "lbCaption", QStringLiteral("Statistics"));
    QFont big = lbCaption->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    lbCaption->setFont(big);
    bl->addWidget(lbCaption);
    bl->addStretch();
    bl->addWidget(
        Caption(banner, "lbDescription", QStringLiteral("Diagram statistics and graph ")));
    layout->addWidget(banner);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("spTree"));
    pnlTree = new QFrame(splitter);
    pnlTree->setObjectName(QStringLiteral("pnlTree"));
    auto* tl = new QVBoxLayout(pnlTree);
    tl->setContentsMargins(0, 0, 0, 0);
    tvDiagrams = new QTreeWidget(pnlTree);
    tvDiagrams->setObjectName(QStringLiteral("tvDiagrams"));
    tvDiagrams->setHeaderHidden(true);
    tvDiagrams->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tl->addWidget(tvDiagrams);
    Notebook = new QStackedWidget(splitter);
    Notebook->setObjectName(QStringLiteral("Notebook"));
    // The order of these calls gives the page numbers, which must match spStats, spGraph and
    // spCommon.
    Notebook->addWidget(BuildStatsPage());
    Notebook->addWidget(BuildGraphPage());
    Notebook->addWidget(BuildCommonPage());
    Notebook->setCurrentIndex(spCommon);
    splitter->addWidget(pnlTree);
    splitter->addWidget(Notebook);
    splitter->setStretchFactor(1, 1);
    // Wide enough for the graph page's toolbar beside the tree: otherwise its last tools fold
    // into a chevron.
    constexpr int kTreeWidth = 170;
    // The graph page has to be built by now, because its toolbar supplies the width.
    const int notebook = std::max(470, tbGraph->sizeHint().width());
    resize(std::max(640, kTreeWidth + splitter->handleWidth() + notebook), 420);
    splitter->setSizes({kTreeWidth, notebook});
    layout->addWidget(splitter, 1);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(true);
    pbProgress = new QProgressBar(StatusBar);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setRange(0, 100);
    pbProgress->setMaximumWidth(160);
    pbProgress->hide();
    StatusBar->addPermanentWidget(pbProgress);
    layout->addWidget(StatusBar);

    // The message is posted, not handled on the spot, so TreeSelectionChanged runs after the tree
    // has finished its own change and reads the item that is current by then.
    connect(tvDiagrams, &QTreeWidget::currentItemChanged, this,
            [this] { PostMessage(this, WM_STAT_SELECTION); });

    // This timer repeats: its first timeout brings up the bar and the later ones refresh the
    // percentage.
    FProgressTimer.setInterval(kProgressDelayMs);
    connect(&FProgressTimer, &QTimer::timeout, this, &TfrmStatView::ShowProgress);
    FScrollTimer.setSingleShot(true);
    FScrollTimer.setInterval(kScrollDelayMs);
    connect(&FScrollTimer, &QTimer::timeout, this, &TfrmStatView::ScrollTimerTimeout);
    FForegroundTimer.setSingleShot(true);
    FForegroundTimer.setInterval(kForegroundDelayMs);
    connect(&FForegroundTimer, &QTimer::timeout, this, [this] {
        raise();
        activateWindow();
    });

    FSummary = EmptySummary();
    // The scheme box must be filled before the stored settings are loaded, because the stored
    // scheme is looked up in it by name.
    FillSchemes();
    LoadWindowSettings();
    FPeriod = PeriodOfItem(FItem, ToDateTime(Clock().Now()), LocaleFirstDayOfWeek(), FCustom);
    // Gives the custom period a valid start value before the user has chosen one.
    FCustom = FPeriod;
    // The boxes name the period the figures are for from the start ("This month").
    for (QComboBox* box : {cbPeriod, cbPeriod_}) {
        const QSignalBlocker block(box);
        box->setCurrentIndex(FItem);
    }
    ShowSummary();
    UpdateLegend();
    UpdateZoomButtons();
    BuildTree();
}

TfrmStatView::~TfrmStatView() {
    // Destroying a std::thread that is still joinable ends the program, and the worker's callback
    // refers to this window, so the worker is stopped and joined first.
    CancelJob();
    // The pointer may already belong to a newer window, opened after this one was closed and
    // before it was deleted.
    if (gInstance == this)
        gInstance = nullptr;
}

QWidget* TfrmStatView::BuildStatsPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsStats"));
    auto* grid = new QGridLayout(page);
    lblDiagramName = Caption(page, "lblDiagramName", QStringLiteral("Diagram: "));
    QFont bold = lblDiagramName->font();
    bold.setBold(true);
    lblDiagramName->setFont(bold);
    lblDiagramName->setWordWrap(true);
    grid->addWidget(lblDiagramName, 0, 0, 1, 3);
    lblInBCap = Caption(page, "lblInBCap", QString());
    lblDInB = Value(page, "lblDInB");
    lblOutBCap = Caption(page, "lblOutBCap", QString());
    lblDOutB = Value(page, "lblDOutB");
    lblInPCap = Caption(page, "lblInPCap", QStringLiteral("Input, frames:"));
    lblDInP = Value(page, "lblDInP");
    lblOutPCap = Caption(page, "lblOutPCap", QStringLiteral("Output, frames:"));
    lblDOutP = Value(page, "lblDOutP");
    lblSinceCap = Caption(page, "lblSinceCap", QStringLiteral("Data available since:"));
    lblSince = Value(page, "lblSince");
    const std::pair<QLabel*, QLabel*> rows[] = {{lblInBCap, lblDInB},
                                                {lblOutBCap, lblDOutB},
                                                {lblInPCap, lblDInP},
                                                {lblOutPCap, lblDOutP},
                                                {lblSinceCap, lblSince}};
    int r = 1;
    // The figures take grid rows 1 to 5. The column with the period box is laid beside them with a
    // span of five rows, so a further figure needs that span changed as well.
    for (const auto& [caption, value] : rows) {
        grid->addWidget(caption, r, 0);
        grid->addWidget(value, r, 1);
        ++r;
    }
    auto* periodLabel = Caption(page, "lblPeriod", QStringLiteral("Period:"));
    cbPeriod = new QComboBox(page);
    cbPeriod->setObjectName(QStringLiteral("cbPeriod"));
    cbPeriod->addItems(PeriodTexts());
    periodLabel->setBuddy(cbPeriod);
    btnGraph = new QPushButton(QStringLiteral("View Graph"), page);
    btnGraph->setObjectName(QStringLiteral("btnGraph"));
    auto* side = new QVBoxLayout;
    side->addWidget(periodLabel);
    side->addWidget(cbPeriod);
    side->addWidget(btnGraph);
    side->addStretch();
    grid->addLayout(side, 1, 2, 5, 1);
    auto* ruler = new QFrame(page);
    ruler->setFrameShape(QFrame::HLine);
    grid->addWidget(ruler, r++, 0, 1, 3);
    lblFilters = Caption(page, "lblFilters", QStringLiteral("Filters"));
    lblFilters->setFont(bold);
    lblFUnits = Caption(page, "lblFUnits", QStringLiteral("Units"));
    lblFUnits->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(lblFilters, r, 0);
    grid->addWidget(lblFUnits, r++, 1);
    lvFilters = new QTreeWidget(page);
    lvFilters->setObjectName(QStringLiteral("lvFilters"));
    lvFilters->setColumnCount(2);
    lvFilters->setHeaderHidden(true);
    lvFilters->setRootIsDecorated(false);
    lvFilters->setSelectionMode(QAbstractItemView::NoSelection);
    lvFilters->header()->setStretchLastSection(false);
    lvFilters->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    lvFilters->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    grid->addWidget(lvFilters, r, 0, 1, 2);
    grid->setRowStretch(r, 1);
    grid->setColumnStretch(0, 1);

    // The activated signal reports a choice by the user, so setting the index from code does not
    // come back here.
    connect(cbPeriod, &QComboBox::activated, this, &TfrmStatView::PeriodComboActivated);
    connect(btnGraph, &QPushButton::clicked, this, [this] { ShowPage(spGraph); });
    return page;
}

QWidget* TfrmStatView::BuildGraphPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsGraph"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    tbGraph = new QToolBar(QStringLiteral("Graph tools"), page);
    tbGraph->setObjectName(QStringLiteral("tbGraph"));
    btnStats = ToolButton(tbGraph, "btnStats", QStringLiteral("Statistics"),
                          QStringLiteral("Back to statistics information"), false);
    tbGraph->addSeparator();
    tbGraph->addWidget(new QLabel(QStringLiteral(" Period: "), tbGraph));
    cbPeriod_ = new QComboBox(tbGraph);
    cbPeriod_->setObjectName(QStringLiteral("cbPeriod_"));
    cbPeriod_->addItems(PeriodTexts());
    tbGraph->addWidget(cbPeriod_);
    btnZoomIn =
        ToolButton(tbGraph, "btnZoomIn", QStringLiteral("+"), QStringLiteral("Zoom in"), false);
    btnZoomOut =
        ToolButton(tbGraph, "btnZoomOut", QStringLiteral("−"), QStringLiteral("Zoom out"), false);
    tbGraph->addSeparator();
    btnInput = ToolButton(tbGraph, "btnInput", QStringLiteral("In"),
                          QStringLiteral("Show/hide incoming traffic"), true);
    btnOutput = ToolButton(tbGraph, "btnOutput", QStringLiteral("Out"),
                           QStringLiteral("Show/hide outgoing traffic"), true);
    btnLegend = ToolButton(tbGraph, "btnLegend", QStringLiteral("Legend"),
                           QStringLiteral("Show/hide legend"), true);
    tbGraph->addSeparator();
    tbGraph->addWidget(new QLabel(QStringLiteral(" Color scheme: "), tbGraph));
    cbScheme = new QComboBox(tbGraph);
    cbScheme->setObjectName(QStringLiteral("cbScheme"));
    cbScheme->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    tbGraph->addWidget(cbScheme);
    layout->addWidget(tbGraph);

    FGraph = new TStatGraphBox(*this, page);
    pbGraph = FGraph;
    layout->addWidget(pbGraph, 1);
    sbTime = new QScrollBar(Qt::Horizontal, page);
    sbTime->setObjectName(QStringLiteral("sbTime"));
    sbTime->setRange(0, 10);
    // The bar has no absolute meaning: its distance from the middle is the number of steps to
    // shift the period.
    sbTime->setValue(kScrollMiddle);
    sbTime->setPageStep(kScrollMiddle);
    sbTime->setSingleStep(1);
    layout->addWidget(sbTime);

    // As a child of the graph widget the legend floats over the picture and takes no room in the
    // layout.
    pnlLegend = new QFrame(pbGraph);
    pnlLegend->setObjectName(QStringLiteral("pnlLegend"));
    pnlLegend->setFrameShape(QFrame::Box);
    pnlLegend->setAutoFillBackground(true);
    pnlLegend->setGeometry(23, 49, 186, 75);
    // Lets eventFilter see the double click that hides the legend.
    pnlLegend->installEventFilter(this);
    auto* lg = new QGridLayout(pnlLegend);
    lg->setContentsMargins(4, 2, 4, 2);
    lg->setVerticalSpacing(0);
    QFont small = pnlLegend->font();
    small.setFamily(QStringLiteral("DejaVu Sans"));
    small.setPixelSize(9);
    pnlLegend->setFont(small);
    // UpdateLegend finds these labels again by name. A name changed in one place alone would make
    // findChild return null there.
    const char* names[] = {"lblLegHeading", "lblLegFromCap", "lblLegFrom",
                           "lblLegToCap",   "lblLegTo",      "lblLegInCap",
                           "lblLegIn",      "lblLegOutCap",  "lblLegOut"};
    for (const char* n : names) {
        auto* l = new QLabel(pnlLegend);
        l->setObjectName(QString::fromLatin1(n));
        l->setFont(small);
    }
    auto legend = [this](const char* n) {
        return pnlLegend->findChild<QLabel*>(QString::fromLatin1(n));
    };
    QFont boldSmall = small;
    boldSmall.setBold(true);
    legend("lblLegHeading")->setFont(boldSmall);
    lg->addWidget(legend("lblLegHeading"), 0, 0, 1, 3);
    lg->addWidget(legend("lblLegFromCap"), 1, 0, 1, 2);
    lg->addWidget(legend("lblLegFrom"), 1, 2, Qt::AlignRight);
    lg->addWidget(legend("lblLegToCap"), 2, 0, 1, 2);
    lg->addWidget(legend("lblLegTo"), 2, 2, Qt::AlignRight);
    for (const char* n : {"lblLegInSwatch", "lblLegOutSwatch"}) {
        auto* swatch = new QLabel(pnlLegend);
        swatch->setObjectName(QString::fromLatin1(n));
        swatch->setFixedSize(9, 9);
        swatch->setAutoFillBackground(true);
    }
    lg->addWidget(pnlLegend->findChild<QLabel*>(QStringLiteral("lblLegInSwatch")), 3, 0);
    lg->addWidget(legend("lblLegInCap"), 3, 1);
    lg->addWidget(legend("lblLegIn"), 3, 2, Qt::AlignRight);
    lg->addWidget(pnlLegend->findChild<QLabel*>(QStringLiteral("lblLegOutSwatch")), 4, 0);
    lg->addWidget(legend("lblLegOutCap"), 4, 1);
    lg->addWidget(legend("lblLegOut"), 4, 2, Qt::AlignRight);
    lg->setColumnStretch(2, 1);

    connect(btnStats, &QToolButton::clicked, this, [this] { ShowPage(spStats); });
    connect(cbPeriod_, &QComboBox::activated, this, &TfrmStatView::PeriodComboActivated);
    connect(btnZoomIn, &QToolButton::clicked, this, &TfrmStatView::ZoomIn);
    connect(btnZoomOut, &QToolButton::clicked, this, &TfrmStatView::ZoomOut);
    // The other direction is read from its button; SetDirections then corrects both buttons if
    // neither would stay on.
    connect(btnInput, &QToolButton::clicked, this,
            [this](bool on) { SetDirections(on, btnOutput->isChecked()); });
    connect(btnOutput, &QToolButton::clicked, this,
            [this](bool on) { SetDirections(btnInput->isChecked(), on); });
    connect(btnLegend, &QToolButton::clicked, this, &TfrmStatView::SetLegendVisible);
    connect(cbScheme, &QComboBox::activated, this,
            [this] { ChooseScheme(cbScheme->currentText()); });
    connect(sbTime, &QScrollBar::valueChanged, this, [this](int value) {
        // The middle means no shift. A value of 7 asks for 2 steps and a value of 3 for -2.
        if (value == kScrollMiddle)
            return;
        ScrollBy(value - kScrollMiddle);
    });
    return page;
}

QWidget* TfrmStatView::BuildCommonPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsCommon"));
    auto* layout = new QVBoxLayout(page);
    auto* heading = Caption(page, "lblSelect", QStringLiteral("Select diagram or filter"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto* text1 = Caption(page, "lblCommon1",
                          QStringLiteral("Choose a diagram or one of its filters in the tree to "
                                         "see its traffic for a period, and its graph."));
    auto* text2 = Caption(page, "lblCommon2",
                          QStringLiteral("Long periods with a short statistics interval hold "
                                         "many rows and take longer to compute."));
    for (QLabel* l : {text1, text2}) {
        l->setWordWrap(true);
        layout->addWidget(l);
    }
    layout->addStretch();
    return page;
}

// ---- the tree -------------------------------------------------------------------------------

TDiagram* TfrmStatView::Diagram() const {
    // The diagram is looked up by ID on every call and no pointer is kept, so one that has left
    // the list gives null and not a dangling pointer. Callers must check for null.
    TDiagramList* list = FEnv.Manager ? FEnv.Manager->DiagramList.get() : nullptr;
    if (!list || FDiagramId < 0)
        return nullptr;
    for (int i = 0; i < list->Count(); ++i)
        if (list->Items(i).ID == FDiagramId)
            return &list->Items(i);
    return nullptr;
}

bool TfrmStatView::DriverMode() const {
    return FEnv.Manager && FEnv.Manager->DriverMode;
}

// Fills the tree again from the diagram list. Signals are blocked, so clearing and filling post no
// selection message and the shown object stays the same. ShowFor and the diagrams-changed message
// select an item afterwards with SelectObject.
void TfrmStatView::BuildTree() {
    const int64_t diagram = FDiagramId;
    const int64_t filter = FFilterId;
    const QSignalBlocker block(tvDiagrams);
    tvDiagrams->clear();
    auto* root = new QTreeWidgetItem(tvDiagrams, {QStringLiteral("Diagrams")});
    root->setIcon(0, KindIcon(0, false));
    root->setData(0, kDiagramRole, -1);
    root->setData(0, kFilterRole, -1);
    TDiagramList* list = FEnv.Manager ? FEnv.Manager->DiagramList.get() : nullptr;
    for (int i = 0; list && i < list->Count(); ++i) {
        TDiagram& d = list->Items(i);
        auto* node = new QTreeWidgetItem(root, {d.Name});
        node->setIcon(0, KindIcon(d.Type().ImageIndex, false));
        node->setData(0, kDiagramRole, qlonglong(d.ID));
        node->setData(0, kFilterRole, -1);
        // A diagram with a simple filter gets no child rows; otherwise each rule becomes one.
        if (d.FilterSettings && !d.FilterSettings->IsSimple())
            for (int k = 0; k < d.FilterSettings->RuleCount(); ++k) {
                const TUserFilter& rule = d.FilterSettings->Rules(k);
                auto* leaf = new QTreeWidgetItem(node, {RuleText(rule)});
                leaf->setIcon(0, KindIcon(0, true));
                leaf->setData(0, kDiagramRole, qlonglong(d.ID));
                leaf->setData(0, kFilterRole, qlonglong(rule.ID));
            }
    }
    tvDiagrams->expandAll();
    // Needs the IDs stored in the rows above, by which it finds each diagram's state.
    PaintTree();
    FDiagramId = diagram;
    FFilterId = filter;
}

void TfrmStatView::PaintTree() {
    QTreeWidgetItem* root = tvDiagrams->topLevelItem(0);
    TDiagramList* list = FEnv.Manager ? FEnv.Manager->DiagramList.get() : nullptr;
    if (!root || !list)
        return;
    const QBrush grey(QColor(0x80, 0x80, 0x80));
    const QBrush normal = tvDiagrams->palette().text();
    for (int i = 0; i < root->childCount(); ++i) {
        QTreeWidgetItem* node = root->child(i);
        const int64_t id = node->data(0, kDiagramRole).toLongLong();
        // A row whose diagram is no longer in the list stays grey.
        bool enabled = false;
        for (int k = 0; k < list->Count(); ++k)
            if (list->Items(k).ID == id)
                enabled = list->Items(k).Enabled;
        node->setForeground(0, enabled ? normal : grey);
        // A filter's row is drawn normally when its diagram is enabled and driver mode is on as
        // well.
        for (int k = 0; k < node->childCount(); ++k)
            node->child(k)->setForeground(0, enabled && DriverMode() ? normal : grey);
    }
}

void TfrmStatView::SelectObject(int64_t diagramId, int64_t filterId) {
    QTreeWidgetItem* root = tvDiagrams->topLevelItem(0);
    // Falls back step by step: an unknown filter selects its diagram's row, and an unknown diagram
    // selects the root, which leads to the common page.
    QTreeWidgetItem* found = root;
    for (int i = 0; root && i < root->childCount(); ++i) {
        QTreeWidgetItem* node = root->child(i);
        if (node->data(0, kDiagramRole).toLongLong() != diagramId)
            continue;
        found = node;
        for (int k = 0; filterId >= 0 && k < node->childCount(); ++k)
            if (node->child(k)->data(0, kFilterRole).toLongLong() == filterId)
                found = node->child(k);
    }
    tvDiagrams->setCurrentItem(found);
    // Called directly so that the selection takes effect before this method returns. The message
    // that setCurrentItem may post arrives later and, for a diagram or filter, finds the same
    // object already shown.
    TreeSelectionChanged();
}

void TfrmStatView::TreeSelectionChanged() {
    QTreeWidgetItem* item = tvDiagrams->currentItem();
    const int64_t diagram = item ? item->data(0, kDiagramRole).toLongLong() : -1;
    const int64_t filter = item ? item->data(0, kFilterRole).toLongLong() : -1;
    if (diagram == FDiagramId && filter == FFilterId && Notebook->currentIndex() != spCommon)
        return; // the same object: nothing to read again
    FDiagramId = diagram;
    FFilterId = filter;
    // Every newly selected object gets one repair attempt of its own.
    FRepairTried = false;
    // The root stands for no object: a running read is dropped and the common page comes up.
    if (diagram < 0) {
        CancelJob();
        ShowPage(spCommon);
        return;
    }
    // The page changes only when coming from the common page, so moving between objects on the
    // graph page stays on the graph.
    if (Notebook->currentIndex() == spCommon)
        ShowPage(spStats);
    Reload(true);
}

QString TfrmStatView::ObjectName() const {
    const TDiagram* d = Diagram();
    if (!d)
        return {};
    // A filter ID that is no longer among the rules falls through to the diagram's name.
    if (FFilterId >= 0 && d->FilterSettings)
        for (int k = 0; k < d->FilterSettings->RuleCount(); ++k)
            if (d->FilterSettings->Rules(k).ID == FFilterId)
                return RuleText(d->FilterSettings->Rules(k));
    return d->Name;
}

// Lists the rules of the selected diagram, and nothing when a single filter is selected or the
// diagram's filter is simple. When names are asked for they are appended in the same pass, so both
// lists match by index.
std::vector<int64_t> TfrmStatView::FilterIds(std::vector<QString>* names) const {
    std::vector<int64_t> ids;
    const TDiagram* d = Diagram();
    if (!d || FFilterId >= 0 || !d->FilterSettings || d->FilterSettings->IsSimple())
        return ids;
    for (int k = 0; k < d->FilterSettings->RuleCount(); ++k) {
        ids.push_back(d->FilterSettings->Rules(k).ID);
        if (names)
            names->push_back(RuleText(d->FilterSettings->Rules(k)));
    }
    return ids;
}

// ---- reading --------------------------------------------------------------------------------

void TfrmStatView::Reload(bool clearSelection) {
    // Without a diagram in the list nothing is read, and the figures on screen stay as they are.
    if (FDiagramId < 0 || !Diagram())
        return;
    if (clearSelection)
        ClearSelection();
    // Worked out again from the clock, so that "This hour" read after the full hour covers the new
    // hour.
    FPeriod = PeriodOfItem(FItem, ToDateTime(Clock().Now()), LocaleFirstDayOfWeek(), FCustom);
    // Cleared here and not in StartJob, because JobFinished also calls StartJob after a repair,
    // and its notice must last until ApplyLoad shows it.
    FNotice.clear();
    // The old worker has to be joined before StartJob assigns a new thread to FWorker; assigning
    // over a joinable thread ends the program.
    CancelJob();
    StartJob();
}

void TfrmStatView::StartJob() {
    auto job = std::make_shared<TJob>();
    job->Request.Folder = FEnv.Store ? std::filesystem::path(FEnv.Store->Folder().toStdString())
                                     : std::filesystem::path();
    // A filter has a statistics table under its own ID, so a selected filter takes precedence over
    // its diagram.
    job->Request.Id = FFilterId >= 0 ? FFilterId : FDiagramId;
    job->Request.Period = FPeriod;
    job->Request.FilterIds = FilterIds(nullptr);
    FJob = job;
    // The worker holds its own reference to the job, which keeps the job alive even after the
    // window has let go of it.
    FWorker = std::thread([this, job] {
        job->Result = LoadStatistics(job->Request, &job->Cancel, &job->Progress);
        QMetaObject::invokeMethod(
            this,
            [this, job] {
                // Drops a late call from a read that was cancelled, or that WaitForLoad has
                // already finished, so it cannot end a newer one.
                if (job == FJob)
                    JobFinished();
            },
            Qt::QueuedConnection);
    });
    FProgressTimer.start();
    UpdateGraph();
    UpdateZoomButtons();
}

// Sets the cancel flag and then blocks until LoadStatistics returns, so the caller waits for the
// worker to notice the flag. Releasing FJob afterwards discards the result and makes the worker's
// queued call find nothing to do.
void TfrmStatView::CancelJob() {
    if (!FJob)
        return;
    FJob->Cancel = true;
    if (FWorker.joinable())
        FWorker.join();
    FJob.reset();
    FProgressTimer.stop();
    pbProgress->hide();
}

void TfrmStatView::WaitForLoad() {
    // A finished read may start another (a repaired table is read again).
    while (FJob) {
        // JobFinished is called directly here, without waiting for the event loop to deliver the
        // worker's queued call. The loop ends because FRepairTried allows one re-read for an
        // object.
        if (FWorker.joinable())
            FWorker.join();
        JobFinished();
    }
}

void TfrmStatView::ShowProgress() {
    if (!FJob)
        return;
    pbProgress->setValue(FJob->Progress.load());
    pbProgress->show();
}

void TfrmStatView::JobFinished() {
    if (!FJob)
        return;
    if (FWorker.joinable())
        FWorker.join();
    // Moving the pointer out leaves FJob null, so the read counts as finished before anything
    // below can start another.
    std::shared_ptr<TJob> job = std::move(FJob);
    FProgressTimer.stop();
    pbProgress->hide();
    TStatLoad load = std::move(job->Result);

    // A damaged table goes to the store, which repairs it or sets it aside; a repaired one is
    // read once more.
    std::vector<int64_t> damaged = load.DamagedFilters;
    // DamagedFilters lists the diagram's filters; the table that was asked for is reported through
    // State and is added here.
    if (load.State == TStatLoadState::Damaged)
        damaged.push_back(job->Request.Id);
    // FRepairTried stops a table that stays damaged from being checked and read in an endless
    // loop.
    if (!damaged.empty() && FEnv.Store && !FRepairTried) {
        FRepairTried = true;
        bool reread = false;
        for (int64_t id : damaged) {
            FEnv.Store->CheckTable(id);
            const bool mine = id == job->Request.Id;
            // If the requested table still exists after the check, it was repaired and is worth
            // reading again. If it is gone, the notice says that it was set aside.
            if (mine && FEnv.Store->TableExists(id)) {
                reread = true;
                FNotice = QString::fromLatin1(kTableRepairedText).arg(ObjectName());
            } else if (mine) {
                // The ID is padded to eight digits to match the file name: 42 gives
                // stat_00000042_invalid.dat.
                FNotice = QString::fromLatin1(kTableSetAsideText)
                              .arg(ObjectName(), QString::number(id).rightJustified(8, u'0'));
            } else {
                // A damaged filter table calls for a new read whether it was repaired or set
                // aside, since the filter amounts depend on it.
                reread = true;
            }
        }
        if (reread) {
            // FLoad keeps the previous result until the second read is applied.
            StartJob();
            return;
        }
    }
    // A cancelled read is incomplete, so the previous figures are kept.
    if (load.State == TStatLoadState::Cancelled)
        return;
    FLoad = std::move(load);
    ApplyLoad();
}

void TfrmStatView::ApplyLoad() {
    std::vector<QString> names;
    // The names are collected when the result is shown; StartJob asked the same method for the IDs
    // alone.
    FilterIds(&names);
    FSummary = BuildSummary(ObjectName(), FLoad, FPeriod, names, DriverMode());
    ShowSummary();
    UpdateLegend();
    UpdateGraph();
    UpdateZoomButtons();
    if (!FNotice.isEmpty())
        StatusBar->showMessage(FNotice);
}

void TfrmStatView::ShowSummary() {
    const bool filter = FFilterId >= 0;
    lblDiagramName->setText(
        (filter ? LoadStr(sFilterCaption) + QLatin1Char(' ') : QStringLiteral("Diagram: ")) +
        FSummary.Title);
    lblInBCap->setText(FSummary.InCaption);
    lblOutBCap->setText(FSummary.OutCaption);
    lblDInB->setText(FSummary.In);
    lblDOutB->setText(FSummary.Out);
    lblDInP->setText(FSummary.PacketsIn);
    lblDOutP->setText(FSummary.PacketsOut);
    lblSince->setText(FSummary.Since);
    lblFilters->setText(FSummary.FiltersHeading);
    lblFUnits->setText(FSummary.UnitName);
    lvFilters->clear();
    // Each item adds itself to the list and is owned by it, so the clear above deletes the old
    // ones.
    for (const TStatSummary::TFilterLine& line : FSummary.Filters)
        new QTreeWidgetItem(lvFilters, {line.Name, line.Amount});
    // A filter has no filters below it, so the lower part of the page is hidden for one.
    for (QWidget* w : std::initializer_list<QWidget*>{lblFilters, lblFUnits, lvFilters})
        w->setVisible(!filter);
    // A filter's figures while the driver engine is off: shown, but greyed.
    const bool grey = filter && !DriverMode();
    for (QLabel* l : {lblInBCap, lblDInB, lblOutBCap, lblDOutB, lblInPCap, lblDInP, lblOutPCap,
                      lblDOutP, lblSinceCap, lblSince})
        l->setEnabled(!grey);
}

// ---- period ---------------------------------------------------------------------------------

void TfrmStatView::PeriodComboActivated(int index) {
    SetPeriodItem(index, true);
}

// Makes a period item current for both boxes and reads its statistics. With byUser, the custom
// item asks for a period first; without it, FCustom has already been set by the caller, as
// SetCustomPeriod does for zooming.
void TfrmStatView::SetPeriodItem(int item, bool byUser) {
    item = std::clamp(item, 0, piCount - 1);
    if (item == piCustom && byUser) {
        // The dialog starts from the range marked in the graph, or from the shown period when
        // nothing is marked.
        TStatPeriod asked = HasSelection() ? FSelSpan : FPeriod;
        bool ok = false;
        // A callback in the environment takes the place of the dialog and changes the period it is
        // given.
        if (FEnv.AskPeriod) {
            ok = FEnv.AskPeriod(asked);
        } else {
            TfrmPeriod dialog(this);
            dialog.SetPeriod(asked);
            ok = dialog.exec() == QDialog::Accepted;
            asked = dialog.Period();
        }
        if (!ok) {
            // A cancelled dialog goes back to the last named period.
            item = FLastItem;
        } else {
            FCustom = ClampPeriod(asked);
        }
    }
    if (item == piCustom && !byUser)
        FCustom = ClampPeriod(FCustom);
    FItem = item;
    // The custom item is not remembered, so a cancelled dialog has a named period to return to.
    if (item != piCustom)
        FLastItem = item;
    for (QComboBox* box : {cbPeriod, cbPeriod_}) {
        const QSignalBlocker block(box);
        box->setCurrentIndex(item);
    }
    PeriodChanged();
}

void TfrmStatView::SetCustomPeriod(const TStatPeriod& period) {
    FCustom = period;
    SetPeriodItem(piCustom, false);
}

void TfrmStatView::PeriodChanged() {
    FPeriod = PeriodOfItem(FItem, ToDateTime(Clock().Now()), LocaleFirstDayOfWeek(), FCustom);
    ClearSelection();
    // Without a selected diagram Reload returns early, which is why the period, the buttons and
    // the legend are also brought up to date here.
    Reload(true);
    UpdateZoomButtons();
    UpdateLegend();
}

void TfrmStatView::UpdateZoomButtons() {
    btnZoomIn->setEnabled(!Computing() && CanZoomIn(FPeriod, HasSelection()));
    btnZoomOut->setEnabled(!Computing() && CanZoomOut(FPeriod));
    const QString wait = QStringLiteral(": wait until the statistics are read");
    // The tooltip explains a disabled button: a running read is given as the reason first, and the
    // limit of the period otherwise.
    btnZoomIn->setToolTip(btnZoomIn->isEnabled() ? QStringLiteral("Zoom in")
                          : Computing()
                              ? QStringLiteral("Zoom in") + wait
                              : QStringLiteral("Zoom in: the period is already 5 minutes"));
    btnZoomOut->setToolTip(btnZoomOut->isEnabled() ? QStringLiteral("Zoom out")
                           : Computing()
                               ? QStringLiteral("Zoom out") + wait
                               : QStringLiteral("Zoom out: a period reaches at most 549 days"));
}

void TfrmStatView::ZoomIn() {
    if (!CanZoomIn(FPeriod, HasSelection()))
        return;
    const TStatPeriod selection = FSelSpan;
    // The qualified name picks the free function; a plain ZoomIn would mean this method. A marked
    // range is passed along as the target of the zoom, and null means that there is none.
    SetCustomPeriod(::skv::ZoomIn(FPeriod, HasSelection() ? &selection : nullptr));
}

void TfrmStatView::ZoomOut() {
    if (!CanZoomOut(FPeriod))
        return;
    SetCustomPeriod(::skv::ZoomOut(FPeriod));
}

void TfrmStatView::ScrollBy(int steps) {
    // Steps add up until the timer fires: three wheel steps in quick succession shift the period
    // by 3 with one read.
    FPendingShift += steps;
    {
        const QSignalBlocker block(sbTime);
        // Back to the middle with signals blocked, so that the reset is not taken for another step
        // and the full travel is free again.
        sbTime->setValue(kScrollMiddle);
    }
    FScrollTimer.start();
}

void TfrmStatView::ScrollTimerTimeout() {
    FScrollTimer.stop();
    // Steps in opposite directions may have cancelled each other out, and then nothing needs
    // reading.
    if (FPendingShift == 0)
        return;
    // The shift starts from the shown period, whichever item it came from, and the result becomes
    // the custom period. FLastItem is left alone and still names the period shown before.
    FCustom = ShiftPeriod(FPeriod, FPendingShift, TimeGrowsRight());
    FPendingShift = 0;
    FItem = piCustom;
    for (QComboBox* box : {cbPeriod, cbPeriod_}) {
        const QSignalBlocker block(box);
        box->setCurrentIndex(piCustom);
    }
    // The handler runs PeriodChanged, which takes the new period from FCustom because FItem is now
    // piCustom.
    PostMessage(this, WM_STAT_PERIOD_SHIFTED);
}

// ---- graph ----------------------------------------------------------------------------------

bool TfrmStatView::TimeGrowsRight() const {
    // Read from the settings at each call, so the drawing and the mouse mapping follow a change.
    // When the flag is set, later times lie to the right.
    return DataRec().RightToLeft;
}

int TfrmStatView::GraphWidth() const {
    return pbGraph->width();
}

TGraphMapping TfrmStatView::Mapping() const {
    return TGraphMapping{FPeriod, GraphWidth(), TimeGrowsRight()};
}

QImage TfrmStatView::GraphPicture() const {
    TStatGraphModel m;
    m.Period = FPeriod;
    // The rows are passed by pointer to avoid a copy; FLoad must not change while the picture is
    // drawn.
    m.Rows = &FLoad.Rows;
    m.Scale = FLoad.Scale;
    m.ShowIn = FShowIn;
    m.ShowOut = FShowOut;
    m.TimeGrowsRight = TimeGrowsRight();
    m.Busy = Computing();
    m.Background = FBackground;
    m.Input = FInput;
    m.Output = FOutput;
    m.SelX1 = FSelX1;
    m.SelX2 = FSelX2;
    return DrawStatGraph(m, pbGraph->size());
}

void TfrmStatView::UpdateGraph() {
    FGraph->Invalidate();
}

void TfrmStatView::ClearSelection() {
    // The range from 0 to -1 is empty and stands for no selection; a drag start of -1 means that
    // no drag is running.
    FSelX1 = 0;
    FSelX2 = -1;
    FDragStart = -1;
    FSelTotals = {};
    UpdateLegend();
    UpdateGraph();
    UpdateZoomButtons();
}

void TfrmStatView::GraphMousePress(int x) {
    if (Computing() || x > GraphWidth() - kSelectableMargin)
        return;
    // Must come before the lines below, because it resets the very fields that they set.
    ClearSelection();
    FDragStart = x;
    FSelX1 = FSelX2 = x;
    UpdateGraph();
}

void TfrmStatView::GraphMouseMove(int x, bool buttonDown) {
    const TGraphMapping map = Mapping();
    const int right = GraphWidth() - kValueAxisWidth - 1;
    // In a very narrow window the right limit would be negative; the inner max keeps the bounds of
    // the clamp in order.
    x = std::clamp(x, 0, std::max(0, right));
    if (buttonDown && FDragStart >= 0) {
        // Sorting the two ends lets the user drag to the left as well as to the right.
        FSelX1 = std::min(FDragStart, x);
        FSelX2 = std::max(FDragStart, x);
        double a = map.Time(FSelX1), b = map.Time(FSelX2);
        // When time grows to the left, the left pixel is the later time, so the two are swapped
        // for display.
        if (a > b)
            std::swap(a, b);
        StatusBar->showMessage(StatDateTimeText(a) + QStringLiteral(" - ") + StatDateTimeText(b));
        UpdateGraph();
        return;
    }
    // While a range is marked the status bar keeps its sums, and moving the pointer does not
    // overwrite them.
    if (!HasSelection())
        StatusBar->showMessage(StatDateTimeText(map.Time(x)));
}

void TfrmStatView::GraphMouseRelease(int x) {
    if (FDragStart < 0)
        return;
    // Takes the release point as the last step of the drag, with the same clamping as any other
    // move.
    GraphMouseMove(x, true);
    // The drag must be over before UpdateLegend runs, which shows a selection only when no drag is
    // active.
    FDragStart = -1;
    const TGraphMapping map = Mapping();
    // The marked times are moved to the bounds of the rows; without rows an empty list is passed
    // in.
    const TStatPeriod span = SnapSelection(FLoad.HasRows ? FLoad.Rows : std::vector<TStatViewRow>{},
                                           map.Time(FSelX1), map.Time(FSelX2));
    const int x1 = std::min(map.X(span.Start), map.X(span.End));
    const int x2 = std::max(map.X(span.Start), map.X(span.End));
    // A span narrower than one pixel cannot be shown, so a plain click may simply remove the old
    // selection.
    if (x2 - x1 < 1) {
        ClearSelection();
        return;
    }
    FSelX1 = x1;
    FSelX2 = x2;
    FSelSpan = span;
    // The sums of exactly the span the legend names (the rows it snapped to), not of the
    // pixels inside it: a pixel may hold hours of rows.
    const TStatPeriod sum = SelectionSumBounds(span);
    // Without a store the sums stay at their reset values.
    FSelTotals = {};
    if (FEnv.Store)
        FEnv.Store->SumRange(FFilterId >= 0 ? FFilterId : FDiagramId, FSelTotals, sum.Start,
                             sum.End);
    StatusBar->showMessage(StatDateTimeText(span.Start) + QStringLiteral(" - ") +
                           StatDateTimeText(span.End) + QLatin1Char(' ') + LoadStr(sInput) +
                           QStringLiteral(": ") + FormatBytes(buAuto, FSelTotals.BytesIn) +
                           QLatin1Char(' ') + LoadStr(sOutput) + QStringLiteral(": ") +
                           FormatBytes(buAuto, FSelTotals.BytesOut));
    UpdateLegend();
    UpdateGraph();
    UpdateZoomButtons();
}

void TfrmStatView::SetDirections(bool in, bool out) {
    // Both off: the other one comes back on.
    if (!in && !out) {
        // FShowIn still holds the state before the click. If input was on, it is the one just
        // switched off, so output comes back; otherwise input does.
        if (FShowIn)
            out = true;
        else
            in = true;
    }
    FShowIn = in;
    FShowOut = out;
    // Setting the state from code emits no clicked signal, so the button handlers do not call this
    // method again.
    btnInput->setChecked(in);
    btnOutput->setChecked(out);
    UpdateLegend();
    UpdateGraph();
}

void TfrmStatView::SetLegendVisible(bool visible) {
    // Keeps the button in step when the legend is hidden by a double click and not by the button.
    btnLegend->setChecked(visible);
    pnlLegend->setVisible(visible);
}

void TfrmStatView::UpdateLegend() {
    // During a drag the legend stays with the whole period, because the sums of the selection are
    // known only after the release.
    const bool selection = HasSelection() && FDragStart < 0;
    FLegend = selection ? BuildLegend(FSelSpan, true, FSelTotals.BytesIn, FSelTotals.BytesOut,
                                      FShowIn, FShowOut)
                        : BuildLegend(FPeriod, false, FLoad.Totals.BytesIn, FLoad.Totals.BytesOut,
                                      FShowIn, FShowOut);
    auto label = [this](const char* n) {
        return pnlLegend->findChild<QLabel*>(QString::fromLatin1(n));
    };
    label("lblLegHeading")->setText(FLegend.Heading);
    label("lblLegFromCap")->setText(FLegend.FromCaption);
    label("lblLegFrom")->setText(FLegend.From);
    label("lblLegToCap")->setText(FLegend.ToCaption);
    label("lblLegTo")->setText(FLegend.To);
    label("lblLegInCap")->setText(FLegend.InCaption);
    label("lblLegIn")->setText(FLegend.In);
    label("lblLegOutCap")->setText(FLegend.OutCaption);
    label("lblLegOut")->setText(FLegend.Out);
    for (const char* n : {"lblLegInSwatch", "lblLegInCap", "lblLegIn"})
        label(n)->setVisible(FShowIn);
    for (const char* n : {"lblLegOutSwatch", "lblLegOutCap", "lblLegOut"})
        label(n)->setVisible(FShowOut);
    auto swatch = [](QLabel* l, TColor c) {
        QPalette p = l->palette();
        // The colour value holds red in its lowest byte, then green, then blue: 0x000000C0 is a
        // dark red and 0x0000A000 a green.
        p.setColor(QPalette::Window, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
        l->setPalette(p);
    };
    swatch(label("lblLegInSwatch"), FInput);
    swatch(label("lblLegOutSwatch"), FOutput);
    // The height follows the legend's content, so hiding a direction leaves no empty lines.
    pnlLegend->resize(186, FLegend.Height());
}

// ---- colour schemes -------------------------------------------------------------------------

void TfrmStatView::FillSchemes() {
    // The choice is kept by name across a refill. On the first call the box is empty and the
    // default entry is taken.
    const QString chosen = cbScheme->count() > 0 ? cbScheme->currentText() : QString();
    const QSignalBlocker block(cbScheme);
    cbScheme->clear();
    cbScheme->addItem(QLatin1Char('<') + LoadStr(sDefault) + QLatin1Char('>'));
    QStringList names;
    TColorSchemes* schemes = FEnv.Manager ? FEnv.Manager->ColorSchemes.get() : nullptr;
    // Starts at 1 because scheme 0 is represented by the default entry added above.
    for (int i = 1; schemes && i < schemes->Count(); ++i)
        names.append(schemes->Items(i).Name);
    // After sorting, a position in the box no longer matches a position in the scheme list, so
    // ChooseScheme looks schemes up by name.
    names.sort(Qt::CaseInsensitive);
    cbScheme->addItems(names);
    const int found = chosen.isEmpty() ? 0 : cbScheme->findText(chosen, Qt::MatchExactly);
    // A name that has disappeared gives -1, which becomes the default entry.
    cbScheme->setCurrentIndex(std::max(0, found));
    ChooseScheme(cbScheme->currentText());
}

void TfrmStatView::ChooseScheme(const QString& name) {
    TColorSchemes* schemes = FEnv.Manager ? FEnv.Manager->ColorSchemes.get() : nullptr;
    const int index = cbScheme->findText(name, Qt::MatchExactly);
    {
        const QSignalBlocker block(cbScheme);
        cbScheme->setCurrentIndex(std::max(0, index));
    }
    // These colours are used when there is no manager or its scheme list is empty.
    TColorScheme fallback;
    fallback.BackgroundColor = 0x00FFFFFF;
    fallback.InputColor = 0x0000A000;
    fallback.OutputColor = 0x000000C0;
    const TColorScheme* scheme = &fallback;
    if (schemes && schemes->Count() > 0) {
        scheme = &schemes->Items(0);
        // Index 0 is the default entry and -1 an unknown name; both keep scheme 0.
        if (index > 0)
            if (const TColorScheme* s = schemes->FindByName(name))
                scheme = s;
    }
    FBackground = scheme->BackgroundColor;
    FInput = scheme->InputColor;
    FOutput = scheme->OutputColor;
    FAverage = scheme->AverageColor;
    UpdateLegend();
    UpdateGraph();
}

QString TfrmStatView::SchemeName() const {
    return cbScheme->currentText();
}

void TfrmStatView::SaveWindowSettings() {
    // The default entry is saved by its translated caption. If the caption differs in another
    // language it is not found on loading, and ChooseScheme ends at the default entry all the
    // same.
    RegWriteString(THiveRoot::CurrentUser, kFormsKey, kWindowName + QStringLiteral(".ColorScheme"),
                   SchemeName());
    RegWriteDWord(THiveRoot::CurrentUser, kFormsKey, kWindowName + QStringLiteral(".pnlTree"),
                  uint32_t(std::max(0, pnlTree->width())));
}

void TfrmStatView::LoadWindowSettings() {
    const QString scheme = RegReadString(THiveRoot::CurrentUser, kFormsKey,
                                         kWindowName + QStringLiteral(".ColorScheme"));
    if (!scheme.isEmpty())
        ChooseScheme(scheme);
    const int64_t width =
        RegReadDWord(THiveRoot::CurrentUser, kFormsKey, kWindowName + QStringLiteral(".pnlTree"));
    // A width outside 1 to 1999 is ignored and the sizes set by the constructor stay. The notebook
    // gets the rest of the window but is asked for at least 100: a tree of 170 in a window of 640
    // leaves 470.
    if (width > 0 && width < 2000)
        if (auto* splitter = qobject_cast<QSplitter*>(pnlTree->parentWidget()))
            splitter->setSizes({int(width), std::max(100, this->width() - int(width))});
}

// ---- window ---------------------------------------------------------------------------------

void TfrmStatView::ShowPage(int page) {
    Notebook->setCurrentIndex(std::clamp(page, 0, 2));
    if (page == spGraph)
        UpdateGraph();
}

int TfrmStatView::Page() const {
    return Notebook->currentIndex();
}

QString TfrmStatView::StatusText() const {
    return StatusBar->currentMessage();
}

void TfrmStatView::ShowFor(TDiagram* diagram) {
    // Noted before FDiagramId is overwritten below, so that a call without a diagram can select
    // the previous object again.
    const int64_t previousDiagram = FDiagramId;
    const int64_t previousFilter = FFilterId;
    BuildTree();
    FDiagramId = -2; // whatever gets selected is read afresh
    if (diagram)
        SelectObject(diagram->ID, -1);
    else
        SelectObject(previousDiagram, previousFilter);
    show();
    if (isMinimized())
        showNormal();
    // Raising the window waits for a short timer, which gives the event loop time to process the
    // show first.
    FForegroundTimer.start();
}

void TfrmStatView::CloseNow() {
    // The read has to stop first, because closeEvent refuses to close while one is running.
    CancelJob();
    if (gInstance == this)
        gInstance = nullptr;
    close();
}

bool TfrmStatView::event(QEvent* e) {
    const int type = static_cast<int>(e->type());
    // The message numbers are used as event types and must form one unbroken block between these
    // two constants; everything outside it goes to the base class.
    if (type < WM_STAT_SELECTION || type > WM_STAT_REPAINT_TREE)
        return QWidget::event(e);
    const auto* posted = dynamic_cast<const TPostedEvent*>(e);
    switch (type) {
    case WM_STAT_SELECTION:
        TreeSelectionChanged();
        break;
    case WM_STAT_PERIOD_SHIFTED:
        PeriodChanged();
        break;
    case WM_STAT_REFRESH:
        // A non-zero WParam asks for the marked range to be cleared as well. The common page has
        // no figures to refresh.
        if (Page() != spCommon)
            Reload(posted && posted->WParam != 0);
        break;
    case WM_STAT_DIAGRAMS_CHANGED: {
        const int64_t diagram = FDiagramId;
        const int64_t filter = FFilterId;
        BuildTree();
        // No tree item carries -2, so the object is read again even if it is the one already
        // shown. If it was deleted, SelectObject falls back to the root.
        FDiagramId = -2;
        SelectObject(diagram, filter);
        break;
    }
    case WM_STAT_SCHEMES_CHANGED:
        FillSchemes();
        break;
    case WM_STAT_REPAINT_TREE:
        PaintTree();
        break;
    default:
        break;
    }
    return true;
}

bool TfrmStatView::eventFilter(QObject* watched, QEvent* e) {
    // A double click on the legend hides it, as its button does.
    if (watched == pnlLegend && e->type() == QEvent::MouseButtonDblClick) {
        SetLegendVisible(false);
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void TfrmStatView::closeEvent(QCloseEvent* e) {
    if (Computing()) {
        // The window stays open while a read runs; CloseNow is the way to close it at any time.
        e->ignore();
        return;
    }
    SaveWindowSettings();
    // Qt deletes the window later, from the event loop. Clearing the pointer now makes an
    // OpenStatView in between create a new window and not reuse the closing one.
    if (gInstance == this)
        gInstance = nullptr;
    e->accept();
}

} // namespace skv

namespace skv {

TfrmStatView* OpenStatView(const TStatViewEnv& env, TDiagram* diagram) {
    // An open window is reused and keeps the environment it was created with; env counts only for
    // a new window.
    if (TfrmStatView* open = TfrmStatView::Instance()) {
        if (open->isMinimized()) {
            open->showNormal();
        } else if (diagram) {
            open->SelectObject(diagram->ID, -1);
        }
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* view = new TfrmStatView(env);
    // Applied before ShowFor, so the names and figures that ShowFor fills in are written after the
    // translated texts.
    ApplyLanguage(view);
    view->ShowFor(diagram);
    return view;
}

} // namespace skv
