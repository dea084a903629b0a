// tarnbind into temporary roots: what an installation puts where, that a second run changes
// nothing, that removal takes it all away, that a failure after any step leaves the root as
// it was, and the package's layout. The account tools need root; without it these skip.
#include "driver/install/Accounts.h"
#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceInstaller.h"
#include "driver/install/ServiceLayout.h"
#include "driver/install/UnitFiles.h"
#include "hive/HiveFile.h"
#include "tests/driver/install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

namespace skv::install::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kInstallSteps = {"group",  "user", "daemon", "unit",
                                                "enable", "hive", "reload"};
const std::vector<std::string> kRemoveSteps = {"stop",      "enable", "local", "hive",
                                               "ownership", "user",   "group", "reload"};

class Tarnbind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsRoot())
            GTEST_SKIP() << "the account tools need root";
    }

    // Runs the library as tarnbind would, optionally failing after the named step.
    bool Run(TarnbindAction action, std::optional<fs::path> daemon = fs::path(ZETOXD_PATH),
             const std::string& failAfter = "") {
        TarnbindOptions options;
        options.action = action;
        options.daemon = daemon;
        return Run(options, [&](std::string_view step) { return step != failAfter; });
    }
    bool Run(TarnbindOptions options, ServiceInstaller::FaultHook hook = {}) {
        options.root = root_.Path();
        ServiceInstaller installer(options, fs::path(ZETOXD_PATH).parent_path(), runner_);
        if (hook)
            installer.SetFaultHook(hook);
        error_.clear();
        const bool ok = installer.Run(error_);
        changes_ = installer.Changes();
        notes_ = installer.Notes();
        return ok;
    }
    // The package's daemon and unit, as dpkg unpacks them.
    void UnpackPackage() {
        WriteText(root_ / kPackagedLayout.daemon, "package's daemon");
        ::chmod((root_ / kPackagedLayout.daemon).c_str(), 0755);
        WriteText(root_ / kPackagedLayout.unit, std::string(PackagedUnitText()));
    }
    bool Said(const std::vector<std::string>& lines, const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool Install(std::optional<fs::path> daemon = fs::path(ZETOXD_PATH)) {
        return Run(TarnbindAction::Install, daemon);
    }
    bool Remove() { return Run(TarnbindAction::Remove, std::nullopt); }

    std::optional<uint32_t> DriverValue(const std::string& name) const {
        THive hive(root_ / kMachineFolder / kMachineHive, kHiveRoot);
        const auto value = hive.Read(kDriverKey, name);
        return value ? std::optional<uint32_t>(value->DWord) : std::nullopt;
    }
    Accounts Users() { return Accounts(root_.Path(), runner_); }
    mode_t Mode(const std::string& below) const {
        struct stat st {};
        ::lstat((root_ / below).c_str(), &st);
        return st.st_mode & 07777;
    }

    TempRoot root_;
    SpawnRunner runner_;
    std::string error_;
    std::vector<std::string> changes_, notes_;
};

TEST_F(Tarnbind, InstallPutsEveryPieceInPlaceAndASecondRunChangesNothing) {
    ASSERT_TRUE(Install()) << error_;
    EXPECT_EQ(ReadText(root_ / kLocalLayout.daemon), ReadText(ZETOXD_PATH));
    EXPECT_EQ(Mode(kLocalLayout.daemon), 0755u);
    const std::string unit = ReadText(root_ / kLocalLayout.unit);
    EXPECT_EQ(unit, UnitTextFor(kLocalLayout));
    EXPECT_EQ(UnitCommandLine(unit).at(0), "/usr/local/sbin/zetoxd");
    EXPECT_EQ(Mode(kLocalLayout.unit), 0644u);
    EXPECT_EQ(fs::read_symlink(root_ / kWantsLink), "/etc/systemd/system/zetox.service");

    const auto group = Users().FindGroup("skyvane");
    const auto user = Users().FindUser("zetox");
    ASSERT_TRUE(group && user);
    EXPECT_LT(group->gid, 1000u); // system accounts
    EXPECT_LT(user->uid, 1000u);
    EXPECT_EQ(user->gid, group->gid);
    EXPECT_EQ(user->home, "/nonexistent");
    EXPECT_EQ(user->shell, "/usr/sbin/nologin");
    EXPECT_NE(ReadText(root_ / "etc/shadow").find("zetox:"), std::string::npos);

    EXPECT_EQ(DriverValue("Promiscuous"), 0u);
    EXPECT_EQ(DriverValue("SocketProcessing"), 1u);
    EXPECT_EQ(Mode("var/lib/skyvane/hklm.reg") & 0044, 0044u); // every user's program reads it

    const auto before = Picture(root_.Path());
    ASSERT_TRUE(Install()) << error_;
    EXPECT_TRUE(changes_.empty());
    EXPECT_EQ(Difference(before, Picture(root_.Path())), "");
}

TEST_F(Tarnbind, RemovalTakesEverythingAwayAndKeepsOtherSettings) {
    ASSERT_TRUE(Install()) << error_;
    // The program's own machine value, and state files the service manager gave the daemon.
    THive(root_ / kMachineFolder / kMachineHive, kHiveRoot)
        .Write("SOFTWARE\\Corvantis\\SKV\\WiFiAdapters", "wlan0", TRegValue::FromString("-90,-30"));
    const auto user = Users().FindUser("zetox");
    const auto group = Users().FindGroup("skyvane");
    ASSERT_TRUE(user && group);
    for (const char* below : {"var/lib/skyvane", "var/lib/skyvane/hklm.reg"})
        ASSERT_EQ(::chown((root_ / below).c_str(), user->uid, group->gid), 0);

    ASSERT_TRUE(Remove()) << error_;
    for (const char* below : {kLocalLayout.daemon, kLocalLayout.unit, kWantsLink})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / below))) << below;
    EXPECT_FALSE(Users().FindUser("zetox"));
    EXPECT_FALSE(Users().FindGroup("skyvane"));
    EXPECT_EQ(ReadText(root_ / "etc/shadow").find("zetox:"), std::string::npos);
    EXPECT_FALSE(DriverValue("Promiscuous"));
    EXPECT_FALSE(DriverValue("SocketProcessing"));
    EXPECT_TRUE(THive(root_ / kMachineFolder / kMachineHive, kHiveRoot)
                    .ValueExists("SOFTWARE\\Corvantis\\SKV\\WiFiAdapters", "wlan0"));
    // Nothing stays owned by numbers a later account could be given.
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "var/lib/skyvane/hklm.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    ASSERT_TRUE(Remove()) << error_;
    EXPECT_TRUE(changes_.empty());
}

TEST_F(Tarnbind, AnEmptyHiveAndItsFolderGoWithTheService) {
    ASSERT_TRUE(Install()) << error_;
    ASSERT_TRUE(Remove()) << error_;
    EXPECT_FALSE(fs::exists(root_ / kMachineFolder));
    EXPECT_TRUE(fs::exists(root_ / "etc/passwd"));
}

TEST_F(Tarnbind, ValuesAndAGroupThatOthersUseAreKept) {
    // The administrator turned promiscuous mode on, and a user was given the group.
    THive(root_ / kMachineFolder / kMachineHive, kHiveRoot)
        .Write(kDriverKey, "Promiscuous", TRegValue::FromDWord(1));
    ASSERT_TRUE(Install()) << error_;
    EXPECT_EQ(DriverValue("Promiscuous"), 1u);
    EXPECT_EQ(DriverValue("SocketProcessing"), 1u);

    std::string text = ReadText(root_ / "etc/group");
    const size_t at = text.find("skyvane:x:");
    ASSERT_NE(at, std::string::npos);
    text.insert(text.find('\n', at), "nobody");
    WriteText(root_ / "etc/group", text);
    ASSERT_TRUE(Remove()) << error_;
    EXPECT_FALSE(Users().FindUser("zetox"));
    EXPECT_TRUE(Users().FindGroup("skyvane"));
    EXPECT_NE(std::find(changes_.begin(), changes_.end(),
                        "kept the group skyvane: it still has members (nobody)"),
              changes_.end());
}

// A failure after any step puts back exactly what was there: on a fresh root, over an older
// installation (a different daemon), and when removing.
TEST_F(Tarnbind, AFailureAfterAnyStepLeavesTheRootAsItWas) {
    const fs::path olderDaemon = root_ / "older-zetoxd";
    WriteText(olderDaemon, "\x7f"
                           "ELF an older daemon");
    ::chmod(olderDaemon.c_str(), 0755);

    const auto tryEach = [&](TarnbindAction action, const std::vector<std::string>& steps,
                             const char* situation) {
        for (const auto& step : steps) {
            const auto before = Picture(root_.Path());
            EXPECT_FALSE(Run(action, fs::path(ZETOXD_PATH), step)) << situation << step;
            EXPECT_NE(error_.find("after the step \"" + step + "\""), std::string::npos) << error_;
            EXPECT_EQ(Difference(before, Picture(root_.Path())), "") << situation << step;
        }
    };
    tryEach(TarnbindAction::Install, kInstallSteps, "fresh root, failing after ");

    ASSERT_TRUE(Install(olderDaemon)) << error_;
    const auto user = Users().FindUser("zetox");
    ASSERT_TRUE(user);
    ASSERT_EQ(::chown((root_ / "var/lib/skyvane").c_str(), user->uid, user->gid), 0);
    tryEach(TarnbindAction::Install, kInstallSteps, "older installation, failing after ");
    tryEach(TarnbindAction::Remove, kRemoveSteps, "removal, failing after ");
    // The accounts came back with their numbers.
    EXPECT_EQ(Users().FindUser("zetox")->uid, user->uid);
    EXPECT_EQ(Users().FindGroup("skyvane")->gid, user->gid);
}

TEST_F(Tarnbind, ThePackagesOwnFilesAreUsedAndNeverTouched) {
    // An earlier installation by tarnbind, then the package's files.
    ASSERT_TRUE(Install()) << error_;
    WriteText(root_ / kPackagedLayout.daemon, "package's daemon");
    ::chmod((root_ / kPackagedLayout.daemon).c_str(), 0755);
    WriteText(root_ / kPackagedLayout.unit, std::string(PackagedUnitText()));
    const auto packageFiles = [&] {
        return ReadText(root_ / kPackagedLayout.daemon) + ReadText(root_ / kPackagedLayout.unit);
    };
    const std::string shipped = packageFiles();

    ASSERT_TRUE(Run(TarnbindAction::Install, std::nullopt)) << error_;
    EXPECT_FALSE(fs::exists(root_ / kLocalLayout.unit)); // it would hide the package's unit
    EXPECT_FALSE(fs::exists(root_ / kLocalLayout.daemon));
    EXPECT_EQ(fs::read_symlink(root_ / kWantsLink), "/lib/systemd/system/zetox.service");
    EXPECT_TRUE(Users().FindUser("zetox"));
    EXPECT_EQ(packageFiles(), shipped);

    ASSERT_TRUE(Remove()) << error_;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / kWantsLink)));
    EXPECT_FALSE(Users().FindUser("zetox"));
    EXPECT_EQ(packageFiles(), shipped);
}

// ---- What belongs to the administrator -----------------------------------------------------

// The unit path /etc/systemd/system/zetox.service is also where an administrator masks the
// unit or keeps a changed copy: tarnbind never replaces or removes what it did not write.
TEST_F(Tarnbind, AnAdministratorsMaskOrCopyIsNeverReplacedOrRemoved) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> lay;
        bool masked;
    };
    const std::vector<Case> cases = {
        {"a mask", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, true},
        {"a changed copy",
         [](const fs::path& p) { WriteText(p, UnitTextFor(kLocalLayout) + "# this site\n"); },
         false},
        {"a link to a unit elsewhere",
         [](const fs::path& p) { fs::create_symlink("/srv/units/zetox.service", p); }, false},
    };
    const fs::path unit = root_ / kLocalLayout.unit;
    const auto entry = [&] {
        const auto pictured = Picture(root_ / "etc/systemd/system");
        const auto it = pictured.find("zetox.service");
        return it == pictured.end() ? std::string("gone") : it->second;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(root_ / "etc/systemd", ec);
        fs::remove_all(root_ / "usr", ec);
        fs::create_directories(unit.parent_path());
        c.lay(unit);
        const std::string laid = entry();

        // Without the package a mask stops the installation before anything changes; a copy
        // stays and serves.
        const auto before = Picture(root_.Path());
        TarnbindOptions local;
        local.daemon = fs::path(ZETOXD_PATH);
        if (c.masked) {
            EXPECT_FALSE(Run(local));
            EXPECT_NE(error_.find("zetox.service is masked"), std::string::npos) << error_;
            EXPECT_EQ(Difference(before, Picture(root_.Path())), "");
        } else {
            ASSERT_TRUE(Run(local)) << error_;
            EXPECT_TRUE(Said(notes_, "kept /etc/systemd/system/zetox.service"));
            EXPECT_TRUE(fs::exists(root_ / kLocalLayout.daemon));
            EXPECT_TRUE(IsEnablingLink(root_ / kWantsLink));
            ASSERT_TRUE(Remove()) << error_;
        }
        EXPECT_EQ(entry(), laid);

        // With the package: kept by i (with or without enabling) and by u.
        UnpackPackage();
        TarnbindOptions packaged;
        packaged.enable = false;
        ASSERT_TRUE(Run(packaged)) << error_;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / kWantsLink)));
        packaged.enable = true;
        ASSERT_TRUE(Run(packaged)) << error_;
        EXPECT_EQ(fs::exists(fs::symlink_status(root_ / kWantsLink)), !c.masked);
        EXPECT_TRUE(Said(notes_, c.masked ? "left zetox.service masked" : "kept "));
        EXPECT_EQ(entry(), laid);
        ASSERT_TRUE(Remove()) << error_;
        EXPECT_EQ(entry(), laid);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / kWantsLink)));
        EXPECT_FALSE(Users().FindUser("zetox"));
    }
}

TEST_F(Tarnbind, AUnitAnEarlierVersionWroteIsReplacedOrGivesWayToThePackage) {
    ASSERT_FALSE(EarlierUnitSources().empty());
    const std::string earlier = UnitTextFor(kLocalLayout, EarlierUnitSources().front());
    ASSERT_NE(earlier, UnitTextFor(kLocalLayout));
    WriteText(root_ / kLocalLayout.unit, earlier);
    ASSERT_TRUE(Install()) << error_;
    EXPECT_EQ(ReadText(root_ / kLocalLayout.unit), UnitTextFor(kLocalLayout));
    EXPECT_TRUE(Said(changes_, "installed /etc/systemd/system/zetox.service"));

    WriteText(root_ / kLocalLayout.unit, earlier);
    UnpackPackage();
    ASSERT_TRUE(Run(TarnbindAction::Install, std::nullopt)) << error_;
    EXPECT_FALSE(fs::exists(root_ / kLocalLayout.unit));
    EXPECT_FALSE(fs::exists(root_ / kLocalLayout.daemon));
    // The link that named the local unit now names the package's.
    EXPECT_EQ(fs::read_symlink(root_ / kWantsLink), "/lib/systemd/system/zetox.service");
}

// Enabling links: one an administrator made (or a package tool) is as good as tarnbind's;
// a link of that name to /dev/null is not an enabling link and stays.
TEST_F(Tarnbind, EnablingLinksAreKeptOrRemovedByWhatTheyName) {
    UnpackPackage();
    const fs::path link = root_ / kWantsLink;
    fs::create_directories(link.parent_path());
    fs::create_symlink("/usr/lib/systemd/system/zetox.service", link);
    TarnbindOptions options;
    ASSERT_TRUE(Run(options)) << error_;
    EXPECT_FALSE(Said(changes_, "enabled"));
    EXPECT_EQ(fs::read_symlink(link), "/usr/lib/systemd/system/zetox.service");
    ASSERT_TRUE(Remove()) << error_;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    fs::create_symlink("/dev/null", link);
    ASSERT_TRUE(Run(options)) << error_;
    ASSERT_TRUE(Remove()) << error_;
    EXPECT_EQ(fs::read_symlink(link), "/dev/null");
}

// systemd reads every name in a wants folder as a unit name; nothing tarnbind keeps for
// undoing may lie there while it reloads.
TEST_F(Tarnbind, TheWantsFolderHoldsOnlyUnitNamesWhenSystemdReloads) {
    const fs::path wants = (root_ / kWantsLink).parent_path();
    std::vector<std::string> strays;
    const auto look = [&](std::string_view step) {
        if (step == "reload")
            for (const auto& entry : fs::directory_iterator(wants))
                if (entry.path().filename() != kUnitName)
                    strays.push_back(entry.path().filename().string());
        return true;
    };
    ASSERT_TRUE(Install()) << error_;
    TarnbindOptions remove;
    remove.action = TarnbindAction::Remove;
    ASSERT_TRUE(Run(remove, look)) << error_;
    // A link that named the local unit, which gives way to the package's.
    ASSERT_TRUE(Install()) << error_;
    UnpackPackage();
    ASSERT_TRUE(Run(TarnbindOptions{}, look)) << error_;
    EXPECT_EQ(fs::read_symlink(root_ / kWantsLink), "/lib/systemd/system/zetox.service");
    EXPECT_TRUE(strays.empty()) << strays.front();
}

// Older units had the service manager give the state folder to the daemon's user; the daemon
// only reads the hive, so an installation gives it back to root.
TEST_F(Tarnbind, TheMachineHiveIsRoots) {
    ASSERT_TRUE(Install()) << error_;
    const auto user = Users().FindUser("zetox");
    ASSERT_TRUE(user);
    const std::vector<std::string> entries = {"var/lib/skyvane", "var/lib/skyvane/hklm.reg",
                                              "var/lib/skyvane/hklm.reg.lock"};
    WriteText(root_ / entries[2], "");
    for (const auto& below : entries)
        ASSERT_EQ(::chown((root_ / below).c_str(), user->uid, user->gid), 0) << below;
    ASSERT_TRUE(Install()) << error_;
    EXPECT_TRUE(Said(changes_, "gave /var/lib/skyvane back to root"));
    for (const auto& below : entries) {
        struct stat st {};
        ASSERT_EQ(::stat((root_ / below).c_str(), &st), 0) << below;
        EXPECT_EQ(st.st_uid, 0u) << below;
        EXPECT_EQ(st.st_gid, 0u) << below;
    }
    EXPECT_EQ(Mode("var/lib/skyvane/hklm.reg") & 0644, 0644u);
}

// ---- The command ------------------------------------------------------------------------

struct CommandCase {
    const char* what;
    std::vector<std::string> args; // "ROOT" stands for the temporary root
    int exitCode;
    const char* message;
};

// The machine folder belongs to the daemon's account, which can put a link in the hive's
// place: tarnbind neither reads nor changes what it points to, and stops without a change.
TEST_F(Tarnbind, ALinkInTheHivesPlaceIsNeitherFollowedNorChanged) {
    const fs::path secret = root_ / "root-only.reg";
    const std::string hive = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Secret]\r\n\"Key\"=\"root only\"\r\n";
    WriteText(secret, hive);
    ::chmod(secret.c_str(), 0600);
    fs::create_directories(root_ / kMachineFolder);
    fs::create_symlink(secret, root_ / kMachineFolder / kMachineHive);
    const auto before = Picture(root_.Path());
    EXPECT_FALSE(Install());
    EXPECT_NE(error_.find("it is a link"), std::string::npos) << error_;
    EXPECT_EQ(Mode("root-only.reg"), 0600u);
    EXPECT_EQ(ReadText(secret), hive);
    EXPECT_EQ(Difference(before, Picture(root_.Path())), "");
}

// The daemon is read once through a descriptor that followed no link, and only a regular ELF
// file of root or of the user who asked, writable by its owner alone, is installed.
TEST_F(Tarnbind, ADaemonThatIsNotWhatItSeemsIsRefused) {
    const fs::path secret = root_ / "root-only";
    WriteText(secret, "\x7f"
                      "ELF root's secret");
    ::chmod(secret.c_str(), 0700);
    const fs::path folder = root_ / "home/user/Skyvane";
    fs::create_directories(folder);
    const fs::path daemon = folder / "zetoxd";
    struct TCase {
        const char* What;
        std::function<void()> Make;
        const char* Invoker; // PKEXEC_UID, or none
        const char* Reason;
    };
    const auto regular = [&](const std::string& text, mode_t mode, uid_t uid) {
        return [&, text, mode, uid] {
            WriteText(daemon, text);
            ::chmod(daemon.c_str(), mode);
            ::chown(daemon.c_str(), uid, 0);
        };
    };
    const TCase cases[] = {
        {"a link to a root-only file", [&] { fs::create_symlink(secret, daemon); }, nullptr,
         "is a link"},
        {"not a program", regular("#!/bin/sh\nid\n", 0755, 0), nullptr, "is not an ELF program"},
        {"another user's",
         regular("\x7f"
                 "ELF",
                 0755, 4321),
         "1234", "belongs to another user"},
        {"writable by others",
         regular("\x7f"
                 "ELF",
                 0775, 0),
         nullptr, "may be changed by other users"},
        {"root's and unreadable to the user",
         regular("\x7f"
                 "ELF",
                 0700, 0),
         "1234", "is not readable by the user"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove(daemon);
        c.Make();
        if (c.Invoker)
            ::setenv("PKEXEC_UID", c.Invoker, 1);
        EXPECT_FALSE(Install(daemon));
        ::unsetenv("PKEXEC_UID");
        EXPECT_NE(error_.find(c.Reason), std::string::npos) << error_;
        EXPECT_FALSE(fs::exists(root_ / kLocalLayout.daemon));
    }
    // The user's own daemon, asked for by that user, is taken.
    fs::remove(daemon);
    fs::copy_file(ZETOXD_PATH, daemon);
    ASSERT_EQ(::chown(daemon.c_str(), 1234, 1234), 0);
    ::setenv("PKEXEC_UID", "1234", 1);
    EXPECT_TRUE(Install(daemon)) << error_;
    ::unsetenv("PKEXEC_UID");
    EXPECT_EQ(ReadText(root_ / kLocalLayout.daemon), ReadText(ZETOXD_PATH));
}

// The user swaps the daemon for a link to a root-only program while tarnbind runs: what is
// installed is always the daemon or nothing, never the other file.
TEST_F(Tarnbind, ADaemonSwappedDuringTheRunIsNeverInstalled) {
    const fs::path secret = root_ / "root-only";
    WriteText(secret, "\x7f"
                      "ELF root's secret");
    ::chmod(secret.c_str(), 0700);
    const fs::path folder = root_ / "home/user/Skyvane";
    fs::create_directories(folder);
    const fs::path daemon = folder / "zetoxd";
    const fs::path good = folder / "zetoxd.good";
    const fs::path link = folder / "zetoxd.link";
    fs::copy_file(ZETOXD_PATH, good);
    fs::create_symlink(secret, link);
    fs::copy_file(good, daemon);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (bool toLink = true; !stop; toLink = !toLink) {
            // A hard link keeps "good" for the next round; rename swaps atomically.
            const fs::path next = folder / "zetoxd.next";
            ::unlink(next.c_str());
            if (toLink)
                ::symlink(secret.c_str(), next.c_str());
            else
                ::link(good.c_str(), next.c_str());
            ::rename(next.c_str(), daemon.c_str());
        }
    });
    int installed = 0;
    for (int run = 0; run < 60; ++run) {
        fs::remove(root_ / kLocalLayout.daemon);
        if (Install(daemon)) {
            ++installed;
            EXPECT_EQ(ReadText(root_ / kLocalLayout.daemon), ReadText(good)) << "run " << run;
        } else {
            EXPECT_NE(error_.find("is a link"), std::string::npos) << error_;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(Mode("root-only"), 0700u);
    RecordProperty("installed", installed);
}

TEST_F(Tarnbind, TheCommandSaysWhatWentWrongAndChangesNothing) {
    // A real failure late in the run: the machine folder is taken by a file.
    WriteText(root_ / kMachineFolder, "in the way");
    const std::vector<CommandCase> cases = {
        {"no action", {"--root", "ROOT"}, 2, "say i (install) or u (remove)"},
        {"unknown word", {"x"}, 2, "unknown argument x"},
        {"missing value", {"i", "--root"}, 2, "option --root needs a value"},
        {"no-enable to remove",
         {"u", "--no-enable", "--root", "ROOT"},
         2,
         "--no-enable goes with i only"},
        {"no daemon",
         {"i", "--root", "ROOT", "--daemon", "/nonexistent/zetoxd"},
         1,
         "no daemon to install: /nonexistent/zetoxd is missing"},
        {"no root folder",
         {"i", "--root", "/nonexistent-root"},
         1,
         "the root /nonexistent-root is not a folder"},
        {"late failure",
         {"i", "--root", "ROOT", "--daemon", ZETOXD_PATH},
         1,
         "var/lib/skyvane: it is not a folder; nothing was changed"},
    };
    const auto before = Picture(root_.Path());
    for (const auto& c : cases) {
        std::vector<std::string> argv = {TARNBIND_PATH};
        for (const auto& a : c.args)
            argv.push_back(a == "ROOT" ? root_.Path().string() : a);
        const CommandResult result = runner_.Run(argv, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos)
            << c.what << ": " << result.output;
    }
    EXPECT_EQ(Difference(before, Picture(root_.Path())), "");

    // Not root: the system itself is out of reach.
    const int asNobody = zetox::test::RunAs(65534, 65534, {}, [&] {
        SpawnRunner runner;
        const auto r = runner.Run({TARNBIND_PATH, "i"}, std::chrono::seconds(60));
        return r.exitCode == 1 &&
                       r.output.find("changing the system needs root") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(asNobody, 0);
}

TEST_F(Tarnbind, TheCommandReportsEachChange) {
    const auto r =
        runner_.Run({TARNBIND_PATH, "i", "--root", root_.Path().string(), "--daemon", ZETOXD_PATH},
                    std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* line :
         {"tarnbind: created the group skyvane", "tarnbind: created the system user zetox",
          "tarnbind: installed /usr/local/sbin/zetoxd", "tarnbind: enabled zetox.service",
          "tarnbind: wrote Promiscuous, SocketProcessing to /var/lib/skyvane/hklm.reg"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    const auto again =
        runner_.Run({TARNBIND_PATH, "i", "--root", root_.Path().string(), "--daemon", ZETOXD_PATH},
                    std::chrono::seconds(60));
    EXPECT_EQ(again.output, "tarnbind: nothing to change: the capture service is installed\n");
}

// ---- Account files and the unit --------------------------------------------------------

TEST(AccountLines, OnlyWholeEntriesCount) {
    const auto g = ParseGroupLine("skyvane:x:995:alice,bob");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->gid, 995u);
    EXPECT_EQ(g->members, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(ParseGroupLine("skyvane:x:995:")->members.empty());
    const auto u =
        ParseUserLine("zetox:x:999:995:Skyvane capture daemon:/nonexistent:/usr/sbin/nologin");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uid, 999u);
    EXPECT_EQ(u->gid, 995u);
    EXPECT_EQ(u->shell, "/usr/sbin/nologin");
    for (const char* bad :
         {"", "# comment", "+@netgroup", "skyvane:x:99x:", "skyvane:x::", ":x:1:", "skyvane:x:1"})
        EXPECT_FALSE(ParseGroupLine(bad)) << bad;
    for (const char* bad :
         {"zetox:x:999:995:c:/h", "zetox:x:-1:995:c:/h:/s", "zetox:x:1:a:c:/h:/s"})
        EXPECT_FALSE(ParseUserLine(bad)) << bad;
}

// Key=value lines of the unit's [Service] section.
std::map<std::string, std::string> ServiceSettings(std::string_view text) {
    std::map<std::string, std::string> settings;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line))
        if (const size_t eq = line.find('='); eq != std::string::npos && line[0] != '#')
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    return settings;
}

TEST(Unit, TheDaemonRunsWithLeastPrivilegeWhereTheServiceManagerPutsItsFolders) {
    auto s = ServiceSettings(PackagedUnitText());
    EXPECT_EQ(s["Type"], "notify"); // the daemon says when it is ready
    EXPECT_EQ(s["User"], "zetox");
    EXPECT_EQ(s["Group"], "skyvane");
    EXPECT_EQ(s["AmbientCapabilities"], "CAP_NET_RAW CAP_NET_ADMIN CAP_BPF");
    EXPECT_EQ(s["CapabilityBoundingSet"], "CAP_NET_RAW CAP_NET_ADMIN CAP_BPF");
    EXPECT_EQ(s["NoNewPrivileges"], "yes");
    EXPECT_EQ(s["ProtectSystem"], "strict");
    EXPECT_EQ(s["ProtectHome"], "yes");
    EXPECT_EQ(s["PrivateTmp"], "yes");
    EXPECT_EQ(s["Restart"], "on-failure");
    EXPECT_EQ(s["WantedBy"], "multi-user.target");
    // The socket lies in the runtime folder, the hive in the state folder.
    const auto argv = UnitCommandLine(PackagedUnitText());
    const auto after = [&](const std::string& option) {
        const auto it = std::find(argv.begin(), argv.end(), option);
        return it != argv.end() && it + 1 != argv.end() ? *(it + 1) : std::string();
    };
    EXPECT_EQ(argv.at(0), "/usr/sbin/zetoxd");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--foreground"), argv.end());
    EXPECT_EQ(after("--control"), "/run/" + s["RuntimeDirectory"] + "/control");
    EXPECT_EQ(after("--control"), kControlPath);
    EXPECT_EQ(after("--machine-dir"), "/" + std::string(kMachineFolder));
    // No StateDirectory=: it would give the hive to the daemon's user, who only reads it.
    EXPECT_EQ(s.count("StateDirectory"), 0u);
    EXPECT_EQ(after("--group"), kGroupName);
    // The local layout differs only in where the daemon is.
    std::string local = UnitTextFor(kLocalLayout);
    local.replace(local.find("/usr/local/sbin/zetoxd"), 22, "/usr/sbin/zetoxd");
    EXPECT_EQ(local, PackagedUnitText());
}

TEST(Unit, TheServiceManagerAcceptsIt) {
    SpawnRunner runner;
    if (runner.Run({"systemd-analyze", "--version"}, std::chrono::seconds(30)).exitCode != 0)
        GTEST_SKIP() << "systemd-analyze is not available";
    // The same unit with a daemon that exists here.
    TempDir dir;
    std::string text(PackagedUnitText());
    text.replace(text.find("/usr/sbin/zetoxd"), 16, ZETOXD_PATH);
    WriteText(dir.Path() / "zetox.service", text);
    const auto r =
        runner.Run({"systemd-analyze", "verify", (dir.Path() / "zetox.service").string()},
                   std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "") << "every line is a complaint";
}

} // namespace
} // namespace skv::install::test
