/*
 * Decides whether the program may exit and takes the main window apart when it does. A close event
 * goes through RequestClose, which asks the user if the settings want it and then hands over to
 * FCore; the end of the session skips the question. FExitConfirmed carries consent already given,
 * and FCore.Closed() lets repeated requests pass straight through. The teardown stops the timers
 * first and drops the rows and the notifier near the end.
 */
#include "program/forms/MainForm.h"
#include "program/forms/MainFormParts.h"

#include "program/forms/BrowseFolder.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/CountManager.h"
#include "program/forms/AboutBox.h"
#include "program/forms/HotKey.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/LanguageList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/foundation/Trace.h"
#include "program/notify/DiagramConditions.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/Notifier.h"
#include "program/platform/Clock.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace skv {

using namespace mainform;

// ---- closing ---------------------------------------------------------------------------------

bool TMainForm::FormCloseQuery() {
    // FExitConfirmed is also set when the user has agreed to exit after closing the last enabled
    // diagram; without this test the same question would come up again.
    if (!DataRec().ConfirmClose || FExitConfirmed)
        return true;
    return Box(QMessageBox::Question, LoadStrF(sExitQuestion, {Product()}),
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Returns false only when the user declines; a program that is already closed counts as success,
// so callers need no check of their own.
bool TMainForm::RequestClose() {
    if (FCore.Closed())
        return true;
    if (!FormCloseQuery())
        return false;
    FCore.Close(false);
    return true;
}

void TMainForm::closeEvent(QCloseEvent* e) {
    if (FCore.Closed() || RequestClose()) {
        e->accept();
        return;
    }
    // A refusal has to reach Qt as ignore(), or the window would close although the user said No.
    e->ignore();
}

// The window's share of the closing order; the start-up's core then saves the diagrams,
// finishes the statistics, saves the settings and destroys the count manager.
void TMainForm::FormClose() {
    FClosingDown = true;
    // Stopped before the teardown so that no later timeout runs SaveAll on a half-closed program.
    FSaveList.stop();
    FHideTimer.stop();
    if (FEnv.CloseConnections)
        FEnv.CloseConnections();
    if (FEnv.CloseStatistics)
        FEnv.CloseStatistics();
    if (FEnv.RemoveDiagramDisplays)
        FEnv.RemoveDiagramDisplays();
    RemoveProgramIcon();
    FHotKey->Unregister();
    SaveColumnWidths(lvDiagrams);
    // Rows point at diagrams that go with the count manager.
    lvDiagrams->clear();
    // clear() has deleted the row items, so the ListItem pointers would dangle; null makes
    // UpdateRow return early.
    if (FEnv.List)
        for (int i = 0; i < FEnv.List->Count(); ++i)
            FEnv.List->Items(i).ListItem = nullptr;
    FNotifier.reset();
    hide();
}

void TMainForm::OnQueryEndSession() {
    // Set before Close so that a question asked on the way would already count as answered.
    FExitConfirmed = true;
    FCore.Close(true);
}

} // namespace skv
