// The Debian package. One is built here by the project's own script from the test build's
// zetoxd, tarnbind and skv-exporter (tarnbind stands in for the program, whose build takes a
// quarter of an hour), its listing, control data and maintainer scripts are checked, and it is
// unpacked into a throw-away root where its tarnbind installs and removes the service. The
// package `make package` built is checked too when there is one.
#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceLayout.h"
#include "tests/driver/install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace skv::install::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ListedEntry {
    std::string mode;  // as ls writes it: "-rwxr-xr-x"
    std::string owner; // "root/root"
    uint64_t size = 0;
    std::string target; // of a link
};

// `dpkg-deb -c`: "-rw-r--r-- root/root 578 2024-12-15 07:06 ./path [-> target]".
std::map<std::string, ListedEntry> Listing(const std::string& listing) {
    std::map<std::string, ListedEntry> entries;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ListedEntry e;
        std::string date, time, path, arrow;
        if (!(words >> e.mode >> e.owner >> e.size >> date >> time >> path))
            continue;
        if (words >> arrow && arrow == "->")
            words >> e.target;
        entries[path] = e;
    }
    return entries;
}

struct Expected {
    const char* path;
    const char* mode;
    const char* target = "";
};

const Expected kContents[] = {
    {"./usr/lib/skyvane/skv", "-rwxr-xr-x"},
    {"./usr/bin/skv", "lrwxrwxrwx", "../lib/skyvane/skv"},
    {"./usr/sbin/zetoxd", "-rwxr-xr-x"},
    {"./usr/sbin/tarnbind", "-rwxr-xr-x"},
    {"./lib/systemd/system/zetox.service", "-rw-r--r--"},
    {"./usr/bin/skv-exporter", "-rwxr-xr-x"},
    {"./lib/systemd/system/skv-exporter.service", "-rw-r--r--"},
    {"./usr/share/man/man1/skv-exporter.1.gz", "-rw-r--r--"},
    {"./usr/share/doc/skyvane/fleet.md", "-rw-r--r--"},
    {"./usr/share/applications/skyvane.desktop", "-rw-r--r--"},
    {"./usr/share/icons/hicolor/scalable/apps/skyvane.svg", "-rw-r--r--"},
    {"./usr/share/skyvane/skv.dat", "-rw-r--r--"},
    {"./usr/lib/skyvane/skv.dat", "lrwxrwxrwx", "../../share/skyvane/skv.dat"},
    {"./usr/share/skyvane/help/index.html", "-rw-r--r--"},
    {"./usr/share/skyvane/help/main-window.html", "-rw-r--r--"},
    {"./usr/lib/skyvane/help", "lrwxrwxrwx", "../../share/skyvane/help"},
    {"./usr/share/doc/skyvane/copyright", "-rw-r--r--"},
    {"./usr/share/doc/skyvane/changelog.gz", "-rw-r--r--"},
    {"./usr/share/man/man1/skv.1.gz", "-rw-r--r--"},
    {"./usr/share/man/man8/zetoxd.8.gz", "-rw-r--r--"},
    {"./usr/share/man/man8/tarnbind.8.gz", "-rw-r--r--"},
    {"./usr/lib/tmpfiles.d/skyvane.conf", "-rw-r--r--"},
};

// Every expected entry with its mode, and everything owned by root.
void CheckListing(const std::map<std::string, ListedEntry>& entries) {
    for (const Expected& e : kContents) {
        const auto it = entries.find(e.path);
        ASSERT_NE(it, entries.end()) << e.path;
        EXPECT_EQ(it->second.mode, e.mode) << e.path;
        EXPECT_EQ(it->second.target, e.target) << e.path;
    }
    for (const auto& [path, e] : entries)
        EXPECT_EQ(e.owner, "root/root") << path;
}

std::string Field(SpawnRunner& runner, const std::string& deb, const std::string& name) {
    auto text = runner.Run({"dpkg-deb", "-f", deb, name}, 60s).output;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// One package built by the project's script for the whole suite.
class PackageScript : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out_ = new TempDir;
        SpawnRunner runner;
        const auto built = runner.Run({std::string(SKV_SOURCE_DIR) + "/scripts/make-deb.sh",
                                       "--skv", TARNBIND_PATH, "--zetoxd", ZETOXD_PATH,
                                       "--tarnbind", TARNBIND_PATH, "--exporter", EXPORTER_PATH,
                                       "--out", out_->Path().string(), "--fast", "--no-lintian"},
                                      300s);
        log_ = built.output;
        // The package is all that is left in the folder.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(out_->Path()))
            left.push_back(entry.path());
        if (built.exitCode == 0 && left.size() == 1)
            deb_ = left[0].string();
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "make-deb.sh failed:\n" << log_; }

    static inline TempDir* out_ = nullptr;
    static inline std::string deb_, log_;
    SpawnRunner runner;
};

TEST_F(PackageScript, BuildsAPackageThatInstallsTheService) {
    const std::string deb = deb_;
    EXPECT_EQ(
        fs::path(deb).filename().string().rfind("skyvane_" + std::string(SKV_VERSION) + "_", 0), 0u)
        << deb;

    CheckListing(Listing(runner.Run({"dpkg-deb", "-c", deb}, 60s).output));
    EXPECT_EQ(Field(runner, deb, "Package"), "skyvane");
    EXPECT_EQ(Field(runner, deb, "Version"), SKV_VERSION);
    const std::string depends = Field(runner, deb, "Depends");
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    EXPECT_NE(depends.find("qt6-qpa-plugins"), std::string::npos) << depends;

    // Maintainer scripts: tarnbind sets up the accounts and values after unpacking; the
    // enabling links are deb-systemd-helper's.
    TempDir control;
    ASSERT_EQ(
        runner.Run({"dpkg-deb", "-e", deb, (control.Path() / "DEBIAN").string()}, 60s).exitCode, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((control.Path() / "DEBIAN" / script).c_str(), &st), 0) << script;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    }
    EXPECT_NE(ReadText(control.Path() / "DEBIAN/postinst").find("tarnbind i --no-enable"),
              std::string::npos);
    EXPECT_NE(ReadText(control.Path() / "DEBIAN/md5sums").find("usr/sbin/zetoxd"),
              std::string::npos);

    // Unpacked: the unit is tarnbind's own text, the menu entry starts the program with its
    // icon, and the program finds its sample list beside itself.
    TempRoot root;
    ASSERT_EQ(runner.Run({"dpkg-deb", "-x", deb, root.Path().string()}, 60s).exitCode, 0);
    EXPECT_EQ(ReadText(root / kPackagedLayout.unit), PackagedUnitText());
    const std::string desktop = ReadText(root / "usr/share/applications/skyvane.desktop");
    EXPECT_NE(desktop.find("\nExec=skv\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=skyvane\n"), std::string::npos);
    EXPECT_EQ(ReadText(root / "usr/lib/skyvane/skv.dat"),
              ReadText(std::string(SKV_SOURCE_DIR) + "/resources/skv.dat"));
    EXPECT_EQ(ReadText(root / "usr/lib/skyvane/help/index.html"),
              ReadText(std::string(SKV_SOURCE_DIR) + "/resources/help/index.html"));

    if (!IsRoot())
        GTEST_SKIP() << "installing the service into the unpacked root needs root";
    const std::string tarnbind = (root / kPackagedLayout.daemon).parent_path() / "tarnbind";
    auto r = runner.Run({tarnbind, "i", "--root", root.Path().string()}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("created the system user zetox"), std::string::npos) << r.output;
    EXPECT_EQ(fs::read_symlink(root / kWantsLink), "/lib/systemd/system/zetox.service");
    EXPECT_FALSE(fs::exists(root / kLocalLayout.daemon)); // the package's own daemon serves
    r = runner.Run({tarnbind, "u", "--root", root.Path().string()}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / kWantsLink)));
    EXPECT_TRUE(fs::exists(root / kPackagedLayout.unit));
}

// Runs `body` in a child process with its own mount namespace, in which `merged` shows this
// system through an overlay whose changes land in memory: the host stays as it is. Answers the
// body's result, or kNoCopy when no such copy can be made here.
constexpr int kNoCopy = 77;

int InSystemCopy(const fs::path& base, const std::function<int(const fs::path& merged)>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const fs::path merged = base / "merged";
        const auto mountOk = [](const char* source, const fs::path& target, const char* type,
                                unsigned long flags, const std::string& options) {
            return ::mount(source, target.c_str(), type, flags,
                           options.empty() ? nullptr : options.c_str()) == 0;
        };
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !mountOk("tmpfs", base, "tmpfs", 0, ""))
            ::_exit(kNoCopy);
        for (const char* dir : {"upper", "work", "merged"})
            fs::create_directory(base / dir);
        if (!mountOk("overlay", merged, "overlay", 0,
                     "lowerdir=/,upperdir=" + (base / "upper").string() +
                         ",workdir=" + (base / "work").string()) ||
            !mountOk("/proc", merged / "proc", nullptr, MS_BIND, "") ||
            !mountOk("/dev", merged / "dev", nullptr, MS_BIND, "") ||
            !mountOk("tmpfs", merged / "run", "tmpfs", 0, "") || // no service manager runs here
            !mountOk("tmpfs", merged / "tmp", "tmpfs", 0, ""))
            ::_exit(kNoCopy);
        ::_exit(body(merged));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// dpkg itself installs, reinstalls, removes and purges the package on a copy of this system:
// the maintainer scripts set up and take down the service as tarnbind does.
TEST_F(PackageScript, DpkgInstallsAndRemovesItOnACopyOfThisSystem) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a private copy of the system";
    TempDir base;
    const int result = InSystemCopy(base.Path(), [&](const fs::path& merged) {
        SpawnRunner run;
        const auto inCopy = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), {"chroot", merged.string()});
            const auto r = run.Run(argv, 300s);
            if (!r.Ok())
                std::fprintf(stderr, "%s: %s\n", argv[2].c_str(), r.Describe().c_str());
            return r;
        };
        const auto fail = [](int code, const char* what) {
            std::fprintf(stderr, "in the copy: %s\n", what);
            return code;
        };
        // The copy starts without any earlier Skyvane machine values: other tests or an earlier
        // run may have left some on this system, and removal keeps a folder that holds values
        // it did not write.
        std::error_code gone;
        fs::remove_all(merged / kMachineFolder, gone);
        fs::copy_file(deb_, merged / "tmp/skyvane.deb");
        // The test build's dependencies need not be installed; the scripts are the point.
        const std::vector<std::string> install = {"dpkg", "-i", "--force-depends", "--no-triggers",
                                                  "/tmp/skyvane.deb"};
        const fs::path exporterLink =
            merged / "etc/systemd/system/multi-user.target.wants/skv-exporter.service";
        const auto accounts = [&] {
            return ReadText(merged / "etc/group").find("\nskyvane:x:") != std::string::npos &&
                   ReadText(merged / "etc/passwd").find("\nzetox:x:") != std::string::npos;
        };
        const auto values = [&] {
            return ReadText(merged / "var/lib/skyvane/hklm.reg")
                       .find("\"SocketProcessing\"=dword:00000001") != std::string::npos;
        };
        std::error_code ec;
        if (!inCopy(install).Ok())
            return fail(1, "dpkg -i failed");
        if (!accounts())
            return fail(2, "no group skyvane or user zetox after installing");
        if (fs::read_symlink(merged / kWantsLink, ec) != "/lib/systemd/system/zetox.service")
            return fail(3, "the unit is not enabled");
        if (fs::exists(fs::symlink_status(exporterLink)))
            return fail(10, "the metrics exporter was enabled");
        if (!values())
            return fail(4, "no driver values");
        if (!fs::exists(merged / "usr/lib/tmpfiles.d/skyvane.conf"))
            return fail(11, "no tmpfiles.d entry for the lock folder");
        const auto again = inCopy(install);
        if (!again.Ok() || again.output.find("nothing to change") == std::string::npos)
            return fail(5, "installing again changed something");

        // An administrator enables the exporter; removal keeps every choice, purge none.
        fs::create_symlink("/lib/systemd/system/skv-exporter.service", exporterLink);
        if (!inCopy({"dpkg", "-r", "--force-depends", "skyvane"}).Ok())
            return fail(6, "dpkg -r failed");
        if (!accounts() || !values())
            return fail(7, "removal took the accounts or the driver values");
        if (fs::exists(merged / kPackagedLayout.unit))
            return fail(8, "the unit stayed after removal");
        if (!inCopy({"dpkg", "-P", "skyvane"}).Ok())
            return fail(9, "dpkg -P failed");
        if (ReadText(merged / "etc/group").find("\nskyvane:") != std::string::npos ||
            ReadText(merged / "etc/passwd").find("\nzetox:") != std::string::npos)
            return fail(12, "the accounts stayed after purging");
        if (fs::exists(fs::symlink_status(merged / kWantsLink)) ||
            fs::exists(fs::symlink_status(exporterLink)) || fs::exists(merged / kMachineFolder))
            return fail(13, "a link or the machine folder stayed after purging");

        // Installed afresh, the exporter is not enabled again.
        if (!inCopy(install).Ok() || fs::exists(fs::symlink_status(exporterLink)))
            return fail(14, "a new installation after the purge enabled the exporter");
        // A user given the group keeps it through a purge; the service's user goes.
        std::string group = ReadText(merged / "etc/group");
        group.insert(group.find('\n', group.find("\nskyvane:x:") + 1), "nobody");
        WriteText(merged / "etc/group", group);
        const auto last = inCopy({"dpkg", "-P", "--force-depends", "skyvane"});
        if (!last.Ok() || last.output.find("kept the group skyvane") == std::string::npos)
            return fail(15, "the last dpkg -P failed or did not keep the group");
        if (ReadText(merged / "etc/group").find("\nskyvane:x:") == std::string::npos ||
            ReadText(merged / "etc/passwd").find("\nzetox:") != std::string::npos)
            return fail(16, "the group with a member went, or the user stayed");
        return 0;
    });
    if (result == kNoCopy)
        GTEST_SKIP() << "no overlay copy of the system can be made here";
    EXPECT_EQ(result, 0);
}

// systemd's own measure of how much each unit exposes, from the unit files alone.
TEST(Units, ExposeAtMostTwoAndAHalf) {
    SpawnRunner runner;
    for (const char* unit : {"zetox.service", "skv-exporter.service"}) {
        const auto r = runner.Run({"systemd-analyze", "security", "--offline=true",
                                   std::string(SKV_SOURCE_DIR) + "/packaging/" + unit},
                                  60s);
        const size_t at = r.output.find("Overall exposure level for ");
        if (at == std::string::npos)
            GTEST_SKIP() << "this systemd-analyze cannot judge a unit file offline: "
                         << r.Describe();
        const double level = std::stod(r.output.substr(r.output.find(':', at) + 1));
        EXPECT_LE(level, 2.5) << unit << "\n" << r.output;
    }
}

TEST(BuiltPackage, HoldsEveryFile) {
    std::string deb;
    if (const char* given = std::getenv("SKV_DEB"); given != nullptr && *given != '\0') {
        deb = given;
    } else {
        const fs::path folder = fs::path(SKV_SOURCE_DIR) / "build-package";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().extension() == ".deb")
                deb = entry.path().string();
    }
    if (deb.empty())
        GTEST_SKIP() << "no package built (make package, or SKV_DEB=FILE)";
    SpawnRunner runner;
    const auto entries = Listing(runner.Run({"dpkg-deb", "-c", deb}, 60s).output);
    CheckListing(entries);
    // The real program, not a stand-in.
    EXPECT_GT(entries.at("./usr/lib/skyvane/skv").size, entries.at("./usr/sbin/tarnbind").size);
    EXPECT_EQ(Field(runner, deb, "Version"), SKV_VERSION);
}

} // namespace
} // namespace skv::install::test
