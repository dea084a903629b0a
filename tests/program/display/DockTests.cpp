#include "program/display/Dock.h"
#include "program/display/DockWindow.h"
#include "program/display/Overlap.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

const QRect kWorkArea(0, 0, 1920, 1040);
const QRect kOther(100, 100, 200, 70); // right edge 300, bottom edge 170
constexpr int kDistance = 3;

// One step of a fresh drag whose cursor has not moved, so that a free window stays where it
// was proposed.
QRect FirstStep(QRect proposed, std::vector<QRect> others, QRect workArea, bool* docked) {
    TDockState s;
    s.BeginDrag(QPoint(500, 500), proposed.topLeft());
    const QRect r = DockStep(s, proposed, QPoint(500, 500), others, workArea, kDistance);
    *docked = s.Docked;
    return r;
}

TEST(DockStepTest, SnapsToWindowsAndWorkAreaEdges) {
    const QRect secondScreen(1920, 24, 1280, 1000); // right edge 3200, bottom edge 1024
    struct Case {
        const char* Name;
        QRect Proposed;
        std::vector<QRect> Others;
        QRect WorkArea;
        QPoint Expected;
        bool Docked;
    };
    const Case cases[] = {
        {"left edge on a right edge, tops aligned",
         {302, 102, 100, 50},
         {kOther},
         kWorkArea,
         {300, 100},
         true},
        {"tops 4 apart stay apart", {302, 104, 100, 50}, {kOther}, kWorkArea, {300, 104}, true},
        {"right edge on a left edge", {-3, 130, 100, 50}, {kOther}, kWorkArea, {0, 130}, true},
        {"top edge on a bottom edge, lefts aligned",
         {97, 173, 100, 50},
         {kOther},
         kWorkArea,
         {100, 170},
         true},
        {"bottom edge on a top edge", {150, 48, 100, 50}, {kOther}, kWorkArea, {150, 50}, true},
        {"4 pixels away is free", {304, 102, 100, 50}, {kOther}, kWorkArea, {304, 102}, false},
        {"no vertical overlap", {301, 170, 100, 50}, {kOther}, kWorkArea, {301, 170}, false},
        {"work area top", {500, 2, 100, 50}, {}, kWorkArea, {500, 0}, true},
        {"work area right", {1818, 500, 100, 50}, {}, kWorkArea, {1820, 500}, true},
        {"work area bottom", {500, 993, 100, 50}, {}, kWorkArea, {500, 990}, true},
        {"work area left", {-2, 500, 100, 50}, {}, kWorkArea, {0, 500}, true},
        {"corner of the work area", {1821, 992, 100, 50}, {}, kWorkArea, {1820, 990}, true},
        {"second screen: its real right edge",
         {3098, 500, 100, 50},
         {},
         secondScreen,
         {3100, 500},
         true},
        {"second screen: its left edge", {1922, 500, 100, 50}, {}, secondScreen, {1920, 500}, true},
        {"second screen: its top edge", {2500, 26, 100, 50}, {}, secondScreen, {2500, 24}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        bool docked = false;
        const QRect r = FirstStep(c.Proposed, c.Others, c.WorkArea, &docked);
        EXPECT_EQ(r.topLeft(), c.Expected);
        EXPECT_EQ(r.size(), c.Proposed.size());
        EXPECT_EQ(docked, c.Docked);
    }
}

// A drag as the move loop proposes it: each step moves the window's last rectangle by the
// cursor's step.
class DockDrag {
public:
    DockDrag(QRect window, QPoint cursor) : Window(window) {
        State.BeginDrag(cursor, window.topLeft());
    }
    QRect MoveTo(QPoint cursor) {
        const QRect proposed = Window.translated(cursor - State.LastCursor);
        Window = DockStep(State, proposed, cursor, {kOther}, kWorkArea, kDistance);
        return Window;
    }
    TDockState State;
    QRect Window;
};

TEST(DockStepTest, HoldsAtTheEdgeThenBreaksAwayAfterTenMoves) {
    DockDrag drag(QRect(303, 100, 100, 50), QPoint(500, 500));
    EXPECT_EQ(drag.MoveTo({498, 500}).x(), 300); // docking begins here
    EXPECT_EQ(drag.State.DockStartCursor, QPoint(498, 500));
    // Pushing on left: the edge holds for ten moves in all.
    for (int x = 497; x >= 489; --x)
        EXPECT_EQ(drag.MoveTo({x, 500}).x(), 300) << x;
    EXPECT_EQ(drag.State.DockCounters[0], 10);
    EXPECT_EQ(drag.State.DockCounters[1], 0);
    // The next move, with the cursor more than 1 pixel (3 div 2) from where the docking
    // began, pushes the window 3 pixels past the edge.
    EXPECT_EQ(drag.MoveTo({488, 500}).x(), 297);
    EXPECT_FALSE(drag.State.Docked);
    EXPECT_EQ(drag.State.DockCounters, (std::array<int16_t, 8>{}));
    // Free again, it follows the cursor from where the drag started.
    EXPECT_EQ(drag.MoveTo({487, 500}).x(), 303 - 13);
}

TEST(DockStepTest, StaysDockedWhileTheCursorKeepsNearTheDockingStart) {
    DockDrag drag(QRect(303, 100, 100, 50), QPoint(500, 500));
    drag.MoveTo({498, 500});
    // Small back-and-forth moves (less than 2 pixels) keep the direction and the edge.
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(drag.MoveTo({i % 2 ? 498 : 497, 500}).x(), 300) << i;
    EXPECT_TRUE(drag.State.Docked);
    EXPECT_GE(drag.State.DockCounters[0], DockBreakMoves);
}

TEST(DockStepTest, BreaksAwayInTheDirectionTheCursorGoes) {
    // Left of the other window, its right edge held on the other's left edge (and its left
    // edge on the work area's): moving right breaks it away 3 pixels beyond those edges.
    DockDrag drag(QRect(-4, 130, 100, 50), QPoint(500, 500)); // right edge 96
    EXPECT_EQ(drag.MoveTo({502, 500}).x(), 0);                // right edge on 100
    for (int x = 503; x <= 511; ++x)
        drag.MoveTo({x, 500});
    EXPECT_EQ(drag.State.DockCounters[3], 10);
    EXPECT_EQ(drag.MoveTo({512, 500}).x(), 3); // right edge at 103
}

TEST(OverlapTest, MovesBesideOrBelowWhenACornerIsCovered) {
    const QRect a(0, 0, 200, 70);
    struct Case {
        const char* Name;
        std::vector<QRect> Windows; // this window last
        QSize Screen;
        QPoint Expected;
    };
    const Case cases[] = {
        {"free place stays", {a, {200, 70, 200, 70}}, {1920, 1080}, {200, 70}},
        {"touching edges do not overlap", {a, {200, 0, 200, 70}}, {1920, 1080}, {200, 0}},
        {"right of the rightmost",
         {a, {400, 0, 200, 70}, {450, 10, 200, 70}},
         {1920, 1080},
         {650, 10}},
        {"below when the right is full",
         {a, {400, 0, 200, 70}, {450, 10, 200, 70}},
         {800, 1080},
         {450, 80}},
        {"stays when neither fits",
         {a, {400, 0, 200, 70}, {450, 10, 200, 70}},
         {800, 120},
         {450, 10}},
        {"one corner inside", {a, {150, 60, 200, 70}}, {1920, 1080}, {350, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int self = static_cast<int>(c.Windows.size()) - 1;
        EXPECT_EQ(AvoidOverlap(c.Windows, self, c.Screen), c.Expected);
    }
}

TEST(OverlapTest, FirstPlacementLimitsTheSizeAndKeepsTheWindowOnTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize minSize(200, 70), maxSize(1920, 1080);
    // Too small a stored size grows to the kind's least size, and the window is pulled in
    // so that its right and bottom edges lie on the screen.
    EXPECT_EQ(FirstPlacement({1900, 1050, 10, 10}, minSize, maxSize, {{}}, 0, screen),
              QRect(1720, 1010, 200, 70));
    EXPECT_EQ(FirstPlacement({10, 10, 3000, 2000}, minSize, maxSize, {{}}, 0, screen),
              QRect(0, 0, 1920, 1080));
    // A place on a screen that is no longer there.
    EXPECT_EQ(FirstPlacement({-900, -40, 200, 70}, minSize, maxSize, {{}}, 0, screen),
              QRect(0, 0, 200, 70));
    // Overlap avoidance sees the corrected size.
    EXPECT_EQ(FirstPlacement({0, 0, 10, 10}, minSize, maxSize, {{150, 20, 200, 70}, {}}, 1, screen),
              QRect(350, 20, 200, 70));
}

// A frame added around a window at the bottom of the work area must not push it off.
TEST(OverlapTest, KeepInsideMovesTheOuterRectangleOntoTheWorkArea) {
    const QRect work(0, 0, 1920, 1050); // a panel below
    struct Case {
        QRect Outer;
        QPoint Expected;
    } cases[] = {
        {{100, 980, 200, 90}, {100, 960}}, // a title bar of 20 pushed the bottom out
        {{1800, 10, 200, 70}, {1720, 10}}, // past the right edge
        {{-30, -5, 200, 70}, {0, 0}},      // past the left and top edges
        {{500, 500, 200, 70}, {500, 500}}, // inside: stays
        {{50, 10, 2500, 1200}, {0, 0}},    // larger than the area: its top left on it
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeepInside(c.Outer, work), c.Expected) << c.Outer.x() << "," << c.Outer.y();
    EXPECT_EQ(KeepInside({100, 980, 200, 90}, QRect(0, 0, 1920, 1080).translated(1920, 0)),
              QPoint(1920, 980)); // a second screen's work area
}

TEST(DockWindowTest, OpacityFromTransparency) {
    const std::pair<int, int> cases[] = {{0, 255}, {10, 229}, {40, 153}, {50, 127},
                                         {90, 25}, {-5, 255}, {100, 25}};
    for (auto [percent, opacity] : cases)
        EXPECT_EQ(OpacityOf(percent), opacity) << percent;
}

TEST(DockWindowTest, CloseAcceptance) {
    struct Case {
        TCloseRequest Request;
        bool Accepted;
    };
    auto req = [](auto&& set) {
        TCloseRequest r;
        set(r);
        return r;
    };
    const Case cases[] = {
        {req([](TCloseRequest&) {}), false}, // Alt+F4 on a borderless window
        {req([](TCloseRequest& r) { r.ShowBorders = true; }), true},
        {req([](TCloseRequest& r) { r.HideRequested = true; }), true},
        {req([](TCloseRequest& r) { r.SessionEnding = true; }), true},
        {req([](TCloseRequest& r) { r.MainExiting = true; }), true},
        {req([](TCloseRequest& r) { r.CloseReason = crProgram; }), true},
        {req([](TCloseRequest& r) { r.CloseReason = crDone; }), false},
        {req([](TCloseRequest& r) {
             r.IsPreview = true;
             r.ShowBorders = true;
             r.CloseReason = crProgram;
         }),
         false},
        {req([](TCloseRequest& r) {
             r.IsPreview = true;
             r.SystemShutdown = true;
         }),
         true},
        {req([](TCloseRequest& r) { r.SystemShutdown = true; }), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(AcceptClose(cases[i].Request), cases[i].Accepted) << i;
}

TEST(DockWindowTest, HitTestEmulatesResizeBandsWithoutBorders) {
    const QSize size(200, 70);
    struct Case {
        QPoint Point;
        bool Borders;
        THitArea Expected;
    };
    const Case cases[] = {
        {{0, 0}, false, htTopLeft},     {{199, 0}, false, htTopRight},
        {{0, 69}, false, htBottomLeft}, {{197, 67}, false, htBottomRight},
        {{2, 30}, false, htLeft},       {{197, 30}, false, htRight},
        {{100, 2}, false, htTop},       {{100, 67}, false, htBottom},
        {{3, 3}, false, htCaption},     {{196, 66}, false, htCaption},
        {{0, 0}, true, htCaption},      {{200, 30}, false, htDefault},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HitTest(c.Point, size, c.Borders, false), c.Expected)
            << c.Point.x() << "," << c.Point.y() << " borders " << c.Borders;
    EXPECT_EQ(HitTest({100, 30}, size, false, true), htNowhere);
}

} // namespace
} // namespace skv
