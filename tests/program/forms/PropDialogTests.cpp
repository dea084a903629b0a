// The diagram properties dialog and the colour scheme dialogs, offscreen: new diagrams of every
// kind, Cancel leaving the stored diagram as it was, OK reaching the live window, the checks
// on the fields, the scheme list and editor, and every menu entry that leads to them.
#include "program/conditions/Condition.h"
#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/DiagramStream.h"
#include "program/filters/FilterSettings.h"
#include "program/forms/ColorSchemeDialogs.h"
#include "program/forms/ConditionDialog.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/FilterDialogs.h"
#include "program/forms/MainForm.h"
#include "program/forms/PropDialog.h"
#include "program/forms/PropRules.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/StartState.h"
#include "program/foundation/StringTable.h"
#include "tests/program/filters/FilterTestResolver.h"
#include "tests/program/forms/FormsFixture.h"
#include "tests/support/StartupTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

namespace skv::test {
namespace {

// Expected messages are looked up by their string table index, so the tests compare against the
// same texts the dialogs load and hold no literal copies of them.
QString Str(int index) {
    return LoadStr(index);
}

// The diagram as the list file stores it, conditions included.
std::string StoredText(const TDiagram& d) {
    // The stream writes to memory, so two texts taken before and after an action can be compared
    // whole, and one equality covers the diagram's fields, its filter and its conditions.
    TDiagramStream stream(TInMemory{}, true);
    stream.WriteObject(d);
    return stream.Text();
}

// ---------------------------------------------------------------- rules without widgets

TEST(PropRules, DurationCaptions) {
    // The table pins the rounding. 3.2 keeps its fraction while 12.8 becomes 13. At most two units
    // are shown and the rest is dropped: 8192 s is 2 h 16 min 32 s and reads "2 Hours 16 Minutes".
    const struct {
        double Seconds;
        const char* Text;
    } cases[] = {
        {3.2, "3.2 Seconds"},
        {12.8, "13 Seconds"},
        {1, "1 Second"},
        {32, "32 Seconds"},
        {64, "1 Minute 4 Seconds"},
        {128, "2 Minutes 8 Seconds"},
        {512, "8 Minutes 32 Seconds"},
        {2048, "34 Minutes 8 Seconds"},
        {8192, "2 Hours 16 Minutes"},
        {32768, "9 Hours 6 Minutes"},
        {86400, "1 Day"},
        {36 * 3600, "1 Day 12 Hours"},
        {60, "1 Minute"},
        {3 * 86400, "3 Days"},
    };
    // FormatDuration takes days, not seconds, hence the division by 86400.
    for (const auto& c : cases)
        EXPECT_EQ(FormatDuration(c.Seconds / 86400.0), QString::fromUtf8(c.Text)) << c.Seconds;
}

TEST(PropRules, DurationCandidatesFollowKindIntervalAndIcons) {
    const TDiagramType& graph = TypeAt(IndexOfTypeId(dtGraph));
    // The arguments are kind, interval and icon count. The interval counts fifths of a second, so
    // 5 means one sample a second, and the returned spans are in seconds.
    EXPECT_EQ(DurationSpans(graph, 5, 2),
              (std::vector<double>{32, 64, 128, 512, 2048, 8192, 32768}));
    const TDiagramType& window = TypeAt(IndexOfTypeId(dtWindow));
    // 10 s and 30 min fall outside 10 to 1203 samples at one second.
    EXPECT_EQ(DurationSpans(window, 5, 1), (std::vector<double>{30, 60, 180, 600}));
    // The result is an index into the list, not a span: 80 lies 20 from 60 and 100 from 180, so it
    // is index 1.
    EXPECT_EQ(NearestSpan({30, 60, 180, 600}, 80), 1);
    EXPECT_EQ(NearestSpan({30, 90}, 60), 0); // a tie takes the earlier
    // A length is a number of samples: 60 s at 5 ticks of 0.2 s each gives 60 samples.
    EXPECT_EQ(LengthOfSpan(60, 5), 60);
    // A kind may offer no durations at all, so callers have to cope with an empty list.
    EXPECT_TRUE(DurationSpans(TypeAt(IndexOfTypeId(dtIcon)), 5, 1).empty());
}

TEST(PropRules, ScalingEntriesAndValues) {
    // entry, typed value, stored value, shown again
    const struct {
        // Entry is the row in the scaling box, which is not the stored mode number. Rows 0, 1, 2
        // and 3 are automatic, bits, kilobits and megabits, and they are stored as modes 2, 0, 1
        // and 3.
        int Entry;
        // Stored units are eight bits. 100 bits become 12.5, rounded to the even 12, and read back
        // as 96. 64 kilobits are 64 * 128 = 8192, and 2 megabits are 2 * 131072 = 262144. The
        // automatic row ignores the typed 77 and keeps the 16 it was handed.
        int32_t Typed, Stored, Shown;
    } cases[] = {{1, 100, 12, 96},
                 {2, 64, 8192, 64},
                 {3, 2, 262144, 2},
                 {0, 77, 16, 4},
                 // 25 to 100 gigabit links: kept in 64 bits and clamped to the largest stored
                 // value, which reads back as the largest the edit offers for megabits.
                 {3, 16383, 2147352576, 16383},
                 {3, 20000, INT32_MAX, 16383},
                 {3, 32000, INT32_MAX, 16383},
                 {2, 32000, 4096000, 32000}};
    for (const auto& c : cases) {
        const int mode = ScaleModeOfEntry(c.Entry);
        // The two mappings must be inverses, otherwise a reopened dialog would select another unit
        // than the one that was stored.
        EXPECT_EQ(ScaleEntryOfMode(mode), c.Entry);
        // The last argument is the value stored so far. The automatic entry hands it back, so
        // switching to automatic loses nothing.
        const int32_t stored = ScalingStored(mode, c.Typed, 16);
        EXPECT_EQ(stored, c.Stored) << c.Entry;
        EXPECT_EQ(ScalingShown(mode, stored), c.Shown) << c.Entry;
    }
    // 16384 * 131072 is 2^31, one more than a signed 32-bit value holds, so 16383 is the largest
    // whole number of megabits that can be stored.
    EXPECT_EQ(ScalingShownMax(3), 16383);
    EXPECT_EQ(ScalingShownMax(1), 32000);
}

TEST(PropRules, WorkingCopySharesNothingWithTheOriginal) {
    // Conditions are held by shared pointers, so a plain member-wise copy would leave both
    // diagrams pointing at the same objects. The test gives the diagram a condition and a filter
    // to prove that both are cloned.
    TDiagram d;
    d.Name = QStringLiteral("Uplink");
    d.Conditions.push_back(std::make_shared<TCondition>());
    d.FilterSettings = std::make_unique<TFilterSettings>();
    auto copy = MakeWorkingCopy(d, nullptr);
    ASSERT_EQ(copy->Conditions.size(), 1u);
    EXPECT_NE(copy->Conditions[0].get(), d.Conditions[0].get());
    EXPECT_NE(copy->FilterSettings.get(), d.FilterSettings.get());
    // Different addresses alone don't show independence, so the copy is also changed and the
    // original read again.
    copy->Conditions[0]->Enabled = false;
    copy->Name = QStringLiteral("changed");
    EXPECT_TRUE(d.Conditions[0]->Enabled);
    EXPECT_EQ(d.Name, QStringLiteral("Uplink"));
    // NameProblem returns the string table index of the message to show, or 0 when the name is
    // fine. Blanks at the ends don't count: two spaces are refused, " a " passes.
    EXPECT_EQ(NameProblem(QStringLiteral("  ")), 66);
    EXPECT_EQ(NameProblem(QStringLiteral(" a ")), 0);
}

// ---------------------------------------------------------------- the dialog

class PropDialogTest : public TFormsTest {
protected:
    void SetUp() override {
        TFormsTest::SetUp();
        PlainMainWindowStart();
        // Message boxes are modal and would block an unattended run. The hook records each text
        // and answers at once. Answer is read at the moment of the call, so a test can change the
        // reply between two steps.
        SetDialogBox([this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
            Boxes.push_back(text);
            return Answer;
        });
    }
    // The order matters. The form holds raw pointers to the manager and its list, so it goes
    // before the base fixture is torn down, and the box hook captures this test object, so it must
    // not stay installed after the test.
    void TearDown() override {
        Form.reset();
        SetDialogBox({});
        TFormsTest::TearDown();
    }

    // Builds the main window on the fixture's manager with its outside services replaced by test
    // doubles. The form is owned by the fixture, so the returned reference is good until TearDown
    // or the next call.
    TMainForm& MakeForm() {
        TMainFormEnv env;
        env.Manager = Manager.get();
        env.List = Manager->DiagramList.get();
        env.UseTray = false;
        env.HotKeyDisplay = QStringLiteral(":65000");
        // The main window's own boxes go to a separate list, so tests that compare Boxes exactly
        // see just what the dialogs said.
        env.Box = [this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
            MainBoxes.push_back(text);
            return QMessageBox::Yes;
        };
        env.RefreshDiagrams = [this](bool modify, TDiagram* d) {
            Manager->RefreshDiagrams(modify, d);
        };
        // Runs the real dialog function and only counts the calls, so copying, editing and writing
        // back happen as the main window would have them.
        env.EditProperties = [this](TDiagram& copy, TDiagram* original, TPropertiesResult& r) {
            ++DialogRuns;
            return EditDiagramProperties(Manager.get(), copy, original, r);
        };
        Form = std::make_unique<TMainForm>(MainHost, std::move(env));
        Form->show();
        QCoreApplication::processEvents();
        return *Form;
    }

    // Runs `step` on the properties dialog once it is open and modal (windows post their
    // requests, so it may open a few events later).
    void WhenOpen(std::function<void(TdlgProp&)> step) {
        // This has to be called before the action that opens the dialog, because a modal dialog
        // keeps that action from returning. The timer then fires inside the dialog's own event
        // loop. The step must close the dialog, or the opening call never returns.
        auto* poll = new QTimer;
        auto tries = std::make_shared<int>(0);
        QObject::connect(poll, &QTimer::timeout, [this, step, poll, tries] {
            auto* dlg = qobject_cast<TdlgProp*>(QApplication::activeModalWidget());
            if (!dlg) {
                // At 5 ms a tick, 200 tries give the dialog about one second to appear before the
                // test is marked as failed.
                if (++*tries > 200) {
                    ADD_FAILURE() << "no properties dialog open";
                    poll->deleteLater();
                }
                return;
            }
            poll->deleteLater();
            // The timer is stopped before the step runs. A step that processes events would
            // otherwise let it fire again and run the step a second time.
            poll->stop();
            // The name is noted before the step can edit it, so Seen tells which diagram the
            // dialog opened on and how many dialogs were served.
            Seen.push_back(dlg->WorkDiagram().Name);
            step(*dlg);
        });
        poll->start(5);
    }

    static void ChooseKind(TdlgProp& dlg, int position) {
        // Setting the index from code doesn't emit activated, which Qt reserves for a choice by
        // the user, so the signal is sent by hand to get the same handling as a real choice.
        dlg.cbType->setCurrentIndex(position);
        emit dlg.cbType->activated(position);
    }

    // Declared ahead of Form, which is built on it, so that it is destroyed after the form.
    testing::TFakeHost MainHost;
    std::unique_ptr<TMainForm> Form;
    // The texts shown by the dialogs' boxes, in order. Tests clear it between steps, so each
    // comparison also proves that no extra box appeared.
    std::vector<QString> Boxes;
    std::vector<QString> MainBoxes;
    std::vector<QString> Seen;
    QMessageBox::StandardButton Answer = QMessageBox::Yes;
    int DialogRuns = 0;
};

TEST_F(PropDialogTest, NewDiagramOfEveryKindIsAddedWithItsDefaults) {
    TMainForm& f = MakeForm();
    TDiagramList& list = *Manager->DiagramList;
    // Counts are checked relative to this, so the test doesn't depend on what the fixture's list
    // holds at the start.
    const int before = list.Count();
    for (int kind = 0; kind < DiagramTypeCount(); ++kind) {
        SCOPED_TRACE(kind);
        Boxes.clear();
        // Armed first, since NewDiagram returns only after the dialog has been closed.
        WhenOpen([kind](TdlgProp& dlg) {
            ChooseKind(dlg, kind);
            dlg.btnOk->click();
        });
        f.NewDiagram();
        // The new diagram is expected at the end of the list. A failed count ends the test here,
        // before the last item is taken for the new one.
        ASSERT_EQ(list.Count(), before + kind + 1);
        TDiagram& d = list.Items(list.Count() - 1);
        const TDiagramType& t = TypeAt(kind);
        EXPECT_EQ(d.DiagramType, kind);
        EXPECT_EQ(d.Name, QStringLiteral("New Diagram %1").arg(kind + 1));
        EXPECT_EQ(d.ColorScheme, QString::fromLatin1(DefaultSchemeName));
        EXPECT_EQ(d.ParameterName, QString::fromLatin1(AllAdaptersName));
        EXPECT_EQ(d.TimeInterval, 5);
        EXPECT_EQ(d.ScalingMode, 2);
        EXPECT_TRUE(d.ShowInput && d.ShowOutput);
        EXPECT_EQ(d.IconsCount, 1);
        if (t.HasLength) {
            // The length is one of the durations offered for the kind.
            const auto spans = DurationSpans(t, d.TimeInterval, d.IconsCount);
            // Samples times ticks times 0.2 s gives seconds: a length of 60 at interval 5 is 60 *
            // 5 * 0.2 = 60 s. The search below compares exactly, so a length merely near an
            // offered duration would fail.
            const double span = d.DiagramLength * d.TimeInterval * 0.2;
            EXPECT_NE(std::find(spans.begin(), spans.end(), span), spans.end()) << span;
        }
        EXPECT_TRUE(d.ID > 0);
        // What the kind needs and this machine lacks is said once.
        std::vector<QString> expected;
        // The driver message takes precedence. A kind that both needs the driver and is Wi-Fi gets
        // one box, not two.
        if (t.NeedsDriver)
            expected.push_back(Str(264));
        else if (t.IsWiFi)
            expected.push_back(Str(261));
        EXPECT_EQ(Boxes, expected);
        const std::string text = StoredText(d);
        // In memory DiagramType is the position in the type table, but the stored text carries the
        // type's ID, so the two numbers must not be mixed up.
        EXPECT_NE(text.find("DiagramType=" + std::to_string(t.ID)), std::string::npos) << text;
    }
    // One dialog run for each kind shows that no new diagram was added behind the dialog's back or
    // needed a second opening.
    EXPECT_EQ(DialogRuns, DiagramTypeCount());
    EXPECT_TRUE(list.SaveDiagrams());
}

TEST_F(PropDialogTest, CancelLeavesTheDiagramItsFilterAndConditionsByteForByte) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Uplink"));
    for (int i = 0; i < 2; ++i) {
        auto c = std::make_shared<TCondition>();
        // Two different thresholds, 1000 and 2000, keep the conditions apart in the stored text.
        c->Value1 = 1000 * (i + 1);
        d.Conditions.push_back(c);
    }
    d.FilterSettings = std::make_unique<TFilterSettings>();
    d.FilterSettings->SetExcludeLocal(true);
    TMainForm& f = MakeForm();
    f.FillDiagramList();
    const std::string before = StoredText(d);
    // This copies the shared pointers, not the conditions. The comparison after Cancel therefore
    // checks that the diagram still holds the very same objects.
    const auto conditions = d.Conditions;
    // Makes sure the stored text includes the conditions. Without them, equal texts afterwards
    // would say nothing about conditions.
    ASSERT_NE(before.find("1000|"), std::string::npos) << before;

    // The step touches the name, kind, scheme, a check box and both conditions, so that a change
    // leaking from any of these pages into the diagram shows up in the text.
    WhenOpen([](TdlgProp& dlg) {
        dlg.edtName->setText(QStringLiteral("Changed"));
        ChooseKind(dlg, IndexOfTypeId(dtWinGr));
        dlg.cbScheme->setCurrentIndex(1);
        dlg.cbShowAverage->setChecked(false);
        dlg.ToggleCondition(0);
        dlg.lvConditions->setCurrentItem(dlg.lvConditions->topLevelItem(1));
        dlg.RemoveCondition();
        EXPECT_EQ(dlg.lvConditions->topLevelItemCount(), 1);
        dlg.ApplyChanges(); // even the working copy's OK step leaves the diagram alone
        dlg.btnCancel->click();
    });
    // ListItem is the diagram's row kept as an untyped pointer, so FillDiagramList has to run
    // before it is used. EditDiagram works on the list's current row.
    f.lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(d.ListItem));
    f.EditDiagram();
    EXPECT_EQ(Seen, std::vector<QString>{QStringLiteral("Uplink")});
    EXPECT_EQ(StoredText(d), before);
    EXPECT_EQ(d.Conditions, conditions); // the same objects, untouched
    EXPECT_TRUE(d.Conditions[0]->Enabled);
    EXPECT_TRUE(d.FilterSettings->ExcludeLocal());
}

TEST_F(PropDialogTest, OkReachesTheLiveWindow) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Live"));
    auto kept = std::make_shared<TCondition>();
    d.Conditions.push_back(kept);
    TMainForm& f = MakeForm();
    f.FillDiagramList();
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    // The colour is taken before the edit, because the new scheme overwrites the diagram's own
    // colour fields.
    const QColor navy = ToQColor(d.BackgroundColor);
    // Counts the pixels of one colour in the window's buffer. It repaints first, so the numbers
    // describe the diagram's present settings and not the last drawn picture.
    auto count = [&](const QColor& c) {
        w->RepaintNow();
        const QImage& img = w->Buffer;
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += QColor(img.pixel(x, y)).rgb() == c.rgb();
        return n;
    };
    // Proves that the old background is really on screen. Otherwise finding none of it after the
    // change would mean nothing.
    ASSERT_GT(count(navy), 100);
    WhenOpen([](TdlgProp& dlg) {
        // findText answers -1 for a missing name, and row 0 is the scheme the diagram already
        // uses, so only a positive index makes a real change.
        const int indicator = dlg.cbScheme->findText(QStringLiteral("Indicator"));
        ASSERT_GT(indicator, 0);
        dlg.cbScheme->setCurrentIndex(indicator);
        dlg.edtName->setText(QStringLiteral("Live 2"));
        dlg.btnOk->click();
    });
    f.lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(d.ListItem));
    f.EditDiagram();
    QCoreApplication::processEvents();
    EXPECT_EQ(d.Name, QStringLiteral("Live 2"));
    EXPECT_EQ(d.ColorScheme, QStringLiteral("Indicator"));
    ASSERT_EQ(d.Window, static_cast<TDiagramWindow*>(w)); // no restart: the same window
    EXPECT_EQ(count(navy), 0);
    // The absence of the old colour could also come from an empty picture, so the new background
    // must be there in quantity as well.
    EXPECT_GT(count(ToQColor(Manager->ColorSchemes->FindByName("Indicator")->BackgroundColor)),
              100);
    // The diagram took the dialog's copies of its conditions.
    ASSERT_EQ(d.Conditions.size(), 1u);
    // OK swaps the condition objects. A pointer taken before the dialog, like this one, no longer
    // leads to the diagram's condition, and code that keeps such pointers must fetch them again.
    EXPECT_NE(d.Conditions[0], kept);
}

TEST_F(PropDialogTest, EveryInvalidFieldIsRefusedWithItsMessage) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Checked"));
    // The dialog is shown but not executed, so no nested event loop is needed and the test can
    // drive the controls and read the results line by line.
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    QCoreApplication::processEvents();

    // An empty name: the General page, the name focused, the dialog open.
    dlg.pcProperties->setCurrentIndex(2);
    dlg.edtName->setText(QStringLiteral("   "));
    dlg.accept();
    EXPECT_EQ(Boxes, std::vector<QString>{Str(66)});
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.pcProperties->currentIndex(), 0);

    // Both directions off: the clicked box is checked again.
    Boxes.clear();
    dlg.pcProperties->setCurrentIndex(1);
    // Clearing the first direction is allowed, as the other one is still on. The second click
    // would leave nothing to draw, so that one is refused.
    dlg.cbSent->click();
    EXPECT_TRUE(Boxes.empty());
    dlg.cbReceived->click();
    EXPECT_EQ(Boxes, std::vector<QString>{Str(134)});
    EXPECT_TRUE(dlg.cbReceived->isChecked());

    // Kinds this machine cannot serve are chosen with a warning.
    const struct {
        int Kind;
        QString Text;
    } kinds[] = {
        {dtWiFi, Str(261)},
        {dtInvisible, Str(262) + "\r\n" + Str(263)},
    };
    // The message expected for dtInvisible, strings 262 and 263, is checked with statistics
    // switched off.
    DataRec().KeepStatistics = false;
    for (const auto& k : kinds) {
        Boxes.clear();
        ChooseKind(dlg, IndexOfTypeId(k.Kind));
        // The first warning that applies, and only that one.
        const bool driver = TypeAt(IndexOfTypeId(k.Kind)).NeedsDriver;
        EXPECT_EQ(Boxes, std::vector<QString>{driver ? Str(264) : k.Text}) << k.Kind;
        // Unlike the direction boxes, this is a warning and not a refusal: the chosen kind stays
        // selected.
        EXPECT_EQ(dlg.cbType->currentIndex(), IndexOfTypeId(k.Kind));
    }
    for (const TDiagramType& t : DiagramTypes())
        if (t.NeedsDriver) {
            Boxes.clear();
            ChooseKind(dlg, IndexOfTypeId(t.ID));
            EXPECT_EQ(Boxes, std::vector<QString>{Str(264)});
        }

    // Filtering in standard mode explains itself.
    Boxes.clear();
    dlg.pcProperties->setCurrentIndex(2);
    // The press goes to the page itself. Its filter controls are disabled here, and disabled
    // widgets don't handle mouse presses, so the page has to give the explanation.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.tsFiltering, &press);
    EXPECT_EQ(Boxes, std::vector<QString>{Str(198) + "\r\n" + Str(199)});
    EXPECT_FALSE(dlg.cbService->isEnabled());
    EXPECT_FALSE(dlg.btnFilter->isEnabled());
    EXPECT_FALSE(dlg.btnFilter->toolTip().isEmpty());

    // A valid name closes it.
    Boxes.clear();
    dlg.edtName->setText(QStringLiteral("Fine"));
    dlg.accept();
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // Accepting writes to the working copy alone. The original keeps its name, as checked below,
    // until the code that ran the dialog takes the copy over.
    EXPECT_EQ(dlg.WorkDiagram().Name, QStringLiteral("Fine"));
    EXPECT_TRUE(dlg.NeedsRestart); // the kind changed
    EXPECT_EQ(d.Name, QStringLiteral("Checked"));
}

TEST_F(PropDialogTest, IntervalScalingAndLengthControlsWriteTheCopy) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Scaled"));
    d.SetTimeInterval(5);
    // 80 samples at one second are 80 s. Of the durations 30, 60, 180 and 600 s the nearest is 60,
    // which is why the box shows a minute while the length remains 80.
    d.SetDiagramLength(80);
    d.ScalingMode = 2;
    d.ScalingValue = 16;
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    QCoreApplication::processEvents();
    // Length 80 at one second: "1 Minute" is selected but the length stays.
    EXPECT_EQ(dlg.cbDLength->currentText(), QStringLiteral("1 Minute"));
    EXPECT_EQ(dlg.WorkDiagram().DiagramLength, 80);
    // Mode 2 is the automatic one and sits in row 0. Its value is shown for information, the
    // stored 16 as 4, and cannot be typed over.
    EXPECT_EQ(dlg.cbScaling->currentIndex(), 0);
    EXPECT_EQ(dlg.edtScaling->value(), 4);
    EXPECT_FALSE(dlg.edtScaling->isEnabled());

    // A custom interval of 7 seconds.
    dlg.cbInterval->setCurrentIndex(0);
    // Row 0 of the interval box is the custom entry. Choosing it is what enables the edit next to
    // it.
    emit dlg.cbInterval->activated(0);
    EXPECT_TRUE(dlg.edtInterval->isEnabled());
    dlg.edtInterval->setValue(7);
    // The interval is kept in ticks of 0.2 s, so 7 seconds are stored as 35.
    EXPECT_EQ(dlg.WorkDiagram().TimeInterval, 35);
    EXPECT_EQ(dlg.WorkDiagram().IntervalCaption, "7 " + Str(60));

    // Bits: 100 is stored as 12 (12.5 to the even neighbour).
    dlg.cbScaling->setCurrentIndex(1);
    emit dlg.cbScaling->activated(1);
    EXPECT_TRUE(dlg.edtScaling->isEnabled());
    // One stored unit is eight bits, so the arrows move by 8 and land on values that can be stored
    // exactly.
    EXPECT_EQ(dlg.edtScaling->singleStep(), 8);
    dlg.edtScaling->setValue(100);
    // ApplyChanges carries the scaling controls into the working copy, so the mode and value are
    // read after it.
    dlg.ApplyChanges();
    EXPECT_EQ(dlg.WorkDiagram().ScalingMode, 0);
    EXPECT_EQ(dlg.WorkDiagram().ScalingValue, 12);

    // Choosing a duration sets the length.
    const int last = dlg.cbDLength->count() - 1;
    dlg.cbDLength->setCurrentIndex(last);
    emit dlg.cbDLength->activated(last);
    EXPECT_EQ(dlg.WorkDiagram().DiagramLength,
              LengthOfSpan(dlg.cbDLength->itemData(last).toDouble(), 35));
    EXPECT_EQ(d.ScalingValue, 16);
}

// OK without a change keeps the stored scaling and filter as they were, whatever the edit can
// show of them; megabits offer no more than the stored value holds.
TEST_F(PropDialogTest, OkWithoutAChangeKeepsTheStoredScalingAndFilter) {
    // In these rows a plain write-back of what the controls show could lose data. 1000 isn't a
    // multiple of 128, so no whole number of kilobits gives it back, and INT32_MAX shows as 16383
    // megabits, which would be stored as 2147352576.
    const struct {
        const char* Name;
        int16_t Mode;
        int32_t Value;
        const char* Filter;
        bool Sockets;
    } cases[] = {
        {"kilobits not a multiple of 128", 1, 1000, "SimpleFilter:0|0", true},
        {"bits beyond what the edit shows", 0, 5000, "SimpleFilter:0|0", true},
        {"bits below the edit's step", 0, 0, "SimpleFilter:0|0", true},
        {"megabits at the top", 3, INT32_MAX, "SimpleFilter:0|0", true},
        {"a mode no entry stands for", 7, 99, "SimpleFilter:0|0", true},
        {"auto", 2, 12345, "SimpleFilter:3|1", true},
        {"a service the list does not offer", 1, 128, "SimpleFilter:3|0", false},
        {"advanced rules", 1, 256,
         "AdvancedFilter:0:ID=5|Service=0|Protocol=6|PortRemoteFilter=53"
         "|IPLocalFilter=192.168.1.5",
         true},
    };
    // Driver mode makes the filter page take part. With the page disabled, an unchanged filter
    // would prove little.
    Manager->DriverMode = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Manager->SocketProcessingOn = c.Sockets;
        TDiagram& d = AddWindowDiagram(QString::fromLatin1(c.Name));
        d.ScalingMode = c.Mode;
        d.ScalingValue = c.Value;
        TTableResolver resolver;
        d.FilterSettings = std::make_unique<TFilterSettings>(
            TFilterSettings::FromText(QString::fromLatin1(c.Filter), resolver));
        // The reference text is taken after parsing, so a difference in spelling between the table
        // and ToText cannot fail the case.
        const QString filter = d.FilterSettings->ToText();
        TdlgProp dlg(Manager.get());
        dlg.Edit(d, &d);
        dlg.show();
        QCoreApplication::processEvents();
        // No control has been touched, so OK has to tell an unedited field from an edited one
        // instead of writing back whatever is displayed.
        dlg.accept();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.WorkDiagram().ScalingMode, c.Mode);
        EXPECT_EQ(dlg.WorkDiagram().ScalingValue, c.Value);
        EXPECT_EQ(dlg.WorkDiagram().FilterSettings->ToText(), filter);
        // Both flags must stay false too: an OK without a change may not announce new filters or
        // ask for the diagram to be restarted.
        EXPECT_FALSE(dlg.FiltersChanged);
        EXPECT_FALSE(dlg.NeedsRestart);
    }

    // A change still writes: megabits stop at 16383, which the stored value holds.
    TDiagram& d = AddWindowDiagram(QStringLiteral("Fast link"));
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    dlg.cbScaling->setCurrentIndex(3);
    emit dlg.cbScaling->activated(3);
    EXPECT_EQ(dlg.edtScaling->maximum(), 16383);
    // The spin box clamps 20000 to its maximum of 16383. 16383 * 131072 still fits the 32-bit
    // value that is checked below.
    dlg.edtScaling->setValue(20000);
    dlg.ApplyChanges();
    EXPECT_EQ(dlg.WorkDiagram().ScalingMode, 3);
    EXPECT_EQ(dlg.WorkDiagram().ScalingValue, 16383 * 131072);
    // Both switches were turned on in the shared manager, so they are put back once the cases are
    // done.
    Manager->DriverMode = false;
    Manager->SocketProcessingOn = false;
}

// Insert and Alt+Enter in the condition list do what the list's menu says, without the menu.
TEST_F(PropDialogTest, ConditionListKeysAddAndEdit) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Keys"));
    auto c = std::make_shared<TCondition>();
    // A value that a fresh condition is not expected to have, so the test can tell whether an
    // editor opened on this condition or on a new one.
    c->Value1 = 4321;
    d.Conditions.push_back(c);
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    std::vector<int64_t> opened; // the threshold of the condition each editor opened on
    // Stands in for running the condition editor. Returning false means cancelled, so Insert adds
    // no row and row 0 is still the condition with 4321.
    dlg.RunCondition = [&](TdlgCondition& editor) {
        opened.push_back(editor.WorkCondition().Value1);
        return false;
    };
    dlg.show();
    dlg.pcProperties->setCurrentIndex(3);
    dlg.lvConditions->setFocus();
    auto press = [&](int key, Qt::KeyboardModifiers mods) {
        // The key event is sent straight to the list, so the result doesn't depend on which window
        // the platform considers active.
        QKeyEvent e(QEvent::KeyPress, key, mods);
        QCoreApplication::sendEvent(dlg.lvConditions, &e);
    };
    press(Qt::Key_Insert, Qt::NoModifier);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0], 4321); // a new condition
    dlg.lvConditions->setCurrentItem(dlg.lvConditions->topLevelItem(0));
    press(Qt::Key_Return, Qt::AltModifier);
    // Enter on the number pad is a different key and carries the keypad modifier as well. The
    // check for Alt has to tolerate that extra flag.
    press(Qt::Key_Enter, Qt::AltModifier | Qt::KeypadModifier);
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[1], 4321);
    EXPECT_EQ(opened[2], 4321);
    press(Qt::Key_Insert, Qt::ShiftModifier); // not the menu's key
    EXPECT_EQ(opened.size(), 3u);
}

TEST_F(PropDialogTest, PreviewFollowsKindAndPage) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Preview"));
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    QCoreApplication::processEvents();
    ASSERT_NE(dlg.PreviewWindow(), nullptr);
    EXPECT_EQ(dlg.PreviewWindow()->parentWidget(), dlg.pnlPreview);
    // The preview must stay out of the list of open diagram windows, or code that walks the list
    // would treat it as one of the user's diagrams.
    EXPECT_TRUE(TDiagWin::Windows().empty()); // the preview is not a diagram window
    dlg.pcProperties->setCurrentIndex(3);
    // The preview window exists only where it is of use: it is gone on the notifications page, and
    // for a tray graph a picture takes its place.
    EXPECT_EQ(dlg.PreviewWindow(), nullptr);
    EXPECT_EQ(dlg.lblProp->text(), Str(49) + " ");
    dlg.pcProperties->setCurrentIndex(1);
    ChooseKind(dlg, IndexOfTypeId(dtGraph));
    EXPECT_EQ(dlg.PreviewWindow(), nullptr);
    dlg.edtIcons->setValue(3);
    ASSERT_FALSE(dlg.pbPreview->pixmap().isNull());
    // The picture grows by 18 pixels for each icon between fixed margins: 46 + 3 * 18 + 82 = 182.
    EXPECT_EQ(dlg.pbPreview->pixmap().width(), 46 + 3 * 18 + 82);
}

TEST_F(PropDialogTest, FilteringInDriverModeWritesTheSimpleFilter) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Filtered"));
    Manager->DriverMode = true;
    Manager->SocketProcessingOn = true;
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    // The diagram came without filter settings. The working copy gets an empty set for the
    // controls to work on, while the original still has none.
    ASSERT_NE(dlg.WorkDiagram().FilterSettings, nullptr); // given empty settings
    EXPECT_EQ(d.FilterSettings, nullptr);
    EXPECT_TRUE(dlg.cbService->isEnabled());
    EXPECT_TRUE(dlg.cbGateway->isEnabled());
    // At least three rows are needed: row 0, a simple service in row 1 and the custom entry, which
    // is the last one.
    ASSERT_GT(dlg.cbService->count(), 2);
    // The custom entry opens the rules list on an advanced copy; cancelling it brings the
    // previous simple service back.
    bool openedAdvanced = false;
    // Replaces the rules list. It notes that the list opened in advanced mode and returns false,
    // as if the user had cancelled.
    dlg.RunFilterList = [&](TfrmFilterList& list) {
        openedAdvanced = list.rbFilter->isChecked();
        return false;
    };
    const int custom = dlg.cbService->count() - 1;
    emit dlg.cbService->activated(custom);
    EXPECT_TRUE(openedAdvanced);
    EXPECT_EQ(dlg.cbService->currentIndex(), 0);
    EXPECT_TRUE(dlg.cbService->isEnabled());
    // Cancelling must undo the switch to advanced rules in the filter itself too, not just in the
    // box. Otherwise ApplyChanges would write an advanced filter under a simple selection.
    EXPECT_TRUE(dlg.WorkDiagram().FilterSettings->IsSimple());
    dlg.cbService->setCurrentIndex(1);
    emit dlg.cbService->activated(1);
    // The dialog remembers the last simple row, since that is where a cancelled custom entry has
    // to return.
    EXPECT_EQ(dlg.LastSimpleService, 1);
    dlg.cbGateway->setChecked(true);
    dlg.ApplyChanges();
    // The filter stores the service number attached to the row, not the row's position, so the
    // expected value comes from the item's data.
    EXPECT_EQ(dlg.WorkDiagram().FilterSettings->GetService(), dlg.cbService->itemData(1).toInt());
    EXPECT_TRUE(dlg.WorkDiagram().FilterSettings->ExcludeLocal());
    EXPECT_TRUE(dlg.FiltersChanged);
    Manager->DriverMode = false;
}

TEST_F(PropDialogTest, HelpOpensTheTopicAndTheFocusedControlsContext) {
    std::vector<std::pair<QString, int>> asked;
    SetDialogHelp([&](const QString& topic, int context) { asked.emplace_back(topic, context); });
    TDiagram& d = AddWindowDiagram(QStringLiteral("Helped"));
    {
        TdlgProp dlg(Manager.get());
        dlg.Edit(d, &d);
        dlg.show();
        ASSERT_TRUE(dlg.btnHelp->isEnabled());
        // The button asks for the topic as a whole, context 0. F1 adds the context of the focused
        // control, which is 10 for the name field.
        dlg.btnHelp->click();
        dlg.edtName->setFocus();
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        // The key goes to the dialog and not to the field, so the dialog has to find the focused
        // control by itself.
        QApplication::sendEvent(&dlg, &f1);
    }
    // The hook writes to a local vector by reference, so it has to be removed before the test
    // function returns.
    SetDialogHelp({});
    const std::vector<std::pair<QString, int>> expected{{QStringLiteral("DiagProp"), 0},
                                                        {QStringLiteral("DiagProp"), 10}};
    EXPECT_EQ(asked, expected);
    // Built after the hook was cleared: a dialog without a help handler disables the button and
    // gives the reason in its tooltip.
    TdlgProp without(Manager.get());
    EXPECT_FALSE(without.btnHelp->isEnabled());
    EXPECT_FALSE(without.btnHelp->toolTip().isEmpty());
}

// ---------------------------------------------------------------- colour schemes

TEST_F(PropDialogTest, SchemeListAddsRenamesAndRemovesAndDiagramsFallBack) {
    TColorSchemes& schemes = *Manager->ColorSchemes;
    // The default scheme, item 0, isn't listed, so item n of the schemes stands in row n - 1 of
    // the list. The row numbers below, counted from this value, follow from that.
    const int builtIn = schemes.Count();
    TfrmColorShList list(schemes);
    TColorScheme next;
    next.Name = QStringLiteral("Night");
    next.InputColor = 0x00FF00;
    next.BackgroundColor = 0x000000;
    // Stands in for the scheme editor and captures next by reference, so changing next between two
    // clicks changes what the user is taken to have entered.
    list.EditScheme = [&](TColorScheme& s, bool) {
        s = next;
        return true;
    };
    list.SelectedName = QString::fromLatin1(DefaultSchemeName);
    list.FillList();
    // The default scheme has no row, so nothing is selected, and OK stays off until there is a
    // scheme to hand back.
    EXPECT_EQ(list.SelectedRow(), -1);
    EXPECT_FALSE(list.btnOk->isEnabled());

    list.btnAddClick();
    list.btnAddClick(); // the same name again is numbered
    ASSERT_EQ(schemes.Count(), builtIn + 2);
    EXPECT_EQ(schemes.Items(builtIn).Name, QStringLiteral("Night"));
    EXPECT_EQ(schemes.Items(builtIn + 1).Name, QStringLiteral("Night 1"));
    EXPECT_EQ(list.SelectedRow(), builtIn); // the row of "Night 1"

    // Rename "Night 1" to "Dusk"; renaming to an existing name numbers it.
    next.Name = QStringLiteral("Dusk");
    list.btnEditClick();
    EXPECT_EQ(schemes.Items(builtIn + 1).Name, QStringLiteral("Dusk"));
    EXPECT_EQ(list.lvSchemes->topLevelItem(builtIn)->text(0), QStringLiteral("Dusk"));

    // A diagram on "Night" keeps its colours until its scheme is set again after removal.
    TDiagram& d = AddWindowDiagram(QStringLiteral("Dark"));
    d.SetColorScheme(QStringLiteral("Night"));
    EXPECT_EQ(d.BackgroundColor, 0x000000);
    list.SelectedName = QStringLiteral("Night");
    list.FillList();
    EXPECT_EQ(list.SelectedRow(), builtIn - 1);
    // Removal asks first. With No as the answer both schemes must still be there.
    Answer = QMessageBox::No;
    list.btnRemoveClick();
    EXPECT_EQ(schemes.Count(), builtIn + 2);
    Answer = QMessageBox::Yes;
    list.btnRemoveClick();
    EXPECT_EQ(Boxes.back(), Str(242));
    EXPECT_EQ(schemes.FindByName(QStringLiteral("Night")), nullptr);
    // The selection moves to the row above the removed one. That row is item builtIn - 1, the
    // scheme that OK hands back further down.
    EXPECT_EQ(list.SelectedRow(), builtIn - 2);
    EXPECT_EQ(d.ColorScheme, QStringLiteral("Night"));
    // A diagram keeps both the name and its copied colours after the scheme is gone. The fallback
    // to the default happens when the name is looked up again.
    d.SetColorScheme(d.ColorScheme);
    EXPECT_EQ(d.ColorScheme, QString::fromLatin1(DefaultSchemeName));
    EXPECT_EQ(d.BackgroundColor, schemes.Items(0).BackgroundColor);

    list.accept();
    EXPECT_EQ(list.SelectedName, schemes.Items(builtIn - 1).Name);
    EXPECT_TRUE(list.Changed());
    ASSERT_TRUE(schemes.Save());
    // A second object on the same file shows that the rename and the removal reached the disk and
    // not just the memory.
    TColorSchemes again(schemes.FileName());
    EXPECT_NE(again.FindByName(QStringLiteral("Dusk")), nullptr);
    EXPECT_EQ(again.FindByName(QStringLiteral("Night")), nullptr);
    EXPECT_EQ(again.Count(), schemes.Count());
}

TEST_F(PropDialogTest, SchemeListCannotCloseWithoutASchemeAndTheEditorNeedsAName) {
    TColorSchemes& schemes = *Manager->ColorSchemes;
    TfrmColorShList list(schemes);
    list.show();
    // Relies on Answer being Yes and on each removal selecting another row. A refused or idle
    // click would leave the count as it is and the loop would not end.
    while (list.lvSchemes->topLevelItemCount() > 0)
        list.btnRemoveClick();
    // The remaining scheme is the unlisted default, so an empty list doesn't mean an empty
    // collection and lookups can still fall back to it.
    EXPECT_EQ(schemes.Count(), 1);
    EXPECT_FALSE(list.btnOk->isEnabled());
    // Both ways out are tried, reject and the window's own close, because each must be refused
    // while there is no scheme to return.
    list.reject();
    EXPECT_TRUE(list.isVisible());
    list.close();
    EXPECT_TRUE(list.isVisible());

    TfrmColorSch editor(schemes.Items(0));
    editor.show();
    EXPECT_EQ(editor.edtName->text(), Str(241));
    EXPECT_EQ(editor.cbBackground->ColorValue(), schemes.Items(0).BackgroundColor);
    editor.edtName->setText(QString());
    EXPECT_FALSE(editor.btnOk->isEnabled());
    // Disabling the button isn't enough, as accept can be reached without it, so accept must check
    // the name too.
    editor.accept();
    EXPECT_TRUE(editor.isVisible());
    editor.edtName->setText(QStringLiteral(" "));
    editor.cbInput->SetColorValue(0x123456);
    // A single blank counts as a scheme name. This differs from diagram names, where NameProblem
    // ignores blanks at the ends.
    editor.accept();
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(editor.Scheme.Name, QStringLiteral(" "));
    EXPECT_EQ(editor.Scheme.InputColor, 0x123456);
}

// Esc (or the title-bar button) after renaming the caller's scheme hands back the new name, so
// the diagram keeps its scheme instead of falling back to "<Default>".
TEST_F(PropDialogTest, SchemeListClosedWithoutOkFollowsARename) {
    TColorSchemes& schemes = *Manager->ColorSchemes;
    const struct {
        const char* Name;
        int Removed; // row removed before the rename, -1 none
        const char* Expected;
    } cases[] = {
        {"renamed", -1, "Night"},
        {"renamed after an earlier row went", 0, "Night"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share the manager's schemes and the first one leaves its renamed scheme
        // behind. Each case therefore starts from the default alone, deleting item 1 until nothing
        // else is left.
        while (schemes.Count() > 1)
            schemes.Delete(1);
        for (const char* n : {"Indicator", "Old-style", "Blue Tray"}) {
            // Copies the default scheme and changes the name, since the colours play no part here.
            TColorScheme s = schemes.Items(0);
            s.Name = QString::fromLatin1(n);
            schemes.Add(s);
        }
        TfrmColorShList list(schemes);
        list.SelectedName = QStringLiteral("Old-style");
        list.EditScheme = [](TColorScheme& s, bool) {
            s.Name = QStringLiteral("Night");
            return true;
        };
        list.show();
        // Removing row 0 moves "Old-style" from row 1 to row 0. A dialog that remembered the
        // caller's scheme by its first row would then follow the wrong one.
        if (c.Removed >= 0) {
            list.lvSchemes->setCurrentItem(list.lvSchemes->topLevelItem(c.Removed));
            list.btnRemoveClick();
        }
        // The row is looked up by its text, because its position differs between the two cases.
        const QList<QTreeWidgetItem*> found =
            list.lvSchemes->findItems(QStringLiteral("Old-style"), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        list.lvSchemes->setCurrentItem(found.front());
        list.btnEditClick();
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&list, &esc);
        EXPECT_FALSE(list.isVisible());
        EXPECT_EQ(list.SelectedName, QString::fromLatin1(c.Expected));
    }
    // The caller's scheme removed: the name stays as it came (the caller falls back).
    TfrmColorShList list(schemes);
    // "Night" exists at this point because the last case above renamed "Old-style" to it.
    list.SelectedName = QStringLiteral("Night");
    list.show();
    list.lvSchemes->setCurrentItem(
        list.lvSchemes->findItems(QStringLiteral("Night"), Qt::MatchExactly).front());
    list.btnRemoveClick();
    list.reject();
    EXPECT_EQ(list.SelectedName, QStringLiteral("Night"));
}

TEST_F(PropDialogTest, SchemeButtonTakesTheNameTheListHandsBack) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Schemed"));
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    // Stands in for the scheme list. It is given the current scheme's name and adds a scheme to
    // the shared collection before returning its name, as a user working in the list could.
    dlg.ChooseScheme = [&](const QString& name) {
        EXPECT_EQ(name, QString::fromLatin1(DefaultSchemeName));
        TColorScheme s = Manager->ColorSchemes->Items(0);
        s.Name = QStringLiteral("Fresh");
        Manager->ColorSchemes->Add(s);
        return QStringLiteral("Fresh");
    };
    dlg.show();
    dlg.pcProperties->setCurrentIndex(1);
    dlg.btnScheme->click();
    // "Fresh" didn't exist when the box was filled, so the dialog has to refill it before it can
    // select the returned name.
    EXPECT_EQ(dlg.cbScheme->currentText(), QStringLiteral("Fresh"));
    EXPECT_EQ(dlg.SelectedSchemeName(), QStringLiteral("Fresh"));
}

// ---------------------------------------------------------------- menus

// Whether anything listens to an action: the check is protected in QObject, so it is reached
// through a pointer to the member taken in a class that makes it public.
struct TConnectionPeek : QAction {
    using QObject::isSignalConnected;
};
bool Connected(const QAction* a) {
    // A member named through a using declaration still has a pointer type of the class that
    // declares it, here QObject. That is why it can be applied to an ordinary QAction without a
    // cast.
    const auto check = &TConnectionPeek::isSignalConnected;
    return (a->*check)(QMetaMethod::fromSignal(&QAction::triggered));
}

// Every entry either acts (something listens to it) or is disabled and says why.
void ExpectEveryEntryActsOrSaysWhy(QMenu* menu, const QString& where) {
    // Nothing pops the menu up here, so the signal is sent by hand to let handlers that prepare
    // entries just before showing do their work.
    emit menu->aboutToShow();
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible())
            continue;
        const QString name = where + "/" + a->objectName() + " " + a->text();
        // An entry that opens a submenu isn't itself expected to have a listener, so its children
        // are checked instead, under a longer path for the failure message.
        if (QMenu* sub = a->menu()) {
            ExpectEveryEntryActsOrSaysWhy(sub, name);
            continue;
        }
        if (a->isEnabled()) {
            EXPECT_TRUE(Connected(a)) << name.toStdString();
            continue;
        }
        // Without a tooltip of its own an action answers its text: a reason is more than that.
        const QString plain =
            QString(a->text()).remove(QLatin1Char('&')).remove(QStringLiteral("..."));
        EXPECT_TRUE(a->toolTip() != plain || !a->statusTip().isEmpty()) << name.toStdString();
    }
}

TEST_F(PropDialogTest, EveryMenuEntryActsOrIsDisabledWithAReason) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Menus"));
    d.Conditions.push_back(std::make_shared<TCondition>());
    TMainForm& f = MakeForm();
    f.FillDiagramList();
    // With and without a selected row.
    f.lvDiagrams->clearSelection();
    // Clearing the selection leaves the current item in place, so that is reset separately to get
    // a list with no row chosen.
    f.lvDiagrams->setCurrentItem(nullptr);
    ExpectEveryEntryActsOrSaysWhy(f.pmDiagList, "pmDiagList");
    f.lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(d.ListItem));
    ExpectEveryEntryActsOrSaysWhy(f.pmDiagList, "pmDiagList");
    EXPECT_TRUE(f.btnNew->isEnabled());
    ExpectEveryEntryActsOrSaysWhy(f.Tray().Menu(), "pmTray");
    // The tray menu's lines are bare separators, and its about entry names the program.
    for (QAction* a : f.Tray().Menu()->actions()) {
        if (a->isSeparator()) {
            EXPECT_EQ(a->text(), "") << a->objectName().toStdString();
        }
    }
    EXPECT_EQ(f.Tray().Item("pmiAboutSKV")->text(), "&About Skyvane...");
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    ExpectEveryEntryActsOrSaysWhy(w->pmDWindow, "pmDWindow");

    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    // The condition's row is made current so that entries acting on a condition are checked with
    // something to act on.
    dlg.lvConditions->setCurrentItem(dlg.lvConditions->topLevelItem(0));
    ExpectEveryEntryActsOrSaysWhy(dlg.pmNotifs, "pmNotifs");
    for (QPushButton* b : {dlg.btnAdd, dlg.btnEdit, dlg.btnNotifSet, dlg.btnFilter})
        EXPECT_TRUE(b->isEnabled() || !b->toolTip().isEmpty()) << b->objectName().toStdString();
}

TEST_F(PropDialogTest, NewPropertiesAndDoubleClickOpenTheDialogFromEveryWindow) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Everywhere"));
    TMainForm& f = MakeForm();
    f.FillDiagramList();
    TMainWindowHost host(&f);
    // Diagram windows send their requests through this global host. The local one leads them to
    // the main window built here, so the fixture's host is put back at the end, before the local
    // one is gone.
    SetDiagWinHost(&host);
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    auto cancel = [](TdlgProp& dlg) { dlg.reject(); };
    auto item = [](QMenu* m, const char* name) {
        return m->findChild<QAction*>(QString::fromLatin1(name));
    };
    const int rows = Manager->DiagramList->Count();

    struct Entry {
        const char* Where;
        std::function<void()> Run;
        // Tells which name to expect: a generated one for a new diagram, or the existing diagram's
        // own.
        bool New;
    };
    const Entry entries[] = {
        {"main New button", [&] { f.btnNew->click(); }, true},
        {"main list New", [&] { item(f.pmDiagList, "pmiDLNew")->trigger(); }, true},
        {"main list Properties",
         [&] {
             f.lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(d.ListItem));
             item(f.pmDiagList, "pmiDLProperties")->trigger();
         },
         false},
        {"tray New", [&] { f.Tray().Item("pmiNew")->trigger(); }, true},
        {"window New", [&] { item(w->pmDWindow, "pmiDWNew")->trigger(); }, true},
        {"window Properties", [&] { item(w->pmDWindow, "pmiDWProperties")->trigger(); }, false},
        {"window double click",
         [&] {
             QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5),
                             Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(w, &dbl);
         },
         false},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.Where);
        Seen.clear();
        WhenOpen(cancel);
        e.Run();
        // Entries of a diagram window return before the dialog is open, as their request is only
        // posted. The loop gives it up to 50 rounds of events and ends at once where the dialog
        // has already been served.
        for (int i = 0; i < 50 && Seen.empty(); ++i) // the windows post to the main window
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_EQ(Seen.size(), 1u);
        // A new diagram's name begins with string 145 and goes on with a number, so only the
        // beginning is compared.
        if (e.New)
            EXPECT_TRUE(Seen[0].startsWith(Str(145))) << Seen[0].toStdString();
        else
            EXPECT_EQ(Seen[0], QStringLiteral("Everywhere"));
        EXPECT_EQ(Manager->DiagramList->Count(), rows); // cancelled: nothing added
    }
    SetDiagWinHost(&Host);
}

TEST_F(PropDialogTest, PagesRenderForTheNotes) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Office uplink"), {100, 100, 300, 80}, dtWinGr);
    auto c = std::make_shared<TCondition>();
    d.Conditions.push_back(c);
    TdlgProp dlg(Manager.get());
    dlg.Edit(d, &d);
    dlg.show();
    QCoreApplication::processEvents();
    const char* names[] = {"general", "appearance", "filtering", "notifications"};
    for (int page = 0; page < 4; ++page) {
        dlg.pcProperties->setCurrentIndex(page);
        QCoreApplication::processEvents();
        // grab draws the dialog into a pixmap, so this works without a visible screen. Events are
        // processed first so that the page change has been laid out.
        const QImage picture = dlg.grab().toImage();
        EXPECT_GE(picture.width(), 522);
        // The pictures go to the build directory, one for each page, and a failed save fails the
        // test.
        EXPECT_TRUE(picture.save(QStringLiteral(SKV_BINARY_DIR "/prop-%1.png").arg(names[page])));
    }
    dlg.pcProperties->setCurrentIndex(1);
    // The tray kind shows a drawn picture instead of a preview window, so it gets an image of its
    // own, here with four icons and a frame.
    ChooseKind(dlg, IndexOfTypeId(dtGraph));
    dlg.edtIcons->setValue(4);
    dlg.cbFrame->setChecked(true);
    dlg.RefreshPreview();
    EXPECT_TRUE(dlg.grab().toImage().save(QStringLiteral(SKV_BINARY_DIR "/prop-tray.png")));

    TfrmColorShList list(*Manager->ColorSchemes);
    list.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(list.grab().toImage().save(QStringLiteral(SKV_BINARY_DIR "/schemes-list.png")));
    TfrmColorSch editor(Manager->ColorSchemes->Items(0));
    editor.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(editor.grab().toImage().save(QStringLiteral(SKV_BINARY_DIR "/schemes-editor.png")));
}

} // namespace
} // namespace skv::test
