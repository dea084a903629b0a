/*
 * Keeps one QSystemTrayIcon per identifier in a map and forwards its activations to the receiver.
 * Adding creates or updates an entry, while the modifying calls change existing entries only and
 * return false for an unknown identifier. An activation is translated into mouse messages, which
 * are posted in order with the icon's identifier.
 */
#include "program/forms/TrayIcons.h"

#include "program/platform/PostedEvents.h"

#include <QIcon>
#include <QPixmap>

namespace skv {

namespace {

constexpr int WmLButtonDown = 0x0201;
constexpr int WmLButtonDblClk = 0x0203;
constexpr int WmRButtonDown = 0x0204;
constexpr int WmRButtonUp = 0x0205;
constexpr int WmMButtonDown = 0x0207;

QIcon IconOf(const QImage& picture) {
    return QIcon(QPixmap::fromImage(picture));
}

} // namespace

TSystemTrayHost::TSystemTrayHost(QObject* callbackReceiver, QObject* parent)
    : QObject(parent), FReceiver(callbackReceiver) {}

TSystemTrayHost::~TSystemTrayHost() = default;

std::vector<int> TSystemTrayHost::MouseMessages(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        return {WmLButtonDown};
    case QSystemTrayIcon::DoubleClick:
        return {WmLButtonDblClk};
    // Qt reports a right click as one activation; receivers get it as a press followed by a
    // release.
    case QSystemTrayIcon::Context:
        return {WmRButtonDown, WmRButtonUp};
    case QSystemTrayIcon::MiddleClick:
        return {WmMButtonDown};
    default:
        return {};
    }
}

void TSystemTrayHost::Activated(int32_t id, QSystemTrayIcon::ActivationReason reason) {
    for (int message : MouseMessages(reason))
        PostMessage(FReceiver.data(), WM_TRAY_CALLBACK, id, message);
}

bool TSystemTrayHost::Add(int32_t id, const QImage& picture, const QString& tip) {
    // For a new identifier this creates an empty slot, filled below. A known one keeps its icon
    // object, so the signal is connected only once and a click is not posted twice.
    auto& icon = FIcons[id];
    if (!icon) {
        icon = std::make_unique<QSystemTrayIcon>();
        connect(icon.get(), &QSystemTrayIcon::activated, this,
                [this, id](QSystemTrayIcon::ActivationReason r) { Activated(id, r); });
    }
    icon->setIcon(IconOf(picture));
    icon->setToolTip(tip);
    icon->show();
    return true;
}

bool TSystemTrayHost::Modify(int32_t id, const QImage& picture, const QString& tip) {
    QSystemTrayIcon* icon = Icon(id);
    if (!icon)
        return false;
    icon->setIcon(IconOf(picture));
    icon->setToolTip(tip);
    return true;
}

bool TSystemTrayHost::ModifyTip(int32_t id, const QString& tip) {
    QSystemTrayIcon* icon = Icon(id);
    if (!icon)
        return false;
    icon->setToolTip(tip);
    return true;
}

bool TSystemTrayHost::Delete(int32_t id) {
    // Erasing the entry destroys the QSystemTrayIcon, which also takes it off the desktop.
    return FIcons.erase(id) > 0;
}

QSystemTrayIcon* TSystemTrayHost::Icon(int32_t id) const {
    auto it = FIcons.find(id);
    return it == FIcons.end() ? nullptr : it->second.get();
}

} // namespace skv
