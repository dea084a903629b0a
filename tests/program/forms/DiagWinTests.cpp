/*
 * Opens diagram windows through the forms fixture and checks them together with the control square
 * and the click-through warning that go with them. A test adds a diagram, opens its window, then
 * triggers a menu item, a timer step or a close by hand. The effect is read in up to four places:
 * the window, the diagram it shows, the shared settings in DataRec(), and the way out, which is
 * Host.Log for questions and notices and Posted() for messages. Host's answers have to be set
 * before the action, because its questions are answered while trigger() is still running.
 */
#include "program/display/Canvas.h"
#include "program/display/DrawDiagram.h"
#include "program/engine/CountManager.h"
#include "program/forms/ClickThruConfirm.h"
#include "program/forms/CtrlForm.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "tests/program/forms/FormsFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWindow>

namespace skv {
namespace {

using test::TFormsTest;
using TLog = std::vector<std::string>;
using TPostedList = std::vector<std::pair<int, int64_t>>;

// Finds a menu item by its object name. findChild searches the whole tree below the window, so
// items of submenus such as "N101" are found too. A name that no item has gives a null pointer, so
// renaming an item in the window means renaming it in these tests.
QAction* Item(QWidget* w, const char* name) {
    return w->findChild<QAction*>(QString::fromLatin1(name));
}

class DiagWinTest : public TFormsTest {};

TEST_F(DiagWinTest, FirstShowPlacesPaintsAndStylesTheWindow) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Uplink"), {120, 80, 10, 10}, dtWinTxt);
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(d.Window, w);
    EXPECT_EQ(w->objectName(), QStringLiteral("DiagWin"));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Uplink"));
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->Initialising);
    EXPECT_EQ(TDiagWin::Windows(), std::vector<TDiagWin*>{w});
    // A tool window without frame, on top, 40 % transparent (the defaults).
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowTransparentForInput));
    // 40 % transparent leaves 60 % of 255, which is 153. The tolerance of 0.002 is about half of
    // one step of 1/255, so the neighbours 152 and 154 fail.
    EXPECT_NEAR(w->windowOpacity(), 153 / 255.0, 0.002);
    // The stored size grew to the kind's least size, and the diagram keeps the result.
    EXPECT_EQ(w->geometry(), QRect(120, 80, 85, 47));
    EXPECT_EQ(w->minimumSize(), QSize(85, 47));
    EXPECT_EQ(QRect(d.WindowX, d.WindowY, d.WindowW, d.WindowH), QRect(120, 80, 85, 47));
    // The first paint (posted to itself) filled the picture of the client area.
    ASSERT_EQ(w->Buffer.size(), QSize(85, 47));
    EXPECT_EQ(w->Buffer.pixel(0, 0), ToRgb(d.BackgroundColor));
    EXPECT_EQ(w->toolTip(), d.Hint);
}

TEST_F(DiagWinTest, SecondWindowAtTheSamePlaceOpensBesideTheFirst) {
    TDiagWin* a = Open(AddWindowDiagram(QStringLiteral("A")));
    TDiagWin* b = Open(AddWindowDiagram(QStringLiteral("B")));
    ASSERT_TRUE(a && b);
    // B is stored at the same place as A and would cover it, so it moves right by one window
    // width: 100 + 200 = 300, with y left at 100.
    EXPECT_EQ(b->pos(), QPoint(300, 100));
}

TEST_F(DiagWinTest, MenuItemsCarryTheirCaptionsAndPostTheirMessages) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Menu"));
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    const std::pair<const char*, const char*> captions[] = {
        {"pmiStayOnTop", "Stay on &top"},
        {"pmiShowBorders", "Show &borders"},
        {"N01", "&None"},
        {"N101", "&10 %"},
        {"N501", "&50 %"},
        {"N901", "&90 %"},
        {"miClickThru", "Click-thro&ugh mode"},
        {"miInput", "&Input"},
        {"miOutput", "&Output"},
        {"pmiDWNew", "&New diagram..."},
        {"pmiDWProperties", "Diagram &Properties..."},
        {"pmiReset", "&Reset counters"},
        {"pmiDWHide", "&Hide Diagram"},
        {"pmiDWSettings", "&Settings..."},
        {"miStats", "View s&tatistics..."},
        {"miConnections", "Active &connections..."},
        {"miApplications", "A&pplications..."},
        {"Help1", "&Help contents"},
        {"pmiDWAbout", "&About Skyvane..."},
        {"pmiDWExit", "E&xit"},
    };
    for (auto [name, caption] : captions) {
        QAction* a = Item(w, name);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->text(), QString::fromUtf8(caption)) << name;
    }
    const std::pair<const char*, const char*> submenus[] = {
        {"View1", "&View"}, {"pmiTransp", "Trans&parency"}, {"miColorScheme", "&Color scheme"}};
    for (auto [name, caption] : submenus)
        EXPECT_EQ(w->findChild<QMenu*>(QString::fromLatin1(name))->title(),
                  QString::fromUtf8(caption));
    EXPECT_EQ(w->pmDWindow->defaultAction(), Item(w, "pmiDWProperties"));
    // Top level: View, separator, New ... Hide, separator, Settings ... About, separator, Exit.
    QStringList top;
    // A submenu stands in this list as its menu action, whose text is the submenu's title, so
    // "&View" shows up like a plain item. Separators are written as "-". Joining the texts into
    // one string checks order and completeness in one comparison.
    for (QAction* a : w->pmDWindow->actions())
        top << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(
        top.join(QLatin1Char('|')),
        QStringLiteral("&View|-|&New diagram...|Diagram &Properties...|&Reset counters|"
                       "&Hide Diagram|-|&Settings...|View s&tatistics...|Active "
                       "&connections...|A&pplications...|&Help contents|&About Skyvane...|-|E&xit"));

    struct Case {
        const char* Item;
        TPostedList Expected;
    };
    // The second number says what the message is about: Properties sends the diagram's first icon
    // identifier, statistics sends the diagram's own ID, and the other six send 0. The two kinds
    // of identifier must not be swapped.
    const Case cases[] = {
        {"pmiDWNew", {{WM_NEW_DIAGRAM, 0}}},
        {"pmiDWProperties", {{WM_DIAGRAM_PROPERTIES, d.IconIds[0]}}},
        {"pmiDWSettings", {{WM_SHOW_SETTINGS, 0}}},
        {"miStats", {{WM_SHOW_STATISTICS, d.ID}}},
        {"miConnections", {{WM_SHOW_CONNECTIONS, 0}}},
        {"miApplications", {{WM_SHOW_APPLICATIONS, 0}}},
        {"pmiDWAbout", {{WM_SHOW_ABOUT, 0}}},
        {"pmiDWExit", {{WM_CLOSE_MAIN, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Item);
        Host.Log.clear();
        Item(w, c.Item)->trigger();
        EXPECT_EQ(Posted(), c.Expected);
        // Only "Settings..." brings the main window forward; the others open their own window.
        EXPECT_EQ(Host.Log,
                  c.Expected[0].first == WM_SHOW_SETTINGS ? TLog{"main forward"} : TLog{});
    }
    Host.Log.clear();
    Item(w, "Help1")->trigger();
    EXPECT_EQ(Host.Log, TLog{"help"});
}

TEST_F(DiagWinTest, OpeningTheMenuFollowsTheSettingsAndTheDiagram) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Checks"));
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    // These values change after the window was opened and without telling it. The menu can show
    // them right only if it reads the settings and the diagram anew when it opens.
    DataRec().ShowBorders = true;
    DataRec().Transparency = 30;
    d.ShowOutput = false;
    w->pmDWindow->popup(QPoint(10, 10));
    EXPECT_TRUE(Item(w, "pmiStayOnTop")->isChecked());
    EXPECT_TRUE(Item(w, "pmiShowBorders")->isChecked());
    EXPECT_FALSE(Item(w, "miClickThru")->isChecked());
    // Transparency 30 belongs to N301, as 10 belongs to N101. The check on N401 makes sure that a
    // neighbour is not marked along with it.
    EXPECT_TRUE(Item(w, "N301")->isChecked());
    EXPECT_FALSE(Item(w, "N401")->isChecked());
    EXPECT_TRUE(Item(w, "miInput")->isChecked());
    EXPECT_FALSE(Item(w, "miOutput")->isChecked());
    EXPECT_FALSE(Item(w, "miConnections")->isEnabled()); // standard mode
    EXPECT_FALSE(Item(w, "miApplications")->isEnabled());
    EXPECT_EQ(Item(w, "miApplications")->toolTip(), LoadStr(sAppEngineOff));
    // One radio item per colour scheme, the diagram's checked.
    QMenu* schemes = w->findChild<QMenu*>(QStringLiteral("miColorScheme"));
    ASSERT_EQ(schemes->actions().size(), Manager->ColorSchemes->Count());
    for (QAction* a : schemes->actions())
        EXPECT_EQ(a->isChecked(), a->text() == d.ColorScheme) << a->text().toStdString();
    w->pmDWindow->hide();

    // Choosing another scheme gives the diagram its colours.
    const TColorScheme& other = Manager->ColorSchemes->Items(1);
    schemes->actions().at(1)->trigger();
    EXPECT_EQ(d.ColorScheme, other.Name);
    EXPECT_EQ(d.BackgroundColor, other.BackgroundColor);

    // Transparency and click-through items are there only where the system has them.
    SetOsProfile(TOsProfile::Win98());
    // The system profile changed while the window was open, so the menu is opened again before its
    // items are looked at. A submenu is hidden through its menuAction(), the entry that stands for
    // it in the parent menu.
    w->pmDWindow->popup(QPoint(10, 10));
    EXPECT_FALSE(w->findChild<QMenu*>(QStringLiteral("pmiTransp"))->menuAction()->isVisible());
    EXPECT_FALSE(Item(w, "miClickThru")->isVisible());
    w->pmDWindow->hide();
}

TEST_F(DiagWinTest, InputAndOutputNeverBothOff) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Dirs"));
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    w->pmDWindow->popup(QPoint(10, 10));
    // Both directions are on at first. Output goes off and leaves input alone. Switching input off
    // as well would leave nothing to draw, so output comes back; switching output off again then
    // brings input back. The rule has to work from either side.
    Item(w, "miOutput")->trigger();
    EXPECT_FALSE(d.ShowOutput);
    Item(w, "miInput")->trigger();
    EXPECT_FALSE(d.ShowInput);
    EXPECT_TRUE(d.ShowOutput);
    EXPECT_TRUE(Item(w, "miOutput")->isChecked());
    Item(w, "miOutput")->trigger();
    EXPECT_TRUE(d.ShowInput);
    EXPECT_FALSE(d.ShowOutput);
    w->pmDWindow->hide();
}

TEST_F(DiagWinTest, ResetCountersAsksFirst) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Totals"));
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    d.Recv = d.Sent = d.PacketsIn = d.PacketsOut = 7;
    Host.Yes = false;
    Item(w, "pmiReset")->trigger();
    EXPECT_EQ(d.Recv, 7);
    Host.Yes = true;
    Item(w, "pmiReset")->trigger();
    EXPECT_EQ(d.Recv + d.Sent + d.PacketsIn + d.PacketsOut, 0);
    const std::string question = "ask: " + LoadStr(135).toStdString();
    EXPECT_EQ(Host.Log, (TLog{question, question}));
}

TEST_F(DiagWinTest, CloseRequestsFollowTheCloseRules) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Closing"));
    // A QPointer turns null when the window is destroyed, which a plain pointer does not. That is
    // how the test sees that a closed window is really gone.
    QPointer<TDiagWin> w = Open(d);
    ASSERT_TRUE(w);
    // Borderless: a plain close (Alt+F4) is refused.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(d.Window, w.data());

    // "Hide Diagram" closes it, and the diagram stops.
    Item(w, "pmiDWHide")->trigger();
    // A deferred delete waits for an event loop, and none runs in this test, so the event is
    // delivered by hand. Without this line the pointer below would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w);
    EXPECT_EQ(d.Window, nullptr);
    EXPECT_FALSE(d.Enabled);
    EXPECT_TRUE(TDiagWin::Windows().empty());
    EXPECT_EQ(Host.Log, TLog{"closed by user"});

    // With frames shown the close box closes it, and the diagram stops too.
    DataRec().ShowBorders = true;
    TDiagram& framed = AddWindowDiagram(QStringLiteral("Framed"));
    w = Open(framed);
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(framed.Enabled);

    // Closed by the program: the diagram stays enabled.
    DataRec().ShowBorders = false;
    TDiagram& kept = AddWindowDiagram(QStringLiteral("Kept"));
    w = Open(kept);
    Host.Log.clear();
    // CloseByProgram() gets past the refusal that a borderless window gives to close(). It neither
    // disables the diagram nor reports to the host, as this is not the user's doing.
    w->CloseByProgram();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w);
    EXPECT_TRUE(kept.Enabled);
    EXPECT_EQ(kept.Window, nullptr);
    EXPECT_TRUE(Host.Log.empty());

    // A close while the session ends is taken, but is no choice of the user's.
    TDiagram& session = AddWindowDiagram(QStringLiteral("Session"));
    w = Open(session);
    // This window is borderless and would refuse a plain close. The flag lifts the refusal, and
    // the diagram stays enabled although the window goes.
    w->SessionEnding = true;
    EXPECT_TRUE(w->close());
    EXPECT_TRUE(session.Enabled);
    EXPECT_TRUE(Host.Log.empty());
}

TEST_F(DiagWinTest, PreviewHasNoMenuAndNeverClosesOnRequest) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Preview"));
    QWidget dialog;
    test::TReceiver owner;
    auto* w = new TDiagWin(d, &owner, &dialog);
    w->resize(200, 70);
    ASSERT_TRUE(w->ShowFirst());
    dialog.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(w->pmDWindow, nullptr);
    EXPECT_TRUE(TDiagWin::Windows().empty());
    EXPECT_FALSE(w->close());
    w->CloseByProgram();
    EXPECT_TRUE(w->isVisible());
    // Each paint tells the properties dialog.
    w->repaint();
    // A preview uses WM_NEW_DIAGRAM as its paint notice, the same message that "New diagram..."
    // posts from a window's menu. The count need only be above 0, since paints before repaint()
    // may have sent some as well.
    EXPECT_EQ(owner.CountOf(owner.Take(), WM_NEW_DIAGRAM) > 0, true);
}

TEST_F(DiagWinTest, ResizeStretchesUntilTheSizeSettles) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Resize"));
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    w->UpdateTimer->setInterval(std::chrono::hours(1)); // the ticks are driven by hand
    w->resize(300, 90);
    QCoreApplication::processEvents();
    EXPECT_FALSE(w->BufferValid);
    EXPECT_EQ(QSize(d.WindowW, d.WindowH), QSize(300, 90));
    // The window goes from 200 by 70 to 300 by 90. Four ticks without a further change leave the
    // old picture in use, still marked invalid. The fifth tick takes the size as settled and a
    // picture of 300 by 90 replaces the old one.
    for (int i = 0; i < 4; ++i)
        w->UpdateTimerTimer();
    EXPECT_FALSE(w->BufferValid);
    EXPECT_EQ(w->Buffer.size(), QSize(200, 70));
    w->UpdateTimerTimer();
    EXPECT_TRUE(w->BufferValid);
    EXPECT_EQ(w->Buffer.size(), QSize(300, 90));
    EXPECT_EQ(d.ScaleFloor, TextBandHeight(90));
}

TEST_F(DiagWinTest, SettingsReachEveryWindowThroughTheEngine) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Settings"));
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);

    Item(w, "pmiStayOnTop")->trigger();
    EXPECT_FALSE(DataRec().AlwaysOnTop);
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    Item(w, "N101")->trigger();
    EXPECT_EQ(DataRec().Transparency, 10);
    // 10 % transparent leaves 90 % of 255, which is 229.5; the half is dropped, which gives 229.
    EXPECT_NEAR(w->windowOpacity(), 229 / 255.0, 0.002);
    Item(w, "N01")->trigger();
    EXPECT_EQ(w->windowOpacity(), 1.0);

    // Frames: the client area keeps its size and the window its top left corner.
    const QRect before = w->geometry();
    Item(w, "pmiShowBorders")->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(DataRec().ShowBorders);
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    // Qt hides a widget when its window flags are changed, so the window has to be shown again
    // after the frame was switched on.
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->size(), before.size());
    // geometry() leaves the frame out and frameGeometry() includes it. Without a frame both have
    // the same corner, so the old corner is compared with that of the new frame, while size()
    // still means the client area.
    EXPECT_EQ(w->frameGeometry().topLeft(), before.topLeft());
    EXPECT_EQ(QRect(d.WindowX, d.WindowY, d.WindowW, d.WindowH), before);
    Item(w, "pmiShowBorders")->trigger();
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(w->size(), before.size());
}

TEST_F(DiagWinTest, ClickThroughAsksAndBringsTheControlSquare) {
    DataRec().AlwaysOnTop = false;
    TDiagram& d = AddWindowDiagram(QStringLiteral("Through"), {100, 100, 200, 70});
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    auto clickThrough = [w] {
        return w->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput);
    };

    // Confirmed, with "Always show this dialog" cleared: on, on top, with the square.
    Host.AlwaysShow = false;
    Item(w, "miClickThru")->trigger();
    EXPECT_EQ(Host.Log, TLog{"confirm click-through"});
    EXPECT_TRUE(DataRec().ClickThru);
    EXPECT_FALSE(DataRec().ConfirmClickThru);
    EXPECT_TRUE(clickThrough());
    EXPECT_TRUE(DataRec().AlwaysOnTop);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // A window that lets clicks through can no longer be grabbed with the mouse. The small square
    // takes the mouse in its place, so it comes and goes with the click-through mode.
    ASSERT_NE(w->CtrlForm, nullptr);
    EXPECT_EQ(w->CtrlForm->objectName(), QStringLiteral("CtrlForm"));
    // The square sits in the window's bottom right corner: 100 + 200 - 13 = 287 across and 100 +
    // 70 - 13 = 157 down.
    EXPECT_EQ(w->CtrlForm->pos(), QPoint(287, 157));
    EXPECT_EQ(w->CtrlForm->size(), QSize(13, 13));
    EXPECT_NEAR(w->CtrlForm->windowOpacity(), 128 / 255.0, 0.002);
    EXPECT_TRUE(w->CtrlForm->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // Off again without asking.
    Host.Log.clear();
    Item(w, "miClickThru")->trigger();
    EXPECT_TRUE(Host.Log.empty());
    EXPECT_FALSE(clickThrough());
    EXPECT_EQ(w->CtrlForm, nullptr);
    // Next time on: no dialog, as chosen.
    Item(w, "miClickThru")->trigger();
    EXPECT_TRUE(Host.Log.empty());
    EXPECT_TRUE(clickThrough());
    Item(w, "miClickThru")->trigger();

    // Cancelled: off again, and the warning keeps showing.
    DataRec().ConfirmClickThru = true;
    Host.ConfirmOk = false;
    Host.AlwaysShow = true;
    Item(w, "miClickThru")->trigger();
    EXPECT_EQ(Host.Log, TLog{"confirm click-through"});
    EXPECT_FALSE(DataRec().ClickThru);
    EXPECT_TRUE(DataRec().ConfirmClickThru);
    EXPECT_FALSE(clickThrough());
    EXPECT_EQ(w->CtrlForm, nullptr);
}

TEST_F(DiagWinTest, ControlSquarePictureAndFlashing) {
    DataRec().ClickThru = true;
    TDiagram& d = AddWindowDiagram(QStringLiteral("Square"), {100, 100, 200, 70});
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);
    TCtrlForm* square = w->CtrlForm;
    ASSERT_NE(square, nullptr); // made at the first show in click-through mode
    EXPECT_TRUE(square->isVisible());
    EXPECT_EQ(square->cursor().shape(), Qt::SizeAllCursor);

    const QRgb back = ToRgb(d.BackgroundColor);
    const QRgb grid = ToRgb(GridColor(d.BackgroundColor));
    const QImage& p = square->Picture;
    // The coordinates run from 0 to 12, so 6 is the middle row and column, in which the two arrows
    // lie.
    ASSERT_EQ(p.size(), QSize(13, 13));
    EXPECT_EQ(p.pixel(0, 0), grid); // outline
    EXPECT_EQ(p.pixel(12, 12), grid);
    EXPECT_EQ(p.pixel(1, 1), back); // filling
    EXPECT_EQ(p.pixel(6, 1), grid); // the vertical arrow, its start included ...
    EXPECT_EQ(p.pixel(6, 10), grid);
    EXPECT_EQ(p.pixel(6, 11), back); // ... its end not
    EXPECT_EQ(p.pixel(2, 6), grid);
    EXPECT_EQ(p.pixel(3, 7), grid);
    EXPECT_EQ(p.pixel(10, 6), grid);
    EXPECT_EQ(p.pixel(11, 6), back);

    // While the warning is shown the square blinks; afterwards it rests half transparent.
    auto* warning = new TfrmClickThruConfirm;
    warning->show();
    // The ticks are made by hand. While the warning is there the square goes full, half, full.
    // Then the warning is deleted, and the fourth tick has to give half. Blinking on would give
    // half there too, so the fifth tick is the one that proves the rest state: a square that still
    // blinked would be full again.
    square->FlashTimerTimer();
    EXPECT_EQ(square->windowOpacity(), 1.0);
    square->FlashTimerTimer();
    EXPECT_NEAR(square->windowOpacity(), TCtrlForm::HalfOpacity, 0.002);
    square->FlashTimerTimer();
    delete warning;
    EXPECT_FALSE(ClickThruConfirmShowing());
    square->FlashTimerTimer();
    EXPECT_NEAR(square->windowOpacity(), TCtrlForm::HalfOpacity, 0.002);
    square->FlashTimerTimer();
    EXPECT_NEAR(square->windowOpacity(), TCtrlForm::HalfOpacity, 0.002);

    // Another scheme reaches the square through the window's colours message.
    const QString other = d.ColorScheme == QStringLiteral("Old-style")
                              ? QStringLiteral("Blue Tray")
                              : QStringLiteral("Old-style");
    d.SetColorScheme(other);
    // Makes sure that the new scheme has another background. With equal colours the last check
    // would pass without the square having been painted again.
    ASSERT_NE(ToRgb(d.BackgroundColor), back);
    // The colours travel as a posted message, so the square keeps its old picture until the queue
    // is delivered.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(square->Picture.pixel(1, 1), ToRgb(d.BackgroundColor));
}

TEST_F(DiagWinTest, DraggingDocksToOtherWindowsAndTheSquareMovesTheWindow) {
    DataRec().ClickThru = true;
    TDiagWin* a = Open(AddWindowDiagram(QStringLiteral("A"), {100, 100, 200, 70}));
    TDiagWin* b = Open(AddWindowDiagram(QStringLiteral("B"), {400, 300, 200, 70}));
    ASSERT_TRUE(a && b);
    // B's square is dragged until B's left edge comes within 3 pixels of A's right edge.
    const QPoint start = b->CtrlForm->pos() + QPoint(5, 5);
    b->BeginDrag(start);
    // B starts at (400, 300), so the drag asks for (302, 102). A's right edge is at 100 + 200 =
    // 300 and its top at 100, each 2 pixels away, so B docks in both directions. Its square
    // follows to 300 + 200 - 13 = 487 and 100 + 70 - 13 = 157.
    b->DragTo(start + QPoint(-98, -198)); // B would be at (302, 102)
    EXPECT_EQ(b->pos(), QPoint(300, 100));
    EXPECT_EQ(b->CtrlForm->pos(), QPoint(487, 157));
    EXPECT_EQ(QPoint(b->Diagram->WindowX, b->Diagram->WindowY), QPoint(300, 100));
    // Offsets count from the point given to BeginDrag, not from the docked place: 400 - 50 = 350
    // and 300 - 150 = 150. Counting from (300, 100) would let each docking shift the rest of the
    // drag.
    b->DragTo(start + QPoint(-50, -150)); // far from every edge
    EXPECT_EQ(b->pos(), QPoint(350, 150));
}

TEST_F(DiagWinTest, ConfirmationDialogTexts) {
    TfrmClickThruConfirm dlg;
    EXPECT_EQ(dlg.objectName(), QStringLiteral("frmClickThruConfirm"));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Warning"));
    EXPECT_EQ(dlg.lblWarn->objectName(), QStringLiteral("lblWarn"));
    // The label joins three string table entries with a blank line between them, so a reworded
    // entry needs no change here.
    EXPECT_EQ(dlg.lblWarn->text(), LoadStr(289) + "\n\n" + LoadStr(290) + "\n\n" + LoadStr(291));
    EXPECT_EQ(dlg.cbWarn->text(), QStringLiteral("Always &show this dialog"));
    EXPECT_TRUE(dlg.cbWarn->isChecked());
    EXPECT_TRUE(dlg.btnOk->isDefault());
    EXPECT_EQ(dlg.btnOk->text(), QStringLiteral("OK"));
    EXPECT_EQ(dlg.btnCancel->text(), QStringLiteral("Cancel"));
}

} // namespace
} // namespace skv
