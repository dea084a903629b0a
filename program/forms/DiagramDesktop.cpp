#include "program/forms/DiagramDesktop.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/forms/ClickThruConfirm.h"
#include "program/forms/DiagWin.h"
#include "program/forms/LanguageTemplate.h"

#include <QCoreApplication>

namespace skv {

TDiagramDesktop::TDiagramDesktop(QObject* mainWindow, TDiagramList* list)
    : Tray(mainWindow), Host(mainWindow), FList(list) {
    TDisplayEnv& env = DisplayEnv();
    env.Tray = &Tray;
    env.OpenWindow = [](TDiagram& d) { TDiagWin::OpenFor(d); };
    env.LongTips = true; // desktop trays show tips of several lines
    SetDiagWinHost(&Host);
    if (FList)
        FList->Display = &Display;
    RegisterWindowFactory(QStringLiteral("frmClickThruConfirm"),
                          [] { return new TfrmClickThruConfirm; });
}

TDiagramDesktop::~TDiagramDesktop() {
    RemoveAll();
    if (FList && FList->Display == &Display)
        FList->Display = nullptr;
    if (DiagWinHost() == &Host)
        SetDiagWinHost(nullptr);
    TDisplayEnv& env = DisplayEnv();
    if (env.Tray == &Tray)
        env = TDisplayEnv{};
}

void TDiagramDesktop::RemoveAll() {
    Host.Exiting = true;
    for (int i = 0; FList && i < FList->Count(); ++i)
        RemoveIcons(FList->Items(i));
    // Closed windows free themselves once the events are processed; the diagrams they showed
    // may go right after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace skv
