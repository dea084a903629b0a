// Installing and removing the capture service from the program: the order of the steps, the
// log lines of failures, and when a restart is asked for.
#include "program/engine/DriverClient.h"
#include "program/engine/DriverInstaller.h"
#include "program/foundation/StartState.h"
#include "program/platform/OsProfile.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace skv {
namespace {

// Runs InstallDriver and UninstallDriver against a recorder that plays both the service and the
// package runner, so calls to either land in one list in the order they were made. The fixture
// hands that recorder to the code in an environment whose callbacks collect log lines and count
// restart requests. Tests set the recorder's result fields first, call the function, then compare
// steps, log and count. The last test drives the real client service with a socket path where
// nobody listens.
struct TRecorder final : TDriverService, TDriverPackageRunner {
    std::vector<std::string> Steps;
    int InstallCode = 0, RemoveCode = 0;
    bool Running = true, Gone = true, Throw = false;

    bool StopDriver() override { return Steps.push_back("stop"), true; }
    bool EnsureDriverRunning() override { return Steps.push_back("ensure"), Running; }
    bool WaitDriverGone(int seconds) override {
        Steps.push_back("wait gone " + std::to_string(seconds));
        return Gone;
    }
    void Pause(int ms) override { Steps.push_back("pause " + std::to_string(ms)); }
    int Install(const std::filesystem::path& folder) override {
        // Thrown before the step is recorded, so a test with Throw set finds no install entry in
        // Steps.
        if (Throw)
            throw std::runtime_error("disk on fire");
        Steps.push_back("install " + folder.string());
        return InstallCode;
    }
    int Remove(const std::filesystem::path& folder) override {
        Steps.push_back("remove " + folder.string());
        return RemoveCode;
    }
};

class DriverInstallerTest : public ::testing::Test {
protected:
    // The profile is process-wide and one test below changes it, so it is put back here even when
    // an assertion ends that test early.
    void TearDown() override { SetOsProfile(TOsProfile::Linux()); }
    // The callbacks capture the fixture, so an environment must not be used after its test ends.
    // Log and Reboots add up over several calls within one test unless the test clears them.
    TDriverInstallEnv Env() {
        TDriverInstallEnv env;
        env.Service = &R;
        env.Runner = &R;
        env.Log = [this](const QString& t) { Log.push_back(t.toStdString()); };
        env.SetRebootPending = [this] { ++Reboots; };
        return env;
    }
    TRecorder R;
    std::vector<std::string> Log;
    int Reboots = 0;
};

using TSteps = std::vector<std::string>;

TEST_F(DriverInstallerTest, InstallStopsRunsTheHelperAndStartsTheServiceAgain) {
    EXPECT_TRUE(InstallDriver("/opt/Skyvane", Env()));
    EXPECT_EQ(R.Steps, (TSteps{"stop", "pause 1000", "install /opt/Skyvane", "ensure"}));
    EXPECT_TRUE(Log.empty());

    R.Steps.clear();
    R.Running = false; // installed, but the service would not come up
    EXPECT_FALSE(InstallDriver("/opt/Skyvane", Env()));
}

TEST_F(DriverInstallerTest, AFailedHelperIsLoggedByItsCodeAndNothingIsStarted) {
    // The code is printed as an unsigned 32-bit value in hex, padded to at least four digits: 3
    // gives 0x0003, while -2 wraps to 0xFFFFFFFE.
    const struct {
        int Code;
        const char* Line;
    } cases[] = {{3, "SKV: Error 0x0003"},
                 {0x1F, "SKV: Error 0x001F"},
                 {-2, "SKV: Error 0xFFFFFFFE"},  // timed out
                 {-1, "SKV: Error 0xFFFFFFFF"}}; // could not be started
    for (const auto& c : cases) {
        R.Steps.clear();
        Log.clear();
        R.InstallCode = c.Code;
        EXPECT_FALSE(InstallDriver("/opt/Skyvane", Env())) << c.Code;
        EXPECT_EQ(Log, (TSteps{c.Line}));
        // With install as the last step, the service was not started after the helper failed.
        EXPECT_EQ(R.Steps.back(), "install /opt/Skyvane") << c.Code;
    }
}

TEST_F(DriverInstallerTest, AnErrorDuringInstallationIsLoggedAsAGeneralError) {
    R.Throw = true;
    EXPECT_FALSE(InstallDriver("/opt/Skyvane", Env()));
    EXPECT_EQ(Log, (TSteps{"SKV: General Installation Error: disk on fire"}));
}

TEST_F(DriverInstallerTest, ProfilesWithoutAPackageInstallAndRemoveNothing) {
    for (const TOsProfile& p : {TOsProfile::Win95(), TOsProfile::Win98(), TOsProfile::WinMe(),
                                TOsProfile::NT4(), TOsProfile::Vista()}) {
        SetOsProfile(p);
        EXPECT_FALSE(InstallDriver("/opt/Skyvane", Env()));
        EXPECT_FALSE(UninstallDriver("/opt/Skyvane", Env()));
    }
    // Not even a stop was recorded: without a package the service is left alone in both
    // directions.
    EXPECT_TRUE(R.Steps.empty());
    SetOsProfile(TOsProfile::Win2000());
    EXPECT_EQ(DriverPackageFolder("/p", OsProfile()), std::filesystem::path("/p"));
}

TEST_F(DriverInstallerTest, RemovalAsksForARestartOnlyWhenTheOldDaemonWouldNotGo) {
    EXPECT_TRUE(UninstallDriver("/opt/Skyvane", Env()));
    EXPECT_EQ(R.Steps, (TSteps{"stop", "wait gone 10", "remove /opt/Skyvane"}));
    EXPECT_EQ(Reboots, 0);

    // The wait now reports that the daemon is still there, yet removal goes on and succeeds, and
    // Reboots goes from 0 to 1.
    R.Gone = false;
    EXPECT_TRUE(UninstallDriver("/opt/Skyvane", Env()));
    EXPECT_EQ(Reboots, 1);

    R.RemoveCode = 5; // a failed removal changes nothing that a restart would finish
    EXPECT_FALSE(UninstallDriver("/opt/Skyvane", Env()));
    EXPECT_EQ(Reboots, 1);
    // One line after three removals: the two successful ones logged nothing, including the one
    // that asked for a restart.
    EXPECT_EQ(Log, (TSteps{"SKV: Error 0x0005"}));
}

TEST(ClientDriverServiceTest, StopsThroughTheServiceAndSeesADaemonThatIsGone) {
    TDriverClientOptions options;
    options.SocketPath = "/nonexistent/skyvane-test/control";
    TDriverClient client(options);
    int stops = 0;
    std::vector<int> pauses;
    // The pause callback only notes the milliseconds, so the ten-second limit used below costs no
    // real time.
    TClientDriverService service(
        client, [&] { return ++stops, true; }, [&](int ms) { pauses.push_back(ms); });

    EXPECT_TRUE(service.StopDriver());
    EXPECT_EQ(stops, 1);
    // Nothing answers on the socket: gone at the first poll, after one poll interval.
    EXPECT_TRUE(service.WaitDriverGone(10));
    EXPECT_EQ(pauses, (std::vector<int>{TDriverClient::kPollMs}));
    // A pending restart keeps the driver unusable whatever the service does.
    StartState().RebootPending = true;
    EXPECT_FALSE(service.EnsureDriverRunning());
    // StartState is shared by the whole process, and a flag left set would reach tests that run
    // later.
    StartState().RebootPending = false;
}

} // namespace
} // namespace skv
