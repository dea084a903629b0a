/*
 * Keeps the one host that diagram windows ask for services of the main window, and supplies the
 * default answers: posted messages, help and modal boxes.
 */
#include "program/forms/DiagWinHost.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/forms/ClickThruConfirm.h"
#include "program/forms/Help.h"
#include "program/platform/PostedEvents.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QWidget>

namespace skv {

namespace {

// Not owned: whoever sets the host keeps it alive, and callers test for null.
TDiagWinHost* gHost = nullptr;
const char* const BoxCaption = "Skyvane";

} // namespace

TDiagWinHost* DiagWinHost() {
    return gHost;
}

void SetDiagWinHost(TDiagWinHost* host) {
    gHost = host;
}

void TDiagWinHost::CloseMainWindow() {
    PostMessage(MainWindow(), WM_CLOSE_MAIN);
}

// The list disables a diagram it still holds; one without an owner, or no longer in its list, only
// loses its flag.
void TDiagWinHost::DiagramClosedByUser(TDiagram& diagram) {
    TDiagramList* list = diagram.Owner;
    if (list && list->Contains(&diagram))
        list->DisableDiagram(&diagram, false);
    else
        diagram.Enabled = false;
}

void TDiagWinHost::ShowHelp() {
    ShowHelpTopic(QStringLiteral("Contents"));
}

bool TDiagWinHost::AskYesNo(const QString& text) {
    return QMessageBox::question(nullptr, QString::fromLatin1(BoxCaption), text,
                                 QMessageBox::Yes | QMessageBox::No) != QMessageBox::No;
}

// The check box is read even after a cancel.
bool TDiagWinHost::ConfirmClickThrough(bool& alwaysShow) {
    TfrmClickThruConfirm dialog;
    const bool ok = dialog.exec() == QDialog::Accepted;
    alwaysShow = dialog.cbWarn->isChecked();
    return ok;
}

void TMainWindowHost::BringMainForward() {
    // Does nothing when the receiver is gone or is no widget.
    if (auto* w = qobject_cast<QWidget*>(FMain.data())) {
        w->show();
        w->raise();
        w->activateWindow();
    }
}

} // namespace skv
