// The floating window of a window diagram: borderless (or with a thin tool frame), without a
// taskbar entry, optionally on top, partly transparent or transparent to the mouse; it snaps
// to the work area and to the other diagram windows, offers the diagram's menu and paints
// from an off-screen picture. Also the fixed preview inside the properties dialog.
#pragma once

#include "program/diagrams/DiagramWindow.h"
#include "program/display/Dock.h"
#include "program/display/DockWindow.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <vector>

class QAction;
class QMenu;

namespace skv {

class TCtrlForm;
class TDiagram;
class TDiagWinHost;
struct TDiagramInfo;

class TDiagWin : public QWidget, public TDiagramWindow {
    Q_OBJECT
public:
    // A window for a diagram; `previewOwner` makes it the preview of a properties dialog,
    // which it tells when it has painted.
    explicit TDiagWin(TDiagram& diagram, QObject* previewOwner = nullptr,
                      QWidget* parent = nullptr);
    ~TDiagWin() override;

    // Creates the window of a window diagram, links the two and shows it; none when the
    // painting could not be set up (the window then does not open).
    static TDiagWin* OpenFor(TDiagram& diagram);
    // The diagram windows that are open, in the order they opened.
    static const std::vector<TDiagWin*>& Windows();

    // The first show: painting state, placement, stay-on-top and the control square. False
    // when the painting could not be set up.
    bool ShowFirst();

    // TDiagramWindow
    void ApplyStayOnTop(bool on) override;
    void ApplyBorders(bool on) override;
    void ApplyTransparency(int percent) override;
    void ApplyClickThrough(bool on) override;
    QRect ClientRect() const override;
    int OuterHeight() const override;
    void Invalidate() override;
    void RepaintNow() override;
    void ColorsChanged() override;
    void CloseByProgram() override;
    void ShowWindow(bool withoutActivating) override;

    TDiagram* Diagram = nullptr;
    TDiagramInfo* Info = nullptr;
    TDockState Dock;
    bool BufferValid = true;
    bool HideRequested = false;
    bool SessionEnding = false;
    bool IsPreview = false;
    bool Initialising = true;
    bool SuppressSave = false;
    int16_t CloseReason = crUser;
    QImage Buffer;
    TCtrlForm* CtrlForm = nullptr;
    QMenu* pmDWindow = nullptr;
    QTimer* UpdateTimer = nullptr;

    // One step of a drag (the window's or its control square's): the cursor in screen
    // coordinates; the window takes the docked rectangle.
    void DragTo(QPoint cursor);
    // Starts a drag at a cursor position.
    void BeginDrag(QPoint cursor);
    // The window's rectangle as the other windows and the docking see it (frame included).
    QRect OuterRect() const;
    // A double click: the diagram's properties.
    void OpenProperties();
    // Opens the popup menu at a screen position.
    void PopupMenu(QPoint at);
    // The timer that settles a resize.
    void UpdateTimerTimer();
    // Frees the control square of click-through mode.
    void FreeCtrlForm();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    TDiagWinHost* Host() const;
    void BuildMenu();
    void MenuPopup();
    void ApplySizeLimits();
    void StoreRect();
    void Resized();
    void PaintBuffer();
    void SetWindowFlagLive(Qt::WindowType flag, bool on);
    void CreateCtrlForm();
    // Asks the main window; only what shows the main window itself brings it forward.
    void PostToMain(int message, int64_t wParam = 0, bool bringForward = false);
    void ShowHint(QPoint global);
    bool DoClose();
    std::vector<QRect> OtherRects() const;
    QRect WorkArea(QPoint cursor) const;
    // Moves the framed window back onto its screen's work area.
    void KeepInWorkArea();

    // Menu handlers.
    void pmiStayOnTopClick();
    void pmiShowBordersClick();
    void TransparencyClick(int percent);
    void miClickThruClick();
    void miInputClick();
    void miOutputClick();
    void SchemeClick(const QString& name);
    void pmiResetClick();
    void pmiDWHideClick();

    QPointer<QObject> FPreviewOwner;
    bool FDragging = false;
    bool FBufferFresh = false;
    int FUpdateCountdown = 0;
    bool FKeepInWorkArea = false;
};

} // namespace skv
