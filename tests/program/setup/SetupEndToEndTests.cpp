// The self-installing file the build makes, run as a process in a throw-away home: unattended
// setup into a folder of its own through every page, the installed program starting, and the
// installed program's "/UnInstall" taking away everything setup created. A setup file whose
// package was cut short installs nothing.
#include "program/foundation/Settings.h"
#include "program/platform/Folders.h"
#include "program/platform/SingleInstance.h"
#include "program/setup/RunningInstance.h"
#include "setup/Package.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace skv {
namespace {

namespace fs = std::filesystem;
using testing::FileText;

constexpr int kRunBoundMs = 300000; // only ends a test that already failed

struct TRun {
    int Code = -1;
    std::string Err;
};

TRun RunProcess(const std::string& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(program), args);
    TRun r;
    if (!p.waitForFinished(kRunBoundMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Err = p.readAllStandardError().toStdString();
    return r;
}

// Files and folders below the root, without the registry stores and lock files (those of the
// settings layer stay as files), the runtime folder and the program's trace.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (name.starts_with("hkcu.reg") || name.starts_with("hklm.reg") ||
            name.ends_with(".lock") || path.ends_with("/.config/Corvantis") ||
            path.find(root.string() + "/run/") == 0 ||
            path.find(root.string() + "/home/.local/state") == 0)
            continue;
        out.insert(path + (it->is_directory() ? "/" : ""));
    }
    return out;
}

// The monitor that setup's Finish page started, once it holds this user's instance lock.
std::optional<pid_t> WaitForMonitor() {
    std::optional<pid_t> monitor;
    for (int waited = 0; !monitor && waited < kRunBoundMs; waited += 100) {
        monitor = RunningInstancePid();
        if (!monitor)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return monitor;
}

class SetupEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        // A monitor the test failed to end.
        if (const auto pid = RunningInstancePid())
            ::kill(*pid, SIGKILL);
    }
    testing::TTempHome Home;
    fs::path Folder = Home.Root / "root/opt/Skyvane";
};

TEST_F(SetupEndToEnd, InstallsStartsAndRemovesWithoutTrace) {
    const std::set<std::string> before = Tree(Home.Root);
    const TRun setup = RunProcess(
        SKV_SETUP_FILE, {"/S", "/NODRIVER", QString::fromStdString("/D=" + Folder.string())});
    ASSERT_EQ(setup.Code, 0) << setup.Err;
    for (const char* file :
         {"skv", "zetoxd", "tarnbind", "skv.sam", "skyvane.svg", "help/index.html", "Install.alg"})
        EXPECT_TRUE(fs::is_regular_file(Folder / file)) << file;
    EXPECT_FALSE(fs::exists(Folder / "help/help.iuz"));
    EXPECT_EQ(fs::status(Folder / "skv").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    const fs::path menu = Home.Root / "home/.local/share/applications/Corvantis Skyvane";
    EXPECT_TRUE(fs::exists(menu / "Skyvane.desktop"));
    EXPECT_TRUE(fs::exists(menu / "Uninstall Skyvane.desktop"));
    EXPECT_TRUE(fs::exists(Home.Root / "home/Desktop/Skyvane.desktop"));
    EXPECT_TRUE(fs::exists(Home.Root / "home/.config/autostart/Skyvane.desktop"));
    EXPECT_NE(FileText(Home.Root / "machine/hklm.reg").find("Corvantis Skyvane"),
              std::string::npos);

    // The Finish page's "Run Skyvane now" started the installed program: it takes this user's
    // instance lock once it runs.
    std::optional<pid_t> monitor;
    for (int waited = 0; !monitor && waited < kRunBoundMs; waited += 100) {
        monitor = RunningInstancePid();
        if (!monitor)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(monitor.has_value());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*monitor) + "/exe"), Folder / "skv");

    // Removal ends the running monitor first, then takes everything away.
    const TRun removal = RunProcess((Folder / "skv").string(), {"/UnInstall", "/S", "/NODRIVER"});
    ASSERT_EQ(removal.Code, 0) << removal.Err;
    EXPECT_NE(removal.Err.find("successfully removed"), std::string::npos) << removal.Err;
    EXPECT_FALSE(RunningInstancePid().has_value());
    EXPECT_EQ(Tree(Home.Root), before);
    const std::string machine = FileText(Home.Root / "machine/hklm.reg");
    EXPECT_EQ(machine.find("Uninstall\\Corvantis Skyvane"), std::string::npos) << machine;
    // The program's own entry, written when its main window first showed, went too.
    EXPECT_EQ(machine.find("App Paths"), std::string::npos) << machine;
    const std::string user = FileText(Home.Root / "home/.config/Corvantis/hkcu.reg");
    EXPECT_EQ(user.find("Corvantis"), std::string::npos) << user;
}

// The user's files in the statistics folder and in a destination folder that was there before
// setup survive removal; the diagram list and the SMTP password file go when the user asks to
// delete all settings (the unattended default).
TEST_F(SetupEndToEnd, RemovalKeepsTheUsersFilesAndTakesTheProgramsOwn) {
    const fs::path docs = Home.Root / "home/Documents";
    const char* foreign[] = {"notes.txt", "thesis.dat", "book.idx"};
    for (const fs::path& folder : {docs, Folder}) {
        fs::create_directories(folder);
        for (const char* name : foreign)
            std::ofstream(folder / name) << name;
    }
    WriteSetting("StatPath", QString::fromStdString(docs.string()));
    fs::create_directories(PasswordFilePath().parent_path());
    std::ofstream(PasswordFilePath()) << "secret";
    const TRun setup = RunProcess(
        SKV_SETUP_FILE, {"/S", "/NODRIVER", QString::fromStdString("/D=" + Folder.string())});
    ASSERT_EQ(setup.Code, 0) << setup.Err;
    ASSERT_TRUE(fs::is_regular_file(Folder / "skv"));
    ASSERT_TRUE(WaitForMonitor().has_value()); // removal ends it: it saves its list first
    std::ofstream(DataFolder() / "stat_00000001.dat") << std::string("SQLite format 3\0rows", 20);

    const TRun removal = RunProcess((Folder / "skv").string(), {"/UnInstall", "/S", "/NODRIVER"});
    ASSERT_EQ(removal.Code, 0) << removal.Err;
    for (const fs::path& folder : {docs, Folder})
        for (const char* name : foreign)
            EXPECT_EQ(FileText(folder / name), name) << (folder / name);
    EXPECT_FALSE(fs::exists(Folder / "skv"));
    EXPECT_FALSE(fs::exists(Folder / "Install.alg"));
    // The list, the statistics and the folder itself (DataFolder() would make it again).
    EXPECT_FALSE(fs::exists(Home.Root / "home/.local/share/Corvantis/SKV"));
    EXPECT_FALSE(fs::exists(PasswordFilePath()));
}

// A monitor that ignores the request to end: removal says so, removes nothing and ends with a
// non-zero code.
TEST_F(SetupEndToEnd, AMonitorThatWillNotEndStopsRemovalWithAMessage) {
    const TRun setup = RunProcess(
        SKV_SETUP_FILE, {"/S", "/NODRIVER", QString::fromStdString("/D=" + Folder.string())});
    ASSERT_EQ(setup.Code, 0) << setup.Err;
    // The monitor setup started ends; a stubborn holder of the instance lock takes its place.
    const std::optional<pid_t> monitor = WaitForMonitor();
    ASSERT_TRUE(monitor.has_value());
    ::kill(*monitor, SIGTERM);
    for (int waited = 0; RunningInstancePid() && waited < kRunBoundMs; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string lock = TInstanceGuard::LockFile().string();
    const pid_t stubborn = ::fork();
    ASSERT_GE(stubborn, 0);
    if (stubborn == 0) {
        ::signal(SIGTERM, SIG_IGN);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    const TRun removal = RunProcess((Folder / "skv").string(), {"/UnInstall", "/S", "/NODRIVER"});
    ::kill(stubborn, SIGKILL);
    ::waitpid(stubborn, nullptr, 0);
    EXPECT_NE(removal.Code, 0);
    EXPECT_NE(removal.Err.find("did not end within 10 seconds"), std::string::npos) << removal.Err;
    EXPECT_TRUE(fs::is_regular_file(Folder / "skv"));
    EXPECT_TRUE(fs::is_regular_file(Folder / "Install.alg"));
}

TEST_F(SetupEndToEnd, ACutPackageInstallsNothing) {
    std::ifstream in(SKV_SETUP_FILE, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const auto span = setup::FindPackage(file);
    ASSERT_TRUE(span.has_value());
    // The last kilobyte of the package goes; the trailer is made again to point at the rest.
    file.resize(span->End - 1024);
    setup::AppendTrailer(file, uint32_t(span->Offset));
    const fs::path cut = Home.Root / "skv-setup-cut";
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    fs::permissions(cut, fs::perms::owner_all);
    const TRun setup = RunProcess(
        cut.string(), {"/S", "/NODRIVER", QString::fromStdString("/D=" + Folder.string())});
    EXPECT_NE(setup.Code, 0); // a script sees the failure
    EXPECT_NE(setup.Err.find("A problem occurred during setup"), std::string::npos) << setup.Err;
    EXPECT_FALSE(fs::exists(Home.Root / "root"));
    EXPECT_FALSE(fs::exists(Home.Root / "home/.local/share/applications"));
}

} // namespace
} // namespace skv
