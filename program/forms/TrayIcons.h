// The diagrams' tray icons on the desktop: one QSystemTrayIcon per icon identifier. Clicks on
// an icon reach the main window as the tray callback message with the icon's identifier and
// the mouse message.
#pragma once

#include "program/display/TrayHost.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <map>
#include <memory>

namespace skv {

class TSystemTrayHost : public QObject, public TTrayHost {
    Q_OBJECT
public:
    explicit TSystemTrayHost(QObject* callbackReceiver, QObject* parent = nullptr);
    ~TSystemTrayHost() override;

    bool Add(int32_t id, const QImage& picture, const QString& tip) override;
    bool Modify(int32_t id, const QImage& picture, const QString& tip) override;
    bool ModifyTip(int32_t id, const QString& tip) override;
    bool Delete(int32_t id) override;

    QSystemTrayIcon* Icon(int32_t id) const;
    int Count() const { return static_cast<int>(FIcons.size()); }

    // The mouse messages a tray activation stands for.
    static std::vector<int> MouseMessages(QSystemTrayIcon::ActivationReason reason);

private:
    void Activated(int32_t id, QSystemTrayIcon::ActivationReason reason);

    QPointer<QObject> FReceiver;
    std::map<int32_t, std::unique_ptr<QSystemTrayIcon>> FIcons;
};

} // namespace skv
