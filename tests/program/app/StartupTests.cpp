/*
 * Runs the whole start sequence against a fake host and compares the host's log with the steps a
 * given start should reach. The fixture resets the process-wide state and supplies a temporary
 * home, a secret store and the host. A test then prepares settings, a reboot marker, locks or host
 * flags, calls Run with the switches, and reads Host.Log, StartState or the trace file. That
 * preparation has to come before Run, and a second Run in the same test needs another reset,
 * because the state and the log outlive a run.
 */
#include "tests/support/StartupTestSupport.h"

#include "program/app/StartupReboot.h"
#include "program/foundation/Trace.h"
#include "program/platform/Clock.h"
#include "program/platform/SingleInstance.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace skv {
namespace {

using testing::TFakeHost;
using testing::TTempHome;
using TLog = std::vector<std::string>;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ResetProcessState(Secrets); }
    // Secrets is destroyed with the fixture soon after this, so the process-wide pointer to a
    // store is cleared first. Tracing and the clock go back as well, so that a run with /L or a
    // manual clock does not carry over into the next test.
    void TearDown() override {
        SetSecretStore(nullptr);
        SetTraceEnabled(false);
        SetClock(nullptr);
    }
    // Builds a new TStartup for each call, so that only Host, the files in the home and the
    // process-wide state connect two runs. The 200 ms limit is set before Run and keeps the wait
    // for an instance that never answers short.
    int Run(const QStringList& args) {
        TStartup startup(Host, args);
        startup.SetHandOverTimeout(std::chrono::milliseconds(200));
        return startup.Run();
    }
    // Declared first, so the temporary home is constructed before Secrets and Host and destroyed
    // after them.
    TTempHome Home;
    TSessionSecretStore Secrets;
    TFakeHost Host;
};

// Holds a lock file the way another process would (flock is per open file).
std::unique_ptr<TProcessLock> HoldLock(const std::filesystem::path& file,
                                       std::optional<std::string> holder = std::nullopt) {
    // The caller must keep the returned object for as long as the lock is to be held. Without a
    // holder, the file's content stays as TryAcquire left it.
    auto lock = std::make_unique<TProcessLock>();
    EXPECT_EQ(lock->TryAcquire(file, true), TProcessLock::TResult::Acquired);
    if (holder) {
        // pwrite replaces only the bytes it covers, so older content has to go first: "?" written
        // over "1000\n" would otherwise read "?000\n".
        EXPECT_EQ(::ftruncate(lock->Fd(), 0), 0);
        EXPECT_EQ(::pwrite(lock->Fd(), holder->data(), holder->size(), 0), ssize_t(holder->size()));
    }
    return lock;
}

// Writes the boot id by hand, which lets a row pretend the marker came from another boot. The
// temporary stream closes at the end of the statement, so the line is in the file before Run looks
// for it.
void WriteMarker(const std::string& bootId) {
    std::ofstream(RebootMarkerFile()) << bootId << "\n";
}

const std::string kSievraWarning = "warning Skyvane|<249:Skyvane>\r\n<250:Skyvane>\r\n\r\n"
                                   "<251:Skyvane>\r\n<252:Skyvane>";

// Builds the log of a start that gets as far as the event loop. A warning belongs after the count
// manager and before the main window, so a warning logged at any other point fails the comparison.
TLog NormalRun(bool splash, const std::string& countManager,
               std::optional<std::string> warning = std::nullopt) {
    TLog log{"language skv2_en.int"};
    if (splash)
        log.push_back("splash");
    log.push_back("init");
    log.push_back(countManager);
    if (warning)
        log.push_back(*warning);
    for (const char* s : {"main window", "statistics", "translate", "loop"})
        log.push_back(s);
    return log;
}

TEST_F(StartupTest, StartPaths) {
    // Current is written through AddRebootMarker and Stale through WriteMarker; None leaves the
    // file absent.
    enum TMarker { None, Current, Stale };
    // The defaults describe a plain first run, so a row names just what differs from it.
    // Designated initializers must follow the order of declaration, which matters when a field is
    // added or moved.
    struct TCase {
        const char* Name;
        QStringList Args = {};
        std::vector<std::pair<const char*, const char*>> Settings = {};
        TMarker Marker = None;
        bool SetupMode = false;
        bool DriverMode = false;
        bool DriverLockTaken = false;
        std::optional<std::string> MachineHolder = {}; // the machine lock held, with this content
        TLog Expected;
    };
    // The holder is stored as the effective user id and a line feed, for example "1000\n" for user
    // 1000. The row that uses it shows that a lock of the same user does not stop the start.
    const std::string self = std::to_string(::geteuid()) + "\n";
    const TLog normal = NormalRun(true, "count manager 1");
    const TLog noSplash = NormalRun(false, "count manager 1");
    // The language is loaded before the machine lock is judged, since the warning follows it and
    // neither splash nor init appears.
    const TLog anotherUser = {"language skv2_en.int", "warning Skyvane|<253:Skyvane>"};
    TLog german = normal;
    german.front() = "language skv2_de.int";
    // With UseDriver TRUE and no driver mode in the host, the count manager still gets 1 and a
    // warning follows. A taken driver lock turns that into 0 with the same warning, while
    // /NODRIVER or /STANDARD gives 0 without one. /STANDARD wins when /DRIVER is given too. A
    // current reboot marker stops the monitor and setup before the language is loaded, but not an
    // uninstall.
    const TCase cases[] = {
        {.Name = "first run", .Expected = normal},
        {.Name = "reboot pending, monitor",
         .Marker = Current,
         .Expected = {"warning  Skyvane|Please reboot system before running Skyvane 2.2"}},
        {.Name = "reboot pending, setup",
         .Marker = Current,
         .SetupMode = true,
         .Expected =
             {"warning Skyvane 2.2 Setup|Please reboot system before installing Skyvane 2.2"}},
        {.Name = "reboot pending, uninstall",
         .Args = {"/UnInstall"},
         .Marker = Current,
         .Expected = {"language skv2_en.int", "confirm uninstall", "uninstall"}},
        {.Name = "marker of an earlier boot", .Marker = Stale, .Expected = normal},
        {.Name = "setup mode",
         .SetupMode = true,
         .Expected = {"language skv2_en.int", "setup skv"}},
        {.Name = "/uninstall in another case is no switch",
         .Args = {"/uninstall"},
         .Expected = normal},
        {.Name = "self-removal does nothing else",
         .Args = {"/suicide", "/UnInstall"},
         .Marker = Current,
         .Expected = {"remove program"}},
        {.Name = "Sievra stored, standard mode runs",
         .Settings = {{"UseDriver", "TRUE"}},
         .Expected = NormalRun(true, "count manager 1", kSievraWarning)},
        {.Name = "Sievra stored and running",
         .Settings = {{"UseDriver", "TRUE"}},
         .DriverMode = true,
         .Expected = normal},
        {.Name = "/NODRIVER: standard mode, no warning",
         .Args = {"/NODRIVER"},
         .Settings = {{"UseDriver", "TRUE"}},
         .Expected = NormalRun(true, "count manager 0")},
        {.Name = "/nodriver in lower case is ignored",
         .Args = {"/nodriver"},
         .Settings = {{"UseDriver", "TRUE"}},
         .DriverMode = true,
         .Expected = normal},
        {.Name = "/STANDARD: standard mode, no warning",
         .Args = {"/STANDARD", "/DRIVER"},
         .Settings = {{"UseDriver", "TRUE"}},
         .Expected = NormalRun(true, "count manager 0")},
        {.Name = "/DRIVER: driver mode over the saved standard mode",
         .Args = {"/DRIVER"},
         .Settings = {{"UseDriver", "FALSE"}},
         .DriverMode = true,
         .Expected = normal},
        {.Name = "driver lock held by another process",
         .Settings = {{"UseDriver", "TRUE"}},
         .DriverLockTaken = true,
         .Expected = NormalRun(true, "count manager 0", kSievraWarning)},
        {.Name = "standard mode stored",
         .Settings = {{"UseDriver", "FALSE"}},
         .Expected = NormalRun(true, "count manager 0")},
        {.Name = "another user runs the program",
         .MachineHolder = "4242\n",
         .Expected = anotherUser},
        {.Name = "machine lock without a readable holder",
         .MachineHolder = "?",
         .Expected = anotherUser},
        {.Name = "machine lock of this user's other process",
         .MachineHolder = self,
         .Expected = normal},
        {.Name = "splash TRUE", .Settings = {{"DisplaySplash", "TRUE"}}, .Expected = normal},
        {.Name = "splash empty", .Settings = {{"DisplaySplash", ""}}, .Expected = normal},
        {.Name = "splash FALSE", .Settings = {{"DisplaySplash", "FALSE"}}, .Expected = noSplash},
        {.Name = "splash junk",
         .Settings = {{"DisplaySplash", "yes please"}},
         .Expected = noSplash},
        {.Name = "language from the settings",
         .Settings = {{"CurrentLanguage", "skv2_de.int"}},
         .Expected = german},
    };
    // The fixture is set up once for the whole table, so each pass has to undo what the row before
    // it left in the process, the host and the home.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        testing::ResetProcessState(Secrets);
        Host.Log.clear();
        Host.SetupMode = c.SetupMode;
        Host.DriverMode = c.DriverMode;
        // Removes the settings folder before the row's own values are written; otherwise UseDriver
        // from one row would still be stored in the next.
        std::filesystem::remove_all(Hive(THiveRoot::CurrentUser).File().parent_path());
        for (const auto& [name, value] : c.Settings)
            WriteSetting(name, value);
        std::filesystem::remove(RebootMarkerFile());
        if (c.Marker == Current) {
            ASSERT_TRUE(AddRebootMarker());
        }
        if (c.Marker == Stale)
            WriteMarker("00000000-0000-0000-0000-000000000000");
        // Declared inside the loop so that the locks last through Run and the checks and are gone
        // before the next row. Rows that ask for no lock leave the pointers empty.
        std::unique_ptr<TProcessLock> driver, machine;
        if (c.DriverLockTaken)
            driver = HoldLock(DriverLockFile());
        if (c.MachineHolder)
            machine = HoldLock(MachineLockFile(), c.MachineHolder);

        // Refused starts return 0 as well, so the log is what tells the rows apart.
        EXPECT_EQ(Run(c.Args), 0);
        EXPECT_EQ(Host.Log, c.Expected);
        // Every path leaves its locks behind it.
        EXPECT_FALSE(DriverLock().Owned());
    }
}

// A count manager that cannot be created is the case here that must return a nonzero code. The log
// ends at the attempt: no main window is made and the loop is not entered.
TEST_F(StartupTest, CountManagerFailureEndsTheRun) {
    Host.CountManagerCreated = false;
    EXPECT_NE(Run({}), 0);
    EXPECT_EQ(Host.Log, (TLog{"language skv2_en.int", "splash", "init", "count manager 1"}));
}

TEST_F(StartupTest, UninstallDeclinedEndsTheRun) {
    Host.UninstallConfirmed = false;
    Run({"/UnInstall"});
    EXPECT_EQ(Host.Log, (TLog{"language skv2_en.int", "confirm uninstall"}));
}

// The callback sets both flags in the middle of the run, so the expected "reboot" after
// "uninstall" shows that they are read only once the uninstall is done.
TEST_F(StartupTest, RebootRequestsAreHandledOnTheWayOut) {
    Host.OnUninstall = [] {
        StartState().RebootNeeded = true;
        StartState().RebootNow = true;
    };
    Run({"/UnInstall"});
    EXPECT_EQ(Host.Log, (TLog{"language skv2_en.int", "confirm uninstall", "uninstall", "reboot"}));
    // The marker has to be there even though the reboot was requested at once, because the fake
    // host does not restart the machine and the second start below depends on it.
    EXPECT_TRUE(RebootMarkerPresent());

    // The next start of the monitor in the same boot refuses to run.
    testing::ResetProcessState(Secrets);
    // Host is shared by both runs, so the lines of the uninstall must go before the second log is
    // compared.
    Host.Log.clear();
    Run({});
    EXPECT_EQ(Host.Log, (TLog{"warning  Skyvane|Please reboot system before running Skyvane 2.2"}));
}

TEST_F(StartupTest, RunningInstanceThatDoesNotAnswerEndsTheStart) {
    TProcessLock running; // holds the instance lock but never listens
    ASSERT_EQ(running.TryAcquire(TInstanceGuard::LockFile()), TProcessLock::TResult::Acquired);
    // Giving up on the other instance is not an error: the result is 0, and no warning or splash
    // follows the language.
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(Host.Log, (TLog{"language skv2_en.int"}));
}

TEST_F(StartupTest, SwitchesAreReadExactlyAndKeptForTheProgram) {
    Run({"skv", "/L", "/STOP", "/INTL", "/NODRIVER"});
    EXPECT_TRUE(StartState().TraceSwitch);
    EXPECT_TRUE(StartState().StopDriverSwitch);
    EXPECT_TRUE(StartState().IntlSwitch);
    EXPECT_TRUE(StartState().NoDriverSwitch);

    // Clears the flags set by the first run; without this the checks below would see the old
    // values.
    testing::ResetProcessState(Secrets);
    // Near misses in letter case, in the leading character and by a trailing blank must leave the
    // flags unset.
    Run({"/l", "/stop", "/Intl", "-L", "/L "});
    EXPECT_FALSE(StartState().TraceSwitch || StartState().StopDriverSwitch ||
                 StartState().IntlSwitch);
}

TEST_F(StartupTest, TraceMarksEveryStepOfTheStartWithL) {
    TManualClock clock;
    tm local{};
    // tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024. With
    // tm_isdst at -1, mktime works out daylight saving itself, and the local time matches in
    // whatever zone the test runs.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    clock.SetNow(std::chrono::system_clock::from_time_t(::mktime(&local)) +
                 std::chrono::milliseconds(12));
    SetClock(&clock);
    Run({"/L"});
    std::ifstream in(TraceFilePath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected;
    // The manual clock is not advanced during the run, so the eight lines carry one and the same
    // stamp; the added 12 ms show up as "012".
    for (const char* marker : {"Start", "1", "2", "3", "4", "5", "6", "7"})
        expected += std::string("05.03.24 07:08:09:012 ") + marker + "\r\n";
    EXPECT_EQ(text.str(), expected);
}

TEST_F(StartupTest, NoTraceWithoutL) {
    Run({});
    EXPECT_FALSE(std::filesystem::exists(TraceFilePath()));
}

} // namespace
} // namespace skv
