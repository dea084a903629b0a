// The rules a floating diagram window follows apart from docking: its opacity, where a press
// resizes or drags it, whether a close request is taken, and where its control square sits.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstdint>

namespace skv {

// Opacity 0 ... 255 for a transparency in percent: 255 - nearest(T x 2.56), halves to even;
// percentages outside 0 ... 90 are taken at the nearer end.
constexpr int MaxTransparency = 90;
int OpacityOf(int transparency);

// Where a point of the window acts, with the numbers the system's hit test uses.
enum THitArea : int {
    htDefault = -1, // left to the window system (its frame)
    htNowhere = 0,
    htCaption = 2, // drags the window
    htLeft = 10,
    htRight = 11,
    htTop = 12,
    htTopLeft = 13,
    htTopRight = 14,
    htBottom = 15,
    htBottomLeft = 16,
    htBottomRight = 17,
};

// Width of the emulated resize band of a borderless window: the system border (one pixel)
// and two more.
constexpr int ResizeBand = 1 + 2;

// A point in client coordinates. Without borders the outer band resizes; everything else
// inside the client area drags. A preview answers nowhere.
THitArea HitTest(QPoint client, QSize clientSize, bool showBorders, bool preview,
                 int band = ResizeBand);

// Why a window is being closed.
enum TCloseReason : int16_t {
    crUser = 0,    // the user closes it
    crProgram = 1, // the program closes it
    crDone = 2,    // the closing has been carried out
};

struct TCloseRequest {
    bool SystemShutdown = false; // the session is going down right now
    bool SessionEnding = false;  // the session manager asked whether it may end
    bool HideRequested = false;  // "Hide Diagram" was chosen
    bool ShowBorders = false;    // the frame (and its close box) is shown
    bool MainExiting = false;    // the program is exiting
    bool IsPreview = false;
    int16_t CloseReason = crUser;
};

// Whether a close request is taken. A borderless window refuses a plain close (it has no
// close box, so the request is a stray key), a preview refuses every one, and nothing
// refuses while the session goes down.
bool AcceptClose(const TCloseRequest& request);

// The control square of click-through mode: its size and its place in the window's bottom
// right corner, and the window rectangle whose corner meets a square at a given place.
constexpr int CtrlSquareSize = 13;
QPoint CtrlSquarePos(const QRect& window);
QRect WindowForSquare(QPoint square, QSize window);

} // namespace skv
