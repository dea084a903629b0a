// Docking of a diagram window while it is dragged: its edges snap to the edges of the other
// diagram windows and of the work area, hold there while the user pushes on, and break away
// after ten moves once the cursor has left the place where the docking began.
#pragma once

#include <QPoint>
#include <QRect>
#include <array>
#include <cstdint>
#include <vector>

namespace skv {

// Which way the cursor last went along one axis (left or up, right or down).
enum class TDockDir { Back = 0, Forward = 1 };

// The docking state a window keeps between the steps of one drag (and across drags).
struct TDockState {
    // Consecutive moves spent docked: per case (left edge, right edge, top edge, bottom edge)
    // a pair, the first counting moves left (or up), the second moves right (or down).
    std::array<int16_t, 8> DockCounters{};
    QPoint DragStartCursor;
    QPoint DragStartPos;
    QPoint DockStartCursor;
    QPoint LastCursor;
    bool Docked = false;
    TDockDir Horizontal = TDockDir::Back;
    TDockDir Vertical = TDockDir::Back;

    void ResetCounters() { DockCounters.fill(0); }
    // A press that starts a drag: the cursor and the window's position at that moment.
    void BeginDrag(QPoint cursor, QPoint windowPos);
};

// Moves at which a docking gives way.
constexpr int DockBreakMoves = 10;
// Cursor steps of at least this many pixels change the direction of an axis.
constexpr int DockDirStep = 2;

// The four edges of a work area as one-pixel rectangles just outside it: above the top, right
// of the right edge, below the bottom, left of the left edge.
std::array<QRect, 4> WorkAreaEdges(const QRect& workArea);

// One step of a drag: the proposed window rectangle, the cursor, the rectangles of the other
// diagram windows, the work area and the docking distance in pixels. Answers the rectangle
// the window takes.
QRect DockStep(TDockState& state, QRect proposed, QPoint cursor, const std::vector<QRect>& others,
               const QRect& workArea, int dockDistance);

} // namespace skv
