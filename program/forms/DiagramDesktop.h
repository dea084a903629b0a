// The diagrams on the desktop: their tray icons, their floating windows and the main window
// these talk to. The program makes one once the main window exists and removes it before the
// diagrams go.
#pragma once

#include "program/display/TrayWork.h"
#include "program/forms/DiagWinHost.h"
#include "program/forms/TrayIcons.h"
#include "program/forms/TrayStandIn.h"

#include <functional>

namespace skv {

class TDiagramList;

// What the user is told when the desktop has no tray.
QString NoTrayText();

class TDiagramDesktop {
public:
    // Installs the tray, the window factory and the main window's host for the diagrams of
    // `list`. Without a tray host (`systemTray` false) the icons go to a floating strip and
    // `inform` tells the user once (unset: a box captioned "Skyvane" that does not block).
    TDiagramDesktop(QObject* mainWindow, TDiagramList* list,
                    bool systemTray = SystemTrayAvailable(),
                    std::function<void(const QString&)> inform = {});
    ~TDiagramDesktop();
    TDiagramDesktop(const TDiagramDesktop&) = delete;
    TDiagramDesktop& operator=(const TDiagramDesktop&) = delete;

    bool HasSystemTray() const { return FSystemTray; }

    // Closes every diagram window and removes every tray icon, as the program does at exit.
    void RemoveAll();

    TSystemTrayHost Tray;
    TTrayStandIn StandIn;
    TMainWindowHost Host;
    TTrayDisplay Display;

private:
    TDiagramList* FList = nullptr;
    bool FSystemTray = true;
};

} // namespace skv
