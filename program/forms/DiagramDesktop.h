// The diagrams on the desktop: their tray icons, their floating windows and the main window
// these talk to. The program makes one once the main window exists and removes it before the
// diagrams go.
#pragma once

#include "program/display/TrayWork.h"
#include "program/forms/DiagWinHost.h"
#include "program/forms/TrayIcons.h"

namespace skv {

class TDiagramList;

class TDiagramDesktop {
public:
    // Installs the tray, the window factory and the main window's host for the diagrams of
    // `list`.
    TDiagramDesktop(QObject* mainWindow, TDiagramList* list);
    ~TDiagramDesktop();
    TDiagramDesktop(const TDiagramDesktop&) = delete;
    TDiagramDesktop& operator=(const TDiagramDesktop&) = delete;

    // Closes every diagram window and removes every tray icon, as the program does at exit.
    void RemoveAll();

    TSystemTrayHost Tray;
    TMainWindowHost Host;
    TTrayDisplay Display;

private:
    TDiagramList* FList = nullptr;
};

} // namespace skv
