/*
 * Checks the link between the diagram list and what stands on the screen. While a TDiagramDesktop
 * lives it is the list's display and supplies the host of the diagram windows, so enabling or
 * disabling a diagram in the list makes or removes its window or icons. Clicks go the other way,
 * as WM_TRAY_CALLBACK messages to the main window. Without a system tray the icons become cells of
 * the StandIn strip. The inner blocks end the desktop's life before the test ends, so that the
 * shared pointers can be checked for null afterwards.
 */
#include "program/forms/DiagramDesktop.h"
#include "program/forms/TrayIcons.h"
#include "tests/program/forms/FormsFixture.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>

namespace skv {
namespace {

using test::TFormsTest;

class DiagramDesktopTest : public TFormsTest {};

// Delivers one mouse event at once, without the queue, so the event may live on the stack. The
// button is also passed as the state of the held buttons, which fits a press or a double click but
// not a release.
void SendMouse(QWidget* w, QEvent::Type type, Qt::MouseButton button) {
    const QPointF at(4, 4);
    QMouseEvent e(type, at, w->mapToGlobal(at), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

TEST_F(DiagramDesktopTest, TrayIconsPerIdentifierAndTheirClicks) {
    TSystemTrayHost tray(&Window);
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // Changing an identifier that was not added fails and must not create an icon; the count of 2
    // further down depends on that.
    EXPECT_FALSE(tray.Modify(5, picture, QStringLiteral("x")));
    EXPECT_FALSE(tray.ModifyTip(5, QStringLiteral("x")));
    EXPECT_TRUE(tray.Add(5, picture, QStringLiteral("first")));
    EXPECT_TRUE(tray.Add(6, picture, QStringLiteral("second")));
    ASSERT_EQ(tray.Count(), 2);
    EXPECT_EQ(tray.Icon(5)->toolTip(), QStringLiteral("first"));
    EXPECT_FALSE(tray.Icon(5)->icon().isNull());
    EXPECT_TRUE(tray.ModifyTip(5, QStringLiteral("changed")));
    EXPECT_EQ(tray.Icon(5)->toolTip(), QStringLiteral("changed"));

    // Clicks reach the main window as the tray callback with the icon's identifier.
    emit tray.Icon(6)->activated(QSystemTrayIcon::Trigger);
    emit tray.Icon(6)->activated(QSystemTrayIcon::DoubleClick);
    emit tray.Icon(5)->activated(QSystemTrayIcon::Context);
    // One click can give more than one message: Trigger sends 0x0201 and DoubleClick 0x0203, but
    // Context sends 0x0204 and then 0x0205. The whole list is compared, so the order counts too.
    std::vector<std::tuple<int, int64_t, int64_t>> got;
    for (const test::TPosted& p : Window.Take())
        got.emplace_back(p.Message, p.WParam, p.LParam);
    EXPECT_EQ(got, (std::vector<std::tuple<int, int64_t, int64_t>>{{WM_TRAY_CALLBACK, 6, 0x0201},
                                                                   {WM_TRAY_CALLBACK, 6, 0x0203},
                                                                   {WM_TRAY_CALLBACK, 5, 0x0204},
                                                                   {WM_TRAY_CALLBACK, 5, 0x0205}}));

    EXPECT_TRUE(tray.Delete(5));
    EXPECT_FALSE(tray.Delete(5));
    EXPECT_EQ(tray.Icon(5), nullptr);
    EXPECT_EQ(tray.Count(), 1);
}

TEST_F(DiagramDesktopTest, EnablingAndDisablingShowAndRemoveWindowsAndIcons) {
    // Takes the fixture's host away, so that the desktop's own host is the one in place below and
    // null is left at the end.
    SetDiagWinHost(nullptr);
    TDiagramList& list = *Manager->DiagramList;
    TDiagram& win = AddWindowDiagram(QStringLiteral("Window"));
    TDiagram& graph = AddDiagram();
    graph.DiagramType = IndexOfTypeId(dtGraph);
    graph.IconsCount = 2;
    // Disabled at first, so that the refresh shows the window alone and the two icons can be seen
    // to come from EnableDiagram.
    graph.Enabled = false;
    {
        TDiagramDesktop desktop(&Window, &list, true);
        EXPECT_EQ(list.Display, &desktop.Display);
        EXPECT_EQ(DiagWinHost(), &desktop.Host);

        // The start: every enabled diagram shown.
        Manager->RefreshDiagrams(false, nullptr);
        ASSERT_NE(win.Window, nullptr);
        EXPECT_EQ(desktop.Tray.Count(), 0);

        list.EnableDiagram(&graph, false);
        EXPECT_EQ(desktop.Tray.Count(), 2);
        ASSERT_NE(desktop.Tray.Icon(graph.IconIds[1]), nullptr);
        EXPECT_EQ(desktop.Tray.Icon(graph.IconIds[1])->toolTip(), graph.Hint);

        list.DisableDiagram(&win, false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(win.Window, nullptr);
        EXPECT_TRUE(TDiagWin::Windows().empty());
        list.EnableDiagram(&win, false);
        EXPECT_NE(win.Window, nullptr);

        // The user closes the window with its frame: the diagram is disabled in the list.
        DataRec().ShowBorders = true;
        // A borderless window refuses a plain close, which is why ShowBorders is set first. The
        // cast is needed because the diagram holds its window under a more general type.
        dynamic_cast<TDiagWin*>(win.Window)->close();
        EXPECT_FALSE(win.Enabled);
        EXPECT_EQ(win.Window, nullptr);
        // Enabled again so that RemoveAll() finds a live window as well as icons.
        list.EnableDiagram(&win, false);

        // At exit everything goes before the diagrams do; nothing is disabled by that.
        desktop.RemoveAll();
        EXPECT_EQ(desktop.Tray.Count(), 0);
        EXPECT_EQ(win.Window, nullptr);
        EXPECT_TRUE(TDiagWin::Windows().empty());
        EXPECT_TRUE(win.Enabled);
        EXPECT_TRUE(graph.Enabled);
    }
    EXPECT_EQ(list.Display, nullptr);
    EXPECT_EQ(DiagWinHost(), nullptr);
    EXPECT_EQ(DisplayEnv().Tray, nullptr);
}

// A desktop without a tray: the user is told once, and the tray diagrams show in a floating
// strip whose cells answer clicks as tray icons do.
TEST_F(DiagramDesktopTest, WithoutATrayHostTrayDiagramsFloat) {
    SetDiagWinHost(nullptr);
    TDiagramList& list = *Manager->DiagramList;
    TDiagram& graph = AddDiagram();
    graph.DiagramType = IndexOfTypeId(dtGraph);
    graph.IconsCount = 2;
    std::vector<QString> told;
    {
        TDiagramDesktop desktop(&Window, &list, false,
                                [&](const QString& text) { told.push_back(text); });
        EXPECT_EQ(told, std::vector<QString>{NoTrayText()});
        EXPECT_FALSE(desktop.HasSystemTray());
        EXPECT_FALSE(desktop.StandIn.isVisible());
        Manager->RefreshDiagrams(false, nullptr);
        EXPECT_EQ(desktop.Tray.Count(), 0);
        ASSERT_EQ(desktop.StandIn.Count(), 2);
        EXPECT_TRUE(desktop.StandIn.isVisible());
        QLabel* cell = desktop.StandIn.Cell(graph.IconIds[0]);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->toolTip(), graph.Hint);
        EXPECT_EQ(cell->pixmap().size(), QSize(32, 32));
        // Drops the messages posted so far, so that the loop below sees those of the two clicks
        // alone.
        Window.Take();
        SendMouse(cell, QEvent::MouseButtonPress, Qt::RightButton);
        SendMouse(desktop.StandIn.Cell(graph.IconIds[1]), QEvent::MouseButtonDblClick,
                  Qt::LeftButton);
        // Each comparison adds 1 or 0. The right press by itself has to bring 0x0205, since no
        // release is sent, and each cell must report its own identifier.
        int64_t rightUps = 0, doubles = 0;
        for (const test::TPosted& p : Window.Take()) {
            ASSERT_EQ(p.Message, WM_TRAY_CALLBACK);
            rightUps += p.WParam == graph.IconIds[0] && p.LParam == 0x0205;
            doubles += p.WParam == graph.IconIds[1] && p.LParam == 0x0203;
        }
        EXPECT_EQ(rightUps, 1);
        EXPECT_EQ(doubles, 1);

        list.DisableDiagram(&graph, false);
        EXPECT_EQ(desktop.StandIn.Count(), 0);
        // The strip hides with its last cell, just as it stayed hidden before the first one came.
        EXPECT_FALSE(desktop.StandIn.isVisible());
    }
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(DisplayEnv().Tray, nullptr);
}

// Without a tray the notice is told by a box that blocks neither the program nor its diagram
// windows, and that an always-on-top diagram window cannot cover.
TEST_F(DiagramDesktopTest, TheNoTrayNoticeBlocksNothingAndStaysOnTop) {
    SetDiagWinHost(nullptr);
    {
        TDiagramDesktop desktop(&Window, Manager->DiagramList.get(), false);
        QMessageBox* box = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(top); b && b->text() == NoTrayText())
                box = b;
        // With no callback given, the desktop puts up a box of its own, which is found by its text
        // among the top-level widgets.
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Skyvane"));
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        box->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
} // namespace skv
