// Installing from a package and removing again, in a throw-away home: what setup creates, what
// the log lists, and that removal takes exactly that away.
#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/platform/Folders.h"
#include "program/setup/Installer.h"
#include "program/setup/SetupTexts.h"
#include "program/setup/Uninstaller.h"
#include "setup/InstallLog.h"
#include "tests/setup/SetupTestSupport.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace skv {
namespace {

namespace fs = std::filesystem;
using setup::test::Bytes;
using setup::test::MakePackage;
using setup::test::MakeZip;
using testing::FileText;

const TProductInfo kInfo{"Skyvane", "skv", "Corvantis Skyvane",
                         "Monitor your computer network activity"};

// Every file and folder below the root, except the registry stores and locks, which belong to
// the settings layer and stay as (empty) files.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        const std::string path = it->path().string();
        if (name.starts_with("hkcu.reg") || name.starts_with("hklm.reg") ||
            name.ends_with(".lock") || path.ends_with("/.config/Corvantis"))
            continue;
        out.insert(it->path().string() + (it->is_directory() ? "/" : ""));
    }
    return out;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Package = MakePackage({{"skv", Bytes("\x7f"
                                             "ELF not really a program")},
                               {"skv.sam", Bytes("sample list")},
                               {"skyvane.svg", Bytes("<svg/>")},
                               {"help/help.iuz", MakeZip({{"index.html", "<html/>"}})}});
        Folder = Home.Root / "root/opt/Skyvane";
    }
    TInstallOutcome Install(TInstallChoices choices = {}) {
        choices.Folder = Folder;
        TInstallEnv env;
        env.Package = Package;
        env.Info = kInfo;
        env.InstallService = [this](const fs::path& f) {
            ServiceFolder = f;
            return TServiceResult::NotAllowed;
        };
        return RunInstallation(choices, env);
    }
    TUninstallOutcome Remove(bool deleteSettings = true) {
        TUninstallEnv env;
        env.Info = kInfo;
        env.ProgramFolder = Folder;
        env.DeleteSettings = deleteSettings;
        env.RemoveService = [this](const fs::path& f) {
            ServiceFolder = f;
            return true;
        };
        return RunRemoval(env);
    }
    bool Listed(const TInstallOutcome& o, const std::string& line) {
        return std::find(o.Log.begin(), o.Log.end(), line) != o.Log.end();
    }

    testing::TTempHome Home;
    std::vector<uint8_t> Package;
    fs::path Folder;
    fs::path ServiceFolder;
};

TEST_F(InstallerTest, InstallsEverythingAndLogsIt) {
    const TInstallOutcome o = Install();
    ASSERT_TRUE(o.Ok) << o.Error;
    EXPECT_EQ(o.Service, TServiceResult::NotAllowed);
    EXPECT_EQ(ServiceFolder, Folder);
    EXPECT_EQ(FileText(Folder / "help/index.html"), "<html/>");
    // The log: the folders made (outermost first), the files, the key, the entries, and itself.
    EXPECT_EQ(o.Log.front(), (Home.Root / "root").string() + "/");
    EXPECT_EQ(o.Log.back(), (Folder / "Install.alg").string());
    EXPECT_TRUE(Listed(o, (Folder / "help/index.html").string()));
    EXPECT_TRUE(Listed(o, std::string("Reg:HKLM\\") + kUninstallKey));
    EXPECT_EQ(RegReadString(THiveRoot::LocalMachine, kUninstallKey, "UninstallString"),
              QString::fromStdString((Folder / "skv").string()) + " /UnInstall");
    const fs::path menu = MenuFolder(kInfo);
    const std::string entry = FileText(menu / "Skyvane.desktop");
    EXPECT_NE(entry.find("Exec=\"" + (Folder / "skv").string() + "\"\n"), std::string::npos);
    EXPECT_NE(FileText(menu / "Uninstall Skyvane.desktop").find("\" /UnInstall\n"),
              std::string::npos);
    EXPECT_TRUE(Listed(o, (DesktopFolder() / "Skyvane.desktop").string()));
    EXPECT_TRUE(RunEntryExists());
    // The sample list became the user's first diagram list.
    EXPECT_EQ(FileText(DataFolder() / "skv.dat"), "sample list");
}

TEST_F(InstallerTest, BoxesLeftUncheckedMakeNoDesktopEntryOrAutostart) {
    TInstallChoices choices;
    choices.Desktop = false;
    choices.Autostart = false;
    choices.NoDriver = true;
    ASSERT_TRUE(Install(choices).Ok);
    EXPECT_FALSE(fs::exists(DesktopFolder() / "Skyvane.desktop"));
    EXPECT_FALSE(RunEntryExists());
    EXPECT_TRUE(ServiceFolder.empty());
}

TEST_F(InstallerTest, RemovalLeavesNothingSetupCreated) {
    const std::set<std::string> before = Tree(Home.Root);
    ASSERT_TRUE(Install().Ok);
    // What the running program adds: settings, statistics, the window key.
    WriteSetting("CurrentLanguage", "skv2_en.int");
    RegWriteString(THiveRoot::CurrentUser, "Software\\Corvantis", "SKVhWnd", "1");
    std::ofstream(DataFolder() / "stat_00000001.dat") << "rows";
    std::ofstream(DataFolder() / "schemes.dat") << "schemes";
    const TUninstallOutcome o = Remove();
    EXPECT_TRUE(o.LeftBehind.empty());
    EXPECT_EQ(ServiceFolder, Folder);
    EXPECT_EQ(Tree(Home.Root), before);
    EXPECT_FALSE(RegValueExists(THiveRoot::LocalMachine, kUninstallKey, "DisplayName"));
    EXPECT_TRUE(ReadSetting("CurrentLanguage").isEmpty());
    EXPECT_FALSE(RunEntryExists());
}

TEST_F(InstallerTest, RemovalKeepsTheUsersDataWhenAskedTo) {
    ASSERT_TRUE(Install().Ok);
    WriteSetting("CurrentLanguage", "skv2_en.int");
    Remove(false);
    EXPECT_FALSE(fs::exists(Folder));
    EXPECT_EQ(FileText(DataFolder() / "skv.dat"), "sample list");
    EXPECT_EQ(ReadSetting("CurrentLanguage"), "skv2_en.int");
}

TEST_F(InstallerTest, AnEditedLogRemovesNothingOutsideSetupsPlaces) {
    ASSERT_TRUE(Install().Ok);
    const fs::path victim = Home.Root / "victim.txt";
    std::ofstream(victim) << "keep";
    RegWriteString(THiveRoot::CurrentUser, "SOFTWARE\\Other", "Value", "keep");
    {
        std::ofstream log(Folder / "Install.alg", std::ios::app);
        log << victim.string() << "\n"
            << Home.Root.string() << "/\n"
            << "Reg:HKCU\\SOFTWARE\\Other\n"
            << Folder.string() << "/../../victim.txt\n";
    }
    Remove();
    EXPECT_EQ(FileText(victim), "keep");
    EXPECT_EQ(RegReadString(THiveRoot::CurrentUser, "SOFTWARE\\Other", "Value"), "keep");
    EXPECT_FALSE(fs::exists(Folder));
}

TEST_F(InstallerTest, AUserKeyLineDeletesTheUsersKeyOnly) {
    ASSERT_TRUE(Install().Ok);
    const QString key = "SOFTWARE\\Corvantis\\SKV\\Extra";
    RegWriteString(THiveRoot::CurrentUser, key, "Value", "user");
    RegWriteString(THiveRoot::LocalMachine, key, "Value", "machine");
    std::ofstream(Folder / "Install.alg", std::ios::app)
        << "Reg:HKCU\\" << key.toStdString() << "\n";
    Remove(false);
    EXPECT_FALSE(RegValueExists(THiveRoot::CurrentUser, key, "Value"));
    EXPECT_EQ(RegReadString(THiveRoot::LocalMachine, key, "Value"), "machine");
}

TEST_F(InstallerTest, ADamagedPackageWritesNothing) {
    Package.resize(Package.size() - 5);
    const TInstallOutcome o = Install();
    EXPECT_FALSE(o.Ok);
    EXPECT_NE(o.Error.find("damaged"), std::string::npos);
    EXPECT_FALSE(fs::exists(Home.Root / "root"));
    EXPECT_FALSE(RegValueExists(THiveRoot::LocalMachine, kUninstallKey, "DisplayName"));
}

TEST_F(InstallerTest, AnOldDiagramListMovesToTheDataFolder) {
    fs::create_directories(Folder);
    std::ofstream(Folder / "skv.dat") << "old list";
    ASSERT_TRUE(Install().Ok);
    EXPECT_EQ(FileText(DataFolder() / "skv.dat"), "old list");
    EXPECT_FALSE(fs::exists(Folder / "skv.dat"));
}

TEST_F(InstallerTest, DefaultFolderAndDesktopFolder) {
    RegWriteString(THiveRoot::LocalMachine, AppPathKey, "Path", "/srv/skyvane");
    EXPECT_EQ(DefaultInstallFolder(), "/srv/skyvane");
    RegDeleteKeyTree(THiveRoot::LocalMachine, AppPathKey, true);
    EXPECT_EQ(DefaultInstallFolder(),
              ::geteuid() == 0
                  ? QString("/opt/Skyvane")
                  : QString::fromStdString((Home.Root / "home/.local/opt/Skyvane").string()));
    EXPECT_EQ(DesktopFolder(), Home.Root / "home/Desktop");
    std::ofstream(ConfigHome() / "user-dirs.dirs")
        << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(DesktopFolder(), Home.Root / "home/Schreibtisch");
}

TEST(SetupTexts, LanguageFileSectionReplacesTheBuiltInTexts) {
    testing::TTempHome home;
    std::ofstream(home.Root / "skv2_de.int")
        << "[Intl File 4.0]\nLanguage=Deutsch\n[dlgInstall]\n"
           "ilRemoveQ.Caption=Wollen Sie %s wirklich entfernen?\n"
           "ilSetupCapt.Caption=%s Installation\n[Other]\nilRemoved.Caption=not this one\n";
    TSetupTexts texts;
    texts.LoadLanguage(home.Root, "skv2_de.int");
    EXPECT_EQ(texts.Text(TSetupText::RemoveQuestion, {"Skyvane 2.2"}),
              "Wollen Sie Skyvane 2.2 wirklich entfernen?");
    EXPECT_EQ(texts.Text(TSetupText::SetupCaption, {"Skyvane 2.2"}), "Skyvane 2.2 Installation");
    EXPECT_EQ(texts.Text(TSetupText::Removed, {"Skyvane 2.2"}),
              "Skyvane 2.2 successfully removed from your system.");
    // A file name that is not a bare name is not read.
    TSetupTexts other;
    other.LoadLanguage(home.Root, "../skv2_de.int");
    EXPECT_EQ(other.Raw(TSetupText::RemoveQuestion), TSetupTexts().Raw(TSetupText::RemoveQuestion));
    EXPECT_EQ(FormatSetupText("%s is running.%sClose %s?", {"Skyvane", "\n"}),
              "Skyvane is running.\nClose \n?");
}

} // namespace
} // namespace skv
