/*
 * Answers questions about a floating window by calculation alone, from the arguments to a value.
 * The functions share no state and can be called in any order.
 */
#include "program/display/DockWindow.h"

#include "program/foundation/Rounding.h"

#include <algorithm>

namespace skv {

int OpacityOf(int transparency) {
    // The menu offers up to 90 %; a stored value beyond that would make the window vanish.
    const int t = std::clamp(transparency, 0, MaxTransparency);
    // 50 % gives 255 - 128 = 127; at 90 %, 230.4 rounds to 230 and leaves 25.
    return 255 - static_cast<int>(RoundHalfEven(t * 2.56));
}

THitArea HitTest(QPoint p, QSize size, bool showBorders, bool preview, int band) {
    if (preview)
        return htNowhere;
    const int x = p.x();
    const int y = p.y();
    if (x < 0 || y < 0 || x >= size.width() || y >= size.height())
        return htDefault;
    if (showBorders)
        return htCaption;
    const bool left = x < band;
    const bool right = x >= size.width() - band;
    const bool top = y < band;
    const bool bottom = y >= size.height() - band;
    // Corners are tested before sides, because a corner point passes two of the side tests as
    // well.
    if (top && left)
        return htTopLeft;
    if (top && right)
        return htTopRight;
    if (bottom && left)
        return htBottomLeft;
    if (bottom && right)
        return htBottomRight;
    if (left)
        return htLeft;
    if (right)
        return htRight;
    if (top)
        return htTop;
    if (bottom)
        return htBottom;
    return htCaption;
}

bool AcceptClose(const TCloseRequest& r) {
    if (r.SystemShutdown)
        return true;
    // Placed ahead of the remaining reasons, so a preview refuses even a close by the program.
    if (r.IsPreview)
        return false;
    return r.SessionEnding || r.HideRequested || r.ShowBorders || r.MainExiting ||
           r.CloseReason == crProgram;
}

QPoint CtrlSquarePos(const QRect& w) {
    return QPoint(w.x() + w.width() - CtrlSquareSize, w.y() + w.height() - CtrlSquareSize);
}

// The inverse of CtrlSquarePos: a 200 x 100 window at (100, 50) has its square at (287, 137), and
// that square leads back to (100, 50).
QRect WindowForSquare(QPoint square, QSize window) {
    return QRect(square.x() + CtrlSquareSize - window.width(),
                 square.y() + CtrlSquareSize - window.height(), window.width(), window.height());
}

} // namespace skv
