// Installing from a package and removing again, in a throw-away home: what setup creates, what
// the log lists, and that removal takes exactly that away.
#include "program/foundation/SecretStore.h"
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
#include <map>
#include <set>

namespace skv {
namespace {

namespace fs = std::filesystem;
using setup::test::Bytes;
using setup::test::MakePackage;
using setup::test::MakeZip;
using testing::FileText;

// Runs setup and removal in-process against a temporary home and compares files, registry values
// and the install log with what should be there. The fixture builds a small package, Install()
// hands it to RunInstallation and Remove() calls RunRemoval on the same Folder. The two runs are
// joined by what lies on disk: setup leaves Install.alg in the program folder, and tests append
// lines to it or plant files between the two calls. Both helpers pass a service callback that does
// no real work and only records the folder it was given. The last tests need no installation: they
// check the default folders and the setup texts.
const TProductInfo kInfo{"Skyvane", "skv", "Corvantis Skyvane",
                         "Monitor your computer network activity"};

// Every file and folder below the root, except the registry stores and locks, which belong to
// the settings layer and stay as (empty) files.
std::set<std::string> Tree(const fs::path& root) {
    // A sorted set of full paths makes two snapshots comparable with ==, whatever order the
    // directory iterator delivers.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        const std::string path = it->path().string();
        // Skipping an entry does not stop the descent: the iterator still enters
        // .config/Corvantis, so an unexpected file in there would show up in the set.
        if (name.starts_with("hkcu.reg") || name.starts_with("hklm.reg") ||
            name.ends_with(".lock") || path.ends_with("/.config/Corvantis"))
            continue;
        // The trailing slash keeps a folder distinct from a file of the same name, so one replaced
        // by the other makes the snapshots differ.
        out.insert(it->path().string() + (it->is_directory() ? "/" : ""));
    }
    return out;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The literal is split after \x7f because E is a hex digit: written in one piece, the
        // escape would swallow it. help.iuz is a zip inside the package; setup is expected to
        // unpack it, so its index.html turns up as help/index.html.
        Package = MakePackage({{"skv", Bytes("\x7f"
                                             "ELF not really a program")},
                               {"skv.sam", Bytes("sample list")},
                               {"skyvane.svg", Bytes("<svg/>")},
                               {"help/help.iuz", MakeZip({{"index.html", "<html/>"}})}});
        // Neither root nor root/opt exists yet, so setup has to make three nested folders, and the
        // log must name the outermost one first.
        Folder = Home.Root / "root/opt/Skyvane";
    }
    // The destination comes from the member Folder and overwrites whatever the choices held. A
    // test that wants another place changes Folder, which Remove() then uses as well.
    TInstallOutcome Install(TInstallChoices choices = {}) {
        choices.Folder = Folder;
        TInstallEnv env;
        env.Package = Package;
        env.Info = kInfo;
        // NotAllowed stands for a user who may not install the service; setup must still report
        // Ok. The recorded folder shows that the callback ran and what it was given.
        env.InstallService = [this](const fs::path& f) {
            ServiceFolder = f;
            return TServiceResult::NotAllowed;
        };
        return RunInstallation(choices, env);
    }
    // By default this is a full removal, settings included, with a service that goes away. Passing
    // false for serviceRemoved simulates a service that stays, which must then be reported in
    // LeftBehind.
    TUninstallOutcome Remove(bool deleteSettings = true, bool serviceRemoved = true) {
        TUninstallEnv env;
        env.Info = kInfo;
        env.ProgramFolder = Folder;
        env.DeleteSettings = deleteSettings;
        env.RemoveService = [this, serviceRemoved](const fs::path& f) {
            ServiceFolder = f;
            return serviceRemoved;
        };
        return RunRemoval(env);
    }
    // Compares whole lines, so the caller must write an entry exactly as the log does: folders
    // with a trailing slash, registry keys with a Reg: prefix and the hive, files as the bare
    // path.
    bool Listed(const TInstallOutcome& o, const std::string& line) {
        return std::find(o.Log.begin(), o.Log.end(), line) != o.Log.end();
    }

    testing::TTempHome Home;
    std::vector<uint8_t> Package;
    fs::path Folder;
    // Stays empty until a service callback runs. Googletest makes a new fixture for each test, so
    // an empty value at the end proves that the callback was not called.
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
    // The newline right after the closing quote proves that the normal entry starts the program
    // without arguments.
    EXPECT_NE(entry.find("Exec=\"" + (Folder / "skv").string() + "\"\n"), std::string::npos);
    // The search text begins with the closing quote, so the switch must stand outside the quoted
    // path; inside it, the switch would be part of the file name.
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
    // NoDriver must keep setup from calling the service callback at all, not merely ignore its
    // result.
    EXPECT_TRUE(ServiceFolder.empty());
}

TEST_F(InstallerTest, RemovalLeavesNothingSetupCreated) {
    // Taken before setup, because the comparison at the end is against the home as it was, not
    // against a list of known files.
    const std::set<std::string> before = Tree(Home.Root);
    ASSERT_TRUE(Install().Ok);
    // What the running program adds: settings, statistics, the window key.
    WriteSetting("CurrentLanguage", "skv2_en.int");
    RegWriteString(THiveRoot::CurrentUser, "Software\\Corvantis", "SKVhWnd", "1");
    // The explicit length is needed because a plain literal would end at the NUL: 15 characters,
    // the NUL and "rows" make 20 bytes. The first 16 are the SQLite file header.
    std::ofstream(DataFolder() / "stat_00000001.dat") << std::string("SQLite format 3\0rows", 20);
    std::ofstream(DataFolder() / "schemes.dat") << "schemes";
    const TUninstallOutcome o = Remove();
    EXPECT_TRUE(o.LeftBehind.empty());
    EXPECT_EQ(ServiceFolder, Folder);
    // Tree() leaves out the registry stores, so equal snapshots say nothing about registry values;
    // these are checked one by one below.
    EXPECT_EQ(Tree(Home.Root), before);
    EXPECT_FALSE(RegValueExists(THiveRoot::LocalMachine, kUninstallKey, "DisplayName"));
    EXPECT_TRUE(ReadSetting("CurrentLanguage").isEmpty());
    EXPECT_FALSE(RunEntryExists());
}

TEST_F(InstallerTest, RemovalKeepsTheUsersDataWhenAskedTo) {
    ASSERT_TRUE(Install().Ok);
    WriteSetting("CurrentLanguage", "skv2_en.int");
    // The program folder still goes; the flag spares just the settings and the diagram list.
    Remove(false);
    EXPECT_FALSE(fs::exists(Folder));
    EXPECT_EQ(FileText(DataFolder() / "skv.dat"), "sample list");
    EXPECT_EQ(ReadSetting("CurrentLanguage"), "skv2_en.int");
}

// The statistics folder may be one the user keeps other files in: removal takes the program's
// own tables, journals and pending rows, and nothing that merely looks like them.
TEST_F(InstallerTest, RemovalDeletesOnlyTheProgramsOwnStatisticsFiles) {
    ASSERT_TRUE(Install().Ok);
    const fs::path docs = Home.Root / "home/Documents";
    fs::create_directories(docs);
    WriteSetting("StatPath", QString::fromStdString(docs.string()));
    // Again an explicit length because of the NUL: 16 header bytes and 16 of text give 32.
    const std::string sqlite("SQLite format 3\0rest of the page", 32);
    // Has a genuine header, and the link made to it below has a matching name. Neither name nor
    // content therefore spares it, just the fact that it is reached through a link.
    const fs::path secret = Home.Root / "secret.dat";
    std::ofstream(secret) << sqlite;
    struct TCase {
        const char* Name;
        std::string Text;
        bool Ours;
    };
    // Each row varies the name or the content. The two journals hold the same text, so the table
    // beside them decides: the one next to stat_00000001.dat goes, the one next to
    // stat_00000004.dat stays because that file lacks the header.
    const TCase cases[] = {
        {"notes.txt", "my notes", false},
        {"thesis.dat", "chapter one", false},
        {"book.idx", "index", false},
        {"stat_00000001.dat", sqlite, true},
        {"stat_00000001.dat-journal", "journal", true},
        {"stat_00000001.idx", "old index", true},
        {"stat_00000002_invalid_3.dat", sqlite, true},
        {"stat_pending.bin", "SKVCARRY rows", true},
        {"stat_00000004.dat", "not a table", false},      // a name alone proves nothing
        {"stat_00000004.dat-journal", "journal", false},  // nor beside a foreign file
        {"stat_pending.bin.old", "SKVCARRY rows", false}, // not a name the program writes
        {"stat_x.dat", sqlite, false},
    };
    for (const TCase& c : cases)
        std::ofstream(docs / c.Name) << c.Text;
    fs::create_symlink(secret, docs / "stat_00000003.dat"); // a link is never followed
    const TUninstallOutcome o = Remove();
    // Googletest evaluates the streamed part only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(o.LeftBehind.empty()) << o.LeftBehind.front();
    for (const TCase& c : cases)
        EXPECT_EQ(fs::exists(docs / c.Name), !c.Ours) << c.Name;
    EXPECT_EQ(FileText(secret), sqlite);
    // is_symlink looks at the link itself; exists would follow it and report on the target
    // instead.
    EXPECT_TRUE(fs::is_symlink(docs / "stat_00000003.dat"));
    EXPECT_TRUE(fs::is_directory(docs)); // the user's folder stays
}

TEST_F(InstallerTest, AnEditedLogRemovesNothingOutsideSetupsPlaces) {
    ASSERT_TRUE(Install().Ok);
    const fs::path victim = Home.Root / "victim.txt";
    std::ofstream(victim) << "keep";
    RegWriteString(THiveRoot::CurrentUser, "SOFTWARE\\Other", "Value", "keep");
    {
        // The inner block closes the stream, so the added lines are on disk before Remove() reads
        // the log.
        std::ofstream log(Folder / "Install.alg", std::ios::app);
        log << victim.string() << "\n"
            << Home.Root.string() << "/\n"
            << "Reg:HKCU\\SOFTWARE\\Other\n"
            << Folder.string() << "/../../victim.txt\n";
    }
    Remove();
    EXPECT_EQ(FileText(victim), "keep");
    EXPECT_EQ(RegReadString(THiveRoot::CurrentUser, "SOFTWARE\\Other", "Value"), "keep");
    // The foreign lines must not stop the run: the real installation still has to go.
    EXPECT_FALSE(fs::exists(Folder));
}

// Links planted below the installation and log lines naming other files: removal reaches every
// name from the folder without following a link, and outside the program folder deletes only
// the desktop entries it wrote.
TEST_F(InstallerTest, LinksAndForeignLinesInATamperedLogDeleteNothingOutside) {
    ASSERT_TRUE(Install().Ok);
    const fs::path elsewhere = Home.Root / "elsewhere";
    fs::create_directories(elsewhere / "inner");
    std::ofstream(elsewhere / "thesis.odt") << "keep";
    std::ofstream(elsewhere / "inner/chapter.odt") << "keep";
    const fs::path desktopFile = DesktopFolder() / "thesis.odt";
    std::ofstream(desktopFile) << "keep";
    // Lies in setup's own menu folder and ends in .desktop, so place and extension alone would
    // make it look like setup's. Its name and its Exec line are what differ.
    const fs::path menuFile = MenuFolder(kInfo) / "Other.desktop";
    std::ofstream(menuFile) << "[Desktop Entry]\nExec=other\n";
    // The link sits inside the installed help folder, so the log lines below look like paths
    // within the installation although they lead to files elsewhere.
    fs::create_directory_symlink(elsewhere, Folder / "help/lnk");
    {
        std::ofstream log(Folder / "Install.alg", std::ios::app);
        log << (Folder / "help/lnk/thesis.odt").string() << "\n"
            << (Folder / "help/lnk/inner/chapter.odt").string() << "\n"
            << (Folder / "help/lnk/inner").string() << "/\n"
            << desktopFile.string() << "\n"
            << menuFile.string() << "\n";
    }
    Remove();
    EXPECT_EQ(FileText(elsewhere / "thesis.odt"), "keep");
    EXPECT_EQ(FileText(elsewhere / "inner/chapter.odt"), "keep");
    EXPECT_EQ(FileText(desktopFile), "keep");
    EXPECT_TRUE(fs::exists(menuFile));
    EXPECT_FALSE(fs::exists(DesktopFolder() / "Skyvane.desktop")); // setup's own entry went
}

// Setup into a folder that holds the user's files: it neither replaces nor logs them, so
// removal leaves them (and the folder); a package file of the same name as one of them stops
// setup before it writes anything.
TEST_F(InstallerTest, SetupIntoAnExistingFolderKeepsWhatItDidNotMake) {
    fs::create_directories(Folder);
    const char* foreign[] = {"notes.txt", "thesis.dat", "book.idx"};
    for (const char* name : foreign)
        std::ofstream(Folder / name) << name;
    fs::create_directories(DesktopFolder());
    std::ofstream(DesktopFolder() / "Skyvane.desktop") << "the user's own entry";
    const TInstallOutcome o = Install();
    ASSERT_TRUE(o.Ok) << o.Error;
    // The folder was there before setup, so a log line for it would claim something setup did not
    // make.
    EXPECT_FALSE(Listed(o, Folder.string() + "/"));
    EXPECT_FALSE(Listed(o, (DesktopFolder() / "Skyvane.desktop").string()));
    EXPECT_EQ(FileText(DesktopFolder() / "Skyvane.desktop"), "the user's own entry");
    // A second setup over its own installation replaces its files.
    const TInstallOutcome again = Install();
    ASSERT_TRUE(again.Ok) << again.Error;
    // The file already existed in this second run, yet it must be logged again: the new log has to
    // cover the installation for the removal below.
    EXPECT_TRUE(Listed(again, (Folder / "skv").string()));
    // Folder remains because of the user's files, but that is no failure, so nothing is reported
    // as left behind.
    EXPECT_TRUE(Remove().LeftBehind.empty());
    for (const char* name : foreign)
        EXPECT_EQ(FileText(Folder / name), name);
    EXPECT_FALSE(fs::exists(Folder / "skv"));
    EXPECT_FALSE(fs::exists(Folder / "help"));
    EXPECT_EQ(FileText(DesktopFolder() / "Skyvane.desktop"), "the user's own entry");

    const fs::path other = Home.Root / "root/srv/Skyvane";
    fs::create_directories(other);
    std::ofstream(other / "skv.sam") << "the user's sample";
    Folder = other;
    const TInstallOutcome refused = Install();
    EXPECT_FALSE(refused.Ok);
    EXPECT_NE(refused.Error.find("skv.sam"), std::string::npos) << refused.Error;
    EXPECT_EQ(FileText(other / "skv.sam"), "the user's sample");
    // SetUp lists skv ahead of skv.sam, so a setup that met the clash only while unpacking could
    // already have written it.
    EXPECT_FALSE(fs::exists(other / "skv"));
    EXPECT_FALSE(fs::exists(other / "Install.alg"));
}

// A keyring that keeps what it is given, as the desktop's Secret Service does.
class TKeyring final : public TSecretStore {
public:
    bool Persistent() const override { return true; }
    std::optional<QString> Load(const QString& name) override {
        auto it = Secrets.find(name);
        return it == Secrets.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    // An empty secret means delete: after storing one, Load() gives nullopt rather than an empty
    // string.
    bool Store(const QString& name, const QString& secret) override {
        if (secret.isEmpty())
            Secrets.erase(name);
        else
            Secrets[name] = secret;
        return true;
    }
    std::map<QString, QString> Secrets;
};

// "Delete all the settings": the diagram list wherever the statistics are kept, the SMTP
// password's file and keyring entry; none of them when the user keeps the settings.
TEST_F(InstallerTest, DeletingAllSettingsTakesTheListAndThePassword) {
    TKeyring keyring;
    SetSecretStore(&keyring);
    // Keeping comes first, so the second round installs over the list and password the first one
    // left and must then remove them.
    for (const bool deleteSettings : {false, true}) {
        SCOPED_TRACE(deleteSettings);
        ASSERT_TRUE(Install().Ok);
        const fs::path stats = Home.Root / "home/Statistics";
        fs::create_directories(stats);
        WriteSetting("StatPath", QString::fromStdString(stats.string()));
        // Setup's lower-case list makes way for the SKV.dat written next. fs::remove just returns
        // false when the file is missing, so either round can run this line.
        fs::remove(DataFolder() / "skv.dat");
        std::ofstream(DataFolder() / "SKV.dat") << "the diagrams";
        std::ofstream(DataFolder() / "SKV.dat.bad") << "an older list";
        fs::create_directories(PasswordFilePath().parent_path());
        std::ofstream(PasswordFilePath()) << "secret";
        keyring.Secrets["SP"] = "secret";
        const TUninstallOutcome o = Remove(deleteSettings);
        EXPECT_TRUE(o.LeftBehind.empty()) << o.LeftBehind.front();
        EXPECT_EQ(fs::exists(DataFolder() / "SKV.dat"), !deleteSettings);
        EXPECT_EQ(fs::exists(DataFolder() / "SKV.dat.bad"), !deleteSettings);
        EXPECT_EQ(fs::exists(PasswordFilePath()), !deleteSettings);
        EXPECT_EQ(keyring.Secrets.count("SP"), deleteSettings ? 0u : 1u);
    }
    SetSecretStore(nullptr);
}

// What could not be removed is named, never passed over.
TEST_F(InstallerTest, RemovalNamesWhatItCouldNotRemove) {
    ASSERT_TRUE(Install().Ok);
    std::ofstream(DataFolder() / "notes.txt") << "the user's";
    const TUninstallOutcome o = Remove(true, false);
    // An assertion rather than an expectation, because the indexing below needs both entries.
    // Their order counts too: the data folder first, then the service.
    ASSERT_EQ(o.LeftBehind.size(), 2u);
    EXPECT_NE(o.LeftBehind[0].find(DataFolder().string()), std::string::npos);
    EXPECT_NE(o.LeftBehind[1].find("the capture service"), std::string::npos);
    EXPECT_EQ(FileText(DataFolder() / "notes.txt"), "the user's");
}

TEST_F(InstallerTest, AUserKeyLineDeletesTheUsersKeyOnly) {
    ASSERT_TRUE(Install().Ok);
    const QString key = "SOFTWARE\\Corvantis\\SKV\\Extra";
    RegWriteString(THiveRoot::CurrentUser, key, "Value", "user");
    RegWriteString(THiveRoot::LocalMachine, key, "Value", "machine");
    std::ofstream(Folder / "Install.alg", std::ios::app)
        << "Reg:HKCU\\" << key.toStdString() << "\n";
    // The settings are kept here, so the key must go because of the added log line and not through
    // the clearing of settings.
    Remove(false);
    EXPECT_FALSE(RegValueExists(THiveRoot::CurrentUser, key, "Value"));
    EXPECT_EQ(RegReadString(THiveRoot::LocalMachine, key, "Value"), "machine");
}

TEST_F(InstallerTest, ADamagedPackageWritesNothing) {
    // Cuts five bytes off the end of the package. Setup has to notice this before making even the
    // outermost folder, as the check for root below shows.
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
    // The old list wins over the package's sample list, which would otherwise become the first
    // diagram list here.
    EXPECT_EQ(FileText(DataFolder() / "skv.dat"), "old list");
    EXPECT_FALSE(fs::exists(Folder / "skv.dat"));
}

TEST_F(InstallerTest, DefaultFolderAndDesktopFolder) {
    RegWriteString(THiveRoot::LocalMachine, AppPathKey, "Path", "/srv/skyvane");
    // A path recorded in the registry takes precedence; the default below applies once the key is
    // deleted.
    EXPECT_EQ(DefaultInstallFolder(), "/srv/skyvane");
    RegDeleteKeyTree(THiveRoot::LocalMachine, AppPathKey, true);
    // The fallback depends on the effective user: root gets the system-wide folder, others one
    // below their home, so the test holds for both.
    EXPECT_EQ(DefaultInstallFolder(),
              ::geteuid() == 0
                  ? QString("/opt/Skyvane")
                  : QString::fromStdString((Home.Root / "home/.local/opt/Skyvane").string()));
    EXPECT_EQ(DesktopFolder(), Home.Root / "home/Desktop");
    std::ofstream(ConfigHome() / "user-dirs.dirs")
        << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    // The same call gave Desktop a moment ago, so the file is looked up anew and $HOME is
    // expanded.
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
    // The file's ilRemoved text stands under [Other], outside [dlgInstall], so the built-in
    // English text stays in use.
    EXPECT_EQ(texts.Text(TSetupText::Removed, {"Skyvane 2.2"}),
              "Skyvane 2.2 successfully removed from your system.");
    // A file name that is not a bare name is not read.
    TSetupTexts other;
    other.LoadLanguage(home.Root, "../skv2_de.int");
    EXPECT_EQ(other.Raw(TSetupText::RemoveQuestion), TSetupTexts().Raw(TSetupText::RemoveQuestion));
    // Three placeholders meet two arguments: the first takes "Skyvane", the second the line break,
    // and the third repeats the last argument, which puts a line break before the question mark.
    EXPECT_EQ(FormatSetupText("%s is running.%sClose %s?", {"Skyvane", "\n"}),
              "Skyvane is running.\nClose \n?");
}

} // namespace
} // namespace skv
