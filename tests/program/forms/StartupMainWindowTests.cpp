/*
 * Drives the startup main window against a host that logs each call, and compares that log as an
 * ordered list. Events reach the window through posted messages, a raised signal or a direct call,
 * and posted ones act only once the test runs the event loop. Closing is checked for its order and
 * for running once, saving for leaving the window open. Settings count as saved when ConfirmClose
 * exists in the store.
 */
#include "tests/support/StartupTestSupport.h"

#include "program/forms/StartupMainWindow.h"
#include "program/platform/PostedEvents.h"

#include <QDeadlineTimer>
#include <csignal>

namespace skv {
namespace {

using testing::TFakeHost;
using testing::TTempHome;
using TLog = std::vector<std::string>;

class StartupMainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ResetProcessState(Secrets); }
    // Runs before the Secrets member is destroyed, so no pointer to it stays registered.
    void TearDown() override { SetSecretStore(nullptr); }
    bool SettingsSaved() { return SettingExists("ConfirmClose"); }
    TTempHome Home;
    TSessionSecretStore Secrets;
    TFakeHost Host;
};

const TLog kEndOfSession = {"close splash", "save all",          "list closing",
                            "save all",     "finish statistics", "destroy count manager"};

TEST_F(StartupMainWindowTest, MessagesFromTheRestOfTheProgram) {
    TStartupMainWindow window(Host);
    PostMessage(&window, WM_TRAY_CALLBACK, 0, 0x0203);
    PostMessage(&window, WM_TRAY_CALLBACK, 0, 0x0201);
    PostMessage(&window, WM_SAVE_TICK);
    QCoreApplication::processEvents();
    // Three posts, two entries: just one of the two tray callbacks shows the window.
    EXPECT_EQ(Host.Log, (TLog{"show main window", "save all"}));
}

TEST_F(StartupMainWindowTest, InstalledHandlersTakeTheirMessages) {
    TStartupMainWindow window(Host);
    std::vector<int64_t> refreshed;
    window.SetMessageHandler(WM_DIAGRAM_TICK,
                             [&](const TPostedEvent& m) { refreshed.push_back(m.WParam); });
    PostMessage(&window, WM_DIAGRAM_TICK, 42);
    PostMessage(&window, WM_SAVE_TICK);
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshed, std::vector<int64_t>{42});
    EXPECT_EQ(Host.Log, TLog{"save all"});
}

TEST_F(StartupMainWindowTest, CloseRequestSavesInOrderOnce) {
    TStartupMainWindow window(Host);
    PostMessage(&window, WM_CLOSE_MAIN);
    QCoreApplication::processEvents();
    // The window has already closed by now; this second call must add nothing to the log.
    window.Close(true);
    EXPECT_EQ(Host.Log,
              (TLog{"close splash", "save all", "finish statistics", "destroy count manager"}));
    EXPECT_TRUE(SettingsSaved());
}

TEST_F(StartupMainWindowTest, TerminationSignalClosesLikeTheEndOfTheSession) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        // Host and Home outlive a pass, so the log and the settings file are cleared, or SIGINT
        // would be judged on what SIGTERM left.
        Host.Log.clear();
        std::filesystem::remove(Hive(THiveRoot::CurrentUser).File());
        {
            TStartupMainWindow window(Host);
            window.AttachToSession();
            ASSERT_EQ(::raise(signo), 0);
            // The signal is acted on in the event loop, so the test pumps it for up to ten
            // seconds.
            QDeadlineTimer deadline(10000);
            while (!window.Closed() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            EXPECT_TRUE(window.Closed());
        }
        EXPECT_EQ(Host.Log, kEndOfSession);
        EXPECT_TRUE(SettingsSaved());
    }
}

TEST_F(StartupMainWindowTest, SessionSaveRequestSavesWithoutClosing) {
    TStartupMainWindow window(Host);
    window.SaveForSessionEnd();
    EXPECT_EQ(Host.Log, (TLog{"save all"}));
    EXPECT_TRUE(SettingsSaved());
    EXPECT_FALSE(window.Closed());
}

} // namespace
} // namespace skv
