/*
 * Shows a small half-transparent square attached to a diagram window and passes mouse actions on
 * to that window: dragging, its menu and its properties. The picture is drawn once into an image
 * that painting only copies, so a new background has to come through ColorsChanged. A timer runs
 * for the life of the square and makes it blink while the click-through confirmation is showing.
 */
#include "program/forms/CtrlForm.h"

#include "program/diagrams/Diagram.h"
#include "program/display/Canvas.h"
#include "program/display/DockWindow.h"
#include "program/display/DrawDiagram.h"
#include "program/forms/ClickThruConfirm.h"
#include "program/forms/DiagWin.h"
#include "program/forms/LanguageWindows.h"
#include "program/foundation/Settings.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <array>

namespace skv {

namespace {

// One change of opacity per tick, so a full blink takes 600 ms.
constexpr int FlashMs = 300;

struct TLine {
    int X0, Y0, X1, Y1;
};

// The four-way arrow.
constexpr std::array<TLine, 6> ArrowLines{{
    {6, 1, 6, 11},
    {5, 3, 8, 3},
    {5, 9, 8, 9},
    {2, 6, 11, 6},
    {3, 5, 3, 8},
    {9, 5, 9, 8},
}};

} // namespace

QImage CtrlSquarePicture(int32_t backgroundColor) {
    QImage picture(CtrlSquareSize, CtrlSquareSize, QImage::Format_RGB32);
    TCanvas canvas(picture);
    const TRect all{0, 0, CtrlSquareSize, CtrlSquareSize};
    canvas.FillRect(all, backgroundColor);
    canvas.PenColor = GridColor(backgroundColor);
    canvas.FrameRect(all);
    for (const TLine& l : ArrowLines) {
        canvas.MoveTo(l.X0, l.Y0);
        canvas.LineTo(l.X1, l.Y1);
    }
    return picture;
}

TCtrlForm::TCtrlForm(TDiagWin& window) : QWidget(&window), FWindow(window) {
    setObjectName(QStringLiteral("CtrlForm"));
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint;
    if (DataRec().AlwaysOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt may skip erasing the background because paintEvent covers the whole square with the
    // picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(CtrlSquareSize, CtrlSquareSize);
    setWindowOpacity(HalfOpacity);
    setCursor(Qt::SizeAllCursor);
    FlashTimer = new QTimer(this);
    FlashTimer->setObjectName(QStringLiteral("FlashTimer"));
    FlashTimer->setInterval(FlashMs);
    connect(FlashTimer, &QTimer::timeout, this, &TCtrlForm::FlashTimerTimer);
    FlashTimer->start();
    DrawPicture();
    Place();
    ApplyLanguage(this);
}

void TCtrlForm::DrawPicture() {
    // A window without a diagram gets colour 0.
    Picture = CtrlSquarePicture(FWindow.Diagram ? FWindow.Diagram->BackgroundColor : 0);
}

void TCtrlForm::ColorsChanged() {
    DrawPicture();
    update();
}

void TCtrlForm::Place() {
    move(CtrlSquarePos(FWindow.OuterRect()));
}

void TCtrlForm::ApplyStayOnTop(bool on) {
    // Changing a window flag hides the widget in Qt, so nothing is touched when the state already
    // fits, and a visible square is shown again afterwards.
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on)
        return;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        show();
}

void TCtrlForm::FlashTimerTimer() {
    // The margin absorbs rounding when the opacity is read back. If the confirmation ends during a
    // bright phase, the next tick returns the square to half opacity.
    const bool opaque = windowOpacity() > HalfOpacity + 0.01;
    if (ClickThruConfirmShowing())
        setWindowOpacity(opaque ? HalfOpacity : 1.0);
    else if (opaque)
        setWindowOpacity(HalfOpacity);
}

void TCtrlForm::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(rect(), Picture);
}

// The square drags its window: every step goes through the window's docking, and the square
// follows the window into its corner.
void TCtrlForm::mousePressEvent(QMouseEvent* e) {
    const QPoint global = e->globalPosition().toPoint();
    if (e->button() == Qt::RightButton) {
        FWindow.PopupMenu(global);
    } else if (e->button() == Qt::LeftButton) {
        // BeginDrag has to come before DragTo, and FDragging makes sure of it: moves without a
        // left press here are ignored.
        FWindow.BeginDrag(global);
        FDragging = true;
    }
}

void TCtrlForm::mouseMoveEvent(QMouseEvent* e) {
    // The button state is tested as well, so a drag whose release never arrived does not go on.
    if (FDragging && (e->buttons() & Qt::LeftButton))
        FWindow.DragTo(e->globalPosition().toPoint());
}

void TCtrlForm::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        FDragging = false;
}

void TCtrlForm::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        FWindow.OpenProperties();
}

} // namespace skv
