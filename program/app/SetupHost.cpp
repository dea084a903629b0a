// The program as its own setup and uninstaller: the wizard's and the removal's wiring to the
// package in the program file, the settings, the capture service and the running monitor.
#include "program/app/AppHost.h"

#include "driver/install/ServiceControl.h"

#include "program/engine/DriverClient.h"
#include "program/engine/DriverInstaller.h"
#include "program/forms/InstallDialog.h"
#include "program/forms/LanguageWindows.h"
#include "program/foundation/LanguageList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"
#include "program/foundation/Trace.h"
#include "program/setup/RunningInstance.h"
#include "program/setup/Uninstaller.h"
#include "setup/Unpack.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace skv {

namespace {

constexpr const char* kDefaultLanguage = "skv2_en.int";
constexpr int kStrDeleteSettings = 190;
constexpr int kMonitorEndMs = 10000; // how long removal waits for the running monitor

// The stored choice, or "skv2_en.int" when the setting is empty. TStartup::MainBlock falls back
// the same way with its own constant, so the two must stay equal for boxes and program texts to
// agree on the language.
QString CurrentLanguage() {
    const QString language = ReadSetting(QStringLiteral("CurrentLanguage"));
    return language.isEmpty() ? QString::fromLatin1(kDefaultLanguage) : language;
}

// The texts as they stand before any window exists: the current language file read as an INI
// file over the built-in English.
TSetupTexts EarlyTexts() {
    TSetupTexts texts;
    texts.LoadLanguage(StartState().ProgramFolder, CurrentLanguage());
    return texts;
}

// Blocks the calling thread without running the event loop. It is also handed to
// EndRunningInstance as its way of waiting.
void Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The service may be changed here: root does it directly, anyone else through pkexec when the
// session has it.
bool MayChangeService() {
    if (::geteuid() == 0)
        return true;
    // Only looks for an executable pkexec in two fixed places. True therefore means that asking
    // for the right is possible, not that it will be granted; a refusal shows later as a failed
    // service change.
    for (const char* dir : {"/usr/bin/pkexec", "/bin/pkexec"})
        if (::access(dir, X_OK) == 0)
            return true;
    return false;
}

// The parameter byDefault is both the preselected button and the whole answer of a "/S" run, which
// shows no box. Removal passes true for its first question and so goes ahead unattended; the
// reboot question passes false, so an unattended run does not restart the machine. Any result
// other than Yes counts as no.
bool Ask(QMessageBox::Icon icon, const QString& caption, const QString& text, bool byDefault) {
    if (StartState().Silent)
        return byDefault;
    QMessageBox box(icon, caption, text, QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(byDefault ? QMessageBox::Yes : QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Unattended runs get the message on standard error, with the caption trimmed because some
// captions may carry padding blanks.
void Tell(QMessageBox::Icon icon, const QString& caption, const QString& text) {
    if (StartState().Silent) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption.trimmed()), qPrintable(text));
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok);
    box.exec();
}

// Lends the action a driver environment made of raw pointers to locals of this function. The
// action must finish its work before it returns and must not keep the environment, since client,
// service and runner end with this call.
template <class TAction> bool WithDriverService(TAction action) {
    TDriverClientOptions options = DefaultDriverClientOptions();
    TDriverClient client(options);
    TClientDriverService service(client, options.StopService);
    TTarnbindRunner runner;
    TDriverInstallEnv env;
    env.Service = &service;
    env.Runner = &runner;
    return action(std::move(env));
}

} // namespace

bool TAppHost::IsSetupMode() {
    // Opened on the first call and kept, because RunSetup takes the package and its modified time
    // from the same object. RunSetup does not check FPackage, so this method has to run first;
    // TStartup::MainBlock calls it before choosing setup.
    if (!FPackage)
        FPackage = std::make_unique<setup::TPackageFile>("/proc/self/exe");
    return FPackage->HasPackage();
}

// Fills the wizard's callbacks, runs it modally and leaves the result in StartState().SetupFailed,
// which MainBlock turns into the exit code. An interactive cancel with no failed installation
// leaves it false, hence code 0; the same end under "/S" gives 1.
void TAppHost::RunSetup(const TProductInfo& info) {
    const std::filesystem::path folder = StartState().ProgramFolder;
    TInstallDialogEnv env;
    env.Info = info;
    env.Texts = EarlyTexts();
    env.Folder =
        StartState().SetupFolder.isEmpty() ? DefaultInstallFolder() : StartState().SetupFolder;
    env.Languages = ListLanguages(folder, CurrentLanguage());
    env.NoDriver = StartState().NoDriverSwitch;
    env.AnotherUserRunning = StartState().AnotherUserRunning;
    env.Unattended = StartState().Silent;
    env.ChooseLanguage = [folder](const QString& file) {
        // Written before anything is installed, so the installed program starts in it.
        WriteSetting(QStringLiteral("CurrentLanguage"), file);
        // The language is loaded twice for two readers: LoadLanguageFile for the program's own
        // language loading, and a fresh TSetupTexts, returned to the wizard for its pages.
        LoadLanguageFile(folder, file);
        TSetupTexts texts;
        texts.LoadLanguage(folder, file);
        return texts;
    };
    // Captured by reference in the Install callback. That holds because the dialog owning the
    // callback is a local declared later, so it is destroyed before this flag.
    bool installFailed = false;
    env.Install = [this, info,
                   &installFailed](const TInstallChoices& choices,
                                   const std::function<void(const QString&, int, int)>& progress) {
        TInstallEnv install;
        install.Package = FPackage->Package();
        install.ModifiedTime = FPackage->ModifiedTime();
        install.Info = info;
        install.Progress = progress;
        install.InstallService = [](const std::filesystem::path& target) {
            // Tested before any driver object is made, so that a missing right is told apart from
            // an attempt that went wrong: NotAllowed against Failed.
            if (!MayChangeService())
                return TServiceResult::NotAllowed;
            const bool ok = WithDriverService(
                [&](TDriverInstallEnv e) { return InstallDriver(target, std::move(e)); });
            return ok ? TServiceResult::Installed : TServiceResult::Failed;
        };
        TInstallOutcome outcome = RunInstallation(choices, install);
        if (!outcome.Ok) {
            installFailed = true;
            Trace(QStringLiteral("Setup failed: ") + QString::fromStdString(outcome.Error));
            if (StartState().Silent)
                std::fprintf(stderr, "Skyvane setup: %s\n", outcome.Error.c_str());
        }
        return outcome;
    };
    env.MonitorRunning = [] { return RunningInstancePid().has_value(); };
    env.CloseMonitor = [] {
        const auto pid = RunningInstancePid();
        // No running monitor counts as closed. Otherwise the answer is whether the process ended
        // within EndRunningInstance's own default wait, as no limit is passed here.
        return !pid || EndRunningInstance(*pid, Pause);
    };
    env.StartProgram = [info](const std::filesystem::path& target) {
        // The path is the chosen folder joined with the program's file name: "/opt/x" and "skv"
        // give "/opt/x/skv". The same folder becomes the working directory.
        const QString program =
            QString::fromStdString((target / info.ProgramFile.toStdString()).string());
        // Detached from setup's own output: it outlives setup and whatever read setup's output.
        QProcess process;
        process.setProgram(program);
        process.setWorkingDirectory(QString::fromStdString(target.string()));
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.startDetached();
    };
    env.BrowseFolder = [](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(nullptr, title, start);
    };
    TdlgInstall dialog(std::move(env));
    dialog.exec();
    if (!dialog.Outcome().Ok && dialog.result() == QDialog::Accepted)
        Trace(QStringLiteral("Setup ended without installing"));
    // Unattended, nobody cancels: any end without the Finish page is a failure.
    StartState().SetupFailed =
        installFailed || (StartState().Silent && dialog.result() != QDialog::Accepted);
}

// Decides whether removal may start, and ends the running monitor on the way. A plain "no" leaves
// SetupFailed alone and the exit code at 0; the two refusals below set it, so that scripts see 1.
bool TAppHost::ConfirmUninstall(const TProductInfo& info) {
    const TSetupTexts texts = EarlyTexts();
    const QStringList name{ProductVersionName()};
    const QString caption = texts.Text(TSetupText::UninstallCaption, name);
    // Equal to the boxes' caption, so the desktop's "title - application" form shows it once.
    QGuiApplication::setApplicationDisplayName(caption);
    if (!Ask(QMessageBox::Question, caption, texts.Text(TSetupText::RemoveQuestion, name), true))
        return false;
    const QString product = info.ProductName;
    // Checked before the monitor is ended, so a removal refused for this reason leaves this user's
    // monitor running.
    if (StartState().AnotherUserRunning) {
        Tell(QMessageBox::Warning, caption,
             texts.Text(TSetupText::AnotherUserRemove, {product, QStringLiteral("\n"), product}));
        StartState().SetupFailed = true;
        return false;
    }
    // Reached only after the user agreed, so declining does not stop the monitor. No pid means
    // nothing to wait for; a pid gets up to 10000 ms, which the message below shows as 10 seconds.
    if (const auto pid = RunningInstancePid();
        pid && !EndRunningInstance(*pid, Pause, kMonitorEndMs)) {
        Trace(QStringLiteral("The running monitor did not end"));
        Tell(QMessageBox::Warning, product,
             texts.Text(TSetupText::MonitorNotEnded,
                        {product, QString::number(kMonitorEndMs / 1000), product}));
        StartState().SetupFailed = true;
        return false;
    }
    return true;
}

void TAppHost::RunUninstall(const TProductInfo& info) {
    const TSetupTexts texts = EarlyTexts();
    const QStringList name{ProductVersionName()};
    const QString caption = texts.Text(TSetupText::UninstallCaption, name);
    // LoadStrF below reads the string table, not the setup texts, so the built-in strings must be
    // there before the question is put together.
    StringTable().FillBuiltInIfEmpty();
    TUninstallEnv env;
    env.Info = info;
    env.ProgramFolder = StartState().ProgramFolder;
    env.NoDriver = StartState().NoDriverSwitch;
    // Asked before anything is removed, since RunRemoval takes the answer in its environment.
    // Under "/S" the default applies and the settings are deleted.
    env.DeleteSettings = Ask(QMessageBox::Information, caption,
                             LoadStrF(kStrDeleteSettings, {info.ProductName}), true);
    env.RemoveService = [](const std::filesystem::path& folder) {
        install::SpawnRunner runner;
        // Comes before the permission test: with no service installed, a user who has neither root
        // nor pkexec still gets a success here instead of a failure.
        if (!install::ServiceControl({}, runner).IsInstalled())
            return true; // nothing to remove
        if (!MayChangeService())
            return false;
        return WithDriverService(
            [&](TDriverInstallEnv e) { return UninstallDriver(folder, std::move(e)); });
    };
    const TUninstallOutcome outcome = RunRemoval(env);
    Pause(1000); // lets the desktop notice the entries that went
    // Only the wish is recorded. TStartup::ExitSteps asks for the restart later, once the marker
    // is written and the locks are released.
    if (StartState().RebootNeeded) {
        StartState().RebootNow =
            Ask(QMessageBox::Question, caption, texts.Text(TSetupText::RebootQuestion), false);
        return;
    }
    // "Successfully removed" only when it was: otherwise the list of what stayed.
    QString text = texts.Text(TSetupText::Removed, name);
    // Each item is preceded by a line break, so "a" and "b" become "\na\nb" and the list starts
    // below the sentence it is put into.
    if (!outcome.LeftBehind.empty()) {
        QString list;
        for (const std::string& item : outcome.LeftBehind)
            list += QStringLiteral("\n") + QString::fromStdString(item);
        text = texts.Text(TSetupText::LeftBehind, {list});
    }
    Tell(outcome.LeftBehind.empty() ? QMessageBox::Information : QMessageBox::Warning, caption,
         text);
    // Anything left behind makes the exit code 1, even though the rest was removed.
    StartState().SetupFailed = !outcome.LeftBehind.empty();
}

} // namespace skv
