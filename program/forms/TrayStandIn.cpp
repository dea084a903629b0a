/*
 * Shows tray icons as enlarged labels in a frameless window that stays on top. Each identifier
 * maps to one label, which also carries the identifier as a property, so the shared event filter
 * can tell which cell was clicked. Adding or deleting a cell resizes and repositions the strip,
 * and the strip hides when the last cell goes. Mouse events on a cell are posted to the receiver
 * as WM_TRAY_CALLBACK with the identifier and the mouse message.
 */
#include "program/forms/TrayStandIn.h"

#include "program/platform/PostedEvents.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>

#include <vector>

namespace skv {

namespace {

constexpr int WmLButtonDown = 0x0201;
constexpr int WmLButtonDblClk = 0x0203;
constexpr int WmRButtonDown = 0x0204;
constexpr int WmRButtonUp = 0x0205;
constexpr int WmMButtonDown = 0x0207;

const char* const kIdProperty = "trayIconId";

} // namespace

bool SystemTrayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

TTrayStandIn::TTrayStandIn(QObject* callbackReceiver)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FReceiver(callbackReceiver), FLayout(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("TrayStandIn"));
    // Showing the strip must not take the focus from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    FLayout->setContentsMargins(2, 2, 2, 2);
    FLayout->setSpacing(2);
    // The layout holds the window at its size hint, so the strip grows and shrinks with its cells.
    FLayout->setSizeConstraint(QLayout::SetFixedSize);
}

TTrayStandIn::~TTrayStandIn() = default;

QLabel* TTrayStandIn::Cell(int32_t id) const {
    auto it = FCells.find(id);
    return it == FCells.end() ? nullptr : it->second;
}

void TTrayStandIn::SetPicture(QLabel* cell, const QImage& picture) {
    // Fast transformation repeats pixels instead of blending them, which keeps small icons sharp.
    const QImage scaled =
        picture.scaled(picture.size() * Zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    cell->setPixmap(QPixmap::fromImage(scaled));
    // A cell is never smaller than an enlarged 16-pixel icon: a 16 x 16 picture gives 32 x 32, and
    // an 8 x 8 one is drawn at 16 x 16 inside a 32 x 32 cell.
    cell->setFixedSize(scaled.size().expandedTo(QSize(16 * Zoom, 16 * Zoom)));
}

bool TTrayStandIn::Add(int32_t id, const QImage& picture, const QString& tip) {
    // A reference into the map, so assigning the new label below also stores it.
    QLabel*& cell = FCells[id];
    if (!cell) {
        cell = new QLabel(this);
        cell->setProperty(kIdProperty, id);
        cell->installEventFilter(this);
        FLayout->insertWidget(0, cell); // the newest on the left, as the tray lists them
    }
    SetPicture(cell, picture);
    cell->setToolTip(tip);
    Place();
    return true;
}

bool TTrayStandIn::Modify(int32_t id, const QImage& picture, const QString& tip) {
    QLabel* cell = Cell(id);
    if (!cell)
        return false;
    SetPicture(cell, picture);
    cell->setToolTip(tip);
    return true;
}

bool TTrayStandIn::ModifyTip(int32_t id, const QString& tip) {
    QLabel* cell = Cell(id);
    if (!cell)
        return false;
    cell->setToolTip(tip);
    return true;
}

bool TTrayStandIn::Delete(int32_t id) {
    auto it = FCells.find(id);
    if (it == FCells.end())
        return false;
    // Deleting the label also removes it from the layout and from the strip's children.
    delete it->second;
    FCells.erase(it);
    Place();
    return true;
}

void TTrayStandIn::Place() {
    if (FCells.empty()) {
        hide();
        return;
    }
    // The size has to be settled first, since the position is computed from width() and height().
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect work = screen->availableGeometry();
        // QRect::right() is the last column inside the rectangle, hence the + 1. With a work area
        // of columns 0 to 1919 and a strip 40 wide, x is 1880 and the strip ends at 1919.
        move(work.right() + 1 - width(), work.bottom() + 1 - height());
    }
    show();
}

bool TTrayStandIn::eventFilter(QObject* watched, QEvent* e) {
    const QVariant idValue = watched->property(kIdProperty);
    if (!idValue.isValid())
        return QWidget::eventFilter(watched, e);
    const int32_t id = idValue.toInt();
    std::vector<int> messages;
    if (e->type() == QEvent::MouseButtonPress) {
        switch (static_cast<QMouseEvent*>(e)->button()) {
        case Qt::LeftButton:
            messages = {WmLButtonDown};
            break;
        case Qt::RightButton:
            messages = {WmRButtonDown, WmRButtonUp};
            break;
        case Qt::MiddleButton:
            messages = {WmMButtonDown};
            break;
        default:
            break;
        }
    } else if (e->type() == QEvent::MouseButtonDblClick &&
               static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
        // Qt sends this event in place of the second press, so a double click posts one
        // button-down message and then this one.
        messages = {WmLButtonDblClk};
    }
    for (int message : messages)
        PostMessage(FReceiver.data(), WM_TRAY_CALLBACK, id, message);
    // Only events that were turned into messages are consumed; the others go on to the label.
    return !messages.empty();
}

} // namespace skv
