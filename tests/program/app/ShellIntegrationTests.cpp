/*
 * Exercises the program's ties to the desktop and its remembered list layout: the autostart entry,
 * the machine key with the program's path, column widths and the scroll position. The tests write
 * through the program's own functions, then read the result back from the entry file, the hive or
 * the widget. The list tests share one small window; its object names and column tags make up the
 * value names in the user hive, so both are set before widths are saved or loaded.
 */
#include "tests/support/StartupTestSupport.h"

#include "program/forms/ShellIntegrationViews.h"
#include "program/foundation/ShellIntegration.h"
#include "program/platform/Hive.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <fstream>

namespace skv {
namespace {

using testing::FileText;
using testing::TTempHome;

class ShellIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override { testing::EnsureTestApp(); }
    TTempHome Home;
};

TEST_F(ShellIntegrationTest, DesktopExecQuoting) {
    // The raw strings show the exact bytes of the entry. A character special inside quotes gets a
    // backslash, and the entry's string format doubles that backslash: `$` becomes `\\$`, and a
    // single `\` ends up as four. A percent sign is doubled because a lone one starts a field
    // code. A newline would begin a second Exec line, so that path yields no value at all.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"/opt/sky/skv", R"("/opt/sky/skv")"},
        {"/home/a b/skv", R"("/home/a b/skv")"},
        {"/x/$HOME`id`/skv", R"("/x/\\$HOME\\`id\\`/skv")"},
        {R"(/x/"q"\y/skv)", R"("/x/\\"q\\"\\\\y/skv")"},
        {"/x/100%/skv", R"("/x/100%%/skv")"},
        {"/x/a\nExec=evil/skv", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(DesktopExecValue(path), expected);
    }
}

TEST_F(ShellIntegrationTest, RunEntryLifecycle) {
    EXPECT_FALSE(RunEntryExists());
    ASSERT_TRUE(AddRunEntry("/opt/sky/"));
    const std::string text = FileText(RunEntryFile());
    // The folder was passed with a trailing slash, yet the path has only one. The newlines on both
    // sides prove that Exec starts its line and that nothing follows the quoted program.
    EXPECT_NE(text.find("\nExec=\"/opt/sky/skv\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_TRUE(RunEntryExists());

    // The session's own switch to hide an autostart entry counts as no entry.
    std::ofstream(RunEntryFile(), std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(RunEntryExists());
    // Adding has to replace the file, not keep it: a Hidden line left over would make the next
    // check fail.
    ASSERT_TRUE(AddRunEntry("/opt/sky"));
    EXPECT_TRUE(RunEntryExists());

    EXPECT_TRUE(RemoveRunEntry());
    EXPECT_FALSE(RunEntryExists());
    // The entry was removed just before, so the check that follows also shows that a refused
    // folder leaves no file behind.
    EXPECT_FALSE(AddRunEntry("/opt/a\rb"));
    EXPECT_FALSE(RunEntryExists());
}

TEST_F(ShellIntegrationTest, AppPathAndUninstallCleanUp) {
    ASSERT_TRUE(RegisterAppPath());
    THive machine = Hive(THiveRoot::LocalMachine);
    // The empty name is the key's default value and holds the program's full path; "Path" holds
    // the folder of that same file.
    auto program = machine.Read(AppPathKey, "");
    auto folder = machine.Read(AppPathKey, "Path");
    ASSERT_TRUE(program && folder);
    EXPECT_EQ(std::filesystem::path(program->Text).parent_path().string(), folder->Text);
    EXPECT_TRUE(std::filesystem::exists(program->Text));

    ASSERT_TRUE(AddRunEntry("/opt/sky"));
    RemoveShellEntries();
    EXPECT_FALSE(machine.KeyExists(AppPathKey));
    EXPECT_FALSE(RunEntryExists());

    // A key that has grown subkeys is not ours alone: it stays.
    RegisterAppPath();
    machine.CreateKey(std::string(AppPathKey) + "\\Other");
    RemoveShellEntries();
    EXPECT_TRUE(machine.KeyExists(AppPathKey));
}

// A window named like the program's main window with a tagged list.
struct TListWindow {
    TListWindow() {
        Window.setObjectName("MainForm");
        List = new QTreeWidget(&Window);
        List->setObjectName("lvDiagrams");
        List->setColumnCount(4);
        new QVBoxLayout(&Window);
        Window.layout()->addWidget(List);
        // Tags differ from positions on purpose: column 0 has tag 1, column 2 has tag 3, and tag 0
        // marks a column whose width is not stored.
        const int tags[] = {1, 2, 3, 0};
        const int widths[] = {180, 190, 47, 60};
        for (int c = 0; c < 4; ++c) {
            SetColumnTag(List, c, tags[c]);
            List->header()->resizeSection(c, widths[c]);
        }
    }
    int Width(int c) const { return List->header()->sectionSize(c); }
    QWidget Window;
    // Owned by Window as its Qt parent, which deletes it.
    QTreeWidget* List;
};

TEST_F(ShellIntegrationTest, ColumnWidthsRoundTripByTag) {
    {
        TListWindow w;
        w.List->header()->resizeSection(0, 222);
        w.List->header()->resizeSection(3, 99);
        SaveColumnWidths(w.List);
    }
    THive user = Hive(THiveRoot::CurrentUser);
    const std::string forms = "SOFTWARE\\Corvantis\\SKV\\Forms";
    // The name is window, list, tag: column 0 was resized to 222 and lands under tag 1. Column 2
    // was not touched, and its 47 is stored under tag 3 all the same.
    EXPECT_EQ(user.Read(forms, "MainForm.lvDiagrams.1"), TRegValue::FromDWord(222));
    EXPECT_EQ(user.Read(forms, "MainForm.lvDiagrams.3"), TRegValue::FromDWord(47));
    EXPECT_FALSE(user.ValueExists(forms, "MainForm.lvDiagrams.0"));

    user.RemoveValue(forms, "MainForm.lvDiagrams.2");                     // never stored
    user.Write(forms, "MainForm.lvDiagrams.9", TRegValue::FromDWord(5));  // a column gone since
    user.Write(forms, "MainForm.lvOther.3", TRegValue::FromDWord(7));     // another list
    user.Write(forms, "mainform.LVDIAGRAMS.3", TRegValue::FromDWord(70)); // names ignore case
    user.Write(forms, "Other.lvDiagrams.1", TRegValue::FromDWord(8));     // another window

    TListWindow w;
    LoadColumnWidths(w.List);
    EXPECT_EQ(w.Width(0), 222);
    // Tag 2 has no stored value, so the width set by the constructor stays.
    EXPECT_EQ(w.Width(1), 190);
    EXPECT_EQ(w.Width(2), 70);
    EXPECT_EQ(w.Width(3), 60);
}

TEST_F(ShellIntegrationTest, ViewPositionSurvivesARefill) {
    TListWindow w;
    w.Window.resize(300, 200);
    w.Window.show();
    // Clearing deletes the items, so a position can outlive a refill only as row numbers.
    auto fill = [&](int rows) {
        w.List->clear();
        for (int i = 0; i < rows; ++i)
            new QTreeWidgetItem(w.List, {QString("row %1 with a long text to scroll").arg(i)});
    };
    EXPECT_EQ(SaveViewPosition(w.List), TViewPosition{});

    fill(100);
    w.List->scrollToItem(w.List->topLevelItem(60), QAbstractItemView::PositionAtBottom);
    w.List->setCurrentItem(w.List->topLevelItem(55));
    const TViewPosition before = SaveViewPosition(w.List);
    EXPECT_EQ(before.Selected, 55);
    // Row 60 was scrolled to the bottom edge; one row of slack is allowed there.
    EXPECT_GE(before.LastVisible, 59);
    EXPECT_LE(before.LastVisible, 60);

    fill(100);
    RestoreViewPosition(w.List, before);
    EXPECT_EQ(SaveViewPosition(w.List), before);

    // The list came back shorter: the last row stands in, and a lost selection falls to row 0.
    fill(30);
    RestoreViewPosition(w.List, before);
    EXPECT_EQ(w.List->currentIndex().row(), 0);
    // Only the lower left corner is tested, as a row with long text may be wider than the
    // viewport.
    EXPECT_TRUE(w.List->viewport()->rect().contains(
        w.List->visualItemRect(w.List->topLevelItem(29)).bottomLeft()));
}

} // namespace
} // namespace skv
