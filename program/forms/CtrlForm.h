// The 13x13 control square of click-through mode: it sits in the diagram window's bottom right
// corner, half transparent, and lets the user move the window and open its menu while the
// window itself lets clicks through.
#pragma once

#include <QImage>
#include <QWidget>

class QTimer;

namespace skv {

class TDiagWin;

class TCtrlForm : public QWidget {
    Q_OBJECT
public:
    explicit TCtrlForm(TDiagWin& window);

    // Back into the window's bottom right corner.
    void Place();
    void ApplyStayOnTop(bool on);
    // The diagram's colours changed: the picture is drawn again.
    void ColorsChanged();
    // Every 300 ms: blinks while the click-through warning is shown, then rests half
    // transparent.
    void FlashTimerTimer();

    static constexpr double HalfOpacity = 128 / 255.0;
    QImage Picture;
    QTimer* FlashTimer = nullptr;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void DrawPicture();

    TDiagWin& FWindow;
    bool FDragging = false;
};

// The picture of the square for a background colour: filled, outlined and a four-way arrow,
// both in the grid colour of that background.
QImage CtrlSquarePicture(int32_t backgroundColor);

} // namespace skv
