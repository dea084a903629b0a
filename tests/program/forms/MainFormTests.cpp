// The main window's page logic, offscreen: new names, removing rows, the toggle column, the
// period choices, the engine choice, OK with the statistics folder, closing and the debounced
// list save.
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/engine/DriverClient.h"
#include "program/forms/HotKey.h"
#include "program/forms/MainForm.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/platform/PostedEvents.h"
#include "tests/support/PrivateXServer.h"
#include "tests/support/StartupTestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <fstream>

namespace skv {
namespace {

using testing::TFakeHost;
using testing::TTempHome;

// A stand-in store that remembers what it was told.
class TRecordingStore : public TMainStatStore {
public:
    bool Keep = true;
    // In ticks. The period test below takes 9000 as 30 minutes, so a second has 5 ticks and 1500
    // is five minutes.
    int32_t PeriodValue = 1500;
    QString FolderValue;
    bool OldFolderHasFiles = false;
    bool DiagramHasStats = false;
    // One entry for each SetFolder call, with its move flag, whether or not the call succeeded.
    std::vector<std::pair<QString, bool>> Switches;
    std::vector<int32_t> Deleted;

    bool Enabled() const override { return Keep; }
    void SetEnabled(bool on) override { Keep = on; }
    int32_t Period() const override { return PeriodValue; }
    void SetPeriod(int32_t ticks) override { PeriodValue = ticks; }
    QString Folder() const override { return FolderValue; }
    QStringList LeftBehind; // a move fails and names these
    bool SetFolder(const QString& folder, bool move) override {
        // Recorded before the failure check, so a test can tell a refused attempt from one that
        // was never made.
        Switches.emplace_back(folder, move);
        // Only a move can fail. A plain switch succeeds even with LeftBehind filled, and a failed
        // move leaves FolderValue as it was.
        if (move && !LeftBehind.isEmpty())
            return false;
        FolderValue = folder;
        return true;
    }
    QStringList FilesLeftBehind() const override { return LeftBehind; }
    // The folder asked about is ignored, so the answer is the same for the old folder and the new
    // one.
    bool FolderHasStatistics(const QString&) const override { return OldFolderHasFiles; }
    bool HasStatistics(const TDiagram&) const override { return DiagramHasStats; }
    // Keeps the ID and not the address, because the tests compare it after the diagram has left
    // the list.
    void DeleteDiagramTables(TDiagram& d) override { Deleted.push_back(d.ID); }
};

// A test first fills List, DataRec() and Store, then calls Make, since the window takes its
// starting state from them. Later changes go through the window's controls or handlers.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // DataRec() is shared by all tests of the process, so it is reset first. The assignments
        // below must follow, or the reset could overwrite them.
        testing::ResetProcessState(Secrets);
        // With this on and an enabled diagram, show() would park the window at once, as
        // HiddenOnStartWhenADiagramIsEnabled checks.
        DataRec().HideOnStart = false;
        DataRec().StayOnTopShortCut = 0; // no hot key unless a test asks for one
        // The store and the settings start with the same folder, in the form with the closing "/",
        // so ApplySettings sees no change of folder until a test edits the path.
        Store.FolderValue = QString::fromStdString((Home.Root / "stats").string()) + "/";
        DataRec().StatPath = Store.FolderValue;
    }
    void TearDown() override {
        // The window goes first: its environment holds plain pointers to the list and the store.
        Form.reset();
        List.reset();
    }

    // Only the name is set. The tests rely on the defaults for the rest: a new diagram is enabled
    // and is a graph in the tray.
    void AddDiagrams(std::initializer_list<const char*> names) {
        for (const char* name : names)
            List->Add().Name = QString::fromLatin1(name);
    }

    // The window with a scripted box: every box is recorded and answered from `Answers`
    // (Yes when none is left).
    TMainForm& Make(bool withDialog = true, bool show = true) {
        TMainFormEnv env;
        env.List = List.get();
        env.Stats = &Store;
        // The tray tests need no real icon: they call OnTrayCallback or Tray() directly.
        env.UseTray = false;
        env.HotKeyDisplay = HotKeyDisplay;
        // Icon and buttons are dropped, so a test sees only the text of a box. Answers are used up
        // from the front, one for each box.
        env.Box = [this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
            Boxes.push_back(text);
            if (Answers.empty())
                return QMessageBox::Yes;
            auto a = Answers.front();
            Answers.erase(Answers.begin());
            return a;
        };
        // Left empty when withDialog is false, which is what makes the window disable New and
        // Properties.
        if (withDialog)
            env.EditProperties = [this](TDiagram&, TDiagram*, TPropertiesResult&) {
                // Accepts without touching the diagram, so a new diagram keeps the name the window
                // gave it.
                ++DialogRuns;
                return true;
            };
        env.RedrawAll = [this] { ++Redraws; };
        env.ShowStatistics = [this](TDiagram* d) { StatsOpened.push_back(d); };
        env.StatViewer = [this] { return static_cast<QObject*>(&Viewer); };
        // The assignment builds the new window before it destroys the old one. A test that makes
        // several windows resets Form in between, so that two never live together.
        Form = std::make_unique<TMainForm>(Host, std::move(env));
        if (show)
            Form->show();
        return *Form;
    }

    // Counts exact matches in the host's log. The log holds the calls in order, so some tests
    // compare it whole.
    int Logged(const std::string& entry) const {
        return static_cast<int>(std::count(Host.Log.begin(), Host.Log.end(), entry));
    }

    // The statistics viewer as the window sees it: what it asked to open, what it posted.
    std::vector<TDiagram*> StatsOpened;
    struct TViewerStandIn : QObject {
        std::vector<std::pair<int, int64_t>> Got;
        // Takes only the program's own posted events and keeps their number and first parameter.
        // Everything else goes to QObject as usual.
        bool event(QEvent* e) override {
            if (auto* p = dynamic_cast<TPostedEvent*>(e)) {
                Got.emplace_back(p->Message, p->WParam);
                return true;
            }
            return QObject::event(e);
        }
    } Viewer;
    TSessionSecretStore Secrets;
    TTempHome Home;
    TFakeHost Host;
    TRecordingStore Store;
    // Declared before Form, as Host and Store are, so that members destroyed in reverse order
    // outlive the window even without TearDown.
    std::unique_ptr<TDiagramList> List = std::make_unique<TDiagramList>();
    std::unique_ptr<TMainForm> Form;
    std::vector<QString> Boxes;
    std::vector<QMessageBox::StandardButton> Answers;
    int DialogRuns = 0;
    QString HotKeyDisplay = QStringLiteral(":65000"); // none: no grab reaches a real desktop
    int Redraws = 0;
};

TEST_F(MainFormTest, EveryNamedControlExistsAndPagesChangeTheHeader) {
    TMainForm& f = Make();
    for (const char* name :
         {"pnlMain",         "lbCaption",      "lblMain",       "pcMain",    "tsDiagrams",
          "tsSettings",      "tbAdvanced",     "tbStats",       "btnOk",     "btnHelp",
          "lvDiagrams",      "btnNew",         "btnProperties", "btnRemove", "btnRefresh",
          "btnUp",           "btnDown",        "cbLang",        "cbStartUp", "cbHideOnStart",
          "cbDisplaySplash", "cbCloseConfirm", "cbDirection",   "cbShowIn",  "cbSpeedIn",
          "cbResetPeriod",   "cbAlwaysOnTop",  "hkHotKey",      "cbEngine",  "cbKeepStatistics",
          "edtStatPath",     "sbSetPath",      "cbStatPeriod",  "btnStats",  "btnConnlist",
          "cbSockets",       "pmDiagList"})
        EXPECT_NE(f.findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(f.windowTitle(), "Skyvane");
    // Captions name the Linux counterpart of a Windows facility.
    EXPECT_EQ(f.cbStartUp->text(), "&Load at startup");
    for (QAbstractButton* box : f.findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(box->text().contains("Windows")) << box->objectName().toStdString();
    }
    const std::pair<int, int> headers[] = {{50, 51}, {52, 53}, {148, 54}, {292, 293}};
    // Goes from the last page down, so the step to page 0 is a real change. QTabWidget signals
    // nothing when the current page is chosen again, and the header would go untested.
    for (int page = 3; page >= 0; --page) {
        f.pcMain->setCurrentIndex(page);
        EXPECT_EQ(f.lbCaption->text(), LoadStr(headers[page].first));
        EXPECT_EQ(f.lblMain->text(), LoadStr(headers[page].second) + " ");
    }
}

TEST_F(MainFormTest, NewDiagramsTakeTheSmallestFreeNumbers) {
    AddDiagrams({"New Diagram 1", "New Diagram 3"});
    TMainForm& f = Make();
    // The names hold 1 and 3, so the first call takes the gap, 2. The second finds 1 to 3 taken
    // and uses 4.
    f.NewDiagram();
    f.NewDiagram();
    ASSERT_EQ(List->Count(), 4);
    EXPECT_EQ(List->Items(2).Name, "New Diagram 2");
    EXPECT_EQ(List->Items(3).Name, "New Diagram 4");
    EXPECT_EQ(DialogRuns, 2);
    EXPECT_EQ(f.lvDiagrams->topLevelItemCount(), 4);
    EXPECT_EQ(f.SelectedDiagram(), &List->Items(3)); // the new last row
    EXPECT_NE(List->Items(2).ID, List->Items(3).ID);
    // Adding a diagram does not save at once; it starts the debounce timer.
    EXPECT_TRUE(f.SaveListTimer().isActive());
}

TEST_F(MainFormTest, WithoutThePropertiesDialogNewAndPropertiesAreDisabled) {
    AddDiagrams({"A"});
    TMainForm& f = Make(false);
    EXPECT_FALSE(f.btnNew->isEnabled());
    EXPECT_FALSE(f.btnProperties->isEnabled());
    EXPECT_FALSE(f.btnNew->toolTip().isEmpty());
    // The handler itself must also do nothing, since it can be reached without the button: the
    // message map has a message for a new diagram.
    f.NewDiagram();
    EXPECT_EQ(List->Count(), 1);
}

TEST_F(MainFormTest, RemovingRowsKeepsASensibleSelection) {
    AddDiagrams({"A", "B", "C"});
    Store.DiagramHasStats = true;
    TMainForm& f = Make();
    f.lvDiagrams->setCurrentItem(f.lvDiagrams->topLevelItem(2));

    Answers = {QMessageBox::No};
    f.btnRemoveClick();
    EXPECT_EQ(List->Count(), 3);
    ASSERT_EQ(Boxes.size(), 1u);
    // The second text appears because DiagramHasStats is set: the question warns that statistics
    // go too.
    EXPECT_EQ(Boxes[0], LoadStr(142) + "\r\n\r\n" + LoadStr(162));

    // Read before the removal, since Items(2) no longer exists afterwards. The one scripted answer
    // is used up, so the boxes from here on are answered Yes.
    const int32_t removedId = List->Items(2).ID;
    f.btnRemoveClick(); // the last row
    EXPECT_EQ(List->Count(), 2);
    EXPECT_EQ(Store.Deleted, std::vector<int32_t>{removedId});
    // Row 2 was the last, so the selection falls back to row 1, the new last row. Up is then
    // possible and Down is not.
    EXPECT_EQ(f.SelectedDiagram(), &List->Items(1));
    EXPECT_TRUE(f.btnUp->isEnabled());
    EXPECT_FALSE(f.btnDown->isEnabled());

    // Two rows are left. The first call leaves one and the second empties the list, where nothing
    // is selected and the row buttons must be off.
    f.btnRemoveClick();
    f.btnRemoveClick(); // the only row
    EXPECT_EQ(List->Count(), 0);
    EXPECT_EQ(f.SelectedDiagram(), nullptr);
    for (QWidget* w :
         std::initializer_list<QWidget*>{f.btnProperties, f.btnRemove, f.btnUp, f.btnDown})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
}

TEST_F(MainFormTest, ViewStatisticsOpensTheViewerAndMessagesReachIt) {
    AddDiagrams({"A", "B"});
    TMainForm& f = Make();
    f.lvDiagrams->setCurrentItem(f.lvDiagrams->topLevelItem(1));
    f.findChild<QAction*>(QStringLiteral("miDStats"))->trigger();
    // The menu action only posts a message to the window. Nothing opens until the posted events
    // are delivered, so the check has to come after this line.
    QCoreApplication::sendPostedEvents(&f);
    ASSERT_EQ(StatsOpened.size(), 1u);
    EXPECT_EQ(StatsOpened[0], &List->Items(1));
    f.btnStats->click(); // the statistics page: no diagram
    QCoreApplication::sendPostedEvents(&f);
    ASSERT_EQ(StatsOpened.size(), 2u);
    EXPECT_EQ(StatsOpened[1], nullptr);

    // A flush's message goes on to the viewer, and so do the list's changes.
    PostMessage(&f, WM_REFRESHDATA);
    // Handling the message posts it on to the viewer, a second hop that stays queued until the
    // viewer's own events are sent below.
    QCoreApplication::sendPostedEvents(&f);
    f.DisableFromList(List->Items(0), false);
    QCoreApplication::sendPostedEvents(&Viewer);
    // Both messages wait in the viewer's queue, so the order is checked too: first the forwarded
    // refresh, then the change made by DisableFromList.
    EXPECT_EQ(Viewer.Got,
              (std::vector<std::pair<int, int64_t>>{{WM_REFRESHDATA, 0}, {WM_ENABLED_CHANGED, 0}}));
}

TEST_F(MainFormTest, UpAndDownMoveTheDiagramAndItsRow) {
    AddDiagrams({"A", "B", "C"});
    TMainForm& f = Make();
    f.lvDiagrams->setCurrentItem(f.lvDiagrams->topLevelItem(0));
    EXPECT_FALSE(f.btnUp->isEnabled());
    // The list goes from A B C to B A C, then to B C A with the next Down, and back to B A C with
    // the last Up. The selection travels with A each time.
    f.btnDownClick();
    EXPECT_EQ(List->Items(1).Name, "A");
    EXPECT_EQ(f.lvDiagrams->topLevelItem(1)->text(0), "A");
    EXPECT_EQ(f.lvDiagrams->topLevelItem(0)->text(0), "B");
    EXPECT_EQ(f.SelectedDiagram()->Name, "A");
    f.btnDownClick();
    EXPECT_EQ(List->Items(2).Name, "A");
    EXPECT_FALSE(f.btnDown->isEnabled());
    f.btnUpClick();
    EXPECT_EQ(List->Items(1).Name, "A");
}

TEST_F(MainFormTest, OnlyTheFirstTwentyPixelsOfARowToggleTheDiagram) {
    AddDiagrams({"A", "B"});
    TMainForm& f = Make();
    QTreeWidgetItem* row = f.lvDiagrams->topLevelItem(1);
    const QRect rect = f.lvDiagrams->visualItemRect(row);
    ASSERT_FALSE(rect.isEmpty());
    TDiagram& b = List->Items(1);
    ASSERT_TRUE(b.Enabled);

    // Offsets count from the row's left edge: 0 to 19 toggle, and 20 is the first that does not.
    // Both sides of the limit and the edge itself are tried.
    f.lvDiagramsClick(QPoint(rect.left() + 20, rect.center().y()));
    EXPECT_TRUE(b.Enabled);
    f.lvDiagramsClick(QPoint(rect.left() + 19, rect.center().y()));
    EXPECT_FALSE(b.Enabled);
    // Qt::UserRole + 2 holds the row's own copy of the state, 1 or 0. It must change together with
    // Enabled, or the row would show an old state.
    EXPECT_EQ(row->data(0, Qt::UserRole + 2).toInt(), 0);
    EXPECT_TRUE(f.SaveListTimer().isActive());
    f.lvDiagramsClick(QPoint(rect.left(), rect.center().y()));
    EXPECT_TRUE(b.Enabled);
    EXPECT_EQ(row->data(0, Qt::UserRole + 2).toInt(), 1);
}

TEST_F(MainFormTest, PeriodChoicesMapStoredValuesToItems) {
    // For statistics, 0 and 500000 lie outside the 300 to 432000 ticks of the other rows and give
    // item 1, the one for 1500. For the reset period, ids 0 to 3 map to the item one higher and 4
    // to item 0; an unknown id such as 7 gives the last item, 4.
    struct {
        int32_t Stored;
        int Item;
    } stat[] = {{0, 1}, {300, 0}, {1500, 1}, {2000, 2}, {432000, 7}, {500000, 1}},
      reset[] = {{4, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {7, 4}};
    for (auto c : stat)
        EXPECT_EQ(StatPeriodIndex(c.Stored), c.Item) << c.Stored;
    for (auto c : reset)
        EXPECT_EQ(ResetPeriodIndex(c.Stored), c.Item) << c.Stored;

    // An unknown stored id. It must be set before Make, because the window fills its choices from
    // the settings.
    DataRec().ResetPeriodId = 7;
    AddDiagrams({"A"});
    TMainForm& f = Make();
    EXPECT_EQ(f.cbResetPeriod->currentIndex(), 4);
    EXPECT_EQ(f.cbResetPeriod->currentText(), LoadStr(171));

    f.cbResetPeriod->setCurrentIndex(2); // every day
    f.cbStatPeriod->setCurrentIndex(3);  // 30 minutes
    ASSERT_TRUE(f.ApplySettings());
    // The reverse of the table above: item 2 is stored as 1.
    EXPECT_EQ(DataRec().ResetPeriodId, 1);
    // Applying the new reset period also writes the time base of the resets, so the setting can no
    // longer be empty.
    EXPECT_FALSE(ReadSetting("LastCounterReset").isEmpty());
    // Thirty minutes are 1800 seconds, at 5 ticks a second 9000. The store and the settings must
    // both receive it.
    EXPECT_EQ(Store.PeriodValue, 9000);
    EXPECT_EQ(DataRec().StatPeriod, 9000);
}

TEST_F(MainFormTest, EngineChoiceExplainsWhySievraCannotStart) {
    // The first row gives the /NODRIVER reason whether or not the service is installed, so the
    // switch is looked at before the service. The two old Windows profiles share one reason.
    struct {
        TOsProfile Os;
        bool NoDriver;
        QString Reason;
    } cases[] = {
        {TOsProfile::Linux(), true, LoadStrF(173, {"'/NODRIVER'"})},
        // The capture service is not installed here: the page says so and how to get it.
        {TOsProfile::Linux(), false,
         DriverServiceInstalled()
             ? LoadStr(175)
             : QStringLiteral(
                   "The Sievra\u00AE capture service is not installed. Install the skyvane "
                   "package, or run \"tarnbind i\" as root.")},
        {TOsProfile::Win95(), false, LoadStr(174)},
        {TOsProfile::NT4(), false, LoadStr(174)},
    };
    AddDiagrams({"A"});
    TMainForm& f = Make();
    for (const auto& c : cases) {
        SetOsProfile(c.Os);
        StartState().NoDriverSwitch = c.NoDriver;
        Boxes.clear();
        // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the
        // test calls the handler itself.
        f.cbEngine->setCurrentIndex(1);
        f.cbEngineChange();
        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0], LoadStr(172) + "\r\n" + c.Reason);
        // The refused choice is taken back, so the list again shows the engine that runs.
        EXPECT_EQ(f.cbEngine->currentIndex(), 0);
    }
    // The profile is process-wide and the last row left it at NT4.
    SetOsProfile(TOsProfile::Linux());
}

// Choosing a statistics period once ran the engine switch: with the engine list not showing
// what runs (the daemon away, or a choice not yet acted on) it asked to switch engines.
TEST_F(MainFormTest, ChoosingAStatisticsPeriodSwitchesNoEngine) {
    DataRec().UseDriver = true;
    AddDiagrams({"A"});
    TMainForm& f = Make();
    // Makes the list disagree with UseDriver, the state in which a wrongly connected handler would
    // ask to switch.
    f.cbEngine->setCurrentIndex(0);
    Boxes.clear();
    // Emits what Qt sends when the user picks an item, so the real connections of the period list
    // are tested and not one handler.
    emit f.cbStatPeriod->activated(2);
    EXPECT_TRUE(Boxes.empty());
    EXPECT_TRUE(DataRec().UseDriver);
}

TEST_F(MainFormTest, SwitchingToStandardAsksFirst) {
    DataRec().UseDriver = true;
    AddDiagrams({"A"});
    TMainForm& f = Make();
    f.cbEngine->setCurrentIndex(0);
    Answers = {QMessageBox::No};
    f.cbEngineChange();
    EXPECT_EQ(Boxes.back(), LoadStr(176) + "\r\n\r\n" + LoadStr(177));
    // After No the list returns to item 1, the engine still running. The test therefore has to
    // select item 0 again before the second try.
    EXPECT_EQ(f.cbEngine->currentIndex(), 1);
    EXPECT_TRUE(DataRec().UseDriver);

    f.cbEngine->setCurrentIndex(0);
    f.cbEngineChange(); // Yes: standard mode, which is what runs
    EXPECT_FALSE(DataRec().UseDriver);
    EXPECT_EQ(f.cbEngine->currentIndex(), 0);
    // The connection list depends on the driver engine, so its button goes off in standard mode.
    EXPECT_FALSE(f.btnConnlist->isEnabled());
}

TEST_F(MainFormTest, TypedStatisticsFolderIsUsedWhole) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    // Neither "new" nor "stats" exists yet, so applying has to create the parent as well.
    const QString typed = QString::fromStdString((Home.Root / "new" / "stats").string());
    f.edtStatPath->setText(typed); // no trailing "/": Enter does not add one
    ASSERT_TRUE(f.ApplySettings());
    EXPECT_TRUE(std::filesystem::is_directory(Home.Root / "new" / "stats"));
    // Guards against cutting the last character of a path typed without a separator, which would
    // turn "stats" into "stat".
    EXPECT_FALSE(std::filesystem::exists(Home.Root / "new" / "stat"));
    ASSERT_EQ(Store.Switches.size(), 1u);
    EXPECT_EQ(Store.Switches[0].first, typed + "/");
    EXPECT_EQ(DataRec().StatPath, typed + "/");
    // The write test leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(Home.Root / "new" / "stats"));
}

TEST_F(MainFormTest, StatisticsFolderThatCannotBeWrittenKeepsTheWindowOpen) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    // A plain file as the parent makes creating the folder fail for every user. Permission bits
    // would not do, since root ignores them.
    std::ofstream(Home.Root / "plain-file") << "x";
    const QString bad = QString::fromStdString((Home.Root / "plain-file" / "stats").string()) + "/";
    f.edtStatPath->setText(bad);
    EXPECT_FALSE(f.ApplySettings());
    // The window turns to the statistics page, so the user sees the field the box talks about.
    EXPECT_EQ(f.pcMain->currentIndex(), 3);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0], "Can't write to \"" + bad + "\".\r\n\r\nPlease select another directory.");
    // The texts come from the string table, so a language file translates them.
    StringTable().Set(180, "Kein Schreiben in %s.");
    StringTable().Set(181, "Anderen Ordner.");
    EXPECT_FALSE(f.ApplySettings());
    // The table is process-wide, so the built-in texts go back before the ASSERT, which could
    // leave the test early.
    StringTable().Assign(BuiltInStrings());
    ASSERT_EQ(Boxes.size(), 2u);
    // The translated text has a bare %s, yet the path comes out in quotes: the window adds them,
    // not the string table.
    EXPECT_EQ(Boxes[1], "Kein Schreiben in \"" + bad + "\".\r\n\r\nAnderen Ordner.");
    EXPECT_TRUE(Store.Switches.empty());
}

// Fonts and translations wider than the design's: columns and the window grow to their texts.
TEST_F(MainFormTest, LayoutsGrowToFitTheirTexts) {
    AddDiagrams({"A diagram whose name is much longer than the column the design gives it"});
    TMainForm& f = Make();
    QTreeWidget* list = f.lvDiagrams;
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << c;
        // The cast is needed to call it from here: QTreeView redeclares sizeHintForColumn as
        // protected, while it is public in QAbstractItemView.
        EXPECT_GE(list->columnWidth(c), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(c))
            << c;
    }
    f.pcMain->setCurrentIndex(1);
    f.cbHideOnStart->setText(QString(120, QLatin1Char('W')));
    // The new text only asks for a layout through posted events, and one layout can cause another,
    // so a few turns are run before measuring.
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
    EXPECT_GE(f.cbHideOnStart->width(), f.cbHideOnStart->sizeHint().width());
    EXPECT_LT(f.minimumWidth(), f.maximumWidth()); // the user may resize it
}

// The kind, interval and scaling tables keep texts of the string table; a language change
// takes them again, and the list shows the new interval captions.
TEST_F(MainFormTest, LanguageChangeRebuildsTheTables) {
    AddDiagrams({"A"});
    TDiagram& d = List->Items(0);
    d.SetTimeInterval(GetInterval(4).Ticks);
    d.IntervalCaption = GetInterval(4).Caption;
    TMainForm& f = Make();
    // Taken before the change, because rebuilding the type table must replace names and leave
    // sizes alone.
    const QSize windowMax = TypeAt(IndexOfTypeId(dtWindow)).MaxSize;
    const QString unit = LoadStr(sSeconds);
    StringTable().Set(101, "Verlaufsgrafik");
    StringTable().Set(sSeconds, "Sekunden");
    StringTable().Set(sScaleAuto, "Automatisch");
    // Takes the texts into the tables while the translated strings are set. The tables keep their
    // own copies, so restoring the string table on the next line does not change what is checked
    // below.
    f.LanguageChanged();
    StringTable().Assign(BuiltInStrings());
    EXPECT_EQ(TypeAt(IndexOfTypeId(dtGraph)).Name, "Verlaufsgrafik");
    EXPECT_EQ(TypeAt(IndexOfTypeId(dtWindow)).MaxSize, windowMax); // sizes stay
    EXPECT_TRUE(GetInterval(4).Caption.endsWith("Sekunden"))
        << GetInterval(4).Caption.toStdString();
    EXPECT_EQ(ScaleLabels().value(2), "Automatisch");
    // The diagram holds a caption of its own, so it has to be refreshed too, as does the text in
    // the list's third column.
    EXPECT_EQ(d.IntervalCaption, GetInterval(4).Caption);
    EXPECT_EQ(f.lvDiagrams->topLevelItem(0)->text(2), GetInterval(4).Caption);
    EXPECT_EQ(Redraws, 1);
    // The string table is already back to the built-in texts, but the tables still hold the
    // translated ones until this call.
    f.LanguageChanged(); // back to the built-in texts
    EXPECT_TRUE(GetInterval(4).Caption.endsWith(unit));
}

TEST_F(MainFormTest, MovingStatisticsAsksAndCancelStays) {
    AddDiagrams({"A"});
    Store.OldFolderHasFiles = true;
    TMainForm& f = Make();
    const QString target = QString::fromStdString((Home.Root / "moved").string()) + "/";
    f.edtStatPath->setText(target);
    StringTable().Set(182, "Other folder.");
    StringTable().Set(183, "Move?");
    Answers = {QMessageBox::Cancel};
    EXPECT_FALSE(f.ApplySettings());
    StringTable().Assign(BuiltInStrings());
    // Two strings of the table, joined by a line break, make up the question.
    EXPECT_EQ(Boxes, std::vector<QString>{"Other folder.\r\nMove?"});
    EXPECT_EQ(f.pcMain->currentIndex(), 3);
    EXPECT_TRUE(Store.Switches.empty());
    // After Cancel the edit still holds the typed target, so applying again needs no new input and
    // asks the same question. Yes makes it a move, the true in the recorded pair.
    Answers = {QMessageBox::Yes};
    EXPECT_TRUE(f.ApplySettings());
    ASSERT_EQ(Store.Switches.size(), 1u);
    EXPECT_EQ(Store.Switches[0], std::make_pair(target, true));
}

TEST_F(MainFormTest, StatisticsMoveThatLeavesFilesBehindIsReportedAndKeepsTheOldFolder) {
    AddDiagrams({"A"});
    Store.OldFolderHasFiles = true;
    const QString old = Store.FolderValue;
    // Makes the store's move fail and name these two files, although the user agreed to it.
    Store.LeftBehind = {old + "stat_00000001.dat", old + "stat_00000002.dat"};
    TMainForm& f = Make();
    const QString target = QString::fromStdString((Home.Root / "moved").string()) + "/";
    f.edtStatPath->setText(target);
    Answers = {QMessageBox::Yes};
    EXPECT_FALSE(f.ApplySettings());
    ASSERT_EQ(Boxes.size(), 2u); // the question, then the report
    EXPECT_EQ(Boxes[1], "These statistics files could not be moved to " + target + ":\r\n" + old +
                            "stat_00000001.dat\r\n" + old +
                            "stat_00000002.dat\r\n\r\nThe statistics stay in " + old + ".");
    // Unlike after Cancel, the edit goes back to the old folder, in step with the settings: the
    // statistics really are still there.
    EXPECT_EQ(f.edtStatPath->text(), old);
    EXPECT_EQ(DataRec().StatPath, old);
    EXPECT_EQ(f.pcMain->currentIndex(), 3);
}

TEST_F(MainFormTest, OkWithChangedDirectionRedrawsOnceAndParks) {
    AddDiagrams({"A"});
    DataRec().RightToLeft = true;
    TMainForm& f = Make();
    // Item 0 is left to right and item 1 right to left. The stored value was the opposite, so this
    // is a real change and calls for one redraw.
    f.cbDirection->setCurrentIndex(0);
    f.btnOkClick();
    EXPECT_FALSE(DataRec().RightToLeft);
    EXPECT_EQ(Redraws, 1);
    EXPECT_TRUE(f.Parked());
    EXPECT_TRUE(f.InTray());
    EXPECT_FALSE(f.isVisible());
    EXPECT_GE(f.x(), 0); // hidden, not moved off the screen
    f.ShowMainWindow();
    EXPECT_FALSE(f.Parked());
    EXPECT_TRUE(f.isVisible());
}

// A window manager pulls a window placed off-screen back to its edge; the hidden state must
// not depend on where the window is, and Settings must bring it back on the screen.
TEST_F(MainFormTest, ParkedWindowMovedByTheDesktopStillComesBack) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    f.HideToTray();
    ASSERT_TRUE(f.Parked());
    f.move(-470, f.y());
    EXPECT_TRUE(f.Parked());
    // The same handler that the settings message of the message map reaches.
    f.OnShowSettings();
    EXPECT_FALSE(f.Parked());
    EXPECT_FALSE(f.InTray());
    EXPECT_TRUE(f.isVisible());
    EXPECT_GE(f.x(), 0);
}

// OK is the default and the cancel button: Enter and Escape press it from the controls.
TEST_F(MainFormTest, EnterAndEscapePressOk) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    struct Case {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        // Picks the control from the window under test. The key goes to the control and not to the
        // window, so it must reach OK from there.
        QWidget* (*Target)(TMainForm&);
    } cases[] = {
        {Qt::Key_Return, Qt::NoModifier, [](TMainForm& m) -> QWidget* { return m.lvDiagrams; }},
        {Qt::Key_Enter, Qt::KeypadModifier,
         [](TMainForm& m) -> QWidget* { return m.cbHideOnStart; }},
        {Qt::Key_Escape, Qt::NoModifier, [](TMainForm& m) -> QWidget* { return m.btnHelp; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        // The case before has parked the window, so it is brought back for each key.
        f.ShowMainWindow();
        ASSERT_TRUE(f.isVisible());
        // Gives OK something to apply: RightToLeft turning true proves that the key ran OK and did
        // not merely hide the window. It is set back to false at the end of the case.
        f.cbDirection->setCurrentIndex(1);
        QKeyEvent press(QEvent::KeyPress, c.Key, c.Modifiers);
        QCoreApplication::sendEvent(c.Target(f), &press);
        EXPECT_TRUE(DataRec().RightToLeft); // applied
        EXPECT_TRUE(f.Parked());
        EXPECT_FALSE(f.isVisible());
        DataRec().RightToLeft = false;
    }
}

// OK keeps a saved hot key the editor shows unchanged, also one on the keypad.
TEST_F(MainFormTest, OkNeverErasesTheSavedHotKey) {
    AddDiagrams({"A"});
    for (const char* text : {"Ctrl+Num 5", "Alt+Num /", "Ctrl+F12", "Shift+Del"}) {
        SCOPED_TRACE(text);
        DataRec().StayOnTopShortCut = TextToShortCut(text);
        // 0 means no hot key. A text that failed to parse would otherwise compare nothing useful
        // below.
        ASSERT_NE(DataRec().StayOnTopShortCut, 0);
        TMainForm& f = Make();
        ASSERT_TRUE(f.ApplySettings());
        EXPECT_EQ(ShortCutToText(DataRec().StayOnTopShortCut), text);
        // The next window must be built after the next hot key is stored, since the editor is
        // filled from the settings.
        Form.reset();
    }
    DataRec().StayOnTopShortCut = 0x407B;
    TMainForm& f = Make();
    f.hkHotKey->clear(); // emptied on purpose: no hot key
    ASSERT_TRUE(f.ApplySettings());
    EXPECT_EQ(DataRec().StayOnTopShortCut, 0);
}

TEST_F(MainFormTest, OkWithNoDiagramEnabledOffersToExit) {
    AddDiagrams({"A"});
    List->Items(0).Enabled = false;
    TMainForm& f = Make();
    // Only the first box is answered No. The second try finds no answer left and gets Yes.
    Answers = {QMessageBox::No};
    EXPECT_FALSE(f.ApplySettings());
    EXPECT_EQ(Boxes.back(), LoadStr(184) + "\r\n" + LoadStrF(65, {"Skyvane"}));
    EXPECT_FALSE(f.Core().Closed());
    EXPECT_TRUE(f.ApplySettings()); // Yes: exits without asking again
    EXPECT_TRUE(f.Core().Closed());
    // One box for each try. Confirmation on closing is on by default, yet the exit after Yes does
    // not ask a second time.
    EXPECT_EQ(Boxes.size(), 2u);
}

TEST_F(MainFormTest, ClosingAsksOnlyWhenConfirmationIsOn) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    Answers = {QMessageBox::No};
    EXPECT_FALSE(f.RequestClose());
    EXPECT_EQ(Boxes, std::vector<QString>{LoadStrF(65, {"Skyvane"})});
    EXPECT_FALSE(f.Core().Closed());
    // A refused close must not have begun any of the shutdown work.
    EXPECT_EQ(Logged("save all"), 0);

    DataRec().ConfirmClose = false;
    EXPECT_TRUE(f.RequestClose());
    EXPECT_EQ(Boxes.size(), 1u);
    EXPECT_TRUE(f.ClosingDown());
    // Comparing the whole log fixes the order as well: everything is saved and the statistics are
    // finished while the count manager still exists, and it is destroyed last.
    EXPECT_EQ(Host.Log, (std::vector<std::string>{"close splash", "save all", "finish statistics",
                                                  "destroy count manager"}));
    // A second request still answers true but repeats none of the work.
    EXPECT_TRUE(f.RequestClose()); // closes once
    EXPECT_EQ(Logged("save all"), 1);
}

TEST_F(MainFormTest, SessionEndClosesWithoutAskingAndMarksTheList) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    f.OnQueryEndSession();
    // No box although confirmation is on, because a session that ends must not wait for an answer.
    EXPECT_TRUE(Boxes.empty());
    EXPECT_TRUE(f.ExitConfirmed());
    EXPECT_EQ(Logged("list closing"), 1);
    EXPECT_EQ(Logged("destroy count manager"), 1);
}

TEST_F(MainFormTest, ListSaveIsDebounced) {
    AddDiagrams({"A", "B"});
    TMainForm& f = Make();
    EXPECT_EQ(f.SaveListTimer().interval(), 1000);
    f.SaveListTimer().setInterval(0); // fire on the next turn of the event loop
    // Each call starts the wait again, so the three together give one save and not three.
    f.RestartSaveTimer();
    f.RestartSaveTimer();
    f.RestartSaveTimer();
    // The limit of 100 turns keeps a timer that never fires from hanging the test.
    for (int turn = 0; turn < 100 && f.SaveListTimer().isActive(); ++turn)
        QCoreApplication::processEvents();
    // One more turn, so that anything the timeout has posted is handled before the log is counted.
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.SaveListTimer().isActive());
    EXPECT_EQ(Logged("save all"), 1);
}

TEST_F(MainFormTest, ProgramIconFollowsTheTrayDiagrams) {
    AddDiagrams({"Window", "Tray"});
    List->Items(0).DiagramType = 2; // a window kind
    // The only tray graph starts disabled, and the enabled diagram is a window kind that puts no
    // icon in the tray.
    List->Items(1).Enabled = false; // the graph in the tray
    TMainForm& f = Make();
    EXPECT_TRUE(f.MainIconShown()); // no enabled tray diagram: the program's own icon
    EXPECT_FALSE(f.btnRefresh->isEnabled());
    f.EnableFromList(List->Items(1));
    EXPECT_FALSE(f.MainIconShown());
    // Refresh follows the same state: it is on only while a tray diagram is enabled.
    EXPECT_TRUE(f.btnRefresh->isEnabled());
    f.DisableFromList(List->Items(1), false);
    EXPECT_TRUE(f.MainIconShown());

    TProgramTray& tray = f.Tray();
    tray.PrepareMenu(true, false, false);
    for (const char* item : {"pmiProperties", "pmiHideDiagram", "miStats", "miReset"})
        EXPECT_FALSE(tray.Item(item)->isEnabled()) << item;
    EXPECT_FALSE(tray.Item("miConnections")->isEnabled());
    // Hidden, where the items above stay visible and are only disabled.
    EXPECT_FALSE(tray.Item("miClickThru")->isVisible());
    // The optional text switches the applications item off and becomes its tool tip, so the user
    // can read why.
    tray.PrepareMenu(true, false, false, LoadStr(sAppNotCounted));
    EXPECT_FALSE(tray.Item("miApplications")->isEnabled());
    EXPECT_EQ(tray.Item("miApplications")->toolTip(), LoadStr(sAppNotCounted));
    // Each call sets every item afresh. Without the text the applications item is on again, and
    // nothing is left over from the calls before.
    tray.PrepareMenu(false, true, true);
    for (const char* item : {"pmiProperties", "pmiHideDiagram", "miStats", "miReset",
                             "miConnections", "miApplications", "miClickThru", "miClickThruSpacer"})
        EXPECT_TRUE(tray.Item(item)->isEnabled() && tray.Item(item)->isVisible()) << item;
}

TEST_F(MainFormTest, TrayDoubleClickShowsTheWindowUnlessADialogIsOpen) {
    AddDiagrams({"A"});
    TMainForm& f = Make();
    // The window starts hidden, so the double click has something to bring back.
    f.HideToTray();
    ASSERT_TRUE(f.InTray());
    f.OnTrayCallback(7, 0x0203);
    EXPECT_EQ(f.ClickedIconId(), 7);
    EXPECT_FALSE(f.InTray());
    EXPECT_TRUE(f.isVisible());
}

// Counts the show events of one widget.
class TShowCounter : public QObject {
public:
    int Shows = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        // The comparison gives 0 or 1. Returning false below lets the event go on, so counting
        // does not change how the window behaves.
        Shows += e->type() == QEvent::Show;
        return false;
    }
};

TEST_F(MainFormTest, HiddenOnStartWhenADiagramIsEnabled) {
    DataRec().HideOnStart = true;
    AddDiagrams({"A"});
    // Built but not shown, so that the counter is in place before the first show. Make's own
    // show() would come too early to be counted.
    TMainForm& f = Make(true, false);
    TShowCounter shows;
    f.installEventFilter(&shows);
    f.show();
    EXPECT_EQ(shows.Shows, 0); // never mapped, not even for a moment
    EXPECT_TRUE(f.Parked());
    EXPECT_TRUE(f.InTray());
    EXPECT_FALSE(f.isVisible());
    EXPECT_FALSE(f.Busy());
    EXPECT_GE(f.x(), 0);
    f.OnTrayCallback(1, 0x0203); // a second start
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.Parked());
    // The counter is a local and ends here, while the window lives on until TearDown.
    f.removeEventFilter(&shows);
}

TEST_F(MainFormTest, HotKeyHeldByAnotherProgramIsReportedOnceAtFirstShow) {
    TPrivateXServer server;
    if (server.Display.isEmpty())
        GTEST_SKIP() << "Xvfb is not available";
    // Takes the key on the private server first. X gives a key grab to one client only, so the
    // window's own registration must fail.
    TStayOnTopHotKey other(server.Display);
    ASSERT_TRUE(other.Register(0x407B));
    DataRec().StayOnTopShortCut = 0x407B;
    AddDiagrams({"A"});
    // Make copies the display name into the environment, so it has to be set before the call.
    HotKeyDisplay = server.Display;
    TMainForm& f = Make();
    EXPECT_EQ(Boxes, std::vector<QString>{LoadStr(141) + " Ctrl+F12"});
    // Registration belongs to the first show only, so hiding and showing again must not bring a
    // second box.
    f.hide();
    f.show(); // later shows do not register again
    EXPECT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(DataRec().StayOnTopShortCut, 0x407B); // the setting stays
}

// The same report in the running program (no scripted boxes): a notice that blocks nothing,
// so the diagram windows take input and the engine's tick goes on while it is open.
TEST_F(MainFormTest, HotKeyReportInTheProgramIsANoticeThatBlocksNothing) {
    TPrivateXServer server;
    if (server.Display.isEmpty())
        GTEST_SKIP() << "Xvfb is not available";
    TStayOnTopHotKey other(server.Display);
    ASSERT_TRUE(other.Register(0x407B));
    DataRec().StayOnTopShortCut = 0x407B;
    AddDiagrams({"A"});
    HotKeyDisplay = server.Display;
    // Built by hand without Box, since Make always scripts the boxes and the real notice would
    // never appear.
    TMainFormEnv env;
    env.List = List.get();
    env.Stats = &Store;
    env.UseTray = false;
    env.HotKeyDisplay = HotKeyDisplay;
    Form = std::make_unique<TMainForm>(Host, std::move(env));
    Form->show();
    QMessageBox* notice = nullptr;
    // The window hands out no pointer to its notice, so it is looked for among the visible
    // top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            notice = box;
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), LoadStr(141) + " Ctrl+F12");
    EXPECT_EQ(notice->windowTitle(), QStringLiteral("Skyvane"));
    EXPECT_EQ(notice->windowModality(), Qt::NonModal);
    // Checks the effect as well as the property: no widget of the application is holding input
    // back.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    notice->close();
}

// Pictures of the four pages for the notes, written to the build folder.
TEST_F(MainFormTest, PagesRenderForTheNotes) {
    AddDiagrams({"Graph in tray", "Window"});
    List->Items(1).DiagramType = 2;
    // A fixed path, so the picture does not show the temporary folder, which differs from run to
    // run.
    DataRec().StatPath = QStringLiteral("/home/user/.local/share/skyvane/");
    TMainForm& f = Make();
    const char* names[] = {"diagrams", "settings", "advanced", "statistics"};
    for (int page = 0; page < 4; ++page) {
        f.pcMain->setCurrentIndex(page);
        const QImage picture = f.grab().toImage();
        // The designed size, grown where the texts need more (the Units choice, the engine's
        // text).
        EXPECT_EQ(picture.size(), f.size());
        // The width must keep the designed value exactly, while the height may grow.
        EXPECT_EQ(f.width(), 522);
        EXPECT_GE(f.height(), 328);
        EXPECT_TRUE(picture.save(QStringLiteral(SKV_BINARY_DIR "/main-%1.png").arg(names[page])));
    }
}

TEST(StatFolderText, IsTrimmedAndEndsInASeparator) {
    // An empty text stays empty. Adding the separator here would turn it into "/", the root
    // folder.
    EXPECT_EQ(NormaliseStatFolder(""), "");
    // The spaces go first and the separator is added after. A folder that already ends in one is
    // not given a second.
    EXPECT_EQ(NormaliseStatFolder(" /a/b "), "/a/b/");
    EXPECT_EQ(NormaliseStatFolder("/a/b/"), "/a/b/");
}

} // namespace
} // namespace skv
