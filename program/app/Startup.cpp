/*
 * Takes the program from its command line to its exit code, leaving windows, engine and setup work
 * to the host. Run goes through Initialise, MainBlock and ExitSteps in that order, and every
 * return from MainBlock, early or late, still passes through ExitSteps. The steps share their
 * findings through StartState: the guard's Stop ends MainBlock at once, SetupFailed becomes the
 * exit code of setup and removal, and the reboot flags are acted on last.
 */
#include "program/app/Startup.h"

#include "program/app/StaleFiles.h"
#include "program/app/StartupReboot.h"
#include "program/foundation/Settings.h"
#include "program/foundation/Trace.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"

namespace skv {

namespace {

constexpr const char* kDefaultLanguage = "skv2_en.int";
constexpr const char* kMenuFolder = "Corvantis Skyvane";
constexpr const char* kProgramFile = "skv";
constexpr int kStrDescription = 258;
constexpr int kStrAnotherUser = 253;
constexpr int kStrSievraWarning[] = {249, 250, 251, 252};
const QString kCrLf = QStringLiteral("\r\n");

} // namespace

TStartSwitches TStartSwitches::Parse(const QStringList& args) {
    TStartSwitches s;
    struct TSwitch {
        const char* Text;
        // A pointer to member ties each text to its flag, so a new switch needs only a field and a
        // row.
        bool TStartSwitches::*Flag;
    };
    static constexpr TSwitch kSwitches[] = {
        {"/L", &TStartSwitches::Trace},
        {"/NODRIVER", &TStartSwitches::NoDriver},
        {"/STOP", &TStartSwitches::Stop},
        {"/INTL", &TStartSwitches::Intl},
        {"/UnInstall", &TStartSwitches::Uninstall},
        {"/suicide", &TStartSwitches::Suicide},
        {"/S", &TStartSwitches::Silent},
        {"/DRIVER", &TStartSwitches::Driver},
        {"/STANDARD", &TStartSwitches::Standard},
    };
    for (const QString& arg : args) {
        // The match is exact and case-sensitive: "/S" sets Silent, "/s" does nothing, and unknown
        // arguments are passed over.
        for (const auto& sw : kSwitches)
            if (arg == QLatin1String(sw.Text))
                s.*sw.Flag = true;
        // "/D=/opt/x" gives "/opt/x". When it is repeated, the last one wins.
        if (arg.startsWith(QLatin1String("/D=")))
            s.Destination = arg.mid(3);
    }
    return s;
}

TStartup::TStartup(TStartupHost& host, const QStringList& args)
    : FHost(host), FSwitches(TStartSwitches::Parse(args)) {}

TStartup::~TStartup() = default;

int TStartup::Run() {
    Initialise();
    int code = MainBlock();
    ExitSteps();
    return code;
}

void TStartup::Initialise() {
    // The driver client's share: its lock and the pending-reboot marker.
    AcquireDriverLock();
    // Has to precede StartGuard, which reads it. The guard runs before the switches reach
    // StartState and therefore looks at FSwitches itself.
    StartState().RebootPending = RebootMarkerPresent();
    StartGuard();
    // The operating-system profile is fixed for Linux; the engine default follows from it.
    DataRec().UseDriver = DefaultUseDriver();
    StartState().TraceSwitch = FSwitches.Trace;
    StartState().NoDriverSwitch = FSwitches.NoDriver;
    StartState().StopDriverSwitch = FSwitches.Stop;
    StartState().IntlSwitch = FSwitches.Intl;
    StartState().Silent = FSwitches.Silent;
    StartState().SetupFolder = FSwitches.Destination;
    SetTraceEnabled(FSwitches.Trace);
}

void TStartup::StartGuard() {
    // Tested first, so a pending reboot does not hold up this path.
    if (FSwitches.Suicide) {
        FHost.RemoveProgram();
        StartState().Stop = true;
        return;
    }
    // A pending reboot stops both setup and normal runs, but lets removal through.
    if (StartState().RebootPending && !FSwitches.Uninstall) {
        const QString product = ProductVersionName();
        if (FHost.IsSetupMode())
            FHost.ShowWarning(
                QStringLiteral("%1 Setup").arg(product),
                QStringLiteral("Please reboot system before installing %1").arg(product));
        else
            FHost.ShowWarning(
                QStringLiteral(" Skyvane"),
                QStringLiteral("Please reboot system before running %1").arg(product));
        StartState().Stop = true;
        return;
    }
    // The lock's answer is stored as it comes: true makes MainBlock warn and end, and makes
    // ConfirmUninstall refuse.
    if (OsProfile().IsNT)
        StartState().AnotherUserRunning = FMachineLock.Acquire();
}

int TStartup::MainBlock() {
    if (StartState().Stop)
        return 0;
    StartState().SetupMode = FHost.IsSetupMode();
    StartState().ProgramFolder = ProgramFolder();
    Trace(QStringLiteral("Start"));

    QString language = ReadSetting(QStringLiteral("CurrentLanguage"));
    if (language.isEmpty())
        language = QString::fromLatin1(kDefaultLanguage);
    // Must come before the product info below, whose description is read through FHost.Text.
    FHost.LoadLanguage(StartState().ProgramFolder, language);
    Trace(QStringLiteral("1"));

    const TProductInfo info{QString::fromLatin1(kProductName), QString::fromLatin1(kProgramFile),
                            QString::fromLatin1(kMenuFolder), FHost.Text(kStrDescription)};
    Trace(QStringLiteral("2"));

    StartState().UninstallMode = FSwitches.Uninstall;
    // Setup and removal end with a non-zero code when they failed (scripts of "/S" runs).
    const auto setupCode = [] { return StartState().SetupFailed ? 1 : 0; };
    if (StartState().UninstallMode && !FHost.ConfirmUninstall(info))
        return setupCode();
    Trace(QStringLiteral("3"));

    // Setup and removal both return before the instance is claimed, so neither takes over as the
    // running monitor nor hands its start to one.
    if (StartState().SetupMode) {
        FHost.RunSetup(info);
        return setupCode();
    }
    Trace(QStringLiteral("4"));
    if (StartState().UninstallMode) {
        FHost.RunUninstall(info);
        return setupCode();
    }

    Trace(QStringLiteral("5"));
    // "/STANDARD" wins over "/DRIVER" here just as in ChooseEngine, so a running instance is asked
    // for the same engine a first start would choose.
    const TInstanceMessage handOver = FSwitches.Standard ? EngineSwitchMessage(false)
                                      : FSwitches.Driver ? EngineSwitchMessage(true)
                                                         : SecondStartMessage();
    // Only First goes on. An unreachable instance also ends this start, with code 0, so that two
    // do not run side by side.
    switch (FInstance.Claim(FHandOverTimeout, handOver)) {
    case TInstanceState::First:
        break;
    case TInstanceState::HandedOver:
        Trace(QStringLiteral("Handed over to the running instance"));
        return 0;
    case TInstanceState::Unreachable:
        Trace(QStringLiteral("The running instance did not answer"));
        return 0;
    }

    Trace(QStringLiteral("6"));
    // Placed after the claim, so a second start by the same user is handed over before this
    // warning can appear.
    if (StartState().AnotherUserRunning) {
        const QString product = QString::fromLatin1(kProductName);
        FHost.ShowWarning(product, FHost.Text(kStrAnotherUser, {product}));
        return 0;
    }

    // Only this instance writes the user's files from now on: what a killed one left goes.
    RemoveStaleTempFiles();
    Trace(QStringLiteral("7"));
    const QString splash = ReadSetting(QStringLiteral("DisplaySplash"));
    // An unset value shows the splash. Otherwise only the exact text "TRUE" does; "true" hides it.
    if (splash.isEmpty() || splash == QLatin1String("TRUE"))
        FHost.ShowSplash();
    FHost.InitApplication();
    LoadSettings();

    bool requested = false;
    ChooseEngine(requested);
    // A failure caused by a termination request is an orderly end and gives 0; any other gives 1.
    if (!FHost.CreateCountManager(DataRec().UseDriver))
        return FHost.TerminationRequested() ? 0 : 1;
    // Warns only when the driver was wanted, the engine runs without it, and UseDriverAbsent is
    // not set.
    if (requested && !FHost.CountManagerDriverMode() && !DataRec().UseDriverAbsent &&
        !FHost.TerminationRequested()) {
        const QStringList product{QString::fromLatin1(kProductName)};
        const auto& w = kStrSievraWarning;
        FHost.ShowWarning(product.front(), FHost.Text(w[0], product) + kCrLf +
                                               FHost.Text(w[1], product) + kCrLf + kCrLf +
                                               FHost.Text(w[2], product) + kCrLf +
                                               FHost.Text(w[3], product));
    }

    if (FHost.TerminationRequested()) {
        FHost.DestroyCountManager(); // saves what it holds
        return 0;
    }
    QObject* mainWindow = FHost.CreateMainWindow();
    // Set only now because the receiver is the main window, which did not exist when the instance
    // was claimed.
    if (TInstanceServer* server = FInstance.Server())
        server->SetReceiver(mainWindow);
    // Follows CreateMainWindow because the host attaches the store to that window and makes it the
    // quota timer's parent.
    FHost.CreateStatistics();
    FHost.TranslateMainWindow();
    return FHost.RunMessageLoop();
}

void TStartup::ChooseEngine(bool& requested) {
    TDataRec& rec = DataRec();
    if (FSwitches.Driver)
        rec.UseDriver = true;
    // Comes second so that it overrides "/DRIVER": with both "/DRIVER" and "/STANDARD" the result
    // is false.
    if (StartState().NoDriverSwitch || FSwitches.Standard)
        rec.UseDriver = false;
    // Noted before the usability test. With "/DRIVER" and no usable driver, requested stays true
    // while UseDriver falls to false, and MainBlock can tell the user about the difference.
    requested = rec.UseDriver;
    if (rec.UseDriver && !DriverUsable())
        rec.UseDriver = false;
}

void TStartup::ExitSteps() {
    // The statistics engine keeps no lock file of its own, so there is none to delete here.
    if (StartState().RebootNeeded && !RebootMarkerPresent())
        AddRebootMarker();
    // The locks go after the marker is written, so the next start to acquire them can already find
    // it, and before the restart is requested.
    FInstance.Release();
    FMachineLock.Release();
    DriverLock().Release();
    if (StartState().RebootNow)
        FHost.RequestReboot();
}

} // namespace skv
