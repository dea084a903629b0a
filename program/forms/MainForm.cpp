/*
 * Builds and runs the main window: its four tabs, its tray menu, the moves between screen and
 * tray, and the messages posted to it. FormCreate() builds everything and starts the diagrams; the
 * first show, real or parked in the tray, runs FormShow() once to fill the lists and controls from
 * the settings. After that ShowMainWindow() and HideToTray() move the window, with FParked and
 * FInTray keeping track. A tray click leaves its icon in FClickedIconId for the menu's actions,
 * and event() hands posted messages on until the window has closed.
 */
#include "program/forms/MainForm.h"
#include "program/forms/DialogFrame.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/MainFormParts.h"

#include "program/forms/BrowseFolder.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/display/ApplicationRows.h"
#include "program/engine/CountManager.h"
#include "program/forms/AboutBox.h"
#include "program/forms/Help.h"
#include "program/forms/HotKey.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/LanguageList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/foundation/Trace.h"
#include "program/notify/DiagramConditions.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/Notifier.h"
#include "program/platform/Clock.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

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

using namespace mainform;

// ---- free helpers ----------------------------------------------------------------------------

QString NewDiagramName(const TDiagramList& list) {
    // Takes the lowest free number: with 1 and 3 in use the answer ends in 2. The search ends
    // because the list is finite.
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

// An empty text stays empty, as adding the slash would turn it into the root folder. " /var/stats
// " becomes "/var/stats/".
QString NormaliseStatFolder(const QString& text) {
    QString folder = text.trimmed();
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

// Tries the folder out by writing a small file and removing it. The folder is created when it is
// missing, and it stays even if the answer is false.
bool FolderWritable(const QString& folder) {
    QString dir = folder;
    // Stops at one character, so that "/" itself is kept.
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
            // The name is taken: try another. Any other failure to open means the folder cannot be
            // written to, and more tries would not help.
            if (file.exists())
                continue;
            return false;
        }
        const bool written = file.write("test", 4) == 4;
        file.close();
        // remove() stands first so that the file is deleted even when the write failed.
        return file.remove() && written;
    }
    return false;
}

// The values count 300 to the minute, five a second: 5 minutes are 1500 and a day is 1440 * 300 =
// 432000. They must stay in rising order, because StatPeriodIndex() takes the first one that is
// large enough.
std::vector<TChoice> StatPeriodChoices() {
    const QString minutes = LoadStr(sMinutes), hours = LoadStr(sHours);
    return {{QStringLiteral("1 ") + LoadStr(sMinute), 300},
            {QStringLiteral("5 ") + minutes, 1500},
            {QStringLiteral("15 ") + minutes, 4500},
            {QStringLiteral("30 ") + minutes, 9000},
            {QStringLiteral("1 ") + LoadStr(sHour), 18000},
            {QStringLiteral("3 ") + hours, 54000},
            {QStringLiteral("6 ") + hours, 108000},
            {QStringLiteral("1 ") + LoadStr(sDay), 432000}};
}

// The number is the id kept in the settings, not the position in the box: "never" comes first but
// has id 4.
std::vector<TChoice> ResetPeriodChoices() {
    return {{LoadStr(sResetNever), 4},
            {LoadStr(sResetAtStart), 0},
            {LoadStr(sResetDaily), 1},
            {LoadStr(sResetMonthly), 2},
            {LoadStr(sResetYearly), 3}};
}

// Finds the first choice that is not shorter than the stored period: 2000 gives 4500, index 2.
// Both 0 and a period longer than a day give index 1, five minutes.
int StatPeriodIndex(int32_t statPeriod) {
    const int32_t wanted = statPeriod == 0 ? 1500 : statPeriod;
    const auto choices = StatPeriodChoices();
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].Value >= wanted)
            return static_cast<int>(i);
    return 1;
}

// Turns a stored id into a position in the box: id 4 gives 0, id 0 gives 1.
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
    // The notifier goes first. It is the context of the message boxes' "destroyed" connections, so
    // boxes deleted later along with this window report to nobody.
    FNotifier.reset();
    if (FTray)
        FTray->Remove();
}

void TMainForm::FormCreate() {
    // Must come before anything that calls LoadStr(), which the window and its lists do.
    StringTable().FillBuiltInIfEmpty();
    // The busy state lasts through creation and the first show; FormShow() ends it.
    FBusy = true;
    FCore.SetBusy(true);
    FCore.SetBeforeClose([this] { FormClose(); });
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(Product());
    BuildWindow();
    FTray = std::make_unique<TProgramTray>(this, FEnv.UseTray, this);
    // The menu is brought up to date each time it opens, since driver mode, click-through and the
    // icon may have changed in between.
    connect(FTray->Menu(), &QMenu::aboutToShow, this, [this] {
        TCountManager* m = FEnv.Manager;
        FTray->PrepareMenu(MainIconShown(), m && m->DriverMode && m->SocketProcessingOn,
                           DataRec().ClickThru && OsProfile().IsXPPlus,
                           ApplicationsUnavailableText(m));
    });
    connect(FTray->Item("pmiNew"), &QAction::triggered, this, [this] { NewDiagram(); });
    // This action and the next ones work on the diagram whose icon was clicked last, found again
    // by its icon id. When there is none, they do nothing.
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
            // The row is read before the call and the list asked after it, because disabling may
            // take the diagram out of the list; `d` is not dereferenced again.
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
        // Diagram windows first, then the main window, which thus ends up in front.
        BringDiagramWindows(false);
        ShowMainWindow();
    });
    connect(FTray->Item("miStats"), &QAction::triggered, this, [this] {
        BringDiagramWindows(false);
        TDiagram* d = FEnv.List ? FEnv.List->FindByIconId(FClickedIconId) : nullptr;
        // Posted, not called, so that the menu's handler returns before the viewer opens. The id 0
        // stands for no particular diagram.
        PostMessage(this, WM_SHOW_STATISTICS, d ? d->ID : 0);
    });
    connect(FTray->Item("miConnections"), &QAction::triggered, this, [this] {
        BringDiagramWindows(false);
        PostMessage(this, WM_SHOW_CONNECTIONS);
    });
    connect(FTray->Item("miApplications"), &QAction::triggered, this, [this] {
        BringDiagramWindows(false);
        PostMessage(this, WM_SHOW_APPLICATIONS);
    });
    connect(FTray->Item("miHelp"), &QAction::triggered, this, [] { ShowHelpTopic(kHelpContents); });
    connect(FTray->Item("pmiAboutSKV"), &QAction::triggered, this, [this] { ShowAbout(); });
    connect(FTray->Item("pmiExit"), &QAction::triggered, this, [this] { RequestClose(); });

    // The window and the notifier are in place before the diagrams start, so messages from the
    // first ticks find their receiver.
    if (FEnv.Manager)
        FEnv.Manager->SetNotifyWindow(this);
    if (FEnv.List)
        FNotifier =
            std::make_unique<TNotifier>(this, [list = FEnv.List](int32_t id, uint64_t number) {
                return FindCondition(*list, id, number);
            });
    if (FEnv.Manager)
        FEnv.Manager->StartAllDiagrams();

    // Placement: centred; a start in the tray leaves the window parked (hidden) there.
    const QSize screen =
        QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->size() : QSize();
    // A quarter of the free height lies above the window: on a screen 1080 high, a window of 328
    // starts at 188.
    const int top = (screen.height() - height()) / 4;
    // Has to be settled before the window is first shown, because setVisible() decides by it.
    FParked = DataRec().HideOnStart && AnyEnabled();
    move((screen.width() - width()) / 2, top);

    FSaveList.setObjectName(QStringLiteral("tmSaveList"));
    // The save timer is only set up here; of the two timers, this method starts just the hide
    // timer.
    FSaveList.setInterval(kSaveListMs);
    connect(&FSaveList, &QTimer::timeout, this, &TMainForm::tmSaveListTimer);
    FHideTimer.setObjectName(QStringLiteral("HideTimer"));
    FHideTimer.setInterval(kHideTimerMs);
    connect(&FHideTimer, &QTimer::timeout, this, [this] {
        // OK with a dialog open left the window up; it goes once the dialogs have closed.
        if (!AnyDialogOpen() && Parked() && isVisible())
            HideToTray();
    });
    FHideTimer.start();
    pcMain->setCurrentIndex(0);
    // Called directly because setCurrentIndex(0) sends no signal when page 0 is already the
    // current one.
    PageChanged(0);

    // Only creates the hot key object; the key itself is registered in FormShow(), where a failure
    // can be reported.
    FHotKey = std::make_unique<TStayOnTopHotKey>(FEnv.HotKeyDisplay, this);
    connect(FHotKey.get(), &TStayOnTopHotKey::Pressed, this, [this] { OnHotKey(); });
}

// Stacks the header strip, the tabs and the button row. The widgets made here are filled later, by
// FormShow() and LoadControls().
void TMainForm::BuildWindow() {
    // The design's size is the least one: the window grows with its texts (fonts and
    // translations may be wider than the design's) and the user may make it larger.
    ResizeToFit(this, 522, 328);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 6);
    outer->setSpacing(4);

    pnlMain = Named(new TGradientBox(this), "pnlMain");
    pnlMain->setFixedHeight(35);
    auto* header = new QHBoxLayout(pnlMain);
    header->setContentsMargins(6, 2, 8, 2);
    iDList = Named(new QLabel(pnlMain), "iDList");
    // Cuts the right part, pixels 20 to 35, out of the row icon, which is 36 wide.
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
    // The order of the tabs is fixed: PageChanged() uses the position as an index into
    // kPageHeaders, and page 0 has to be the diagram list.
    pcMain->addTab(BuildDiagramsPage(), QStringLiteral(" &Diagrams "));
    pcMain->addTab(BuildSettingsPage(), QStringLiteral(" &Settings "));
    pcMain->addTab(BuildAdvancedPage(), QStringLiteral("&Advanced"));
    pcMain->addTab(BuildStatsPage(), QStringLiteral("S&tatistics"));
    // Connected after the tabs are in, since adding the first one already changes the current
    // page.
    connect(pcMain, &QTabWidget::currentChanged, this, &TMainForm::PageChanged);
    auto* pages = new QHBoxLayout;
    pages->setContentsMargins(6, 0, 6, 0);
    pages->addWidget(pcMain);
    outer->addLayout(pages, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(6, 0, 6, 0);
    btnOk = Named(new QPushButton(QStringLiteral("OK"), this), "btnOk");
    // Outside a QDialog, Qt does not press the default button for other controls; keyPressEvent()
    // does that here.
    btnOk->setDefault(true);
    btnHelp = Named(new QPushButton(QStringLiteral("&Help"), this), "btnHelp");
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnHelp);
    outer->addLayout(buttons);
    connect(btnOk, &QPushButton::clicked, this, &TMainForm::btnOkClick);
    connect(btnHelp, &QPushButton::clicked, this, [] { ShowHelpTopic(kHelpContents); });
}

void TMainForm::PageChanged(int page) {
    // Qt sends -1 when no page is current, and kPageHeaders is read without a further check.
    if (page < 0 || page > 3)
        return;
    lbCaption->setText(LoadStr(kPageHeaders[page].Caption));
    lblMain->setText(LoadStr(kPageHeaders[page].Description) + QLatin1Char(' '));
    iDList->setVisible(page == 0);
    iSettings->setVisible(page != 0);
}

// ---- first show ------------------------------------------------------------------------------

void TMainForm::setVisible(bool visible) {
    // A start in the tray runs the first show's work without mapping the window, so no empty
    // frame flashes on the screen.
    if (visible && !FShownOnce && FParked) {
        // Set before the call, so that a show from inside FormShow() cannot run it a second time.
        // QWidget::setVisible() is not reached, so nothing appears on the screen.
        FShownOnce = true;
        FormShow();
        return;
    }
    QWidget::setVisible(visible);
}

void TMainForm::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!FShownOnce) {
        FShownOnce = true;
        FormShow();
    }
}

// Runs once. The choice boxes are filled before LoadControls() selects in them, and the diagram
// rows exist before the column widths are set.
void TMainForm::FormShow() {
    // The running instance is found through its socket, so no window handle is published.
    RegisterAppPath();
    FLongTips = true;
    RebuildChoiceLists();
    FillDiagramList();
    if (lvDiagrams->topLevelItemCount() > 0) {
        SelectRow(0);
        lvDiagrams->setFocus();
    }
    if (FEnv.RefreshDiagrams)
        FEnv.RefreshDiagrams(false, nullptr);
    // When no diagram has a tray icon, the program puts up its own, so that a hidden window can
    // still be reached.
    if (!AnyTrayEnabled())
        AddProgramIcon();
    // A key that cannot be registered is only reported; the start goes on.
    if (!RegisterStayOnTopHotKey())
        Inform(LoadStr(sHotKeyFailed) + QLatin1Char(' ') +
               ShortCutToText(DataRec().StayOnTopShortCut));
    const TLanguageList languages = ListLanguages(ProgramFolder(), DataRec().CurrentLanguage);
    cbLang->clear();
    for (const TLanguageItem& item : languages.Items)
        cbLang->addItem(item.DisplayName, item.FileName);
    cbLang->setCurrentIndex(languages.Selected);
    LoadControls();
    LoadColumnWidths(lvDiagrams);
    FitColumns();
    FDisplayChanged = false;
    // The same test as for FParked in FormCreate(). FInTray makes ShowAbout() bring the main
    // window up before its box.
    if (DataRec().HideOnStart && AnyEnabled()) {
        hide();
        FInTray = true;
    }
    // Cleared last, once every list and control has its first contents.
    FBusy = false;
    FCore.SetBusy(false);
}

// Fills the boxes again from the string table, so that their texts follow the language, and keeps
// each selection by position.
void TMainForm::RebuildChoiceLists() {
    auto refill = [](QComboBox* box, const QStringList& items) {
        // Read before clear(), which resets it, and put back afterwards because adding to an empty
        // box selects its first item. A box without a selection thus stays without one.
        const int selected = box->currentIndex();
        box->clear();
        box->addItems(items);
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
    // refill() adds texts only, so the period belonging to each item is attached here as its data.
    for (int i = 0; i < cbStatPeriod->count(); ++i)
        cbStatPeriod->setItemData(i, StatPeriodChoices()[i].Value);
    cbStatPeriod->setCurrentIndex(selected);
    // The order of these items is part of the settings: LoadControls() uses ShowValuesIn and
    // ShowSpeedIn directly as positions. In cbUnits, position 1 is the SI style.
    refill(cbShowIn, {LoadStr(sUnitAuto), LoadStr(sUnitBytes), LoadStr(sUnitKilobytes),
                      LoadStr(sUnitMegabytes), LoadStr(sUnitGigabytes)});
    refill(cbSpeedIn, {LoadStr(sUnitAuto), LoadStr(sSpeedBits), LoadStr(sSpeedKilobits),
                       LoadStr(sSpeedMegabits), LoadStr(sSpeedGigabits)});
    refill(cbUnits, {LoadStr(sUnitsClassic), LoadStr(sUnitsSi)});
    // Done by hand because refill() adds no icons.
    const int direction = cbDirection->currentIndex();
    cbDirection->clear();
    cbDirection->addItem(style()->standardIcon(QStyle::SP_ArrowRight), LoadStr(sLeftToRight));
    cbDirection->addItem(style()->standardIcon(QStyle::SP_ArrowLeft), LoadStr(sRightToLeft));
    cbDirection->setCurrentIndex(direction);
}

// Copies the settings into the controls, at the first show and again whenever ShowMainWindow()
// runs, so whatever stood in the controls is overwritten.
void TMainForm::LoadControls() {
    const TDataRec& r = DataRec();
    pcMain->setCurrentIndex(0);
    // Both must hold: if the autostart entry has been deleted outside the program, the box shows
    // unchecked although the setting is on.
    cbStartUp->setChecked(r.AddToStartUp && RunEntryExists());
    cbHideOnStart->setChecked(r.HideOnStart);
    cbCloseConfirm->setChecked(r.ConfirmClose);
    cbAlwaysOnTop->setChecked(r.AlwaysOnTop);
    cbDisplaySplash->setChecked(r.DisplaySplash);
    cbDirection->setCurrentIndex(r.RightToLeft ? 1 : 0);
    const bool driver = FEnv.Manager && FEnv.Manager->DriverMode;
    EnableConnectionsButton(driver);
    cbSockets->setEnabled(driver);
    // The running statistics store decides when there is one; the setting is used only without it.
    const bool keep = FEnv.Stats ? FEnv.Stats->Enabled() : r.KeepStatistics;
    cbKeepStatistics->setChecked(keep);
    EnableStatControls(keep);
    cbStatPeriod->setCurrentIndex(StatPeriodIndex(r.StatPeriod));
    // Limits a stored number that is out of range: 9 with five items selects position 4.
    cbShowIn->setCurrentIndex(std::clamp<int>(r.ShowValuesIn, 0, cbShowIn->count() - 1));
    cbSpeedIn->setCurrentIndex(std::clamp<int>(r.ShowSpeedIn, 0, cbSpeedIn->count() - 1));
    cbUnits->setCurrentIndex(UnitStyle() == TUnitStyle::SiIec ? 1 : 0);
    cbEngine->setCurrentIndex(driver ? 1 : 0);
    cbSockets->setChecked(FEnv.Manager && FEnv.Manager->SocketProcessingOn);
    edtStatPath->setText(r.StatPath);
    edtStatPath->setCursorPosition(edtStatPath->text().size());
    hkHotKey->setKeySequence(ShortCutToKeySequence(r.StayOnTopShortCut));
    cbResetPeriod->setCurrentIndex(ResetPeriodIndex(r.ResetPeriodId));
    edtAllAdapters->setText(TCountManager::AllAdaptersChoice().join(QStringLiteral(", ")));
    // Only a list on the screen gets the focus; in a parked start it is not visible.
    if (lvDiagrams->isVisible())
        lvDiagrams->setFocus();
    // Reset at the end, so that filling the controls does not count as a change of the display.
    FDisplayChanged = false;
}

// ---- hiding, showing, dialogs ----------------------------------------------------------------

void TMainForm::ShowMainWindow() {
    Trace(QStringLiteral("Show main window"));
    LoadControls();
    // Only a window coming from the tray is placed anew: centred across, its height kept but held
    // on the screen. With 1080 lines and a window of 328, a y of 900 becomes 752. The inner max()
    // keeps the upper limit from falling below 0 when the window is taller than the screen.
    if (Parked()) {
        const QSize screen = QGuiApplication::primaryScreen()
                                 ? QGuiApplication::primaryScreen()->size()
                                 : QSize(width(), height());
        move((screen.width() - width()) / 2,
             std::clamp(y(), 0, std::max(0, screen.height() - height())));
    }
    showNormal();
    raise();
    activateWindow();
    // Otherwise the hide timer would put the window away again.
    FParked = false;
    FInTray = false;
}

void TMainForm::HideToTray() {
    // A visible dialog is raised instead, and the main window stays up with it. FParked is left
    // alone on this way; if it is already set, the hide timer hides the window once the dialogs
    // are gone.
    if (EnsureDialogsVisible()) {
        showNormal();
        return;
    }
    FParked = true;
    hide();
    if (!DataRec().AlwaysOnTop)
        BringDiagramWindows(false);
    FInTray = true;
}

void TMainForm::BringDiagramWindows(bool withoutActivating) {
    if (FEnv.List)
        FEnv.List->ShowWindows(withoutActivating);
}

// Raises the first visible dialog other than `except` and answers true. Callers take true to mean
// that the dialog has precedence and leave out their own action.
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

// Wider than EnsureDialogsVisible(): a dialog counts as soon as it exists, visible or not, and so
// does an open properties dialog.
bool TMainForm::AnyDialogOpen() const {
    if (FAbout || FInPropertiesDialog)
        return true;
    return FEnv.Dialogs && !FEnv.Dialogs().isEmpty();
}

void TMainForm::ShowAbout() {
    // exec() below keeps handling events, so this can be called again while the box is open; the
    // open one is raised.
    if (FAbout) {
        FAbout->raise();
        return;
    }
    BringDiagramWindows(true);
    if (FInTray)
        ShowMainWindow();
    auto* about = new TdlgAbout(this);
    FAbout = about;
    // With this start switch, opening the box is what writes the template. It happens before
    // exec(), which returns only when the box closes.
    if (StartState().IntlSwitch && FEnv.WriteLanguageTemplate)
        FEnv.WriteLanguageTemplate();
    about->exec();
    // Deleting the box also clears FAbout, so this has to come before AnyDialogOpen() is asked.
    delete about;
    if (Parked() && !AnyDialogOpen())
        HideToTray();
}

// ---- tray icon and hot key -------------------------------------------------------------------

bool TMainForm::MainIconShown() const {
    return FTray->Shown();
}

void TMainForm::AddProgramIcon() {
    // Calling this twice adds no second icon. Without a count manager to hand out ids, the icon
    // gets 1.
    if (!FTray->Shown())
        FTray->Add(FEnv.Manager ? FEnv.Manager->NextId(1) : 1);
    btnRefresh->setEnabled(false);
}

void TMainForm::RemoveProgramIcon() {
    FTray->Remove();
    btnRefresh->setEnabled(true);
}

// Puts up the icons of the enabled tray diagrams again, one by one; other diagrams are passed
// over.
void TMainForm::RefreshDiagramIcons(bool afterRestart) {
    if (!FEnv.List)
        return;
    for (int i = 0; i < FEnv.List->Count(); ++i) {
        TDiagram& d = FEnv.List->Items(i);
        if (!d.Enabled || !d.IsTray())
            continue;
        // After a restart there are no old icons to take away; otherwise each is removed before it
        // is drawn anew.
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
    // The box is read back from the setting, so it shows the state that really applies.
    cbAlwaysOnTop->setChecked(DataRec().AlwaysOnTop);
}

void TMainForm::OnTrayCallback(int32_t iconId, int mouseMessage) {
    // Kept because the menu's actions run later, after this call has returned, and need to know
    // which icon was meant.
    FClickedIconId = iconId;
    const bool onTop = DataRec().AlwaysOnTop;
    switch (mouseMessage) {
    case kMouseLButtonDown:
        if (!onTop)
            BringDiagramWindows(false);
        EnsureDialogsVisible();
        break;
    case kMouseRButtonDown:
        // Brought up without activating, as the menu follows when the button is released. Windows
        // that are always on top need no raising.
        if (!onTop)
            BringDiagramWindows(true);
        EnsureDialogsVisible();
        break;
    case kMouseLButtonDblClk:
        // An open dialog takes the double click for itself, and the main window is not brought up.
        if (EnsureDialogsVisible())
            break;
        ShowMainWindow();
        if (!onTop)
            BringDiagramWindows(false);
        break;
    case kMouseRButtonUp:
        if (!EnsureDialogsVisible())
            PostMessage(this, WM_TRAY_MENU);
        break;
    default:
        break;
    }
}

void TMainForm::OnTrayMenu() {
    // The position is taken first, before activating the window or raising a dialog gives the
    // pointer time to move.
    const QPoint at = QCursor::pos();
    if (!EnsureDialogsVisible())
        activateWindow();
    FTray->Menu()->popup(at);
    // popup() returns at once, so the end of the menu is learned from its signal. The connection
    // serves once; otherwise every opening would add another message per closing.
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
        // After closing, posted messages are still taken as handled but no longer acted on.
        if (!FCore.Closed())
            DispatchMessage(*this, FEnv.List, *m);
        return true;
    }
    return QWidget::event(e);
}

void TMainForm::ShowNotifyBox(QEvent* e) {
    const auto& ev = static_cast<const TNotifyBoxEvent&>(*e);
    if (ev.Beep)
        QApplication::beep();
    // The box belongs to the named diagram's window if there is one, else to the main window.
    QWidget* owner = this;
    if (TDiagram* d = FEnv.List ? FEnv.List->FindById(ev.OwnerDiagramId) : nullptr)
        if (auto* w = dynamic_cast<QWidget*>(d->Window))
            owner = w;
    auto* box =
        new QMessageBox(QMessageBox::Information, ev.Caption, ev.Text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Copied because the event is gone by the time the box closes.
    const int32_t id = ev.DiagramId;
    const uint64_t number = ev.ConditionNumber;
    const uint64_t ticket = ev.Ticket;
    const int32_t ownerId = ev.OwnerDiagramId;
    const QString text = ev.Text, caption = ev.Caption;
    // The delivery ends when the box goes, however it goes: closed by the user, or taken
    // down with its owner (a diagram window closed, its diagram disabled or removed).
    // Otherwise the condition would stay "delivering" and never fire again. The notifier is
    // the connection's context, so a box outliving it reports to nobody.
    if (TNotifier* notifier = FNotifier.get())
        connect(box, &QObject::destroyed, notifier,
                [notifier, id, number, ticket, ownerId, text, caption] {
                    // The delivery is described again with the same ids and ticket, so that the
                    // notifier can match it to the one it started.
                    TNtfJob job;
                    job.DiagramId = id;
                    job.ConditionNumber = number;
                    job.Ticket = ticket;
                    job.OwnerDiagramId = ownerId;
                    notifier->MessageBoxClosed(TNotifyBoxEvent(job, text, caption, false));
                });
    // Returns at once and blocks only the owner's window, so counting and the other windows go on.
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
    // Only with the focus in the list: elsewhere Delete must not remove a diagram.
    if (e->key() == Qt::Key_Delete && lvDiagrams->hasFocus()) {
        btnRemoveClick();
        return;
    }
    if (e->key() == Qt::Key_F1) {
        ShowHelpTopic(kHelpContents);
        return;
    }
    // OK is the window's default and cancel button: Enter and Escape that no control took
    // press it, as in a dialog.
    const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // The Enter key of the number pad carries the keypad modifier, which is therefore ignored;
    // with Ctrl, Alt or Shift the keys are passed on.
    if (plain &&
        (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape)) {
        btnOk->click();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
    // The tree's viewport receives the mouse, not the tree itself. The event is passed on
    // afterwards, so the tree still selects the row as usual.
    if (watched == lvDiagrams->viewport() && e->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(e);
        if (press->button() == Qt::LeftButton)
            lvDiagramsClick(press->position().toPoint());
    }
    return QWidget::eventFilter(watched, e);
}

void TMainForm::OnActivate(bool active) {
    // A dialog hidden behind the main window comes forward when the user activates that window.
    if (active)
        EnsureDialogsVisible();
}

void TMainForm::OnSysColorChange() {
    lvDiagrams->viewport()->update();
}

void TMainForm::OnRefreshData(const TPostedEvent& event) {
    // The data belongs to the statistics viewer; without one the message is dropped.
    if (QObject* viewer = FEnv.StatViewer ? FEnv.StatViewer() : nullptr)
        PostMessage(viewer, event.Message, event.WParam, event.LParam);
}

void TMainForm::OnDiagramTick(TDiagram& /*diagram*/) {
    // The count manager refreshed the diagram through its display at the end of the tick; the
    // message stays for whoever else follows a diagram's intervals.
}

void TMainForm::OnSaveTick() {
    EnableApplicationsButton();
    FHost.SaveAll();
}

void TMainForm::OnNewDiagram() {
    NewDiagram();
}

void TMainForm::OnDiagramProperties(TDiagram& diagram) {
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
    // Needs the list as well, since the owner of a message box is chosen from its diagrams.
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
    // Flushed first, so that the viewer opens on the counts up to this moment.
    if (FEnv.Manager)
        FEnv.Manager->FlushStatistics(true);
    if (FEnv.ShowStatistics)
        FEnv.ShowStatistics(diagram);
}

void TMainForm::OnShowApplications() {
    // Asked again here because the message was posted and the state may have changed since; an
    // empty text means that nothing stands in the way.
    if (FEnv.ShowApplications && ApplicationsUnavailableText(FEnv.Manager).isEmpty())
        FEnv.ShowApplications();
}

void TMainForm::OnShowConnections() {
    if (FEnv.ShowConnections)
        FEnv.ShowConnections();
}

void TMainForm::OnNetConfigChanged() {
    // Passed on only in driver mode.
    if (FEnv.NetConfigChanged && FEnv.Manager && FEnv.Manager->DriverMode)
        FEnv.NetConfigChanged();
}

void TMainForm::Inform(const QString& text) {
    // A box function from the environment replaces the window, here and in Box().
    if (FEnv.Box) {
        FEnv.Box(QMessageBox::Information, text, QMessageBox::Ok);
        return;
    }
    // Not modal: the program goes on starting (and can close), and the diagram windows take
    // input, while the box is open.
    ShowNotice(text);
}

QMessageBox::StandardButton TMainForm::Box(QMessageBox::Icon icon, const QString& text,
                                           QMessageBox::StandardButtons buttons) {
    if (FEnv.Box)
        return FEnv.Box(icon, text, buttons);
    // Unlike Inform(), this waits for the answer. While the main window is hidden, the box gets no
    // parent and stands on its own.
    QMessageBox box(icon, Product(), text, buttons, isVisible() ? this : nullptr);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace skv
