/*
 * Builds and paints the start-up window, and closes it on a click. Closing also deletes the
 * object, so it must be created with new, and a plain pointer to it is invalid afterwards.
 */
#include "program/forms/Splash.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace skv {

TfrmSplash::TfrmSplash(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("frmSplash"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kWidth, kHeight);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // On a 1920 x 1080 screen at the origin this gives x = 778 and y = 270.
        move(area.x() + (area.width() - kWidth) / 2, area.y() + area.height() / 4);
    }
}

void TfrmSplash::ShowNow() {
    show();
    // Paints immediately instead of queueing an update; the call below then handles window system
    // events that are already waiting.
    repaint();
    QCoreApplication::processEvents();
}

void TfrmSplash::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QFont f = font();
    f.setPixelSize(36);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(0xDD, 0xEC, 0xFE));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Skyvane"));
}

void TfrmSplash::mousePressEvent(QMouseEvent*) {
    close();
}

} // namespace skv
