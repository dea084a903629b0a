// The splash window shown while the program starts: borderless, on top, no taskbar entry,
// black, 363 x 228, centred horizontally a quarter of the screen height from the top. A click
// closes it; otherwise the main window closes it about two seconds after it exists.
#pragma once

#include <QWidget>

namespace skv {

class TfrmSplash : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSplash(QWidget* parent = nullptr);
    static constexpr int kWidth = 363;
    static constexpr int kHeight = 228;

    // Shows and paints at once, before the program goes on starting.
    void ShowNow();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
};

} // namespace skv
