// The program's service control: the commands it runs, how failures reach the caller, what
// it sees of an installation and a running daemon, and the real command runner.
#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceControl.h"
#include "tests/driver/install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace skv::install::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every command and answers with the result it is given.
class FakeRunner final : public CommandRunner {
public:
    CommandResult Run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout) override {
        commands.push_back(argv);
        timeouts.push_back(timeout);
        return answer;
    }
    std::vector<std::vector<std::string>> commands;
    std::vector<std::chrono::milliseconds> timeouts;
    CommandResult answer{0, 0, ""};
};

TEST(ServiceControl, InstallAndRemoveRunTarnbindWithTheirArguments) {
    FakeRunner runner;
    ServiceControlOptions options;
    options.tarnbind = "/opt/skv/tarnbind";
    options.root = "/tmp/root";
    options.daemon = fs::path("/opt/skv/zetoxd");
    ServiceControl control(options, runner);
    EXPECT_TRUE(control.Install());
    EXPECT_TRUE(control.Remove());
    using Argv = std::vector<std::string>;
    ASSERT_EQ(runner.commands.size(), 2u);
    EXPECT_EQ(runner.commands[0], (Argv{"/opt/skv/tarnbind", "i", "--root", "/tmp/root", "--daemon",
                                        "/opt/skv/zetoxd"}));
    EXPECT_EQ(runner.commands[1], (Argv{"/opt/skv/tarnbind", "u", "--root", "/tmp/root"}));
    EXPECT_EQ(runner.timeouts[0], 60s); // the helper's time limit

    // The system's root needs no --root; a failure says what the helper said.
    runner.commands.clear();
    runner.answer = {3, 0, "tarnbind: cannot create /etc/x: Read-only file system\n"};
    ServiceControl system({.tarnbind = "/usr/sbin/tarnbind"}, runner);
    EXPECT_FALSE(system.Install());
    EXPECT_EQ(runner.commands[0], (Argv{"/usr/sbin/tarnbind", "i"}));
    EXPECT_EQ(system.LastResult().exitCode, 3);
    EXPECT_EQ(system.LastError(), "installing the capture service failed with exit status 3 "
                                  "(tarnbind: cannot create /etc/x: Read-only file system)");
    runner.answer = {kTimedOut, 0, ""};
    EXPECT_FALSE(system.Remove());
    EXPECT_EQ(system.LastError(), "removing the capture service did not finish in time");
}

TEST(ServiceControl, CommandsThatNeedRootAreElevatedOnlyWhenNotRoot) {
    const auto firstWord = [] {
        FakeRunner runner;
        ServiceControl control({.tarnbind = "/usr/sbin/tarnbind", .elevate = {"pkexec"}}, runner);
        control.Install();
        return runner.commands.at(0).at(0);
    };
    if (IsRoot()) {
        EXPECT_EQ(firstWord(), "/usr/sbin/tarnbind");
        EXPECT_EQ(
            zetox::test::RunAs(65534, 65534, {}, [&] { return firstWord() == "pkexec" ? 0 : 1; }),
            0);
    } else {
        EXPECT_EQ(firstWord(), "pkexec");
    }
}

// Only a tarnbind that nobody but root can change is ever elevated: not one in a folder a user
// may write, not one a user owns, not a link a user may point elsewhere.
TEST(ServiceControl, OnlyAPathThatOnlyRootCanChangeIsElevated) {
    if (!IsRoot())
        GTEST_SKIP() << "making root's files needs root";
    const fs::path system = "/usr/bin/env"; // root's program in root's folder
    ASSERT_TRUE(fs::is_regular_file(system));
    EXPECT_TRUE(RootOwnedPath(system));
    // A folder only root may change, below the build's own (made so for the test).
    const fs::path base = fs::current_path() / "root-owned-test";
    fs::remove_all(base);
    fs::create_directories(base / "user");
    ::chmod(base.c_str(), 0755);
    const fs::path file = base / "tarnbind";
    fs::copy_file(system, file);
    ::chmod(file.c_str(), 0755);
    if (!RootOwnedPath(base / "tarnbind")) {
        fs::remove_all(base);
        GTEST_SKIP() << "the build folder is not root's alone";
    }
    TempDir tmp;
    fs::create_symlink(file, fs::path(tmp.Path()) / "tarnbind");
    fs::copy_file(system, base / "user/tarnbind");
    ::chown((base / "user").c_str(), 1234, 1234);
    struct TCase {
        fs::path Path;
        bool Expected;
    };
    const TCase cases[] = {
        {file, true},
        {fs::path(tmp.Path()) / "tarnbind", false}, // a link in a folder anyone may write
        {base / "user/tarnbind", false},            // in a folder a user owns
        {base / "missing", false},
        {"relative/tarnbind", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(RootOwnedPath(c.Path), c.Expected) << c.Path;
    ::chown(file.c_str(), 1234, 1234);
    EXPECT_FALSE(RootOwnedPath(file)); // a user's file
    ::chown(file.c_str(), 0, 0);
    ::chmod(file.c_str(), 0775);
    EXPECT_FALSE(RootOwnedPath(file)); // the group may write it
    fs::remove_all(base);
}

TEST(ServiceControl, ErrorCodesAsTheDiagnosticLogWritesThem) {
    EXPECT_EQ(InstallErrorText(1), "SKV: Error 0x0001");
    EXPECT_EQ(InstallErrorText(0x2A5), "SKV: Error 0x02A5");
    EXPECT_EQ(InstallErrorText(0x1234A), "SKV: Error 0x1234A");
    EXPECT_EQ(InstallErrorText(kTimedOut), "SKV: Error 0xFFFFFFFE");
}

TEST(ServiceControl, AnInstallationIsBothFilesOfALayout) {
    TempDir root;
    FakeRunner runner;
    ServiceControl control({.root = root.Path()}, runner);
    EXPECT_FALSE(control.IsInstalled());
    WriteText(root.Path() / kLocalLayout.unit, "unit");
    EXPECT_FALSE(control.IsInstalled());
    WriteText(root.Path() / kLocalLayout.daemon, "daemon");
    EXPECT_TRUE(control.IsInstalled());
    fs::remove(root.Path() / kLocalLayout.daemon);
    WriteText(root.Path() / kPackagedLayout.unit, "unit");
    WriteText(root.Path() / kPackagedLayout.daemon, "daemon");
    EXPECT_TRUE(control.IsInstalled());
    EXPECT_TRUE(runner.commands.empty());

    // Without a service manager, starting what is not there fails at once.
    TempDir empty;
    ServiceControl none({.root = empty.Path()}, runner);
    EXPECT_FALSE(none.Start());
    EXPECT_NE(none.LastError().find("not installed"), std::string::npos);
    EXPECT_TRUE(runner.commands.empty());
}

// A socket at the path; `listening` false leaves one whose daemon is gone.
int SocketAt(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listening)
        ::listen(fd, 4);
    return fd;
}

TEST(ServiceControl, RunningMeansSomethingListensOnTheControlSocket) {
    TempDir dir;
    FakeRunner runner;
    const std::string path = dir / "control";
    ServiceControl control({.controlPath = path}, runner);
    EXPECT_FALSE(control.IsRunning());
    ::close(SocketAt(path, false)); // left by a daemon that died
    EXPECT_FALSE(control.IsRunning());
    fs::remove(path);
    const int fd = SocketAt(path, true);
    EXPECT_TRUE(control.IsRunning());
    if (IsRoot()) {
        // A daemon this user may not use is still running.
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(zetox::test::RunAs(65534, 65534, {}, [&] { return control.IsRunning() ? 0 : 1; }),
                  0);
    }
    ::close(fd);
}

// ---- The real runner --------------------------------------------------------------------

TEST(SpawnRunner, ExitStatusOutputAndFailuresToStart) {
    SpawnRunner runner;
    auto r = runner.Run({"echo", "hello", "world"}, 10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "hello world\n");
    EXPECT_EQ(runner.Run({"false"}, 10s).exitCode, 1);
    r = runner.Run({"ls", "/nonexistent-skv"}, 10s); // standard error is collected too
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("nonexistent-skv"), std::string::npos);
    r = runner.Run({"/nonexistent/tool"}, 10s);
    EXPECT_EQ(r.exitCode, kNotStarted);
    EXPECT_EQ(r.startError, ENOENT);
    EXPECT_EQ(r.Describe(), "could not be started: No such file or directory");
    EXPECT_EQ(runner.Run({}, 10s).exitCode, kNotStarted);
}

TEST(SpawnRunner, AProgramPastItsTimeIsEnded) {
    SpawnRunner runner;
    const auto start = std::chrono::steady_clock::now();
    const auto r = runner.Run({"sleep", "30"}, 200ms);
    EXPECT_EQ(r.exitCode, kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

} // namespace
} // namespace skv::install::test
