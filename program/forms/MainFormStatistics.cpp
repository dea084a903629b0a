/*
 * Builds the statistics page, moves the statistics store to another folder and switches between
 * the standard and the driver engine. A folder typed or browsed for waits until ApplySettings
 * calls ApplyStatFolder, while an engine chosen in the combo box is switched at once by
 * cbEngineChange. OnSwitchEngine makes the same switch for a posted message, with notices in place
 * of questions. After an attempt both read the engine really running from FEnv.Manager and bring
 * the saved setting, the combo box and the socket controls into line with it.
 */
#include "program/forms/MainForm.h"
#include "program/forms/MainFormParts.h"

#include "program/forms/BrowseFolder.h"
#include "program/forms/DialogHooks.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/display/ApplicationRows.h"
#include "program/engine/CountManager.h"
#include "program/engine/DriverClient.h"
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

// Lays the page out on a grid of three columns, then connects the controls. The period box gets no
// entries here and the path field no text.
QWidget* TMainForm::BuildStatsPage() {
    auto* page = Named(new QWidget, "tbStats");
    auto* layout = new QGridLayout(page);
    layout->addLayout(SectionHeader(page, "lblEngine", QStringLiteral("Engine ")), 0, 0, 1, 3);
    cbEngine = Named(new QComboBox(page), "cbEngine");
    // The order matters: index 0 is the standard engine and 1 the driver engine, and
    // cbEngineChange and OnSwitchEngine use these numbers directly.
    cbEngine->addItems({QStringLiteral("Standard"), QStringLiteral("Sievra\u00AE")});
    // What the second engine is, and where it comes from.
    auto* engineInfo = Named(
        new QLabel(QStringLiteral("Sievra\u00AE is Skyvane's capture service (zetoxd): it counts "
                                  "per service, per filter rule and per connection, and reads "
                                  "Wi-Fi signals. It comes with the skyvane package, or "
                                  "\"tarnbind i\" installs it."),
                   page),
        "lblEngineInfo");
    // Without wrapping, the whole paragraph would be one line and force the page to be very wide.
    engineInfo->setWordWrap(true);
    auto* engineBox = new QVBoxLayout;
    engineBox->addWidget(cbEngine);
    engineBox->addWidget(engineInfo);
    layout->addLayout(engineBox, 1, 0, 1, 3);
    layout->addLayout(SectionHeader(page, "lblStatistics", QStringLiteral("Statistics ")), 2, 0, 1,
                      3);
    cbKeepStatistics =
        Named(new QCheckBox(QStringLiteral("Save diagram &statistics to folder:"), page),
              "cbKeepStatistics");
    layout->addWidget(cbKeepStatistics, 3, 0, 1, 3);
    edtStatPath = Named(new QLineEdit(page), "edtStatPath");
    sbSetPath = Named(new QToolButton(page), "sbSetPath");
    sbSetPath->setText(QStringLiteral("..."));
    layout->addWidget(edtStatPath, 4, 0, 1, 2);
    layout->addWidget(sbSetPath, 4, 2);
    cbStatPeriod = Named(new QComboBox(page), "cbStatPeriod");
    lblStatPeriod = Named(new QLabel(QStringLiteral("Statistics &period:"), page), "lblStatPeriod");
    // The buddy makes the label's mnemonic, Alt+P, move the focus to the period box.
    lblStatPeriod->setBuddy(cbStatPeriod);
    layout->addWidget(lblStatPeriod, 5, 0);
    layout->addWidget(cbStatPeriod, 5, 1, 1, 2);
    btnStats = Named(new QPushButton(QStringLiteral("&Statistics..."), page), "btnStats");
    btnConnlist = Named(new QPushButton(QStringLiteral("&Connections..."), page), "btnConnlist");
    btnApplications =
        Named(new QPushButton(QStringLiteral("&Applications..."), page), "btnApplications");
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(btnStats);
    row->addWidget(btnConnlist);
    row->addWidget(btnApplications);
    layout->addLayout(row, 6, 0, 1, 3);
    cbSockets =
        Named(new QCheckBox(QStringLiteral("Enable socket p&rocessing engine"), page), "cbSockets");
    // The box is hidden and in no layout, yet its check mark counts: ApplySettings compares it
    // with SocketProcessingOn and switches socket processing when they differ.
    cbSockets->setVisible(false);
    cbSockets->setEnabled(false);
    // The empty row 7 takes the spare height, which keeps the rows above together at the top.
    layout->setRowStretch(7, 1);

    // activated is not emitted by setCurrentIndex, so cbEngineChange can put the selection back
    // without starting itself again.
    connect(cbEngine, &QComboBox::activated, this, [this] { cbEngineChange(); });
    // The period is read when the settings are applied; choosing one switches no engine.
    connect(cbKeepStatistics, &QCheckBox::toggled, this, &TMainForm::EnableStatControls);
    // editingFinished comes with Enter and when the field loses the focus, so the text is
    // normalised after typing and not at each key.
    connect(edtStatPath, &QLineEdit::editingFinished, this,
            [this] { edtStatPath->setText(NormaliseStatFolder(edtStatPath->text())); });
    connect(sbSetPath, &QToolButton::clicked, this, [this] {
        const QString chosen = BrowseForFolder(this, LoadStr(sSelectFolder), edtStatPath->text());
        if (chosen.isEmpty())
            return;
        edtStatPath->setText(NormaliseStatFolder(chosen));
        // With the cursor at the end, a path longer than the field shows its last folders.
        edtStatPath->setCursorPosition(edtStatPath->text().size());
        edtStatPath->setFocus();
    });
    // The three buttons only post a message; the window opens from its handler, after the click
    // has been dealt with.
    connect(btnStats, &QPushButton::clicked, this,
            [this] { PostMessage(this, WM_SHOW_STATISTICS); });
    connect(btnConnlist, &QPushButton::clicked, this,
            [this] { PostMessage(this, WM_SHOW_CONNECTIONS); });
    connect(btnApplications, &QPushButton::clicked, this,
            [this] { PostMessage(this, WM_SHOW_APPLICATIONS); });
    return page;
}

// An empty text means the applications window is available. One string decides both state and
// tooltip, so a disabled button shows its reason.
void TMainForm::EnableApplicationsButton() {
    const QString why = ApplicationsUnavailableText(FEnv.Manager);
    btnApplications->setEnabled(why.isEmpty());
    btnApplications->setToolTip(why);
}

// Refreshes the applications button too, so callers need only this one call after the engine or
// socket processing changes. driverMode alone does not enable the connections button; the manager
// must also have socket processing on.
void TMainForm::EnableConnectionsButton(bool driverMode) {
    EnableApplicationsButton();
    // As the menus have it: the daemon lists connections only while it classifies sockets.
    const bool on = driverMode && FEnv.Manager && FEnv.Manager->SocketProcessingOn;
    btnConnlist->setEnabled(on);
    btnConnlist->setToolTip(on ? QString()
                               : QStringLiteral("Needs the Sievra® engine with socket processing"));
    cbSockets->setToolTip(driverMode ? QString()
                                     : QStringLiteral("Socket processing is a part of the "
                                                      "Sievra® engine"));
}

// Connected to toggled of cbKeepStatistics, which also fires when code changes the check mark but
// not when the value stays the same. Code that sets the first state of the page therefore cannot
// count on the signal.
void TMainForm::EnableStatControls(bool on) {
    // The casts give the braced list one element type; with four pointers of different classes the
    // loop would not compile.
    for (QWidget* w : {static_cast<QWidget*>(edtStatPath), static_cast<QWidget*>(sbSetPath),
                       static_cast<QWidget*>(lblStatPeriod), static_cast<QWidget*>(cbStatPeriod)})
        w->setEnabled(on);
}

// Returns true when the folder is unchanged or the switch is complete. On false the store's folder
// and DataRec().StatPath are as before, and the path field has the focus so that the user can
// correct it.
bool TMainForm::ApplyStatFolder() {
    // Typed text is normalised first: confirmed with Enter it may lack its final "/".
    QString folder = NormaliseStatFolder(edtStatPath->text());
    // With a store, the folder it really works in is the one to compare with; the saved path
    // serves only when there is no store.
    const QString current = FEnv.Stats ? FEnv.Stats->Folder() : DataRec().StatPath;
    if (folder == current)
        return true;
    if (folder.isEmpty())
        folder = DefaultStatFolder();
    // Written back before the test below, because StatFolderFailed quotes the text of the field in
    // its message.
    edtStatPath->setText(folder);
    if (!FolderWritable(folder))
        return StatFolderFailed();
    bool move = false;
    // The question comes up only when the current folder holds statistics. Yes moves the files, No
    // switches folders and leaves them where they are, and Cancel gives up the change with the
    // typed path still in the field.
    if (FEnv.Stats && FEnv.Stats->FolderHasStatistics(current)) {
        const auto answer =
            Box(QMessageBox::Question, LoadStr(sOtherStatFolder) + kCrLf + LoadStr(sMoveStatFiles),
                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer == QMessageBox::Cancel) {
            // The page is brought forward before setFocus, since a field on a hidden page could
            // not show that it has the focus.
            pcMain->setCurrentIndex(3);
            edtStatPath->setFocus();
            return false;
        }
        move = answer == QMessageBox::Yes;
    }
    // Override cursors are stacked by Qt, so this one and the restore after SetFolder must run
    // under the same condition.
    if (move)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    // Without a store there is nothing to move and only the setting changes, which counts as
    // success.
    const bool moved = !FEnv.Stats || FEnv.Stats->SetFolder(folder, move);
    if (move)
        QApplication::restoreOverrideCursor();
    // moved can be false only when FEnv.Stats is set, so FilesLeftBehind() below needs no null
    // check of its own.
    if (!moved) {
        // The store stayed in the old folder with every file; so does the setting.
        edtStatPath->setText(current);
        pcMain->setCurrentIndex(3);
        Box(QMessageBox::Warning,
            QStringLiteral("These statistics files could not be moved to %1:").arg(folder) + kCrLf +
                FEnv.Stats->FilesLeftBehind().join(kCrLf) + kCrLf + kCrLf +
                QStringLiteral("The statistics stay in %1.").arg(current),
            QMessageBox::Ok);
        edtStatPath->setFocus();
        return false;
    }
    // The setting follows the store only after SetFolder has succeeded, so the two name the same
    // folder.
    DataRec().StatPath = folder;
    return true;
}

// The result is always false, which lets ApplyStatFolder return the call directly.
bool TMainForm::StatFolderFailed() {
    pcMain->setCurrentIndex(3);
    Box(QMessageBox::Warning,
        LoadStrF(sCantWrite, {QLatin1Char('"') + edtStatPath->text() + QLatin1Char('"')}) + kCrLf +
            kCrLf + LoadStr(sSelectOtherFolder),
        QMessageBox::Ok);
    edtStatPath->setFocus();
    return false;
}

// ---- the engine ------------------------------------------------------------------------------

void TMainForm::cbEngineChange() {
    // Runs after the user has picked an engine, so the combo box already shows the wish and not
    // the fact. Each refusal or failure below puts the index back.
    const int index = cbEngine->currentIndex();
    // While the daemon is away the engine running (standard) and the one saved (driver)
    // differ: asking for driver mode then switches, asking for standard mode ends the wait.
    const bool running = FEnv.Manager ? FEnv.Manager->DriverMode : DataRec().UseDriver;
    // Example: standard running, driver saved. Index 1 goes on because running is false, and index
    // 0 goes on because UseDriver is true. With standard both running and saved, index 0 returns
    // here.
    if (index == 1 ? running : !running && !DataRec().UseDriver)
        return;
    if (FEnv.CloseConnections)
        FEnv.CloseConnections();
    if (FEnv.CloseStatistics)
        FEnv.CloseStatistics();
    if (index == 1) {
        // The order of the tests matters: FEnv.Manager is checked before HasIfTable is read, and
        // DriverReachable is asked only when no service is installed. A daemon that answers is
        // enough even without an installed service.
        const bool usable =
            DriverUsable() && !StartState().NoDriverSwitch && FEnv.Manager &&
            FEnv.Manager->HasIfTable && FEnv.SetDriverMode &&
            (DriverServiceInstalled() || (FEnv.DriverReachable && FEnv.DriverReachable()));
        if (!usable) {
            EngineCannotStart();
            cbEngine->setCurrentIndex(0);
            return;
        }
    } else if (Box(QMessageBox::Question,
                   LoadStr(sStandardWarning) + kCrLf + kCrLf + LoadStr(sStandardQuestion),
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        // Index 0 gets this far only when the driver engine is running or saved, so 1 is the
        // selection to return to.
        cbEngine->setCurrentIndex(1);
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString progress = FEnv.SetDriverMode ? FEnv.SetDriverMode(index != 0) : QString();
    QApplication::restoreOverrideCursor();
    // Success is judged by the manager's mode, not by the returned text, which serves only as the
    // detail in the error message.
    const bool driver = FEnv.Manager && FEnv.Manager->DriverMode;
    if (driver != (index != 0)) {
        cbEngine->setCurrentIndex(driver ? 1 : 0);
        // A user outside the socket's group is told how to get in.
        const QString hint =
            FEnv.Manager && FEnv.Manager->DriverAccessDenied()
                ? kCrLf + kCrLf + LoadStrF(sDriverAccessDenied, {qEnvironmentVariable("USER")})
                : QString();
        Box(QMessageBox::Warning,
            LoadStr(sSwitchError) + kCrLf + QStringLiteral("(#%1)").arg(progress) + hint,
            QMessageBox::Ok);
    }
    // Stores the engine that runs, not the one asked for: if driver mode was chosen but did not
    // start, false is stored.
    DataRec().UseDriver = driver;
    EnableConnectionsButton(driver);
    cbSockets->setEnabled(driver);
    // Takes the manager's state, so that the next ApplySettings finds no difference and leaves
    // socket processing alone.
    cbSockets->setChecked(FEnv.Manager && FEnv.Manager->SocketProcessingOn);
}

// Handles kWmSwitchEngine. The steps are those of cbEngineChange, but there is no confirmation,
// and the checks come before any window is closed.
void TMainForm::OnSwitchEngine(bool driverMode) {
    // Asked by a second start ("/DRIVER", "/STANDARD"): the user chose on the command line, so
    // nothing is asked; what goes wrong is a notice, and counting goes on while it is open.
    const bool running = FEnv.Manager ? FEnv.Manager->DriverMode : DataRec().UseDriver;
    // Both the running and the saved engine must match. While the daemon is away, with standard
    // running and driver saved, either request therefore goes on.
    if (driverMode == running && driverMode == DataRec().UseDriver)
        return;
    Trace(QStringLiteral("Engine switch asked by a second start: %1")
              .arg(driverMode ? QStringLiteral("driver mode") : QStringLiteral("standard mode")));
    if (driverMode &&
        !(DriverUsable() && !StartState().NoDriverSwitch && FEnv.Manager &&
          FEnv.Manager->HasIfTable && FEnv.SetDriverMode &&
          (DriverServiceInstalled() || (FEnv.DriverReachable && FEnv.DriverReachable())))) {
        Trace(QStringLiteral("Engine switch failed: the capture service cannot start"));
        ShowNotice(LoadStr(sCantStart));
        return;
    }
    if (FEnv.CloseConnections)
        FEnv.CloseConnections();
    if (FEnv.CloseStatistics)
        FEnv.CloseStatistics();
    const QString progress = FEnv.SetDriverMode ? FEnv.SetDriverMode(driverMode) : QString();
    const bool driver = FEnv.Manager && FEnv.Manager->DriverMode;
    if (driver != driverMode) {
        Trace(QStringLiteral("Engine switch failed (#%1)").arg(progress));
        const QString hint =
            FEnv.Manager && FEnv.Manager->DriverAccessDenied()
                ? kCrLf + kCrLf + LoadStrF(sDriverAccessDenied, {qEnvironmentVariable("USER")})
                : QString();
        ShowNotice(LoadStr(sSwitchError) + kCrLf + QStringLiteral("(#%1)").arg(progress) + hint);
    }
    DataRec().UseDriver = driver;
    // Set on success as well, because the request did not come from the combo box and its
    // selection may be out of date.
    cbEngine->setCurrentIndex(driver ? 1 : 0);
    EnableConnectionsButton(driver);
    cbSockets->setEnabled(driver);
    cbSockets->setChecked(FEnv.Manager && FEnv.Manager->SocketProcessingOn);
}

// Gives the first reason that applies, from the most specific to the most general. The
// command-line switch comes first, since with it set no installation would help.
void TMainForm::EngineCannotStart() {
    QString reason;
    const TOsProfile& os = OsProfile();
    // Of the NT line, major version 4 is reported as not supported and 5 passes on to the next
    // test. Causes with no text of their own, such as HasIfTable being false while the service is
    // installed, end in the reinstall advice.
    if (StartState().NoDriverSwitch)
        reason = LoadStrF(sNoDriverSwitch, {QStringLiteral("'/NODRIVER'")});
    else if ((os.Is9x && !os.Is98Plus) || (os.IsNT && os.NTMajor < 5))
        reason = LoadStr(sNotSupported);
    else if (!DriverServiceInstalled())
        reason = QStringLiteral("The Sievra\u00AE capture service is not installed. Install the "
                                "skyvane package, or run \"tarnbind i\" as root.");
    else
        reason = LoadStr(sReinstall);
    Box(QMessageBox::Warning, LoadStr(sCantStart) + kCrLf + reason, QMessageBox::Ok);
}

} // namespace skv
