// Where a diagram window opens when its stored place would cover another diagram window.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <vector>

namespace skv {

// True when one of the window's four corner pixels lies inside another window of the list
// (the entry at `self` is the window itself and is not "another").
bool OverlapsOthers(const std::vector<QRect>& windows, int self);

// The top left corner the window at `self` takes: where it is when it covers no other window;
// otherwise to the right of the rightmost-lowest window when that still fits on the screen,
// else below the leftmost-lowest window when that fits, else where it is.
QPoint AvoidOverlap(const std::vector<QRect>& windows, int self, QSize screen);

// The rectangle a window takes when it first shows: its stored rectangle with the size
// brought within the kind's limits, moved off the other windows, the size limited to the
// screen and the window moved onto it. `windows` holds the other diagram windows and, at
// `self`, this one (its entry is replaced by the stored rectangle).
QRect FirstPlacement(QRect stored, QSize minSize, QSize maxSize, std::vector<QRect> windows,
                     int self, const QRect& screen);

// The top left corner that puts a window's outer rectangle on `area` (the work area): moved
// up and left until its right and bottom edges lie on it, then down and right until its left
// and top edges do (a window larger than the area keeps its top left corner on it).
QPoint KeepInside(const QRect& outer, const QRect& area);

} // namespace skv
