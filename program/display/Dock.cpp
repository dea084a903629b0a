/*
 * Moves a dragged window one step at a time, snapping its edges to nearby rectangles and letting
 * go after sustained pushing. DockStep works out the drag directions, then runs one TDocking over
 * the other windows and the strips around the work area, each test shifting the same rectangle
 * further. TDockState carries the counters, directions and cursor marks from step to step, so
 * BeginDrag has to record the press before the first DockStep of a drag.
 */
#include "program/display/Dock.h"

#include <cstdlib>
#include <limits>

namespace skv {

namespace {

// A rectangle by its edges, right and bottom exclusive.
struct TEdges {
    int L = 0, T = 0, R = 0, B = 0;
    explicit TEdges(const QRect& r)
        : L(r.x()), T(r.y()), R(r.x() + r.width()), B(r.y() + r.height()) {}
    int Width() const { return R - L; }
    int Height() const { return B - T; }
    // R is set first, because Width() still needs the old L.
    void MoveLeft(int left) {
        R = left + Width();
        L = left;
    }
    void MoveTop(int top) {
        B = top + Height();
        T = top;
    }
    QRect Rect() const { return QRect(L, T, R - L, B - T); }
};

// The values index TDockState::DockCounters: case c owns entries 2c (back) and 2c + 1 (forward),
// so this order must match the array.
enum TDockCase { dcLeftOnRight = 0, dcRightOnLeft, dcTopOnBottom, dcBottomOnTop };

bool Near(int a, int b, int distance) {
    return std::abs(a - b) <= distance;
}

// The two edges must lie within d of each other and the rectangles must overlap along the other
// axis. The comparisons are strict, so rectangles that only meet at a corner do not count.
bool Holds(TDockCase c, const TEdges& r, const TEdges& e, int d) {
    const bool vertical = r.T < e.B && e.T < r.B;
    const bool horizontal = r.L < e.R && e.L < r.R;
    switch (c) {
    case dcLeftOnRight:
        return Near(r.L, e.R, d) && vertical;
    case dcRightOnLeft:
        return Near(r.R, e.L, d) && vertical;
    case dcTopOnBottom:
        return Near(r.T, e.B, d) && horizontal;
    case dcBottomOnTop:
        return Near(r.B, e.T, d) && horizontal;
    }
    return false;
}

bool IsHorizontal(TDockCase c) {
    return c == dcLeftOnRight || c == dcRightOnLeft;
}

// Stops at 32767: a counter that wrapped to a negative value would fall below DockBreakMoves.
void Bump(int16_t& counter) {
    if (counter < std::numeric_limits<int16_t>::max())
        ++counter;
}

class TDocking {
public:
    TDocking(TDockState& state, QPoint cursor, int distance, bool wasDocked)
        : S(state), C(cursor), D(distance), WasDocked(wasDocked) {}

    void TestAgainst(TEdges& r, const TEdges& e) {
        // Each case sees the rectangle as the earlier ones left it, so a snap in x can be followed
        // by one in y.
        for (TDockCase c : {dcLeftOnRight, dcRightOnLeft, dcTopOnBottom, dcBottomOnTop}) {
            if (!Holds(c, r, e, D))
                continue;
            if (Breaking(c)) {
                Jump(c, r, e);
                // This also cancels a snap made earlier in the step. DockStep then clears the
                // counters, unless a later rectangle docks the window again.
                S.Docked = false;
                BrokeAway = true;
                return;
            }
            Snap(c, r, e);
        }
    }

    bool BrokeAway = false;

private:
    // Ten docked moves are not enough alone: with D = 10 the cursor must also be at least 6 pixels
    // from DockStartCursor along the docked axis.
    bool Breaking(TDockCase c) const {
        const int16_t back = S.DockCounters[2 * c];
        const int16_t forward = S.DockCounters[2 * c + 1];
        if (back < DockBreakMoves && forward < DockBreakMoves)
            return false;
        const int moved =
            IsHorizontal(c) ? C.x() - S.DockStartCursor.x() : C.y() - S.DockStartCursor.y();
        return std::abs(moved) > D / 2;
    }

    // D pixels beyond the edge, on the side the cursor is going.
    int Beyond(TDockCase c, int edge) const {
        const TDockDir dir = IsHorizontal(c) ? S.Horizontal : S.Vertical;
        return dir == TDockDir::Back ? edge - D : edge + D;
    }

    void Jump(TDockCase c, TEdges& r, const TEdges& e) const {
        switch (c) {
        case dcLeftOnRight:
            // With e.R = 200 and D = 10, a drag to the right puts the left edge at 210, a drag to
            // the left at 190.
            r.MoveLeft(Beyond(c, e.R));
            break;
        case dcRightOnLeft:
            r.MoveLeft(Beyond(c, e.L) - r.Width());
            break;
        case dcTopOnBottom:
            r.MoveTop(Beyond(c, e.B));
            break;
        case dcBottomOnTop:
            r.MoveTop(Beyond(c, e.T) - r.Height());
            break;
        }
    }

    void Snap(TDockCase c, TEdges& r, const TEdges& e) {
        switch (c) {
        case dcLeftOnRight:
            r.MoveLeft(e.R);
            break;
        case dcRightOnLeft:
            r.MoveLeft(e.L - r.Width());
            break;
        case dcTopOnBottom:
            r.MoveTop(e.B);
            break;
        case dcBottomOnTop:
            r.MoveTop(e.T - r.Height());
            break;
        }
        // A docking that begins lines the windows up along the other axis too.
        if (!WasDocked) {
            if (IsHorizontal(c) && Near(r.T, e.T, D))
                r.MoveTop(e.T);
            else if (!IsHorizontal(c) && Near(r.L, e.L, D))
                r.MoveLeft(e.L);
        }
        S.Docked = true;
        const TDockDir dir = IsHorizontal(c) ? S.Horizontal : S.Vertical;
        // For the top edge (c = 2) moving down, mine is 5 and other is 4. Clearing the other one
        // makes a change of direction start its count from zero.
        const int mine = 2 * c + static_cast<int>(dir);
        const int other = 2 * c + (1 - static_cast<int>(dir));
        Bump(S.DockCounters[mine]);
        S.DockCounters[other] = 0;
    }

    TDockState& S;
    QPoint C;
    int D;
    bool WasDocked;
};

// A step of one pixel keeps the former direction, so jitter does not flip it: after +3, a step of
// -1 stays Forward and -2 turns Back.
TDockDir NextDir(TDockDir current, int step) {
    if (step <= -DockDirStep)
        return TDockDir::Back;
    if (step >= DockDirStep)
        return TDockDir::Forward;
    return current;
}

} // namespace

void TDockState::BeginDrag(QPoint cursor, QPoint windowPos) {
    DragStartCursor = cursor;
    DragStartPos = windowPos;
    LastCursor = cursor;
}

std::array<QRect, 4> WorkAreaEdges(const QRect& wa) {
    const int right = wa.x() + wa.width();
    const int bottom = wa.y() + wa.height();
    return {QRect(wa.x(), wa.y() - 1, wa.width(), 1), QRect(right, wa.y(), 1, wa.height()),
            QRect(wa.x(), bottom, wa.width(), 1), QRect(wa.x() - 1, wa.y(), 1, wa.height())};
}

QRect DockStep(TDockState& state, QRect proposed, QPoint cursor, const std::vector<QRect>& others,
               const QRect& workArea, int dockDistance) {
    // Read before the flag is cleared, because Snap aligns the second axis only if the previous
    // step ended undocked.
    const bool wasDocked = state.Docked;
    state.Docked = false;
    state.Horizontal = NextDir(state.Horizontal, cursor.x() - state.LastCursor.x());
    state.Vertical = NextDir(state.Vertical, cursor.y() - state.LastCursor.y());

    TEdges r(proposed);
    TDocking docking(state, cursor, dockDistance, wasDocked);
    for (const QRect& other : others)
        docking.TestAgainst(r, TEdges(other));
    // The work area is tested after the windows, so its edges have the last word on the position.
    for (const QRect& edge : WorkAreaEdges(workArea))
        docking.TestAgainst(r, TEdges(edge));

    if (!state.Docked)
        state.ResetCounters();
    // A counter goes to 1 when a hold begins or the direction turns; the distance that Breaking
    // measures then restarts from this cursor.
    for (int16_t counter : state.DockCounters)
        if (counter == 1) {
            state.DockStartCursor = cursor;
            break;
        }
    state.LastCursor = cursor;

    // Free windows follow the cursor exactly; a window that has just broken away keeps the
    // place beyond the edge for this step.
    if (!state.Docked && !docking.BrokeAway) {
        // Measured from the press, so earlier snaps leave no offset: a window pressed at (50, 40)
        // whose cursor has gone 15 to the right stands at (65, 40).
        const QPoint pos = state.DragStartPos + (cursor - state.DragStartCursor);
        r.MoveLeft(pos.x());
        r.MoveTop(pos.y());
    }
    return r.Rect();
}

} // namespace skv
