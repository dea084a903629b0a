/*
 * Runs one diagram's window from its first show to its close. OpenFor links window and diagram,
 * and ShowFirst has the drawing procedure of the diagram's kind create Info, which later layout,
 * paint and free commands carry back to it. Painting goes into Buffer and paintEvent copies that
 * to the screen; a resize marks it invalid, and a countdown paints it again once the size settles.
 * Initialising and SuppressSave keep passing moves and resizes out of the stored rectangle.
 * Closing frees Info and clears Diagram before the deferred deletion, so code that can still run
 * afterwards tests them for null.
 */
#include "program/forms/DiagWin.h"

#include "program/diagrams/Diagram.h"
#include "program/display/Canvas.h"
#include "program/display/DrawDiagram.h"
#include "program/display/Overlap.h"
#include "program/engine/CountManager.h"
#include "program/forms/CtrlForm.h"
#include "program/forms/DiagWinHost.h"
#include "program/forms/LanguageWindows.h"
#include "program/foundation/Settings.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <QWindow>
#include <algorithm>

namespace skv {

namespace {

// Windows open for real diagrams, oldest first and not owned. ShowFirst adds to it, DoClose and
// the destructor remove; previews are not entered.
std::vector<TDiagWin*> gWindows;

constexpr int UpdateTimerMs = 1;
// With a tick of 1 ms, the picture is painted again about 5 ms after the last resize.
constexpr int ResizeSettleTicks = 5;
// A hint shown from well inside the window stands at this point of it.
constexpr QPoint InsideHintPos(30, 30);
// Width of the rim in which a hint stands at the cursor instead of at the fixed point.
constexpr int HintInset = 4;

// Zero means opaque and bypasses OpacityOf; other results are divided by 255 because Qt takes an
// opacity from 0.0 to 1.0.
double OpacityFraction(int transparency) {
    return transparency != 0 ? OpacityOf(transparency) / 255.0 : 1.0;
}

// Areas that are not a border give an empty set, which mousePressEvent takes as "no resize" before
// it looks for a drag.
Qt::Edges EdgesOf(THitArea hit) {
    switch (hit) {
    case htLeft:
        return Qt::LeftEdge;
    case htRight:
        return Qt::RightEdge;
    case htTop:
        return Qt::TopEdge;
    case htBottom:
        return Qt::BottomEdge;
    case htTopLeft:
        return Qt::TopEdge | Qt::LeftEdge;
    case htTopRight:
        return Qt::TopEdge | Qt::RightEdge;
    case htBottomLeft:
        return Qt::BottomEdge | Qt::LeftEdge;
    case htBottomRight:
        return Qt::BottomEdge | Qt::RightEdge;
    default:
        return {};
    }
}

// The session is going down right now: every close request is taken.
bool SystemGoingDown() {
    if (QCoreApplication::closingDown())
        return true;
    // The cast gives null when there is no application object or it has no GUI; no session is
    // being saved then.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app && app->isSavingSession();
}

// The desktop the windows are placed on: all screens together.
QRect DesktopRect(const QWidget& w) {
    if (const QScreen* s = w.screen())
        return s->virtualGeometry();
    if (const QScreen* s = QGuiApplication::primaryScreen())
        return s->virtualGeometry();
    return {};
}

// Hands one command to the drawing procedure of the diagram's kind. Without a diagram, or for a
// kind that is not a window, the command comes back as it was, and ShowFirst then judges it by its
// unchanged Result and Info.
void RunDrawProc(TDiagram* diagram, TDiagramCommand& command) {
    if (!diagram)
        return;
    // Kinds registered without a painting procedure use the standard drawing.
    const TDrawProc proc = diagram->Type().DrawProc ? diagram->Type().DrawProc : DiagramWindowProc;
    if (diagram->Type().IsWindow)
        proc(command);
}

} // namespace

// Leaves the window hidden and without drawing state; ShowFirst must follow. A preview owner makes
// it a preview, while a parent makes it a child widget, which skips the window flags and opacity
// below.
TDiagWin::TDiagWin(TDiagram& diagram, QObject* previewOwner, QWidget* parent)
    : QWidget(parent), Diagram(&diagram), IsPreview(previewOwner != nullptr),
      FPreviewOwner(previewOwner) {
    setObjectName(QStringLiteral("DiagWin"));
    setWindowTitle(QStringLiteral("Diagram"));
    // The picture covers every pixel: nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Showing the window must not take the keyboard focus from the program the user works in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    const TDataRec& rec = DataRec();
    if (!parent) {
        Qt::WindowFlags flags = Qt::Tool;
        if (!rec.ShowBorders)
            flags |= Qt::FramelessWindowHint;
        if (rec.AlwaysOnTop)
            flags |= Qt::WindowStaysOnTopHint;
        if (OsProfile().Is2000Plus && rec.ClickThru && !IsPreview)
            flags |= Qt::WindowTransparentForInput;
        setWindowFlags(flags);
        if (OsProfile().Is2000Plus && rec.Transparency != 0)
            setWindowOpacity(OpacityFraction(rec.Transparency));
    }
    UpdateTimer = new QTimer(this);
    UpdateTimer->setObjectName(QStringLiteral("UpdateTimer"));
    UpdateTimer->setInterval(UpdateTimerMs);
    connect(UpdateTimer, &QTimer::timeout, this, &TDiagWin::UpdateTimerTimer);
    // A preview keeps pmDWindow null, which PopupMenu tests.
    if (!IsPreview)
        BuildMenu();
    // DoClose reads this flag so that a close during logout is not taken for the user's own
    // choice.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, [this] { SessionEnding = true; });
    ApplyLanguage(this);
}

// After a normal close Info and Diagram are already null and little is left to do. The full path
// serves a window deleted without DoClose, as when OpenFor gives up after a failed ShowFirst. Info
// goes back through the drawing procedure while the diagram is known, and is deleted directly
// otherwise.
TDiagWin::~TDiagWin() {
    std::erase(gWindows, this);
    FreeCtrlForm();
    if (Info) {
        TDiagramCommand c;
        c.Code = dcFree;
        c.Info = Info;
        Info = nullptr;
        if (Diagram)
            RunDrawProc(Diagram, c);
        else
            delete c.Info;
    }
    if (Diagram && Diagram->Window == this)
        Diagram->Window = nullptr;
}

const std::vector<TDiagWin*>& TDiagWin::Windows() {
    return gWindows;
}

// A diagram has at most one window here: if one is linked already, it is returned as it is,
// neither raised nor shown again.
TDiagWin* TDiagWin::OpenFor(TDiagram& diagram) {
    if (!diagram.IsWindow())
        return nullptr;
    if (diagram.Window)
        return dynamic_cast<TDiagWin*>(diagram.Window);
    auto* w = new TDiagWin(diagram);
    diagram.Window = w;
    if (!w->ShowFirst()) {
        delete w; // unlinks itself
        return nullptr;
    }
    return w;
}

TDiagWinHost* TDiagWin::Host() const {
    return DiagWinHost();
}

// Info must exist before the window is moved, sized and shown, since layout and painting depend on
// it. On failure the window has not entered gWindows and Initialising stays true, so the caller
// can simply delete it. After a success further calls return true at once.
bool TDiagWin::ShowFirst() {
    if (!Initialising)
        return true;
    TDiagramCommand create;
    create.Code = dcCreate;
    create.Diagram = Diagram;
    create.Window = this;
    RunDrawProc(Diagram, create);
    if (!create.Result || !create.Info)
        return false;
    Info = create.Info;

    // Entered before the placement, which needs this window's index in the list.
    if (!IsPreview)
        gWindows.push_back(this);
    setWindowTitle(Diagram->Name);
    ApplySizeLimits();
    if (!parentWidget()) {
        const TDiagramType& kind = Diagram->Type();
        std::vector<QRect> rects;
        // The window's own entry is an empty rectangle rather than left out, so that positions in
        // rects match those in gWindows and the index passed below stays right.
        for (TDiagWin* w : gWindows)
            rects.push_back(w == this ? QRect() : w->OuterRect());
        const auto self = std::find(gWindows.begin(), gWindows.end(), this) - gWindows.begin();
        const QRect stored(Diagram->WindowX, Diagram->WindowY, Diagram->WindowW, Diagram->WindowH);
        const QRect r = FirstPlacement(stored, kind.MinSize, kind.MaxSize, rects,
                                       IsPreview ? -1 : static_cast<int>(self), DesktopRect(*this));
        move(r.topLeft());
        resize(r.size());
        // Stored by hand, because moveEvent and resizeEvent store nothing while Initialising is
        // true.
        Diagram->WindowX = r.x();
        Diagram->WindowY = r.y();
        Diagram->WindowW = r.width();
        Diagram->WindowH = r.height();
    }
    show();
    TDiagramCommand bounds;
    bounds.Code = dcBounds;
    bounds.Info = Info;
    RunDrawProc(Diagram, bounds);
    // The first picture is painted when event() receives this message; until a picture exists,
    // paintEvent returns early.
    PostMessage(this, WM_DIAGRAM_REPAINT);
    // From here on the user's moves and resizes are stored in the diagram.
    Initialising = false;

    if (!IsPreview) {
        const TDataRec& rec = DataRec();
        ApplyStayOnTop(rec.AlwaysOnTop);
        if (QAction* a = findChild<QAction*>(QStringLiteral("pmiStayOnTop"))) {
            a->setShortcut(QKeySequence(ShortCutToText(rec.StayOnTopShortCut)));
            a->setShortcutContext(Qt::WidgetShortcut);
        }
        if (rec.ClickThru && OsProfile().IsXPPlus)
            CreateCtrlForm();
    }
    return true;
}

// The maximum counts only when both its sides are positive: 300x0 sets no maximum at all, not even
// for the width.
void TDiagWin::ApplySizeLimits() {
    if (!Diagram)
        return;
    const TDiagramType& kind = Diagram->Type();
    setMinimumSize(kind.MinSize);
    if (kind.MaxSize.width() > 0 && kind.MaxSize.height() > 0)
        setMaximumSize(kind.MaxSize);
}

// Only a top-level window has a frame; a child widget reports its plain geometry, in its parent's
// coordinates.
QRect TDiagWin::OuterRect() const {
    return isWindow() ? frameGeometry() : geometry();
}

QRect TDiagWin::ClientRect() const {
    return QRect(QPoint(0, 0), size());
}

int TDiagWin::OuterHeight() const {
    return OuterRect().height();
}

// The stored rectangle: the outer top left corner and the client size, so that a window with
// a frame opens at the same size however thick the desktop draws frames.
void TDiagWin::StoreRect() {
    if (!Diagram)
        return;
    const QRect outer = OuterRect();
    Diagram->WindowX = outer.x();
    Diagram->WindowY = outer.y();
    Diagram->WindowW = width();
    Diagram->WindowH = height();
}

// While FKeepInWorkArea is set, the check may move the window again from in here. The place is
// stored only outside the first show and a border change, and the control square follows each
// move.
void TDiagWin::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    if (FKeepInWorkArea)
        KeepInWorkArea();
    Dock.ResetCounters();
    if (!Initialising && !SuppressSave)
        StoreRect();
    if (CtrlForm)
        CtrlForm->Place();
}

void TDiagWin::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (FKeepInWorkArea)
        KeepInWorkArea();
    Resized();
}

// Besides resizeEvent, ApplyBorders calls this directly, because setting an unchanged size need
// not bring a resize event.
void TDiagWin::Resized() {
    if (!Initialising && !SuppressSave)
        StoreRect();
    if (Info) {
        TDiagramCommand layout;
        layout.Code = dcLayout;
        layout.Info = Info;
        RunDrawProc(Diagram, layout);
    }
    // While the size settles the old picture is stretched; the new one is painted once.
    BufferValid = false;
    // Each further resize sets the count back to 5, so no new picture is painted by the timer
    // while the border is still being dragged.
    FUpdateCountdown = ResizeSettleTicks;
    UpdateTimer->start();
    if (CtrlForm)
        CtrlForm->Place();
}

// From a count of 5, four ticks return early and the fifth paints. BufferValid is set before
// RepaintNow so that paintEvent copies the picture unscaled.
void TDiagWin::UpdateTimerTimer() {
    if (--FUpdateCountdown > 0)
        return;
    BufferValid = true;
    UpdateTimer->stop();
    RepaintNow();
}

void TDiagWin::PaintBuffer() {
    if (!Info || !Diagram || size().isEmpty())
        return;
    Diagram->History.Fill(*Diagram, Diagram->DiagramLength);
    // A new image starts with undefined pixels, so the drawing procedure has to cover the whole
    // area.
    if (Buffer.size() != size())
        Buffer = QImage(size(), QImage::Format_RGB32);
    TCanvas canvas(Buffer);
    TDiagramCommand paint;
    paint.Code = dcPaint;
    paint.Info = Info;
    paint.Canvas = &canvas;
    RunDrawProc(Diagram, paint);
}

// Paints the picture now and puts it on screen before returning. repaint() runs paintEvent inside
// the call, so FBufferFresh needs to be set only around it and spares painting the same picture
// twice. A hidden window just gets its new Buffer.
void TDiagWin::RepaintNow() {
    if (!Diagram)
        return;
    setToolTip(Diagram->Hint);
    if (CtrlForm)
        CtrlForm->setToolTip(Diagram->Hint);
    PaintBuffer();
    if (isVisible()) {
        FBufferFresh = true;
        repaint();
        FBufferFresh = false;
    }
}

// The paint event comes later with FBufferFresh false, so paintEvent paints the picture anew then.
void TDiagWin::Invalidate() {
    update();
}

void TDiagWin::paintEvent(QPaintEvent*) {
    if (Buffer.isNull() || !isVisible())
        return;
    QPainter p(this);
    if (BufferValid) {
        if (!FBufferFresh)
            PaintBuffer();
        p.drawImage(0, 0, Buffer);
    } else {
        // The size is still settling: the old picture is scaled to the new area.
        p.drawImage(rect(), Buffer);
    }
    // Sent to the properties dialog, the message says that the preview has painted. The menu posts
    // the same number to the main window to ask for a new diagram, so its meaning depends on the
    // receiver.
    if (IsPreview && FPreviewOwner)
        PostMessage(FPreviewOwner.data(), WM_NEW_DIAGRAM);
}

// In a 100x60 window a cursor at (50, 30) lies inside the rim and the hint stands at (30, 30); at
// (2, 30) it lies on the rim and the hint stands right there. So does a cursor outside the window.
void TDiagWin::ShowHint(QPoint global) {
    if (!Diagram)
        return;
    const QPoint local = mapFromGlobal(global);
    const QRect inner = rect().adjusted(HintInset, HintInset, -HintInset, -HintInset);
    const QPoint at = inner.contains(local) ? InsideHintPos : local;
    QToolTip::showText(mapToGlobal(at), Diagram->Hint, this);
}

// Tooltip events end here because ShowHint chooses the place itself. Posted messages are consumed
// even when their number is unknown; other events go on to QWidget.
bool TDiagWin::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        ShowHint(static_cast<QHelpEvent*>(e)->globalPos());
        return true;
    }
    auto* m = dynamic_cast<TPostedEvent*>(e);
    if (!m)
        return QWidget::event(e);
    switch (m->Message) {
    case WM_DIAGRAM_REPAINT:
        RepaintNow();
        break;
    case WM_DIAGRAM_HINT:
        ShowHint(QCursor::pos());
        break;
    case WM_DIAGRAM_COLORS:
        if (CtrlForm)
            CtrlForm->ColorsChanged();
        Invalidate();
        break;
    default:
        break;
    }
    return true;
}

// On a shown widget setWindowFlags would hide the window. So overrideWindowFlags only records the
// flags in the widget, and the native window gets them separately. Without a shown native window
// the ordinary way is used, followed by show() if the widget was visible.
void TDiagWin::SetWindowFlagLive(Qt::WindowType flag, bool on) {
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(flag, on);
    if (flags == windowFlags())
        return;
    if (QWindow* handle = windowHandle(); handle && isVisible()) {
        // Changed on the shown window, which stays where it is.
        overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        const bool visible = isVisible();
        setWindowFlags(flags);
        if (visible)
            show();
    }
}

void TDiagWin::ApplyStayOnTop(bool on) {
    if (IsPreview || parentWidget())
        return;
    SetWindowFlagLive(Qt::WindowStaysOnTopHint, on);
    if (on) {
        show();
        raise();
        activateWindow();
    }
    if (CtrlForm)
        CtrlForm->ApplyStayOnTop(on);
}

void TDiagWin::ApplyBorders(bool on) {
    if (IsPreview || parentWidget())
        return;
    BufferValid = false;
    // Hiding, moving and resizing below pass through rectangles that must not reach the diagram.
    SuppressSave = true;
    // The client area keeps its size and the outer top left corner its place: the frame is
    // added around it or taken away.
    const QPoint pos = OuterRect().topLeft();
    const QSize client = size();
    hide();
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::FramelessWindowHint, !on);
    setWindowFlags(flags);
    move(pos);
    resize(client);
    ApplySizeLimits();
    // Cleared before Resized, which then stores the rectangle and starts the countdown to a new
    // picture.
    SuppressSave = false;
    Resized();
    show();
    // The frame grows the window down and right; the desktop reports its size only once the
    // window is decorated, so the check runs again when that arrives.
    FKeepInWorkArea = on;
    KeepInWorkArea();
    // Stored once more, since show() and the work area check may have moved the window.
    StoreRect();
}

// As long as the outer and the inner rectangle are equal, the frame is not known and the flag
// stays set, so the next move or resize event checks again. Once they differ, the flag is cleared
// before move(), which keeps the resulting moveEvent from coming back here.
void TDiagWin::KeepInWorkArea() {
    if (!isWindow() || IsPreview)
        return;
    const QScreen* s = screen();
    if (!s)
        return;
    const QRect outer = OuterRect();
    if (outer != geometry())
        FKeepInWorkArea = false; // the frame is known now
    const QPoint place = KeepInside(outer, s->availableGeometry());
    if (place != outer.topLeft())
        move(place);
}

void TDiagWin::ApplyTransparency(int percent) {
    if (IsPreview || parentWidget() || !OsProfile().Is2000Plus)
        return;
    setWindowOpacity(OpacityFraction(percent));
}

// With the flag set the window gets no mouse input, so the control square is what remains for
// dragging it and opening its menu. The square goes when the window takes input again.
void TDiagWin::ApplyClickThrough(bool on) {
    if (IsPreview || parentWidget())
        return;
    if (on) {
        SetWindowFlagLive(Qt::WindowTransparentForInput, true);
        ApplyTransparency(DataRec().Transparency);
        CreateCtrlForm();
    } else {
        FreeCtrlForm();
        SetWindowFlagLive(Qt::WindowTransparentForInput, false);
    }
}

// A second call changes nothing, so ShowFirst and ApplyClickThrough can both ask for the square.
void TDiagWin::CreateCtrlForm() {
    if (CtrlForm)
        return;
    CtrlForm = new TCtrlForm(*this);
    if (Diagram)
        CtrlForm->setToolTip(Diagram->Hint);
    CtrlForm->show();
}

// The pointer is cleared because move, resize and repaint test it.
void TDiagWin::FreeCtrlForm() {
    delete CtrlForm;
    CtrlForm = nullptr;
}

void TDiagWin::ShowWindow(bool withoutActivating) {
    show();
    raise();
    if (!withoutActivating)
        activateWindow();
}

// Hidden windows are left out, so that a dragged window does not snap to something the user cannot
// see.
std::vector<QRect> TDiagWin::OtherRects() const {
    std::vector<QRect> rects;
    for (TDiagWin* w : gWindows)
        if (w != this && w->isVisible())
            rects.push_back(w->OuterRect());
    return rects;
}

// The screen under the cursor comes first, so a drag onto a second monitor docks to that monitor's
// area. A cursor on no screen falls back to the window's own.
QRect TDiagWin::WorkArea(QPoint cursor) const {
    const QScreen* s = QGuiApplication::screenAt(cursor);
    if (!s)
        s = screen();
    return s ? s->availableGeometry() : QRect();
}

void TDiagWin::BeginDrag(QPoint cursor) {
    QToolTip::hideText();
    Dock.BeginDrag(cursor, OuterRect().topLeft());
    FDragging = true;
}

// The move loop: each step proposes the window's place moved by the cursor's step, and the
// docking decides where it goes.
void TDiagWin::DragTo(QPoint cursor) {
    // With the outer left edge at 200 and the cursor gone from 510 to 516, the proposed left edge
    // is 206 before docking.
    const QRect proposed = OuterRect().translated(cursor - Dock.LastCursor);
    const QRect r =
        DockStep(Dock, proposed, cursor, OtherRects(), WorkArea(cursor), DataRec().DockDistance);
    if (IsPreview)
        return;
    move(r.topLeft());
}

// The right button opens the menu. A left press on a border hands the resize to the window system,
// so FDragging stays false; on the caption area it starts the program's own docking drag.
void TDiagWin::mousePressEvent(QMouseEvent* e) {
    if (IsPreview)
        return;
    const QPoint global = e->globalPosition().toPoint();
    if (e->button() == Qt::RightButton) {
        PopupMenu(global);
        return;
    }
    if (e->button() != Qt::LeftButton)
        return;
    if (TDiagWinHost* host = Host())
        host->BringDialogsForward();
    const THitArea hit = HitTest(e->position().toPoint(), size(), DataRec().ShowBorders, false);
    if (const Qt::Edges edges = EdgesOf(hit)) {
        if (QWindow* handle = windowHandle())
            handle->startSystemResize(edges);
        return;
    }
    if (hit == htCaption)
        BeginDrag(global);
}

// The held button is tested as well, so a missed release does not leave the window stuck to the
// cursor.
void TDiagWin::mouseMoveEvent(QMouseEvent* e) {
    if (FDragging && (e->buttons() & Qt::LeftButton))
        DragTo(e->globalPosition().toPoint());
}

void TDiagWin::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        FDragging = false;
}

void TDiagWin::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        OpenProperties();
}

void TDiagWin::OpenProperties() {
    if (IsPreview || !Diagram)
        return;
    PostToMain(WM_DIAGRAM_PROPERTIES, Diagram->IconIds[0]);
}

void TDiagWin::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_F1) {
        if (TDiagWinHost* host = Host())
            host->ShowHelp();
        return;
    }
    QWidget::keyPressEvent(e);
}

// Without a host the request is dropped. The main window comes forward before the message is
// posted, so it is in front when it handles it.
void TDiagWin::PostToMain(int message, int64_t wParam, bool bringForward) {
    TDiagWinHost* host = Host();
    if (!host)
        return;
    if (bringForward)
        host->BringMainForward();
    PostMessage(host->MainWindow(), message, wParam);
}

void TDiagWin::ColorsChanged() {
    PostMessage(this, WM_DIAGRAM_COLORS);
}

// With this reason DoClose neither reports the diagram as closed by the user nor activates another
// window.
void TDiagWin::CloseByProgram() {
    CloseReason = crProgram;
    close();
}

// AcceptClose decides from the collected state, and DoClose cleans up only after a yes. A preview
// is cleaned up too, but its DoClose returns false and the event is ignored.
void TDiagWin::closeEvent(QCloseEvent* e) {
    TCloseRequest request;
    request.SystemShutdown = SystemGoingDown();
    request.SessionEnding = SessionEnding;
    request.HideRequested = HideRequested;
    request.ShowBorders = DataRec().ShowBorders;
    request.MainExiting = Host() && Host()->MainExiting();
    request.IsPreview = IsPreview;
    request.CloseReason = CloseReason;
    if (AcceptClose(request) && DoClose())
        e->accept();
    else
        e->ignore();
}

// May run again before the deferred deletion: Info and Diagram are null by then, and crDone ends
// it early with true.
bool TDiagWin::DoClose() {
    FreeCtrlForm();
    if (Info) {
        TDiagramCommand free;
        free.Code = dcFree;
        free.Info = Info;
        Info = nullptr;
        RunDrawProc(Diagram, free);
    }
    Buffer = QImage();
    if (TDiagram* d = Diagram) {
        StoreRect();
        // A preview shows a diagram that may be linked to its real window; that link must survive.
        if (d->Window == this)
            d->Window = nullptr;
        // Only the user's own choice stops the diagram: a close while the session or the
        // program ends must not be saved as a disabled diagram.
        const bool userChoice = CloseReason == crUser && !SessionEnding && !SystemGoingDown() &&
                                !(Host() && Host()->MainExiting());
        // Both links are cut before the host is told, so whatever it does with the diagram no
        // longer leads back to this window.
        Diagram = nullptr;
        if (userChoice && Host())
            Host()->DiagramClosedByUser(*d);
    }
    if (CloseReason == crDone)
        return true;
    if (IsPreview)
        return false;
    std::erase(gWindows, this);
    // The window has left the list, so front() is the oldest of those still open.
    if (CloseReason == crUser && !gWindows.empty()) {
        gWindows.front()->raise();
        gWindows.front()->activateWindow();
    }
    CloseReason = crDone;
    // Deletion waits for the event loop because closeEvent is still running on this object.
    deleteLater();
    return true;
}

} // namespace skv
