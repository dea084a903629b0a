// The Applications window's logic: desktop entries naming applications, and the table's
// texts and sorting.
#include "program/display/ApplicationRows.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include "tests/program/display/DrawTestSupport.h"

#include <QSortFilterProxyModel>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace skv {
namespace {

// The parser yields an application only for an entry of type Application that has a name and is
// not hidden. Keys are read from the [Desktop Entry] group alone, so a later action group cannot
// replace Name or Exec.
TEST(DesktopEntries, ParseTakesTheEntryGroupOnly) {
    struct TCase {
        const char* Name;
        const char* Text;
        bool Listed;
        const char* AppName;
        // The expected program without folder, arguments or quotes: "/opt/my tool/run" -x gives
        // run, and env with its assignments is skipped, so env A=1 B=2 /usr/games/game gives game.
        const char* Exec;
    };
    const TCase cases[] = {
        {"plain", "[Desktop Entry]\nType=Application\nName=Files\nExec=/usr/bin/nautilus %U\n",
         true, "Files", "nautilus"},
        {"quoted program with a blank, escapes in the name",
         "[Desktop Entry]\nType=Application\nName=My\\sTool\nExec=\"/opt/my tool/run\" -x\n", true,
         "My Tool", "run"},
        {"env before the program",
         "[Desktop Entry]\nType=Application\nName=Game\nExec=env A=1 B=2 /usr/games/game\n", true,
         "Game", "game"},
        {"keys of actions do not count",
         "[Desktop Entry]\nType=Application\nName=Web\nExec=web\n[Desktop Action New]\n"
         "Name=New window\nExec=other\n",
         true, "Web", "web"},
        {"a link is no application", "[Desktop Entry]\nType=Link\nName=Site\n", false, "", ""},
        {"hidden", "[Desktop Entry]\nType=Application\nName=X\nHidden=true\n", false, "", ""},
        {"no name", "[Desktop Entry]\nType=Application\nExec=x\n", false, "", ""},
        {"not a desktop file", "\x01\x02 binary", false, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto app = ParseDesktopFile(QByteArray(c.Text), QStringLiteral("id.desktop"));
        ASSERT_EQ(app.has_value(), c.Listed);
        // A refused text has no fields to compare.
        if (!app)
            continue;
        EXPECT_EQ(app->Name, QString::fromUtf8(c.AppName));
        EXPECT_EQ(app->ExecBase, QString::fromUtf8(c.Exec));
    }
}

// Gives each test a folder of its own in which it lays out application folders, so that the
// results do not depend on what the machine has installed.
class DesktopFolders : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/skv-desktop-XXXXXX";
        Dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    void Write(const std::string& rel, const std::string& text) {
        // An output stream does not create missing folders, so the parents come first;
        // kde/kwrite.desktop needs this.
        std::filesystem::create_directories((Dir / rel).parent_path());
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before entries are read.
        std::ofstream(Dir / rel) << text;
    }
    QString Folder(const char* name) { return QString::fromStdString((Dir / name).string()); }
    std::filesystem::path Dir;
};

// A key is tried as a file ID first, then as a window class, then as a program name. Among files
// with the same ID, the one in the folder listed first counts.
TEST_F(DesktopFolders, KeysMatchByFileIdThenWindowClassThenProgram) {
    const std::string app = "[Desktop Entry]\nType=Application\n";
    Write("home/applications/org.gnome.Nautilus.desktop", app + "Name=Files (mine)\n");
    Write("usr/applications/org.gnome.Nautilus.desktop", app + "Name=Files\n");
    Write("usr/applications/firefox-esr.desktop",
          app + "Name=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\n"
                "StartupWMClass=Firefox-esr\nIcon=firefox-esr\n");
    Write("usr/applications/kde/kwrite.desktop", app + "Name=KWrite\nExec=kwrite\n");
    Write("usr/applications/thunderbird.desktop", app + "Name=Thunderbird\nExec=thunderbird\n");
    // The user's hidden entry takes the ID, so the visible one in the later folder is dropped
    // altogether; its Exec must not match the key either.
    Write("home/applications/thunderbird.desktop", app + "Name=Thunderbird\nHidden=true\n");
    // No file has the ID ssh, so this window class competes with the program of the next entry.
    // The class wins, which makes "Wrong" the expected name below.
    Write("usr/applications/sshd.desktop", app + "Name=Wrong\nStartupWMClass=ssh\n");
    Write("usr/applications/ssh-tool.desktop", app + "Name=Also wrong\nExec=ssh\n");
    // The order of the folders is their precedence, with the user's own folder first.
    const TDesktopEntries entries({Folder("home/applications"), Folder("usr/applications")});
    struct TCase {
        const char* Key;
        const char* Name; // nullptr: no match
    };
    for (const TCase& c : {
             TCase{"org.gnome.Nautilus", "Files (mine)"}, // the earlier folder wins
             TCase{"firefox-esr", "Firefox ESR"},
             TCase{"FIREFOX-ESR.desktop", nullptr}, // file IDs keep their case
             TCase{"kde-kwrite", "KWrite"},         // a subfolder joins the ID with '-'
             TCase{"kwrite", "KWrite"},             // ... and the program still matches
             TCase{"thunderbird", nullptr},         // hidden by the user's own entry
             TCase{"ssh", "Wrong"},                 // the window class before the program
             TCase{"docker-0123456789ab", nullptr},
             TCase{"", nullptr},
         }) {
        SCOPED_TRACE(c.Key);
        const TDesktopApp* match = entries.Match(QString::fromLatin1(c.Key));
        // A null name in the table means that the key must find nothing.
        if (!c.Name) {
            EXPECT_EQ(match, nullptr);
            continue;
        }
        ASSERT_NE(match, nullptr);
        EXPECT_EQ(match->Name, QString::fromLatin1(c.Name));
    }
}

TEST_F(DesktopFolders, XdgFoldersFollowTheEnvironmentAndItsDefaults) {
    // The environment belongs to the whole process, so the old values are kept for the end of the
    // test. qgetenv gives a null array for an unset variable, which differs from one set to empty.
    const QByteArray home = qgetenv("XDG_DATA_HOME"), dirs = qgetenv("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_HOME", "/h", 1);
    ::setenv("XDG_DATA_DIRS", "/a:/b", 1);
    // The data home comes before the system folders, which lets the user's entries win in
    // TDesktopEntries.
    EXPECT_EQ(TDesktopEntries::XdgApplicationDirs(),
              QStringList({"/h/applications", "/a/applications", "/b/applications"}));
    ::unsetenv("XDG_DATA_DIRS");
    // The first folder still comes from XDG_DATA_HOME, so it is left out; the rest are the
    // defaults for an unset XDG_DATA_DIRS.
    EXPECT_EQ(TDesktopEntries::XdgApplicationDirs().mid(1),
              QStringList({"/usr/local/share/applications", "/usr/share/applications"}));
    // Unset variables are unset again instead of being left empty. The checks above are EXPECT,
    // not ASSERT, so a failure still reaches these lines.
    home.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", home);
    dirs.isNull() ? qunsetenv("XDG_DATA_DIRS") : qputenv("XDG_DATA_DIRS", dirs);
}

// Makes one counted entry; in and out are byte totals, and the fields not named here keep their
// defaults.
capture::ApplicationEntry Cgroup(uint64_t id, const char* path, uint64_t in, uint64_t out) {
    capture::ApplicationEntry e;
    e.cgroupId = id;
    e.path = path;
    e.bytesIn = in;
    e.bytesOut = out;
    return e;
}

TEST_F(DesktopFolders, TheTableShowsNamesAndSortsByNumbersNotTexts) {
    test::GuiApp();
    Write("apps/firefox.desktop", "[Desktop Entry]\nType=Application\nName=Firefox\n");
    const TDesktopEntries entries({Folder("apps")});
    TApplicationList list(0); // counts everything it is given
    capture::ApplicationsPage page;
    page.source = capture::ApplicationSource::Kernel;
    page.daemonStart = 1;
    page.snapshotTime = 2;
    // The application key is taken from the path: system.slice/ssh.service becomes ssh, and
    // app-gnome-firefox-1.scope becomes firefox, which then finds firefox.desktop.
    page.entries = {Cgroup(1, "system.slice/ssh.service", 900, 9),
                    Cgroup(2, "app.slice/app-gnome-firefox-1.scope", 20000, 2000),
                    Cgroup(3, "system.slice/cups.service", 5000, 50)};
    list.Update(page);
    TApplicationModel model(&entries);
    // Only ssh gets period totals, so it has to come first when the month column is sorted
    // downwards.
    model.Refresh(list, [](const QString& key) {
        return key == QLatin1String("ssh") ? TAppPeriodTotals{100, 200} : TAppPeriodTotals{};
    });
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.headerData(TApplicationModel::colMonth, Qt::Horizontal, Qt::DisplayRole),
              LoadStr(sAppColumnMonth));

    QSortFilterProxyModel sorted;
    sorted.setSourceModel(&model);
    // The proxy compares the values of this role and not the displayed texts; without it the byte
    // columns would sort as text.
    sorted.setSortRole(TApplicationModel::SortRole);
    // Reads the keys in sorted order, so each check compares the order and not the formatted
    // texts.
    const auto keys = [&] {
        QStringList out;
        for (int r = 0; r < sorted.rowCount(); ++r)
            out << sorted.index(r, 0).data(TApplicationModel::KeyRole).toString();
        return out;
    };
    // "20000" sorts before "5000" as text; as numbers it comes last.
    sorted.sort(TApplicationModel::colTotalIn, Qt::AscendingOrder);
    // The totals are 900, 5000 and 20000.
    EXPECT_EQ(keys(), QStringList({"ssh", "cups", "firefox"}));
    sorted.sort(TApplicationModel::colName, Qt::AscendingOrder);
    // Firefox stands between cups and ssh, so the case of letters is ignored; by character code
    // its capital F would come first.
    EXPECT_EQ(keys(), QStringList({"cups", "firefox", "ssh"}));
    EXPECT_EQ(sorted.index(1, 0).data().toString(), QStringLiteral("Firefox"));
    sorted.sort(TApplicationModel::colMonth, Qt::DescendingOrder);
    // Only the first row is compared, because the other two have equal totals.
    EXPECT_EQ(keys().first(), QStringLiteral("ssh"));

    // A later read appends a new application and updates the rows in place.
    page.snapshotTime = 3;
    page.entries.push_back(Cgroup(4, "system.slice/new.service", 1, 1));
    list.Update(page);
    model.Refresh(list);
    // The proxy is still attached here, so the model has to announce the added row correctly.
    EXPECT_EQ(model.rowCount(), 4);
}

// The second argument tells whether there are rows to show. It empties the line only in the
// Available state; with the engine off the reason is given even when rows exist.
TEST(ApplicationsState, TheStateLineSaysWhyNothingShows) {
    using S = TCountManager::TApplicationsState;
    EXPECT_EQ(ApplicationsStateText(S::EngineOff, true), LoadStr(sAppEngineOff));
    EXPECT_EQ(ApplicationsStateText(S::NotCounted, false), LoadStr(sAppNotCounted));
    EXPECT_EQ(ApplicationsStateText(S::NoMeans, false), LoadStr(sAppNoMeans));
    EXPECT_EQ(ApplicationsStateText(S::Available, false), LoadStr(sAppNoneYet));
    EXPECT_TRUE(ApplicationsStateText(S::Available, true).isEmpty());
}

} // namespace
} // namespace skv
