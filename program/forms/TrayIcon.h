// The program's own tray icon, shown while no enabled diagram has tray icons, and the tray
// menu that every tray icon opens. Clicks reach the main window as the tray callback message
// with the icon's identifier and the mouse message.
#pragma once

#include "program/forms/TrayStandIn.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstdint>
#include <memory>
#include <vector>

namespace skv {

// The mouse messages a tray activation stands for, in order.
std::vector<int> TrayMouseMessages(QSystemTrayIcon::ActivationReason reason);

// The program's own 16 x 16 tray picture.
QIcon ProgramTrayIcon();

class TProgramTray : public QObject {
    Q_OBJECT
public:
    // `receiver` gets the tray callbacks; `useTray` false keeps the icon off the desktop
    // (tests) while the state is kept as if it were shown.
    TProgramTray(QObject* receiver, bool useTray, QWidget* menuParent);
    ~TProgramTray() override;

    // The icon with identifier `id` and the tip "Skyvane"; nothing when it is shown already.
    void Add(int32_t id);
    void Remove();
    bool Shown() const { return FShown; }
    // Without a tray host the icon goes to the floating strip that stands in for the tray.
    void SetStandIn(TTrayStandIn* standIn) { FStandIn = standIn; }
    int32_t Id() const { return FId; }

    // pmTray and its items by name.
    QMenu* Menu() const { return FMenu; }
    QAction* Item(const char* name) const;

    // The enabling rules when the menu opens: the diagram items belong to a diagram's icon
    // (the program's own icon is not shown); connections need driver mode with socket
    // processing; the click-through item shows while click-through is on.
    // `applicationsWhyNot`: why the Applications window cannot open now (empty: it can).
    void PrepareMenu(bool mainIconShown, bool driverSockets, bool clickThroughOn,
                     const QString& applicationsWhyNot = {});

private:
    QPointer<QObject> FReceiver;
    bool FUseTray;
    bool FShown = false;
    int32_t FId = 0;
    std::unique_ptr<QSystemTrayIcon> FIcon;
    QPointer<TTrayStandIn> FStandIn;
    QMenu* FMenu;
};

} // namespace skv
