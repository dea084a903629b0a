#include "program/forms/DiagramDesktop.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/forms/ClickThruConfirm.h"
#include "program/forms/DiagWin.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/LanguageTemplate.h"
#include "program/forms/MainForm.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/StartState.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace skv {

QString NoTrayText() {
    return QStringLiteral("This desktop has no system tray. The diagrams that would show in the "
                          "tray are shown in a small window in the bottom right corner of the "
                          "screen instead.");
}

TDiagramDesktop::TDiagramDesktop(QObject* mainWindow, TDiagramList* list, bool systemTray,
                                 std::function<void(const QString&)> inform)
    : Tray(mainWindow), StandIn(mainWindow), Host(mainWindow), FList(list),
      FSystemTray(systemTray) {
    TDisplayEnv& env = DisplayEnv();
    // Both hosts exist either way; only the chosen one is published, as a raw pointer into this
    // object.
    env.Tray = systemTray ? static_cast<TTrayHost*>(&Tray) : &StandIn;
    if (!systemTray) {
        // The program's own icon (and with it the tray menu) goes to the strip as well.
        if (auto* main = qobject_cast<TMainForm*>(mainWindow))
            main->Tray().SetStandIn(&StandIn);
        if (inform)
            inform(NoTrayText());
        else
            ShowNotice(NoTrayText());
    }
    env.OpenWindow = [](TDiagram& d) { TDiagWin::OpenFor(d); };
    env.LongTips = true; // desktop trays show tips of several lines
    SetDiagWinHost(&Host);
    // A null list is accepted here, in the destructor and in RemoveAll.
    if (FList)
        FList->Display = &Display;
    RegisterWindowFactory(QStringLiteral("frmClickThruConfirm"),
                          [] { return new TfrmClickThruConfirm; });
}

TDiagramDesktop::~TDiagramDesktop() {
    RemoveAll();
    // Takes back the pointer only if it is still this object's, so a Display set by someone else
    // stays.
    if (FList && FList->Display == &Display)
        FList->Display = nullptr;
    if (DiagWinHost() == &Host)
        SetDiagWinHost(nullptr);
    UnregisterWindowFactory(QStringLiteral("frmClickThruConfirm"));
    TDisplayEnv& env = DisplayEnv();
    // Resetting the whole environment also drops OpenWindow and LongTips, which were set along
    // with the tray.
    if (env.Tray == &Tray || env.Tray == &StandIn)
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
