// The self-installing file the build makes, run as a process in a throw-away home: unattended
// setup into a folder of its own through every page, the installed program starting, and the
// installed program's "/UnInstall" taking away everything setup created. A setup file whose
// package was cut short installs nothing.
#include "program/setup/RunningInstance.h"
#include "setup/Package.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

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
    EXPECT_EQ(setup.Code, 0);
    EXPECT_NE(setup.Err.find("A problem occured during setup"), std::string::npos) << setup.Err;
    EXPECT_FALSE(fs::exists(Home.Root / "root"));
    EXPECT_FALSE(fs::exists(Home.Root / "home/.local/share/applications"));
}

} // namespace
} // namespace skv
