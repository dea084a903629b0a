/*
 * Works out window positions from plain rectangles, without touching any window. FirstPlacement
 * fixes the size, asks AvoidOverlap for a free place and then pushes the result onto the screen;
 * KeepInside does that last step alone for a given area. Edges are handled as exclusive
 * throughout.
 */
#include "program/display/Overlap.h"

#include <algorithm>
#include <limits>

namespace skv {

namespace {

// QRect::right() is x + width - 1; this is the edge one past it, so a neighbour can start exactly
// here.
int RightOf(const QRect& r) {
    return r.x() + r.width();
}

int BottomOf(const QRect& r) {
    return r.y() + r.height();
}

// Right and bottom edges exclusive.
bool Inside(const QRect& r, int x, int y) {
    return x >= r.x() && x < RightOf(r) && y >= r.y() && y < BottomOf(r);
}

} // namespace

// Windows that merely touch do not overlap: with one at x 0 and width 100, another may start at x
// 100. An index outside the list gives false.
bool OverlapsOthers(const std::vector<QRect>& windows, int self) {
    if (self < 0 || self >= static_cast<int>(windows.size()))
        return false;
    const QRect& w = windows[self];
    const QPoint corners[] = {{w.x(), w.y()},
                              {w.x(), BottomOf(w) - 1},
                              {RightOf(w) - 1, w.y()},
                              {RightOf(w) - 1, BottomOf(w) - 1}};
    for (int i = 0; i < static_cast<int>(windows.size()); ++i) {
        if (i == self)
            continue;
        for (const QPoint& c : corners)
            if (Inside(windows[i], c.x(), c.y()))
                return true;
    }
    return false;
}

QPoint AvoidOverlap(const std::vector<QRect>& windows, int self, QSize screen) {
    if (!OverlapsOthers(windows, self))
        return self >= 0 && self < static_cast<int>(windows.size()) ? windows[self].topLeft()
                                                                    : QPoint();
    const QRect& me = windows[self];
    // One pass picks the window furthest right (or lower) and the one furthest left (or
    // lower); each candidate wins when it is better in either coordinate.
    const QRect* rightward = nullptr;
    const QRect* downward = nullptr;
    // Starting from (0, 0) means a window at the origin is not picked as `rightward`, which can
    // thus stay null.
    QPoint rightPick(0, 0);
    QPoint downPick(std::numeric_limits<int>::max(), 0);
    for (const QRect& w : windows) {
        if (w.x() > rightPick.x() || w.y() > rightPick.y()) {
            rightward = &w;
            rightPick = w.topLeft();
        }
        if (w.x() < downPick.x() || w.y() > downPick.y()) {
            downward = &w;
            downPick = w.topLeft();
        }
    }
    // The comparison is strict: a window that would end exactly at the screen's width is refused
    // and the place below is tried.
    if (rightward && RightOf(*rightward) + me.width() < screen.width())
        return QPoint(RightOf(*rightward), rightward->y());
    if (downward && BottomOf(*downward) + me.height() < screen.height())
        return QPoint(downward->x(), BottomOf(*downward));
    return me.topLeft();
}

QRect FirstPlacement(QRect stored, QSize minSize, QSize maxSize, std::vector<QRect> windows,
                     int self, const QRect& screen) {
    QSize size = stored.size();
    // The maximum counts only if both its sides are positive. The minimum is applied after it and
    // so wins if the two conflict.
    if (maxSize.width() > 0 && maxSize.height() > 0)
        size = size.boundedTo(maxSize);
    size = size.expandedTo(minSize);
    QRect r(stored.topLeft(), size);
    if (self >= 0 && self < static_cast<int>(windows.size())) {
        // AvoidOverlap reads this window's rectangle from the list, so the resized one must be
        // stored first. The list is a copy, and the caller's stays as it was.
        windows[self] = r;
        r.moveTopLeft(AvoidOverlap(windows, self, screen.size()));
    }
    // The size is cut before the moves below, which rely on the width and height being final.
    r.setSize(r.size().boundedTo(screen.size()));
    if (RightOf(r) > RightOf(screen))
        r.moveLeft(RightOf(screen) - r.width());
    if (BottomOf(r) > BottomOf(screen))
        r.moveTop(BottomOf(screen) - r.height());
    // A place left from a screen that is gone would hide the window for good.
    r.moveLeft(std::max(r.x(), screen.x()));
    r.moveTop(std::max(r.y(), screen.y()));
    return r;
}

// For an area from 0 to 1000, a window at 900 with width 300 moves to 700; one 1200 wide goes to
// -200 and is then brought back to 0. An empty area leaves the position alone.
QPoint KeepInside(const QRect& outer, const QRect& area) {
    if (area.isEmpty())
        return outer.topLeft();
    QRect r = outer;
    if (RightOf(r) > RightOf(area))
        r.moveLeft(RightOf(area) - r.width());
    if (BottomOf(r) > BottomOf(area))
        r.moveTop(BottomOf(area) - r.height());
    r.moveLeft(std::max(r.x(), area.x()));
    r.moveTop(std::max(r.y(), area.y()));
    return r.topLeft();
}

} // namespace skv
