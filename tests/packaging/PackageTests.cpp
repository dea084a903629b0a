// The Debian package. One is built here by the project's own script from the test build's
// zetoxd and tarnbind (tarnbind stands in for the program, whose build takes a quarter of an
// hour), its listing, control data and maintainer scripts are checked, and it is unpacked into
// a throw-away root where its tarnbind installs and removes the service. The package `make
// package` built is checked too when there is one.
#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceLayout.h"
#include "tests/driver/install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>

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
    {"./usr/share/applications/skyvane.desktop", "-rw-r--r--"},
    {"./usr/share/icons/hicolor/scalable/apps/skyvane.svg", "-rw-r--r--"},
    {"./usr/share/skyvane/skv.dat", "-rw-r--r--"},
    {"./usr/lib/skyvane/skv.dat", "lrwxrwxrwx", "../../share/skyvane/skv.dat"},
    {"./usr/share/doc/skyvane/copyright", "-rw-r--r--"},
    {"./usr/share/doc/skyvane/changelog.gz", "-rw-r--r--"},
    {"./usr/share/man/man1/skv.1.gz", "-rw-r--r--"},
    {"./usr/share/man/man8/zetoxd.8.gz", "-rw-r--r--"},
    {"./usr/share/man/man8/tarnbind.8.gz", "-rw-r--r--"},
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

TEST(PackageScript, BuildsAPackageThatInstallsTheService) {
    SpawnRunner runner;
    TempDir out;
    const auto built =
        runner.Run({std::string(SKV_SOURCE_DIR) + "/scripts/make-deb.sh", "--skv", TARNBIND_PATH,
                    "--zetoxd", ZETOXD_PATH, "--tarnbind", TARNBIND_PATH, "--out",
                    out.Path().string(), "--fast", "--no-lintian"},
                   300s);
    ASSERT_EQ(built.exitCode, 0) << built.output;
    // The package is all that is left in the folder.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(out.Path()))
        left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << built.output;
    const std::string deb = left[0].string();
    EXPECT_EQ(left[0].filename().string().rfind("skyvane_" + std::string(SKV_VERSION) + "_", 0), 0u)
        << deb;

    CheckListing(Listing(runner.Run({"dpkg-deb", "-c", deb}, 60s).output));
    EXPECT_EQ(Field(runner, deb, "Package"), "skyvane");
    EXPECT_EQ(Field(runner, deb, "Version"), SKV_VERSION);
    const std::string depends = Field(runner, deb, "Depends");
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    EXPECT_NE(depends.find("qt6-qpa-plugins"), std::string::npos) << depends;

    // Maintainer scripts: tarnbind installs after unpacking and removes before removal.
    TempDir control;
    ASSERT_EQ(
        runner.Run({"dpkg-deb", "-e", deb, (control.Path() / "DEBIAN").string()}, 60s).exitCode, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((control.Path() / "DEBIAN" / script).c_str(), &st), 0) << script;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    }
    EXPECT_NE(ReadText(control.Path() / "DEBIAN/postinst").find("tarnbind i"), std::string::npos);
    EXPECT_NE(ReadText(control.Path() / "DEBIAN/prerm").find("tarnbind u"), std::string::npos);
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
