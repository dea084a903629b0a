/*
 * Tests conditions attached to a diagram: a condition that holds posts a message to the main
 * window, and the receiver finds the condition again by diagram ID and number. The second test
 * covers which diagram's window owns a message box.
 */
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/notify/DiagramConditions.h"
#include "program/platform/PostedEvents.h"
#include "tests/program/notify/NotifyTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace skv {
namespace {

// Gives a diagram a non-null window without showing one; the calls have no effect.
class TStubWindow : public TDiagramWindow {
public:
    void ApplyStayOnTop(bool) override {}
    void ApplyBorders(bool) override {}
    void ApplyTransparency(int) override {}
    void ApplyClickThrough(bool) override {}
};

TEST(DiagramConditionsTest, ADiagramsConditionFiresAndIsFoundByItsNumberUntilRemoved) {
    // Posted events need an application object, so it is made sure of first.
    test::EnsureApp();
    TDiagramList list;
    TDiagram& net = list.Add();
    net.Name = QStringLiteral("Net");
    // 3 MB against the limit of 1048576 bytes in the text below, so the condition holds and
    // reports 3.00 MB as more than 1.00 MB.
    net.Recv = 3 * 1048576;
    net.Conditions = ConditionsFromText(QStringLiteral("1|Skyvane|1|2|1048576|2097152|1|1|2|"));
    ASSERT_EQ(net.Conditions.size(), 1u);
    const uint64_t number = net.Conditions[0]->Number();

    test::TEventCatcher mainWindow;
    EXPECT_EQ(CheckConditions(net, &mainWindow), 1);
    // The message waits in the queue until it is delivered here.
    QCoreApplication::sendPostedEvents(&mainWindow);
    const test::TCaught* posted = mainWindow.Last(WM_NOTIFY_CONDITION);
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->WParam, net.ID);
    // The message carries a number and no pointer, so a condition deleted before delivery is
    // simply not found. The lookups below rely on this.
    EXPECT_EQ(uint64_t(posted->LParam), number);
    EXPECT_TRUE(posted->Text.endsWith(
        QStringLiteral("Diagram 'Net': 'Received data' = 3.00 MB which is more than 1.00 MB")));
    EXPECT_EQ(ConditionsToText(net.Conditions),
              QStringLiteral("1|Skyvane|1|2|1048576|2097152|1|0|2|")); // fired once: disabled

    EXPECT_EQ(FindCondition(list, net.ID, number), net.Conditions[0].get());
    EXPECT_EQ(FindCondition(list, net.ID, number + 1000), nullptr);
    // Copied because the last lookup comes after the diagram has left the list.
    const int32_t id = net.ID;
    net.Conditions.clear();
    EXPECT_EQ(FindCondition(list, id, number), nullptr);
    list.Remove(&net);
    EXPECT_EQ(FindCondition(list, id, number), nullptr);
}

// Three diagrams come before the right one and each fails one demand: the first is no window type,
// the second is disabled, the third has no window.
TEST(DiagramConditionsTest, BoxesBelongToTheFirstShownDiagramWindowWhenAlwaysOnTop) {
    TDiagramList list;
    TStubWindow window;
    TDiagram& tray = list.Add();
    tray.DiagramType = IndexOfTypeId(dtGraph);
    TDiagram& hidden = list.Add();
    hidden.DiagramType = IndexOfTypeId(dtWindow);
    hidden.Window = &window;
    hidden.Enabled = false;
    TDiagram& closed = list.Add();
    closed.DiagramType = IndexOfTypeId(dtWindow);
    TDiagram& shown = list.Add();
    shown.DiagramType = IndexOfTypeId(dtWinGr);
    shown.Window = &window;

    EXPECT_EQ(MessageBoxOwner(list, true), shown.ID);
    // 0 means no owner, given when boxes need not stay on top or no diagram qualifies.
    EXPECT_EQ(MessageBoxOwner(list, false), 0);
    shown.Window = nullptr;
    EXPECT_EQ(MessageBoxOwner(list, true), 0);
}

} // namespace
} // namespace skv
