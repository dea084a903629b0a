/*
 * Builds the main window and its four pages in code, keeps the rows of the diagram list in step
 * with the diagrams, and takes the settings over when OK is clicked. FormCreate runs from the
 * constructor; FormShow runs once, at the first show, and fills the choice lists before it loads
 * the controls. A diagram points to its row through ListItem while the row holds only the
 * diagram's ID, so both sides must be renewed whenever rows are rebuilt or exchanged. Tray clicks,
 * ticks and notifications arrive as posted events through event(). Closing goes through FCore,
 * which calls FormClose back before the rest is shut down.
 */
#include "program/shell/MainForm.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/CountManager.h"
#include "program/notify/DiagramConditions.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/Notifier.h"
#include "program/platform/Clock.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"
#include "program/shell/AboutBox.h"
#include "program/shell/HotKey.h"
#include "program/shell/LanguageFile.h"
#include "program/shell/LanguageList.h"
#include "program/shell/MainStatStore.h"
#include "program/shell/Settings.h"
#include "program/shell/ShellIntegration.h"
#include "program/shell/ShellIntegrationViews.h"
#include "program/shell/Startup.h"
#include "program/shell/StringTable.h"
#include "program/shell/Trace.h"
#include "program/shell/TrayIcon.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace skv {

namespace {

const QString kCrLf = QStringLiteral("\r\n");
QString Product() {
    return QString::fromLatin1(kProductName);
}

// With the fixed width of 522 a window at x = -1000 ends at -478, left of a primary screen that
// starts at 0. The window is parked there before it is hidden, and Parked() later tells the
// handlers that it should go back into hiding.
constexpr int kParkedLeft = -1000;
constexpr int kTickMs = 200;
// Every change to the list restarts this wait, so a burst of changes leads to one save, a second
// after the last of them.
constexpr int kSaveListMs = 1000;
constexpr int kHideTimerMs = 1000;
constexpr int kToggleWidth = 20; // the state image's column of a row

// Roles of a row.
constexpr int kDiagramIdRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;
// Kept in the row so that SetRowState can draw the icon again without looking up the diagram.
constexpr int kKindImageRole = Qt::UserRole + 3;

// String numbers.
enum : int {
    sPageCaptions = 50,
    sNewDiagram = 145,
    sDeleteDiagram = 142,
    sDeleteStatsWarning = 162,
    sHotKeyFailed = 141,
    sExitQuestion = 65,
    sNoDiagrams = 184,
    sCantStart = 172,
    sNoDriverSwitch = 173,
    sNotSupported = 174,
    sReinstall = 175,
    sStandardWarning = 176,
    sStandardQuestion = 177,
    sSwitchError = 178,
    sSelectFolder = 179,
};

// Two string numbers, not texts: they are looked up each time a page is shown, so the header
// follows a change of language.
struct TPageHeader {
    int Caption;
    int Description;
};
// Indexed by the tab's position, so the order must match the addTab calls in BuildWindow, and a
// fifth page needs an entry here as well as a wider range check in PageChanged.
constexpr TPageHeader kPageHeaders[] = {{50, 51}, {52, 53}, {148, 54}, {292, 293}};

// One row picture: the state box (0 disabled, 1 enabled) and the kind's image beside it.
QIcon RowIcon(bool enabled, int kindImage) {
    // The state box takes x 2 to 14 and the kind's image starts at x 20. That split is what
    // kToggleWidth tests clicks against and what BuildWindow relies on when it cuts the right half
    // out for the header.
    QPixmap picture(36, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(Qt::white);
    p.drawRect(2, 2, 12, 12);
    if (enabled) {
        p.setPen(QPen(QColor(0x10, 0x80, 0x10), 2));
        p.drawLine(4, 8, 7, 11);
        p.drawLine(7, 11, 12, 4);
    }
    static const QColor kKindColors[] = {Qt::darkBlue,    Qt::darkGreen,  Qt::darkRed, Qt::darkCyan,
                                         Qt::darkMagenta, Qt::darkYellow, Qt::gray};
    // Keeps the index inside the seven colours: 9 is drawn as 6 (gray), a negative number as 0
    // (dark blue).
    const QColor c = kKindColors[std::clamp(kindImage, 0, 6)];
    p.setPen(c);
    p.setBrush(c.lighter(170));
    p.drawRect(20, 2, 13, 12);
    p.fillRect(22, 9, 3, 4, c);
    p.fillRect(26, 6, 3, 7, c);
    p.fillRect(30, 4, 2, 9, c);
    p.end();
    return QIcon(picture);
}

// The page header strip: a vertical two-colour gradient in at most 256 bands.
class TGradientBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor top(221, 236, 254), bottom(129, 169, 226);
        // No more bands than pixels, so no band is empty, and at least one for a height of 0. The
        // 35 pixel header gets 35 bands of one pixel each.
        const int h = height(), bands = std::min(256, std::max(1, h));
        for (int i = 0; i < bands; ++i) {
            // Each band ends exactly where the next begins, so integer rounding leaves neither
            // gaps nor overlaps.
            const int y0 = i * h / bands, y1 = (i + 1) * h / bands;
            // The first band gets the top colour and the last one the bottom colour exactly. Red
            // with 35 bands: band 17 gives 221 + (-92 * 17) / 34 = 175. The inner max avoids a
            // division by zero when there is a single band.
            auto mix = [&](int a, int b) { return a + (b - a) * i / std::max(1, bands - 1); };
            p.fillRect(0, y0, width(), y1 - y0,
                       QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                              mix(top.blue(), bottom.blue())));
        }
    }
};

// Returns the widget in its own type, so that it can be created, named and stored in a typed
// member in one expression.
template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace

// ---- free helpers ----------------------------------------------------------------------------

QString NewDiagramName(const TDiagramList& list) {
    // Takes the lowest number that is free: with numbers 1 and 3 in use the result ends in 2. The
    // comparison is exact, so a name that differs in case counts as free. The search ends because
    // the list is finite.
    const QString base = LoadStr(sNewDiagram) + QLatin1Char(' ');
    for (int n = 1;; ++n) {
        const QString name = base + QString::number(n);
        bool taken = false;
        for (int i = 0; i < list.Count() && !taken; ++i)
            taken = list.Items(i).Name == name;
        if (!taken)
            return name;
    }
}

// Blank text stays empty, which ApplyStatFolder takes as a request for the default folder. "
// /data/stats " becomes "/data/stats/", while a text that already ends in "/" only loses its outer
// spaces.
QString NormaliseStatFolder(const QString& text) {
    QString folder = text.trimmed();
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

// Tests by doing: the folder is created when it is missing, then a small file is written and
// removed. A folder created here stays, even if the caller gives up afterwards.
bool FolderWritable(const QString& folder) {
    QString dir = folder;
    // Stops at one character, so the root folder "/" survives as it is.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return false;
    // A fresh name every try; NewOnly never opens a file that is already there.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = QStringLiteral("%1/$$$temp%2$$$.tmp")
                                 .arg(dir)
                                 .arg(QRandomGenerator::global()->bounded(2147483647));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // An existing file means only that the random name was taken, so another is tried. Any
            // other failure to open means that the folder can't be written to.
            if (file.exists())
                continue;
            return false;
        }
        const bool written = file.write("test", 4) == 4;
        file.close();
        // Removing comes first in the expression, so the test file is deleted even when writing it
        // failed.
        return file.remove() && written;
    }
    // Sixteen taken names in a row count as not writable.
    return false;
}

// The values count steps of a fifth of a second: 5 minutes are 5 * 60 * 5 = 1500, one day is
// 432000. They must stay in ascending order, because StatPeriodIndex takes the first one that is
// large enough, and ApplySettings uses the box's index to pick from this same list.
std::vector<TChoice> StatPeriodChoices() {
    const QString minutes = LoadStr(163), hours = LoadStr(164);
    return {{QStringLiteral("1 ") + LoadStr(107), 300},
            {QStringLiteral("5 ") + minutes, 1500},
            {QStringLiteral("15 ") + minutes, 4500},
            {QStringLiteral("30 ") + minutes, 9000},
            {QStringLiteral("1 ") + LoadStr(108), 18000},
            {QStringLiteral("3 ") + hours, 54000},
            {QStringLiteral("6 ") + hours, 108000},
            {QStringLiteral("1 ") + LoadStr(165), 432000}};
}

// The position in the list is not the stored value: the first entry stores 4, the second 0. Code
// that saves or loads the setting has to go through Value, as ApplySettings and ResetPeriodIndex
// do.
std::vector<TChoice> ResetPeriodChoices() {
    return {{LoadStr(167), 4},
            {LoadStr(168), 0},
            {LoadStr(169), 1},
            {LoadStr(170), 2},
            {LoadStr(171), 3}};
}

// Rounds up to the next choice on offer: 2000 selects 4500, index 2. A stored 0 counts as 1500,
// and a value above 432000 falls back to index 1, which is 1500 as well.
int StatPeriodIndex(int32_t statPeriod) {
    const int32_t wanted = statPeriod == 0 ? 1500 : statPeriod;
    const auto choices = StatPeriodChoices();
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].Value >= wanted)
            return static_cast<int>(i);
    return 1;
}

// An unknown ID selects the last entry, index 4, whose stored value is 3.
int ResetPeriodIndex(int32_t resetPeriodId) {
    const auto choices = ResetPeriodChoices();
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].Value == resetPeriodId)
            return static_cast<int>(i);
    return 4;
}

// ---- creation --------------------------------------------------------------------------------

TMainForm::TMainForm(TStartupHost& host, TMainFormEnv env, QWidget* parent)
    : QWidget(parent), FHost(host), FEnv(std::move(env)), FCore(host, this) {
    FormCreate();
}

TMainForm::~TMainForm() {
    // The notifier was built with a pointer to this window, so it goes first, while the window is
    // still whole.
    FNotifier.reset();
    if (FTray)
        FTray->Remove();
}

// Everything that must exist before the first show is made here. Choice lists, diagram rows and
// control values wait for FormShow, and so does registering the hot key.
void TMainForm::FormCreate() {
    // Comes before PageChanged(0) below, which already takes its header texts from the string
    // table.
    StringTable().FillBuiltInIfEmpty();
    // Both busy flags stay set until the end of FormShow, where they are cleared together.
    FBusy = true;
    FCore.SetBusy(true);
    // FCore calls this on its way down, so the window cleans up in the same way whether closing
    // began in RequestClose or in OnQueryEndSession.
    FCore.SetBeforeClose([this] { FormClose(); });
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(Product());
    BuildWindow();
    FTray = std::make_unique<TProgramTray>(this, FEnv.UseTray, this);
    // The menu's state depends on settings and on the engine mode, which can change at any time,
    // so it is worked out each time the menu is about to open.
    connect(FTray->Menu(), &QMenu::aboutToShow, this, [this] {
        TCountManager* m = FEnv.Manager;
        FTray->PrepareMenu(MainIconShown(), m && m->DriverMode && m->SocketProcessingOn,
                           DataRec().ClickThru && OsProfile().IsXPPlus);
    });
    connect(FTray->Item("pmiNew"), &QAction::triggered, this, [this] { NewDiagram(); });
    // FClickedIconId was stored by OnTrayCallback when the icon was clicked. EditDiagram works on
    // the selected row, so the diagram's row is made current first.
    connect(FTray->Item("pmiProperties"), &QAction::triggered, this, [this] {
        TDiagram* d = FEnv.List ? FEnv.List->FindByIconId(FClickedIconId) : nullptr;
        if (d && d->ListItem) {
            lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(d->ListItem));
            EditDiagram();
        }
    });
    connect(FTray->Item("miReset"), &QAction::triggered, this, [this] {
        if (TDiagram* d = FEnv.List ? FEnv.List->FindByIconId(FClickedIconId) : nullptr)
            d->Recv = d->Sent = d->PacketsIn = d->PacketsOut = 0;
    });
    connect(FTray->Item("pmiHideDiagram"), &QAction::triggered, this, [this] {
        if (TDiagram* d = FEnv.List ? FEnv.List->FindByIconId(FClickedIconId) : nullptr) {
            // The row is fetched before disabling, because DisableFromList can ask a question, and
            // the diagram may be gone when the box closes. Contains is therefore asked before the
            // row is touched.
            auto* row = static_cast<QTreeWidgetItem*>(d->ListItem);
            DisableFromList(*d, true);
            if (row && FEnv.List->Contains(d))
                SetRowState(row, false);
        }
    });
    connect(FTray->Item("miClickThru"), &QAction::triggered, this, [this] {
        if (FEnv.Manager)
            FEnv.Manager->SetClickThrough(false);
    });
    connect(FTray->Item("pmiOptions"), &QAction::triggered, this, [this] {
        BringDiagramWindows(false);
        ShowMainWindow();
    });
    connect(FTray->Item("miStats"), &QAction::triggered, this, [this] {
        BringDiagramWindows(false);
        TDiagram* d = FEnv.List ? FEnv.List->FindByIconId(FClickedIconId) : nullptr;
        // The ID sent is 0 when the icon that was clicked belongs to no diagram in the list.
        PostMessage(this, WM_SHOW_STATISTICS, d ? d->ID : 0);
    });
    connect(FTray->Item("miConnections"), &QAction::triggered, this, [this] {
        BringDiagramWindows(false);
        PostMessage(this, WM_SHOW_CONNECTIONS);
    });
    connect(FTray->Item("pmiAboutSKV"), &QAction::triggered, this, [this] { ShowAbout(); });
    connect(FTray->Item("pmiExit"), &QAction::triggered, this, [this] { RequestClose(); });

    // The notify window and the notifier are in place before the diagrams are started, so that
    // whatever a starting diagram reports already has a receiver.
    if (FEnv.Manager)
        FEnv.Manager->SetNotifyWindow(this);
    // Without a list there is no notifier at all; the handlers that use FNotifier test it for
    // null. Conditions are found by diagram ID and number, not by pointer, so one that was deleted
    // in the meantime isn't touched.
    if (FEnv.List)
        FNotifier =
            std::make_unique<TNotifier>(this, [list = FEnv.List](int32_t id, uint64_t number) {
                return FindCondition(*list, id, number);
            });
    if (FEnv.Manager)
        FEnv.Manager->StartAllDiagrams();

    // Placement: parked off-screen when the program starts hidden in the tray.
    const QSize screen =
        QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->size() : QSize();
    // A quarter of the free height goes above the window: on a screen 1080 high that is (1080 -
    // 328) / 4 = 188. A parked window gets the same top, so ShowMainWindow has to correct only the
    // x position.
    const int top = (screen.height() - height()) / 4;
    // Hidden start needs at least one enabled diagram; otherwise nothing of the program would be
    // on display but its icon. FormShow tests the same condition to do the actual hiding, so the
    // two must stay alike.
    const bool parked = DataRec().HideOnStart && AnyEnabled();
    move(parked ? kParkedLeft : (screen.width() - width()) / 2, top);

    FSaveList.setObjectName(QStringLiteral("tmSaveList"));
    FSaveList.setInterval(kSaveListMs);
    connect(&FSaveList, &QTimer::timeout, this, &TMainForm::tmSaveListTimer);
    FHideTimer.setObjectName(QStringLiteral("HideTimer"));
    FHideTimer.setInterval(kHideTimerMs);
    // Puts a window away that is parked and counts as in the tray but is still visible. An open
    // dialog holds this back until a later tick.
    connect(&FHideTimer, &QTimer::timeout, this, [this] {
        if (!AnyDialogOpen() && FInTray && Parked() && isVisible())
            hide();
    });
    FHideTimer.start();
    Q_UNUSED(kTickMs);
    // The first tab became current when it was added, before currentChanged was connected, and
    // setting the same index again sends no signal. The header is therefore filled by a direct
    // call.
    pcMain->setCurrentIndex(0);
    PageChanged(0);

    // Only the object is made here. FormShow registers the key, so that a failure can be reported
    // once the window is up.
    FHotKey = std::make_unique<TStayOnTopHotKey>(FEnv.HotKeyDisplay, this);
    connect(FHotKey.get(), &TStayOnTopHotKey::Pressed, this, [this] { OnHotKey(); });
}

void TMainForm::BuildWindow() {
    // The placement code reads width() and height() before the window is ever shown, which works
    // because the size is fixed here.
    setFixedSize(522, 328);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 6);
    outer->setSpacing(4);

    pnlMain = Named(new TGradientBox(this), "pnlMain");
    pnlMain->setFixedHeight(35);
    auto* header = new QHBoxLayout(pnlMain);
    header->setContentsMargins(6, 2, 8, 2);
    iDList = Named(new QLabel(pnlMain), "iDList");
    // Cuts the kind's image, x 20 to 35, out of a row picture, so that the header and the rows
    // show the same drawing.
    iDList->setPixmap(RowIcon(true, 0).pixmap(36, 16).copy(20, 0, 16, 16));
    iSettings = Named(new QLabel(pnlMain), "iSettings");
    iSettings->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(16));
    lbCaption = Named(new QLabel(pnlMain), "lbCaption");
    QFont bold = lbCaption->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    lbCaption->setFont(bold);
    lblMain = Named(new QLabel(pnlMain), "lblMain");
    lblMain->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(iDList);
    header->addWidget(iSettings);
    header->addWidget(lbCaption);
    header->addStretch();
    header->addWidget(lblMain);
    outer->addWidget(pnlMain);

    pcMain = Named(new QTabWidget(this), "pcMain");
    // The order of the tabs is used as a number elsewhere: in kPageHeaders, in PageChanged, where
    // page 0 gets its own icon, and in ApplyStatFolder and StatFolderFailed, which jump to page 3.
    pcMain->addTab(BuildDiagramsPage(), QStringLiteral(" &Diagrams "));
    pcMain->addTab(BuildSettingsPage(), QStringLiteral(" &Settings "));
    pcMain->addTab(BuildAdvancedPage(), QStringLiteral("&Advanced"));
    pcMain->addTab(BuildStatsPage(), QStringLiteral("S&tatistics"));
    connect(pcMain, &QTabWidget::currentChanged, this, &TMainForm::PageChanged);
    auto* pages = new QHBoxLayout;
    pages->setContentsMargins(6, 0, 6, 0);
    pages->addWidget(pcMain);
    outer->addLayout(pages, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(6, 0, 6, 0);
    btnOk = Named(new QPushButton(QStringLiteral("OK"), this), "btnOk");
    btnOk->setDefault(true);
    btnHelp = Named(new QPushButton(QStringLiteral("&Help"), this), "btnHelp");
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnHelp);
    outer->addLayout(buttons);
    connect(btnOk, &QPushButton::clicked, this, &TMainForm::btnOkClick);
}

QWidget* TMainForm::BuildDiagramsPage() {
    auto* page = Named(new QWidget, "tsDiagrams");
    auto* layout = new QHBoxLayout(page);
    lvDiagrams = Named(new QTreeWidget(page), "lvDiagrams");
    // Without decoration and indentation the state box sits at the left edge of the row, which is
    // where lvDiagramsClick measures from.
    lvDiagrams->setRootIsDecorated(false);
    lvDiagrams->setIndentation(0);
    lvDiagrams->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvDiagrams->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvDiagrams->setSelectionMode(QAbstractItemView::SingleSelection);
    lvDiagrams->setIconSize(QSize(36, 16));
    lvDiagrams->header()->setSectionsClickable(false);
    lvDiagrams->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Parameter"), QStringLiteral("Interval")});
    const int widths[] = {180, 190, 47};
    for (int c = 0; c < 3; ++c) {
        lvDiagrams->setColumnWidth(c, widths[c]);
        SetColumnTag(lvDiagrams, c, c + 1);
    }
    lvDiagrams->setContextMenuPolicy(Qt::CustomContextMenu);
    // Mouse presses in an item view go to its viewport, not to the view itself, so the filter that
    // toggles diagrams has to sit there.
    lvDiagrams->viewport()->installEventFilter(this);
    layout->addWidget(lvDiagrams, 1);

    auto* side = new QVBoxLayout;
    btnNew = Named(new QPushButton(QStringLiteral("&New"), page), "btnNew");
    btnProperties = Named(new QPushButton(QStringLiteral("&Properties"), page), "btnProperties");
    btnRemove = Named(new QPushButton(QStringLiteral("&Remove"), page), "btnRemove");
    btnRefresh = Named(new QPushButton(QStringLiteral("Refresh &Icons"), page), "btnRefresh");
    btnUp = Named(new QToolButton(page), "btnUp");
    btnUp->setArrowType(Qt::UpArrow);
    btnDown = Named(new QToolButton(page), "btnDown");
    btnDown->setArrowType(Qt::DownArrow);
    // Both arrows stay off until UpdateButtons finds a selected row that has a neighbour to change
    // places with.
    btnUp->setEnabled(false);
    btnDown->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(btnNew), static_cast<QWidget*>(btnProperties),
                       static_cast<QWidget*>(btnRemove), static_cast<QWidget*>(btnRefresh)})
        side->addWidget(w);
    auto* arrows = new QHBoxLayout;
    arrows->addWidget(btnUp);
    arrows->addWidget(btnDown);
    side->addLayout(arrows);
    side->addStretch();
    layout->addLayout(side);

    pmDiagList = Named(new QMenu(this), "pmDiagList");
    // The action is returned so that it can be connected below; its object name is set here as
    // well.
    auto add = [this](const char* name, const char* caption) {
        QAction* a = pmDiagList->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    QAction* aNew = add("pmiDLNew", "&New diagram...");
    QAction* aProps = add("pmiDLProperties", "Diagram &Properties...");
    QFont bold = aProps->font();
    // Bold marks the action that a double-click on a row performs.
    bold.setBold(true);
    aProps->setFont(bold);
    QAction* aStats = add("miDStats", "View &statistics...");
    QAction* aRemove = add("pmiDLRemove", "&Remove diagram");
    pmDiagList->addSeparator();
    QAction* aHelp = add("pmiHelp", "&Help contents");
    aHelp->setShortcut(QKeySequence(Qt::Key_F1));
    Q_UNUSED(aHelp);

    connect(aNew, &QAction::triggered, this, [this] { NewDiagram(); });
    connect(aProps, &QAction::triggered, this, [this] { EditDiagram(); });
    connect(aRemove, &QAction::triggered, this, [this] { btnRemoveClick(); });
    connect(aStats, &QAction::triggered, this, [this] {
        // Ignored while the properties dialog is open. The selection is read when the action runs,
        // not when the menu was opened.
        if (TDiagram* d = SelectedDiagram(); d && !FInPropertiesDialog)
            PostMessage(this, WM_SHOW_STATISTICS, d->ID);
    });
    // Selection and dialog availability are read each time the menu opens. The "new" action is
    // reached by position 0, so it has to stay the first one added.
    connect(pmDiagList, &QMenu::aboutToShow, this, [this, aProps, aStats, aRemove] {
        const bool selected = SelectedDiagram() != nullptr;
        aProps->setEnabled(selected && HasPropertiesDialog());
        aStats->setEnabled(selected);
        aRemove->setEnabled(selected);
        pmDiagList->actions().at(0)->setEnabled(HasPropertiesDialog());
    });
    connect(lvDiagrams, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // A right-click selects the row under the mouse before the menu opens, so its actions
        // concern that row. On empty space the selection is dropped, which greys out the actions
        // that need a diagram.
        lvDiagrams->setCurrentItem(lvDiagrams->itemAt(at));
        if (!lvDiagrams->itemAt(at))
            lvDiagrams->clearSelection();
        pmDiagList->popup(lvDiagrams->viewport()->mapToGlobal(at));
    });
    connect(lvDiagrams, &QTreeWidget::itemSelectionChanged, this, &TMainForm::lvDiagramsSelectItem);
    connect(lvDiagrams, &QTreeWidget::itemDoubleClicked, this, [this] { EditDiagram(); });
    connect(btnNew, &QPushButton::clicked, this, [this] { NewDiagram(); });
    connect(btnProperties, &QPushButton::clicked, this, [this] { EditDiagram(); });
    connect(btnRemove, &QPushButton::clicked, this, &TMainForm::btnRemoveClick);
    connect(btnRefresh, &QPushButton::clicked, this, [this] { RefreshDiagramIcons(false); });
    connect(btnUp, &QToolButton::clicked, this, &TMainForm::btnUpClick);
    connect(btnDown, &QToolButton::clicked, this, &TMainForm::btnDownClick);

    // The tool tips explain why UpdateButtons keeps both buttons disabled when no properties
    // dialog was supplied.
    if (!HasPropertiesDialog()) {
        const QString why = QStringLiteral("The diagram properties dialog is not available.");
        btnNew->setToolTip(why);
        btnProperties->setToolTip(why);
    }
    return page;
}

namespace {
// A section header: its label and a bevel that starts 3 pixels right of it.
QLayout* SectionHeader(QWidget* page, const char* name, const QString& text) {
    auto* row = new QHBoxLayout;
    row->setSpacing(3);
    auto* label = Named(new QLabel(text, page), name);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    auto* bevel = new QFrame(page);
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    row->addWidget(label);
    row->addWidget(bevel, 1);
    return row;
}
} // namespace

QWidget* TMainForm::BuildSettingsPage() {
    auto* page = Named(new QWidget, "tsSettings");
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(SectionHeader(page, "lblLanguage", QStringLiteral("Language ")));
    cbLang = Named(new QComboBox(page), "cbLang");
    layout->addWidget(cbLang);
    layout->addLayout(SectionHeader(page, "lblProgram", QStringLiteral("Program ")));
    cbStartUp = Named(new QCheckBox(QStringLiteral("&Load at Windows startup"), page), "cbStartUp");
    cbHideOnStart =
        Named(new QCheckBox(QStringLiteral("&Hide in system tray when the program starts"), page),
              "cbHideOnStart");
    cbDisplaySplash =
        Named(new QCheckBox(QStringLiteral("&Display splash screen"), page), "cbDisplaySplash");
    cbCloseConfirm =
        Named(new QCheckBox(QStringLiteral("Confirm &closing program"), page), "cbCloseConfirm");
    for (QWidget* w :
         {static_cast<QWidget*>(cbStartUp), static_cast<QWidget*>(cbHideOnStart),
          static_cast<QWidget*>(cbDisplaySplash), static_cast<QWidget*>(cbCloseConfirm)})
        layout->addWidget(w);
    layout->addStretch();
    // The activated signal comes only from the user's choice, so filling and selecting the box in
    // FormShow doesn't load a language.
    connect(cbLang, &QComboBox::activated, this, [this](int index) {
        QString current = DataRec().CurrentLanguage;
        // The language name is passed as a local copy that the call may alter, and it is stored
        // afterwards whether or not the change succeeded.
        if (ChangeLanguage(ProgramFolder(), cbLang->itemData(index).toString(), current)) {
            DataRec().CurrentLanguage = current;
            // Texts made with LoadStr don't change by themselves: the choice lists, the rows and
            // the page header are made again after the new language is applied. Refilling the rows
            // also drops the selection.
            ApplyLanguage();
            RebuildChoiceLists();
            FillDiagramList();
            PageChanged(pcMain->currentIndex());
        }
        DataRec().CurrentLanguage = current;
    });
    return page;
}

// The four boxes stay empty here; RebuildChoiceLists fills them. For direction, values and speed
// the position in the list is what the settings are made from, so reordering those entries would
// change the meaning of saved settings.
QWidget* TMainForm::BuildAdvancedPage() {
    auto* page = Named(new QWidget, "tbAdvanced");
    auto* layout = new QGridLayout(page);
    layout->addLayout(
        SectionHeader(page, "lblApplicable", QStringLiteral("Applicable to all diagram settings ")),
        0, 0, 1, 2);
    cbDirection = Named(new QComboBox(page), "cbDirection");
    cbShowIn = Named(new QComboBox(page), "cbShowIn");
    cbSpeedIn = Named(new QComboBox(page), "cbSpeedIn");
    cbResetPeriod = Named(new QComboBox(page), "cbResetPeriod");
    auto label = [page](const char* name, const char* text, QWidget* buddy) {
        auto* l = Named(new QLabel(QString::fromLatin1(text), page), name);
        // The buddy receives the focus when the letter marked with & in the label is pressed.
        l->setBuddy(buddy);
        return l;
    };
    layout->addWidget(label("lblDirection", "Diagram &direction:", cbDirection), 1, 0);
    layout->addWidget(cbDirection, 1, 1);
    layout->addWidget(label("lblShowIn", "Show &values in:", cbShowIn), 2, 0);
    layout->addWidget(cbShowIn, 2, 1);
    layout->addWidget(label("lblSpeedIn", "Show s&peed in:", cbSpeedIn), 3, 0);
    layout->addWidget(cbSpeedIn, 3, 1);
    layout->addWidget(label("lblResetPeriod", "R&eset counters:", cbResetPeriod), 4, 0);
    layout->addWidget(cbResetPeriod, 4, 1);
    cbAlwaysOnTop =
        Named(new QCheckBox(QStringLiteral("Stay On T&op mode for diagram windows"), page),
              "cbAlwaysOnTop");
    layout->addWidget(cbAlwaysOnTop, 5, 0, 1, 2);
    hkHotKey = Named(new QKeySequenceEdit(page), "hkHotKey");
    layout->addWidget(label("lblHotKey", "&Hotkey to toggle Stay On Top mode:", hkHotKey), 6, 0);
    layout->addWidget(hkHotKey, 6, 1);
    layout->setRowStretch(7, 1);
    return page;
}

QWidget* TMainForm::BuildStatsPage() {
    auto* page = Named(new QWidget, "tbStats");
    auto* layout = new QGridLayout(page);
    layout->addLayout(SectionHeader(page, "lblEngine", QStringLiteral("Engine ")), 0, 0, 1, 3);
    cbEngine = Named(new QComboBox(page), "cbEngine");
    // The position is the engine mode: 0 runs without the driver, 1 with it. cbEngineChange
    // depends on this order.
    cbEngine->addItems({QStringLiteral("Standard"), QStringLiteral("Sievra\u00AE")});
    layout->addWidget(cbEngine, 1, 0, 1, 3);
    layout->addLayout(SectionHeader(page, "lblStatistics", QStringLiteral("Statistics ")), 2, 0, 1,
                      3);
    cbKeepStatistics =
        Named(new QCheckBox(QStringLiteral("Save diagram &statistics to folder:"), page),
              "cbKeepStatistics");
    layout->addWidget(cbKeepStatistics, 3, 0, 1, 3);
    edtStatPath = Named(new QLineEdit(page), "edtStatPath");
    sbSetPath = Named(new QToolButton(page), "sbSetPath");
    sbSetPath->setText(QStringLiteral("..."));
    layout->addWidget(edtStatPath, 4, 0, 1, 2);
    layout->addWidget(sbSetPath, 4, 2);
    cbStatPeriod = Named(new QComboBox(page), "cbStatPeriod");
    lblStatPeriod = Named(new QLabel(QStringLiteral("Statistics &period:"), page), "lblStatPeriod");
    lblStatPeriod->setBuddy(cbStatPeriod);
    layout->addWidget(lblStatPeriod, 5, 0);
    layout->addWidget(cbStatPeriod, 5, 1, 1, 2);
    btnStats = Named(new QPushButton(QStringLiteral("&Statistics..."), page), "btnStats");
    btnConnlist = Named(new QPushButton(QStringLiteral("&Connections..."), page), "btnConnlist");
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(btnStats);
    row->addWidget(btnConnlist);
    layout->addLayout(row, 6, 0, 1, 3);
    cbSockets =
        Named(new QCheckBox(QStringLiteral("Enable socket p&rocessing engine"), page), "cbSockets");
    // Not shown and not usable, but still read: LoadControls copies the manager's state into it,
    // so ApplySettings normally finds no difference and leaves socket processing alone.
    cbSockets->setVisible(false);
    cbSockets->setEnabled(false);
    layout->setRowStretch(7, 1);

    connect(cbEngine, &QComboBox::activated, this, [this] { cbEngineChange(); });
    // The period box shares the engine's handler, which returns at once while the engine is
    // unchanged. The period itself is taken over by ApplySettings when OK is clicked.
    connect(cbStatPeriod, &QComboBox::activated, this, [this] { cbEngineChange(); });
    // The toggled signal also follows a change made by code, so LoadControls reaches
    // EnableStatControls this way whenever the tick changes.
    connect(cbKeepStatistics, &QCheckBox::toggled, this, &TMainForm::EnableStatControls);
    connect(edtStatPath, &QLineEdit::editingFinished, this,
            [this] { edtStatPath->setText(NormaliseStatFolder(edtStatPath->text())); });
    connect(sbSetPath, &QToolButton::clicked, this, [this] {
        const QString chosen = BrowseForFolder(this, LoadStr(sSelectFolder), edtStatPath->text());
        // An empty result means that nothing was chosen, and the text already in the field stays.
        if (chosen.isEmpty())
            return;
        edtStatPath->setText(NormaliseStatFolder(chosen));
        edtStatPath->setCursorPosition(edtStatPath->text().size());
        edtStatPath->setFocus();
    });
    connect(btnStats, &QPushButton::clicked, this,
            [this] { PostMessage(this, WM_SHOW_STATISTICS); });
    connect(btnConnlist, &QPushButton::clicked, this,
            [this] { PostMessage(this, WM_SHOW_CONNECTIONS); });
    return page;
}

// Rejects -1, which a tab widget reports when it has no page, and anything beyond the four entries
// of kPageHeaders.
void TMainForm::PageChanged(int page) {
    if (page < 0 || page > 3)
        return;
    lbCaption->setText(LoadStr(kPageHeaders[page].Caption));
    lblMain->setText(LoadStr(kPageHeaders[page].Description) + QLatin1Char(' '));
    iDList->setVisible(page == 0);
    iSettings->setVisible(page != 0);
}

// ---- first show ------------------------------------------------------------------------------

void TMainForm::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Only the first show runs FormShow; a return from the tray goes through ShowMainWindow. The
    // flag is set before the call, so a further show event during FormShow can't start it a second
    // time.
    if (!FShownOnce) {
        FShownOnce = true;
        FormShow();
    }
}

void TMainForm::FormShow() {
    // The running instance is found through its socket, so no window handle is published.
    RegisterAppPath();
    FLongTips = true;
    // Has to come before LoadControls, which limits its indexes to count() - 1 and would get an
    // upper bound of -1 from an empty list.
    RebuildChoiceLists();
    FillDiagramList();
    if (lvDiagrams->topLevelItemCount() > 0) {
        SelectRow(0);
        lvDiagrams->setFocus();
    }
    if (FEnv.RefreshDiagrams)
        FEnv.RefreshDiagrams(false, nullptr);
    // The program's own icon stands in only while no enabled diagram has one in the tray, so there
    // is always an icon to reach the program by.
    if (!AnyTrayEnabled())
        AddProgramIcon();
    // A key that can't be registered doesn't stop the start. The user is told through Inform,
    // whose own box doesn't wait for an answer.
    if (!RegisterStayOnTopHotKey())
        Inform(LoadStr(sHotKeyFailed) + QLatin1Char(' ') +
               ShortCutToText(DataRec().StayOnTopShortCut));
    // Each entry carries its file name as item data, which the handler in BuildSettingsPage hands
    // to ChangeLanguage.
    const TLanguageList languages = ListLanguages(ProgramFolder(), DataRec().CurrentLanguage);
    cbLang->clear();
    for (const TLanguageItem& item : languages.Items)
        cbLang->addItem(item.DisplayName, item.FileName);
    cbLang->setCurrentIndex(languages.Selected);
    LoadControls();
    LoadColumnWidths(lvDiagrams);
    FDisplayChanged = false;
    // The show event has already begun, so the window is hidden again here. The flag tells the
    // other handlers that the program now lives in the tray.
    if (DataRec().HideOnStart && AnyEnabled()) {
        hide();
        FInTray = true;
    }
    FBusy = false;
    FCore.SetBusy(false);
}

// Called at the first show and again after a change of language. The texts change but the
// positions don't, so each box gets its old index back once it is filled.
void TMainForm::RebuildChoiceLists() {
    auto refill = [](QComboBox* box, const QStringList& items) {
        const int selected = box->currentIndex();
        box->clear();
        box->addItems(items);
        // An index that no longer fits becomes -1, no selection; a box that had none before keeps
        // -1.
        box->setCurrentIndex(selected < box->count() ? selected : -1);
    };
    QStringList stat, reset;
    for (const TChoice& c : StatPeriodChoices())
        stat << c.Text;
    for (const TChoice& c : ResetPeriodChoices())
        reset << c.Text;
    refill(cbStatPeriod, stat);
    refill(cbResetPeriod, reset);
    const int selected = cbStatPeriod->currentIndex();
    // Filling through addItems sets only the texts, so the values are attached in a second pass.
    for (int i = 0; i < cbStatPeriod->count(); ++i)
        cbStatPeriod->setItemData(i, StatPeriodChoices()[i].Value);
    cbStatPeriod->setCurrentIndex(selected);
    refill(cbShowIn, {LoadStr(25), LoadStr(26), LoadStr(27), LoadStr(28), LoadStr(29)});
    refill(cbSpeedIn, {LoadStr(25), LoadStr(61), LoadStr(62), LoadStr(63), LoadStr(64)});
    const int direction = cbDirection->currentIndex();
    cbDirection->clear();
    cbDirection->addItem(style()->standardIcon(QStyle::SP_ArrowRight), LoadStr(146));
    cbDirection->addItem(style()->standardIcon(QStyle::SP_ArrowLeft), LoadStr(147));
    cbDirection->setCurrentIndex(direction);
}

// Makes the controls show the stored settings. It also runs from ShowMainWindow, so changes that
// were made but not confirmed with OK are lost when the window is brought up again.
void TMainForm::LoadControls() {
    const TDataRec& r = DataRec();
    pcMain->setCurrentIndex(0);
    // Ticked only when the setting is on and the entry really exists. If the entry was removed
    // elsewhere, the box appears clear, and ticking it makes ApplySettings add the entry again.
    cbStartUp->setChecked(r.AddToStartUp && RunEntryExists());
    cbHideOnStart->setChecked(r.HideOnStart);
    cbCloseConfirm->setChecked(r.ConfirmClose);
    cbAlwaysOnTop->setChecked(r.AlwaysOnTop);
    cbDisplaySplash->setChecked(r.DisplaySplash);
    cbDirection->setCurrentIndex(r.RightToLeft ? 1 : 0);
    const bool driver = FEnv.Manager && FEnv.Manager->DriverMode;
    btnConnlist->setEnabled(driver);
    cbSockets->setEnabled(driver);
    // When there is a statistics store, its actual state counts, not the stored setting.
    const bool keep = FEnv.Stats ? FEnv.Stats->Enabled() : r.KeepStatistics;
    cbKeepStatistics->setChecked(keep);
    // Called directly because toggled is sent only when the tick changes; otherwise a box that was
    // already right would leave its controls in their old state.
    EnableStatControls(keep);
    cbStatPeriod->setCurrentIndex(StatPeriodIndex(r.StatPeriod));
    // A stored number outside the list goes to the nearest end: with five entries, 9 selects the
    // last one, index 4.
    cbShowIn->setCurrentIndex(std::clamp<int>(r.ShowValuesIn, 0, cbShowIn->count() - 1));
    cbSpeedIn->setCurrentIndex(std::clamp<int>(r.ShowSpeedIn, 0, cbSpeedIn->count() - 1));
    cbEngine->setCurrentIndex(driver ? 1 : 0);
    cbSockets->setChecked(FEnv.Manager && FEnv.Manager->SocketProcessingOn);
    edtStatPath->setText(r.StatPath);
    // With the cursor at the end, the last part of a long path is the part in view.
    edtStatPath->setCursorPosition(edtStatPath->text().size());
    hkHotKey->setKeySequence(ShortCutToKeySequence(r.StayOnTopShortCut));
    cbResetPeriod->setCurrentIndex(ResetPeriodIndex(r.ResetPeriodId));
    if (lvDiagrams->isVisible())
        lvDiagrams->setFocus();
    FDisplayChanged = false;
}

void TMainForm::EnableStatControls(bool on) {
    for (QWidget* w : {static_cast<QWidget*>(edtStatPath), static_cast<QWidget*>(sbSetPath),
                       static_cast<QWidget*>(lblStatPeriod), static_cast<QWidget*>(cbStatPeriod)})
        w->setEnabled(on);
}

// ---- the diagram list ------------------------------------------------------------------------

TDiagram* TMainForm::DiagramOfRow(QTreeWidgetItem* row) const {
    if (!row || !FEnv.List)
        return nullptr;
    // Going through the ID rather than a stored pointer means that a row whose diagram has gone
    // leads to no diagram instead of a dead one.
    return FEnv.List->FindById(row->data(0, kDiagramIdRole).toInt());
}

TDiagram* TMainForm::SelectedDiagram() const {
    const auto rows = lvDiagrams->selectedItems();
    return rows.isEmpty() ? nullptr : DiagramOfRow(rows.front());
}

// Changes only the row, not the diagram. The kind's image is read back from the row, so it must
// have been stored before, as UpdateRow does.
void TMainForm::SetRowState(QTreeWidgetItem* row, bool enabled) {
    row->setData(0, kStateRole, enabled ? 1 : 0);
    row->setIcon(0, RowIcon(enabled, row->data(0, kKindImageRole).toInt()));
}

// Does nothing for a diagram without a row. That lets it be called before the list is filled, or
// after FormClose has cut the links.
void TMainForm::UpdateRow(TDiagram& d) {
    auto* row = static_cast<QTreeWidgetItem*>(d.ListItem);
    if (!row)
        return;
    row->setText(0, d.Name);
    row->setText(1, d.ParameterDisplayName());
    row->setText(2, d.Type().HasInterval ? d.IntervalCaption : QStringLiteral("-"));
    // The ID is written every time, because ExchangeRows leaves the rows in place and gives them
    // another diagram.
    row->setData(0, kDiagramIdRole, d.ID);
    row->setData(0, kKindImageRole, d.Type().ImageIndex);
    SetRowState(row, d.Enabled);
}

void TMainForm::FillDiagramList() {
    // This deletes the rows, so every ListItem is stale until the loop below sets it again.
    // Nothing between the two may use those pointers. No row is selected afterwards; callers that
    // want one use SelectRow.
    lvDiagrams->clear();
    if (!FEnv.List)
        return;
    for (int i = 0; i < FEnv.List->Count(); ++i) {
        TDiagram& d = FEnv.List->Items(i);
        auto* row = new QTreeWidgetItem(lvDiagrams);
        d.ListItem = row;
        UpdateRow(d);
    }
    UpdateButtons();
}

// An index outside the list, such as the -1 that btnRemoveClick passes once the last row is gone,
// finds no row and clears the selection instead.
void TMainForm::SelectRow(int index) {
    QTreeWidgetItem* row = lvDiagrams->topLevelItem(index);
    lvDiagrams->setCurrentItem(row);
    if (row) {
        row->setSelected(true);
        lvDiagrams->scrollToItem(row);
    } else {
        lvDiagrams->clearSelection();
    }
    UpdateButtons();
}

// Without a selection value(0) is null, and all buttons that need a row go off. The arrows also
// need a neighbour: of three rows, the first can only go down and the last only up.
void TMainForm::UpdateButtons() {
    QTreeWidgetItem* row = lvDiagrams->selectedItems().value(0);
    const int index = row ? lvDiagrams->indexOfTopLevelItem(row) : -1;
    btnProperties->setEnabled(row && HasPropertiesDialog());
    btnRemove->setEnabled(row != nullptr);
    btnUp->setEnabled(row && index > 0);
    btnDown->setEnabled(row && index < lvDiagrams->topLevelItemCount() - 1);
    btnNew->setEnabled(HasPropertiesDialog());
}

void TMainForm::lvDiagramsSelectItem() {
    UpdateButtons();
}

void TMainForm::lvDiagramsClick(const QPoint& pos) {
    QTreeWidgetItem* row = lvDiagrams->itemAt(pos);
    if (!row)
        return;
    // Only the first 20 pixels of the row toggle the diagram: a click at x = 12 does, one at x =
    // 25 hits the kind's image and merely selects.
    const QRect rect = lvDiagrams->visualItemRect(row);
    if (pos.x() - rect.left() >= kToggleWidth)
        return;
    TDiagram* d = DiagramOfRow(row);
    if (!d)
        return;
    if (d->Enabled) {
        // No question about leaving the program here, since the user is working in the main
        // window's own list.
        DisableFromList(*d, false);
        SetRowState(row, false);
    } else {
        EnableFromList(*d);
        SetRowState(row, true);
    }
    RestartSaveTimer();
}

bool TMainForm::AnyEnabled() const {
    return FEnv.List && FEnv.List->AnyEnabled();
}

bool TMainForm::AnyTrayEnabled() const {
    return FEnv.List && FEnv.List->AnyTrayEnabled();
}

// The viewer is asked for at every message rather than remembered, because it can open and close
// in between. Without one the message is dropped.
void TMainForm::PostToStatViewer(int message, int64_t wParam) {
    if (QObject* viewer = FEnv.StatViewer ? FEnv.StatViewer() : nullptr)
        PostMessage(viewer, message, wParam);
}

void TMainForm::EnableFromList(TDiagram& diagram) {
    if (!FEnv.List)
        return;
    FEnv.List->EnableDiagram(&diagram, false);
    // As soon as an enabled diagram has its own tray icon, the program's icon isn't needed any
    // more.
    if (AnyTrayEnabled())
        RemoveProgramIcon();
    PostToStatViewer(WM_ENABLED_CHANGED);
}

// Besides stopping the diagram, this makes sure that the program can still be reached. With the
// last enabled diagram gone and the window parked, the window is shown, and with askToExit set the
// user may leave the program at that point.
void TMainForm::DisableFromList(TDiagram& diagram, bool askToExit) {
    if (!FEnv.List)
        return;
    FEnv.List->DisableDiagram(&diagram, false);
    if (!AnyEnabled() && Parked()) {
        ShowMainWindow();
        if (askToExit && Box(QMessageBox::Question, LoadStrF(sExitQuestion, {Product()}),
                             QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            // The answer counts as the confirmation, so FormCloseQuery won't ask again. The close
            // is posted, not called, because the callers still use the diagram and its row after
            // this returns.
            FExitConfirmed = true;
            PostMessage(this, WM_CLOSE_MAIN);
            return;
        }
    }
    if (!AnyTrayEnabled()) {
        AddProgramIcon();
        if (!FInTray)
            activateWindow();
    }
    PostToStatViewer(WM_ENABLED_CHANGED);
}

void TMainForm::DiagramClosedByUser(TDiagram& diagram) {
    if (!FEnv.List || !FEnv.List->Contains(&diagram))
        return;
    auto* row = static_cast<QTreeWidgetItem*>(diagram.ListItem);
    // ID and row are noted first, since DisableFromList may open a question box and the diagram
    // can disappear while it is open. Afterwards only the ID is used to see whether it still
    // exists.
    const int32_t id = diagram.ID;
    DisableFromList(diagram, true);
    if (row && FEnv.List->FindById(id))
        SetRowState(row, false);
    RestartSaveTimer();
}

// The new diagram belongs to this function until OK: when the dialog is cancelled, it is destroyed
// here and the list never held it.
void TMainForm::NewDiagram() {
    if (!FEnv.List || !HasPropertiesDialog())
        return;
    // There is one properties dialog at a time. A second request, from the tray for example,
    // brings the open dialog forward instead.
    if (FInPropertiesDialog) {
        EnsureDialogsVisible();
        return;
    }
    auto fresh = std::make_unique<TDiagram>(FEnv.List);
    fresh->Name = NewDiagramName(*FEnv.List);
    fresh->Owner = FEnv.List;
    fresh->ID = FEnv.List->NewId(fresh.get());
    TPropertiesResult result;
    FInPropertiesDialog = true;
    const bool ok = FEnv.EditProperties(*fresh, nullptr, result);
    FInPropertiesDialog = false;
    if (ok) {
        // Ownership passes to the list, and from here on only the returned reference is valid,
        // because the local pointer is empty.
        TDiagram& added = FEnv.List->Add(std::move(fresh));
        FEnv.List->MakeUniqueName(added);
        if (added.Enabled) {
            added.Enabled = false; // enabling starts it
            EnableFromList(added);
        }
        if (FEnv.Stats)
            FEnv.Stats->EnsureTables();
        FillDiagramList();
        SelectRow(lvDiagrams->topLevelItemCount() - 1);
        lvDiagrams->setFocus();
        RestartSaveTimer();
    }
    PostToStatViewer(WM_REFRESHDATA_VIEWER);
    // The dialog may have been opened while the window was parked. It goes back to the tray then,
    // unless another dialog is still open.
    if (Parked() && !AnyDialogOpen())
        HideToTray();
}

// The dialog works on a copy, so cancelling leaves the diagram as it was, and the running diagram
// sees no half-made changes.
void TMainForm::EditDiagram() {
    TDiagram* d = SelectedDiagram();
    if (!d || !HasPropertiesDialog())
        return;
    if (FInPropertiesDialog) {
        EnsureDialogsVisible();
        return;
    }
    TDiagram copy(FEnv.List);
    copy.Assign(*d);
    // The ID and the conditions are set by hand rather than left to Assign, so the dialog sees the
    // diagram's own.
    copy.ID = d->ID;
    copy.Conditions = d->Conditions;
    TPropertiesResult result;
    FInPropertiesDialog = true;
    const int32_t id = d->ID;
    const bool ok = FEnv.EditProperties(copy, d, result);
    FInPropertiesDialog = false;
    // The diagram may have gone while the dialog was open.
    d = FEnv.List->FindById(id);
    if (ok && d)
        ApplyDiagramChange(*d, copy, result);
    if (Parked())
        HideToTray();
    lvDiagrams->setFocus();
}

// Carries the edited copy into the diagram that stays in the list. With a restart the diagram is
// stopped first, changed, and started again if it is enabled after the copy; without one, an
// enabled diagram is only refreshed.
void TMainForm::ApplyDiagramChange(TDiagram& d, TDiagram& edited, const TPropertiesResult& r) {
    const bool restart = r.Restart || r.FiltersChanged;
    // Has to come before Assign, so that the diagram is taken down with the settings it was
    // started with.
    if (restart && d.Enabled)
        FEnv.List->DisableDiagram(&d, true);
    // The row belongs to this diagram, not to the edited copy, so the link is put back whatever
    // Assign did to it.
    void* row = d.ListItem;
    d.Assign(edited);
    d.ListItem = row;
    d.Conditions = edited.Conditions;
    // The name may have been changed to one already in use. This comes before UpdateRow so that
    // the row shows the final name.
    FEnv.List->MakeUniqueName(d);
    UpdateRow(d);
    if (!restart) {
        if (FEnv.RefreshDiagrams && d.Enabled)
            FEnv.RefreshDiagrams(true, &d);
    } else if (d.Enabled) {
        FEnv.List->EnableDiagram(&d, true);
    }
    // The change may have given the diagram a tray icon or taken it away, so the need for the
    // program's own icon is decided anew.
    if (AnyTrayEnabled())
        RemoveProgramIcon();
    else
        AddProgramIcon();
    if (FEnv.Stats)
        FEnv.Stats->EnsureTables();
    if (r.FiltersChanged)
        PostToStatViewer(WM_REFRESHDATA_VIEWER);
    RestartSaveTimer();
}

void TMainForm::btnRemoveClick() {
    TDiagram* d = SelectedDiagram();
    if (!d)
        return;
    // The warning about saved statistics is added only when the diagram has some.
    QString question = LoadStr(sDeleteDiagram);
    if (FEnv.Stats && FEnv.Stats->HasStatistics(*d))
        question += kCrLf + kCrLf + LoadStr(sDeleteStatsWarning);
    if (Box(QMessageBox::Question, question, QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    d = SelectedDiagram(); // the box ran the event loop
    if (!d)
        return;
    // Row and position are noted while the diagram still exists. The steps then go from use to
    // removal: stop it, delete its tables, take it off the list, delete the row. The diagram must
    // not be used after Remove.
    auto* row = static_cast<QTreeWidgetItem*>(d->ListItem);
    const int index = lvDiagrams->indexOfTopLevelItem(row);
    if (d->Enabled)
        FEnv.List->DisableDiagram(d, false);
    if (FEnv.Stats)
        FEnv.Stats->DeleteDiagramTables(*d);
    FEnv.List->Remove(d);
    // Deleting a tree item also takes it out of the tree.
    delete row;
    if (!AnyTrayEnabled())
        AddProgramIcon();
    // Selects the row that moved up into the gap, or the new last one: removing index 2 of three
    // rows selects 1, and removing the only row gives -1, which clears the selection.
    SelectRow(std::min(index, lvDiagrams->topLevelItemCount() - 1));
    PostToStatViewer(WM_REFRESHDATA_VIEWER);
    RestartSaveTimer();
}

// The diagrams change places in the list while the rows stay where they are and get new contents.
// A refused exchange leaves both untouched.
void TMainForm::ExchangeRows(int from, int to) {
    if (!FEnv.List || !FEnv.List->Exchange(from, to))
        return;
    // Rows follow their diagrams: refill both from the list.
    for (int i : {from, to}) {
        TDiagram& d = FEnv.List->Items(i);
        // Set before UpdateRow, which writes to whatever row ListItem points to.
        d.ListItem = lvDiagrams->topLevelItem(i);
        UpdateRow(d);
    }
    // The selection follows the diagram that was moved, so repeated clicks on an arrow carry the
    // same one along.
    SelectRow(to);
    RestartSaveTimer();
}

void TMainForm::btnUpClick() {
    const int index = lvDiagrams->indexOfTopLevelItem(lvDiagrams->selectedItems().value(0));
    // Also covers -1, the result when no row is selected.
    if (index > 0)
        ExchangeRows(index, index - 1);
}

void TMainForm::btnDownClick() {
    const int index = lvDiagrams->indexOfTopLevelItem(lvDiagrams->selectedItems().value(0));
    // The test for 0 is needed here: without a selection the index is -1, which would pass the
    // upper limit.
    if (index >= 0 && index < lvDiagrams->topLevelItemCount() - 1)
        ExchangeRows(index, index + 1);
}

void TMainForm::RestartSaveTimer() {
    // Starts the full second over, so the save waits until the changes have stopped.
    FSaveList.stop();
    FSaveList.start();
}

void TMainForm::tmSaveListTimer() {
    // The timer repeats by nature; stopping it here makes it one save for each round of changes.
    FSaveList.stop();
    FHost.SaveAll();
}

// ---- OK and the settings ---------------------------------------------------------------------

void TMainForm::btnOkClick() {
    // False means that something has to be corrected or the user chose to stay, so the window
    // remains open.
    if (!ApplySettings())
        return;
    // Waits until all settings are stored, so the diagrams and the viewer are redrawn once, with
    // the final values.
    if (FDisplayChanged) {
        FDisplayChanged = false;
        if (FEnv.RedrawAll)
            FEnv.RedrawAll();
        PostToStatViewer(WM_REFRESHDATA, 1);
    }
    // ApplySettings also returns true after the user agreed to leave the program. FormClose has
    // then run, and there is nothing left to put into the tray.
    if (FClosingDown)
        return;
    // With a dialog open the window only moves off-screen. The functions that opened the dialog
    // hide it later, because they find it parked.
    move(kParkedLeft, y());
    if (!EnsureDialogsVisible())
        HideToTray();
}

// Works through the page from top to bottom, and each step takes effect at once. When the folder
// step fails, the steps before it stay in force in memory, but SaveSettings isn't reached until a
// later OK gets through.
bool TMainForm::ApplySettings() {
    TDataRec& r = DataRec();
    // 1. The autostart entry.
    if (cbStartUp->isChecked() && (!r.AddToStartUp || !RunEntryExists()))
        AddRunEntry();
    else if (!cbStartUp->isChecked() && r.AddToStartUp)
        RemoveRunEntry();
    r.AddToStartUp = cbStartUp->isChecked();
    // 2.
    r.HideOnStart = cbHideOnStart->isChecked();
    r.ConfirmClose = cbCloseConfirm->isChecked();
    // 3. Display settings.
    const bool rightToLeft = cbDirection->currentIndex() == 1;
    // A box without a selection has index -1, which is stored as 0.
    const auto showIn = static_cast<int16_t>(std::max(0, cbShowIn->currentIndex()));
    const auto speedIn = static_cast<int16_t>(std::max(0, cbSpeedIn->currentIndex()));
    // Only set here, not cleared: if a later step fails, the values are already stored and the
    // next OK would find no difference, but the flag still brings the redraw.
    if (rightToLeft != r.RightToLeft || showIn != r.ShowValuesIn || speedIn != r.ShowSpeedIn)
        FDisplayChanged = true;
    r.RightToLeft = rightToLeft;
    r.ShowValuesIn = showIn;
    r.ShowSpeedIn = speedIn;
    // 4. Socket processing.
    if (TCountManager* m = FEnv.Manager;
        m && m->DriverMode && cbSockets->isChecked() != m->SocketProcessingOn) {
        // The connections window is closed before the processing behind it is switched.
        if (FEnv.CloseConnections)
            FEnv.CloseConnections();
        m->SocketProcessingOn = cbSockets->isChecked();
    }
    // 5. Stay on top.
    if (cbAlwaysOnTop->isChecked() != r.AlwaysOnTop) {
        if (FEnv.Manager)
            FEnv.Manager->SetStayOnTop(cbAlwaysOnTop->isChecked(), false);
        else
            r.AlwaysOnTop = cbAlwaysOnTop->isChecked();
    }
    // 6. Hot key.
    const TShortCut hotKey = KeySequenceToShortCut(hkHotKey->keySequence());
    if (hotKey != r.StayOnTopShortCut) {
        // The old key is released before the setting is overwritten. If the new key can't be
        // registered, it stays in the settings all the same, and the user is told.
        FHotKey->Unregister();
        r.StayOnTopShortCut = hotKey;
        if (!RegisterStayOnTopHotKey())
            Inform(LoadStr(sHotKeyFailed) + QLatin1Char(' ') + ShortCutToText(hotKey));
    }
    // 7.
    r.DisplaySplash = cbDisplaySplash->isChecked();
    // 8. Reset period.
    if (const int i = cbResetPeriod->currentIndex(); i >= 0) {
        // The index is turned into the stored value through the list: index 0 gives 4, not 0.
        const int32_t value = ResetPeriodChoices()[i].Value;
        if (value != r.ResetPeriodId) {
            r.ResetPeriodId = value;
            // A new period starts counting from now. Seventeen significant digits are enough to
            // read a double back unchanged.
            WriteSetting(QStringLiteral("LastCounterReset"),
                         QString::number(ToDateTime(Clock().Now()), 'g', 17));
        }
    }
    // 9. Statistics period and keeping.
    if (const int i = cbStatPeriod->currentIndex(); i >= 0) {
        const int32_t value = StatPeriodChoices()[i].Value;
        // Stored even when the user didn't touch it, so an odd value is replaced by the choice
        // shown for it: 2000 becomes 4500.
        r.StatPeriod = value;
        if (FEnv.Stats)
            FEnv.Stats->SetPeriod(value);
    }
    r.KeepStatistics = cbKeepStatistics->isChecked();
    if (FEnv.Stats)
        FEnv.Stats->SetEnabled(r.KeepStatistics);
    // 10. Statistics folder.
    if (!ApplyStatFolder())
        return false;
    // 11.
    SaveSettings();
    // 12.
    if (AnyEnabled())
        return true;
    // With no diagram enabled the hidden program would display nothing, so the user is asked
    // whether to leave it. Answering no keeps the window open.
    if (Box(QMessageBox::Question,
            LoadStr(sNoDiagrams) + kCrLf + LoadStrF(sExitQuestion, {Product()}),
            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return false;
    // Spares the user a second question from FormCloseQuery.
    FExitConfirmed = true;
    RequestClose();
    return true;
}

bool TMainForm::ApplyStatFolder() {
    // Typed text is normalised first: confirmed with Enter it may lack its final "/".
    QString folder = NormaliseStatFolder(edtStatPath->text());
    // The store's own folder counts when there is one. If the text matches it, neither the write
    // test nor a question is needed.
    const QString current = FEnv.Stats ? FEnv.Stats->Folder() : DataRec().StatPath;
    if (folder == current)
        return true;
    if (folder.isEmpty())
        folder = DefaultStatFolder();
    // The field shows the folder that is really tried, with the default filled in for an empty
    // text; StatFolderFailed quotes it from there.
    edtStatPath->setText(folder);
    if (!FolderWritable(folder))
        return StatFolderFailed();
    bool move = false;
    // Moving is offered only when the old folder holds statistics; otherwise the store simply
    // switches over.
    if (FEnv.Stats && FEnv.Stats->FolderHasStatistics(current)) {
        const auto answer = Box(
            QMessageBox::Question,
            QStringLiteral("You have selected a different folder for storing statistics.") + kCrLf +
                QStringLiteral("Do you want to move statistics files from the old folder to the "
                               "selected one?"),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer == QMessageBox::Cancel) {
            // Cancel keeps the old folder in use and leads back to the field on the statistics
            // page, with the new text still in it.
            pcMain->setCurrentIndex(3);
            edtStatPath->setFocus();
            return false;
        }
        move = answer == QMessageBox::Yes;
    }
    if (move)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    // Without a store there is nothing to move and the new folder is just noted. Otherwise the
    // store decides, and a refusal is handled below.
    const bool moved = !FEnv.Stats || FEnv.Stats->SetFolder(folder, move);
    if (move)
        QApplication::restoreOverrideCursor();
    if (!moved) {
        // The store stayed in the old folder with every file; so does the setting.
        edtStatPath->setText(current);
        pcMain->setCurrentIndex(3);
        Box(QMessageBox::Warning,
            QStringLiteral("These statistics files could not be moved to %1:").arg(folder) + kCrLf +
                FEnv.Stats->FilesLeftBehind().join(kCrLf) + kCrLf + kCrLf +
                QStringLiteral("The statistics stay in %1.").arg(current),
            QMessageBox::Ok);
        edtStatPath->setFocus();
        return false;
    }
    // Written only after the store has accepted the folder, so the setting doesn't run ahead of
    // it.
    DataRec().StatPath = folder;
    return true;
}

// Always returns false, so that the caller can report the failure and give up in one statement.
bool TMainForm::StatFolderFailed() {
    pcMain->setCurrentIndex(3);
    Box(QMessageBox::Warning,
        QStringLiteral("Can't write to %1.")
                .arg(QLatin1Char('"') + edtStatPath->text() + QLatin1Char('"')) +
            kCrLf + kCrLf + QStringLiteral("Please select another directory."),
        QMessageBox::Ok);
    edtStatPath->setFocus();
    return false;
}

// ---- the engine ------------------------------------------------------------------------------

void TMainForm::cbEngineChange() {
    const int index = cbEngine->currentIndex();
    // Choosing the engine already in use changes nothing and closes no windows.
    if (index == (DataRec().UseDriver ? 1 : 0))
        return;
    // The connections and statistics windows are closed before the engine is touched, and they
    // stay closed even if the user then decides against the change.
    if (FEnv.CloseConnections)
        FEnv.CloseConnections();
    if (FEnv.CloseStatistics)
        FEnv.CloseStatistics();
    if (index == 1) {
        // The driver needs all of these at once: it must be usable, not be ruled out at start, and
        // there must be a manager with its interface table and a way to switch.
        const bool usable = DriverUsable() && !StartState().NoDriverSwitch && FEnv.Manager &&
                            FEnv.Manager->HasIfTable && FEnv.SetDriverMode;
        if (!usable) {
            EngineCannotStart();
            // Putting the box back by code doesn't send activated, so this handler isn't entered
            // again.
            cbEngine->setCurrentIndex(0);
            return;
        }
    } else if (Box(QMessageBox::Question,
                   LoadStr(sStandardWarning) + kCrLf + kCrLf + LoadStr(sStandardQuestion),
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        cbEngine->setCurrentIndex(1);
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The number returned is used only in the error message. Whether the switch worked is read
    // from the manager below.
    const int progress = FEnv.SetDriverMode ? FEnv.SetDriverMode(index != 0) : 0;
    QApplication::restoreOverrideCursor();
    const bool driver = FEnv.Manager && FEnv.Manager->DriverMode;
    if (driver != (index != 0)) {
        cbEngine->setCurrentIndex(driver ? 1 : 0);
        Box(QMessageBox::Warning,
            LoadStr(sSwitchError) + kCrLf + QStringLiteral("(#%1)").arg(progress), QMessageBox::Ok);
    }
    // Stores the mode that is really running, not the one asked for, so a failed switch isn't
    // remembered as done.
    DataRec().UseDriver = driver;
    btnConnlist->setEnabled(driver);
    cbSockets->setEnabled(driver);
    cbSockets->setChecked(FEnv.Manager && FEnv.Manager->SocketProcessingOn);
}

void TMainForm::EngineCannotStart() {
    QString reason;
    const TOsProfile& os = OsProfile();
    // The first reason that fits is given: the start switch, then a system too old, then a
    // reinstallation. An NT system with major version 4 counts as not supported, one with 5 gets
    // the advice to reinstall.
    if (StartState().NoDriverSwitch)
        reason = LoadStrF(sNoDriverSwitch, {QStringLiteral("'/NODRIVER'")});
    else if ((os.Is9x && !os.Is98Plus) || (os.IsNT && os.NTMajor < 5))
        reason = LoadStr(sNotSupported);
    else
        reason = LoadStr(sReinstall);
    Box(QMessageBox::Warning, LoadStr(sCantStart) + kCrLf + reason, QMessageBox::Ok);
}

// ---- hiding, showing, dialogs ----------------------------------------------------------------

void TMainForm::ShowMainWindow() {
    Trace(QStringLiteral("Show main window"));
    // The window may have been away for a while, so the controls are read from the settings again
    // before it appears.
    LoadControls();
    if (Parked()) {
        // Only the x position is replaced; y was kept while parked. Without a screen the window's
        // own size stands in, which gives x = 0.
        const QSize screen = QGuiApplication::primaryScreen()
                                 ? QGuiApplication::primaryScreen()->size()
                                 : QSize(width(), height());
        move((screen.width() - width()) / 2, y());
    }
    showNormal();
    raise();
    activateWindow();
    FInTray = false;
}

void TMainForm::HideToTray() {
    // A dialog must not be left behind without its window, so the window is shown instead and
    // nothing goes to the tray.
    if (EnsureDialogsVisible()) {
        showNormal();
        return;
    }
    // Parked as well as hidden: should the window become visible for a dialog, it stays
    // off-screen, and Parked() tells the handlers to hide it again afterwards.
    move(kParkedLeft, y());
    hide();
    // Windows that stay on top are in view anyway; the others are brought forward now that the
    // main window is out of the way.
    if (!DataRec().AlwaysOnTop)
        BringDiagramWindows(false);
    FInTray = true;
}

void TMainForm::BringDiagramWindows(bool withoutActivating) {
    if (FEnv.List)
        FEnv.List->ShowWindows(withoutActivating);
}

// Brings the first visible dialog to the front, the About box before the others, and returns true
// if there was one. Callers use the result to hold back what they were about to do. A dialog
// passed as `except` is skipped.
bool TMainForm::EnsureDialogsVisible(QWidget* except) {
    QList<QWidget*> dialogs;
    if (FAbout)
        dialogs << FAbout.data();
    if (FEnv.Dialogs)
        dialogs << FEnv.Dialogs();
    for (QWidget* w : dialogs) {
        if (w && w != except && w->isVisible()) {
            w->show();
            w->raise();
            w->activateWindow();
            return true;
        }
    }
    return false;
}

// Wider than EnsureDialogsVisible: it also counts dialogs that exist without being visible, and
// the properties dialog through its flag.
bool TMainForm::AnyDialogOpen() const {
    if (FAbout || FInPropertiesDialog)
        return true;
    return FEnv.Dialogs && !FEnv.Dialogs().isEmpty();
}

void TMainForm::ShowAbout() {
    if (FAbout) {
        FAbout->raise();
        return;
    }
    BringDiagramWindows(true);
    if (FInTray)
        ShowMainWindow();
    auto* about = new TdlgAbout(this);
    FAbout = about;
    if (StartState().IntlSwitch)
        WriteAboutTemplate();
    about->exec();
    // FAbout has to read as null after this, or AnyDialogOpen below would report an open dialog
    // and the window would not return to the tray.
    delete about;
    if (Parked() && !AnyDialogOpen())
        HideToTray();
}

// ---- closing ---------------------------------------------------------------------------------

bool TMainForm::FormCloseQuery() {
    // A confirmation already given elsewhere counts, so the user isn't asked twice on one way out.
    if (!DataRec().ConfirmClose || FExitConfirmed)
        return true;
    return Box(QMessageBox::Question, LoadStrF(sExitQuestion, {Product()}),
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// True means that the program is closed or has just been closed, so a repeated request does no
// harm. False means that the user chose to stay.
bool TMainForm::RequestClose() {
    if (FCore.Closed())
        return true;
    if (!FormCloseQuery())
        return false;
    FCore.Close(false);
    return true;
}

// Once FCore has closed, the event is accepted without a question. Otherwise the window is kept
// open unless RequestClose goes through.
void TMainForm::closeEvent(QCloseEvent* e) {
    if (FCore.Closed() || RequestClose()) {
        e->accept();
        return;
    }
    e->ignore();
}

// The window's share of the closing order; the start-up's core then saves the diagrams,
// finishes the statistics, saves the settings and destroys the count manager.
void TMainForm::FormClose() {
    FClosingDown = true;
    // The timers go first, so that neither a delayed save nor the hiding check runs in the middle
    // of closing.
    FSaveList.stop();
    FHideTimer.stop();
    if (FEnv.CloseConnections)
        FEnv.CloseConnections();
    if (FEnv.CloseStatistics)
        FEnv.CloseStatistics();
    if (FEnv.RemoveDiagramDisplays)
        FEnv.RemoveDiagramDisplays();
    RemoveProgramIcon();
    FHotKey->Unregister();
    // Comes before the settings are saved by the core.
    SaveColumnWidths(lvDiagrams);
    // Rows point at diagrams that go with the count manager.
    lvDiagrams->clear();
    // Clearing the tree deleted the rows. With the links null, UpdateRow and the tray actions find
    // no row instead of a dead one.
    if (FEnv.List)
        for (int i = 0; i < FEnv.List->Count(); ++i)
            FEnv.List->Items(i).ListItem = nullptr;
    // From here on the handlers and any message box still open find no notifier and do nothing.
    FNotifier.reset();
    hide();
}

// The session is ending, so no question is asked, and FCore is told so by the true that
// RequestClose doesn't pass.
void TMainForm::OnQueryEndSession() {
    FExitConfirmed = true;
    FCore.Close(true);
}

// ---- tray icon and hot key -------------------------------------------------------------------

bool TMainForm::MainIconShown() const {
    return FTray->Shown();
}

// Can be called at any time; an icon already shown isn't added twice. Its number comes from the
// manager, or is 1 without one.
void TMainForm::AddProgramIcon() {
    if (!FTray->Shown())
        FTray->Add(FEnv.Manager ? FEnv.Manager->NextId(1) : 1);
    // The program's icon is shown when no diagram has one in the tray, so there are no diagram
    // icons to refresh.
    btnRefresh->setEnabled(false);
}

void TMainForm::RemoveProgramIcon() {
    FTray->Remove();
    btnRefresh->setEnabled(true);
}

void TMainForm::RefreshDiagramIcons(bool afterRestart) {
    if (!FEnv.List)
        return;
    for (int i = 0; i < FEnv.List->Count(); ++i) {
        TDiagram& d = FEnv.List->Items(i);
        // Only enabled diagrams shown in the tray have an icon to renew.
        if (!d.Enabled || !d.IsTray())
            continue;
        // After a restart the old icons aren't taken away first; they are only drawn again.
        if (!afterRestart && FEnv.List->Display)
            FEnv.List->Display->RemoveIcons(d);
        if (FEnv.RefreshDiagrams)
            FEnv.RefreshDiagrams(false, &d);
    }
}

bool TMainForm::RegisterStayOnTopHotKey() {
    return FHotKey->Register(DataRec().StayOnTopShortCut);
}

void TMainForm::OnHotKey() {
    if (FEnv.Manager)
        FEnv.Manager->SetStayOnTop(!DataRec().AlwaysOnTop, false);
    else
        DataRec().AlwaysOnTop = !DataRec().AlwaysOnTop;
    // Keeps the box in step with the key. Otherwise the next OK would see a difference and switch
    // the mode back.
    cbAlwaysOnTop->setChecked(DataRec().AlwaysOnTop);
}

void TMainForm::OnTrayCallback(int32_t iconId, int mouseMessage) {
    // Remembered for the menu actions, which run later and have no other way to know which icon
    // was clicked.
    FClickedIconId = iconId;
    const bool onTop = DataRec().AlwaysOnTop;
    switch (mouseMessage) {
    case kMouseLButtonDown:
        // Windows already in stay-on-top mode don't need to be raised; this holds for the other
        // buttons too.
        if (!onTop)
            BringDiagramWindows(false);
        EnsureDialogsVisible();
        break;
    case kMouseRButtonDown:
        if (!onTop)
            BringDiagramWindows(true);
        EnsureDialogsVisible();
        break;
    case kMouseLButtonDblClk:
        if (EnsureDialogsVisible())
            break;
        ShowMainWindow();
        if (!onTop)
            BringDiagramWindows(false);
        break;
    // An open dialog takes the place of the menu. Otherwise the menu is posted, so it opens after
    // this callback has finished.
    case kMouseRButtonUp:
        if (!EnsureDialogsVisible())
            PostMessage(this, WM_TRAY_MENU);
        break;
    default:
        break;
    }
}

void TMainForm::OnTrayMenu() {
    // The position is taken first, close to where the user clicked, before activating a window
    // takes time.
    const QPoint at = QCursor::pos();
    if (!EnsureDialogsVisible())
        activateWindow();
    FTray->Menu()->popup(at);
    // The menu object is reused, so the connection must end after one use; otherwise the third
    // opening would post the message three times.
    connect(
        FTray->Menu(), &QMenu::aboutToHide, this, [this] { PostMessage(this, WM_USER_MSG); },
        Qt::SingleShotConnection);
}

// ---- the rest of the message map -------------------------------------------------------------

bool TMainForm::event(QEvent* e) {
    if (e->type() == TNotifyBoxEvent::EventType()) {
        ShowNotifyBox(e);
        return true;
    }
    if (auto* m = dynamic_cast<TPostedEvent*>(e)) {
        // After closing, events still in the queue are taken but not acted on, because their
        // diagrams may be gone.
        if (!FCore.Closed())
            DispatchMessage(*this, FEnv.List, *m);
        return true;
    }
    return QWidget::event(e);
}

// Shows the box without waiting for it, so counting goes on. The answer reaches the notifier later
// through the finished signal.
void TMainForm::ShowNotifyBox(QEvent* e) {
    const auto& ev = static_cast<const TNotifyBoxEvent&>(*e);
    if (ev.Beep)
        QApplication::beep();
    // The box belongs to the owning diagram's window when there is one, otherwise to the main
    // window.
    QWidget* owner = this;
    if (TDiagram* d = FEnv.List ? FEnv.List->FindById(ev.OwnerDiagramId) : nullptr)
        if (auto* w = dynamic_cast<QWidget*>(d->Window))
            owner = w;
    auto* box =
        new QMessageBox(QMessageBox::Information, ev.Caption, ev.Text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The event is gone by the time the box closes, so everything that the answer needs is copied
    // here and captured by value.
    const int32_t id = ev.DiagramId;
    const uint64_t number = ev.ConditionNumber;
    const uint64_t ticket = ev.Ticket;
    const int32_t ownerId = ev.OwnerDiagramId;
    const QString text = ev.Text, caption = ev.Caption;
    QPointer<TMainForm> self(this);
    connect(box, &QMessageBox::finished, this, [self, id, number, ticket, ownerId, text, caption] {
        // FormClose may have removed the notifier while the box was open.
        if (!self || !self->FNotifier)
            return;
        TNtfJob job;
        job.DiagramId = id;
        job.ConditionNumber = number;
        job.Ticket = ticket;
        job.OwnerDiagramId = ownerId;
        self->FNotifier->MessageBoxClosed(TNotifyBoxEvent(job, text, caption, false));
    });
    box->open();
}

void TMainForm::changeEvent(QEvent* e) {
    if (e->type() == QEvent::ActivationChange && isActiveWindow())
        OnActivate(true);
    else if (e->type() == QEvent::PaletteChange)
        OnSysColorChange();
    QWidget::changeEvent(e);
}

void TMainForm::keyPressEvent(QKeyEvent* e) {
    // The key removes a diagram only while the list has the focus; in a text field it keeps its
    // usual meaning.
    if (e->key() == Qt::Key_Delete && lvDiagrams->hasFocus()) {
        btnRemoveClick();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
    if (watched == lvDiagrams->viewport() && e->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(e);
        if (press->button() == Qt::LeftButton)
            lvDiagramsClick(press->position().toPoint());
    }
    // The press is passed on after the toggle, so the row still gets selected.
    return QWidget::eventFilter(watched, e);
}

void TMainForm::OnActivate(bool active) {
    if (active)
        EnsureDialogsVisible();
}

void TMainForm::OnSysColorChange() {
    lvDiagrams->viewport()->update();
}

void TMainForm::OnRefreshData(const TPostedEvent& event) {
    if (QObject* viewer = FEnv.StatViewer ? FEnv.StatViewer() : nullptr)
        PostMessage(viewer, event.Message, event.WParam, event.LParam);
}

void TMainForm::OnDiagramTick(TDiagram& diagram) {
    if (FEnv.RefreshDiagrams)
        FEnv.RefreshDiagrams(true, &diagram);
}

void TMainForm::OnSaveTick() {
    FHost.SaveAll();
}

void TMainForm::OnNewDiagram() {
    NewDiagram();
}

void TMainForm::OnDiagramProperties(TDiagram& diagram) {
    // A diagram without a row can't be selected, and EditDiagram works only on the selection.
    if (diagram.ListItem) {
        lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(diagram.ListItem));
        EditDiagram();
    }
}

void TMainForm::OnShowSettings() {
    ShowMainWindow();
}

void TMainForm::OnShowAbout() {
    ShowAbout();
}

void TMainForm::OnCheckConditions(TDiagram& diagram) {
    CheckConditions(diagram, this);
}

void TMainForm::OnNotifyCondition(const TPostedEvent& event) {
    if (FNotifier && FEnv.List)
        FNotifier->NotifyCondition(event, MessageBoxOwner(*FEnv.List, DataRec().AlwaysOnTop));
}

void TMainForm::OnWriteEventLog(const TPostedEvent& event) {
    if (FNotifier)
        FNotifier->WriteEventLog(event);
}

void TMainForm::OnCloseMain() {
    RequestClose();
}

void TMainForm::OnShowStatistics(TDiagram* diagram) {
    // Counts not yet written are stored first, so the statistics window opens with current
    // figures.
    if (FEnv.Manager)
        FEnv.Manager->FlushStatistics(true);
    if (FEnv.ShowStatistics)
        FEnv.ShowStatistics(diagram);
}

void TMainForm::OnShowConnections() {
    if (FEnv.ShowConnections)
        FEnv.ShowConnections();
}

void TMainForm::OnNetConfigChanged() {
    if (FEnv.NetConfigChanged && FEnv.Manager && FEnv.Manager->DriverMode)
        FEnv.NetConfigChanged();
}

// For messages that need no answer. A supplied FEnv.Box takes the place of the window's own box,
// here and in Box.
void TMainForm::Inform(const QString& text) {
    if (FEnv.Box) {
        FEnv.Box(QMessageBox::Information, text, QMessageBox::Ok);
        return;
    }
    // Not modal: the program goes on starting (and can close) while the box is open.
    auto* box = new QMessageBox(QMessageBox::Information, Product(), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

QMessageBox::StandardButton TMainForm::Box(QMessageBox::Icon icon, const QString& text,
                                           QMessageBox::StandardButtons buttons) {
    if (FEnv.Box)
        return FEnv.Box(icon, text, buttons);
    // A hidden window isn't used as the parent. The box runs its own event loop, so diagrams can
    // change or disappear before it returns, and callers have to look them up again afterwards.
    QMessageBox box(icon, Product(), text, buttons, isVisible() ? this : nullptr);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace skv
