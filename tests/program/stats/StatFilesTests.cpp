// The statistics folder: moving it, and deleting a diagram's tables.
#include "StatTestSupport.h"

#include "program/filters/FilterSettings.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

class StatFilesTest : public TStatTest {
protected:
    // A diagram with one filter rule, both with a table holding one row.
    TDiagram& DiagramWithRule(int ruleId) {
        TDiagram& d = AddDiagram({}, 1);
        d.FilterSettings = std::make_unique<TFilterSettings>();
        d.FilterSettings->SetSimple(false);
        TUserFilter rule;
        rule.ID = ruleId;
        d.FilterSettings->AddRule(rule);
        return d;
    }
};

TEST_F(StatFilesTest, SetFolderMovesTheTablesOfCurrentDiagramsOnly) {
    Create();
    TDiagram& d = DiagramWithRule(4711);
    TStatEngine& store = OpenStore();
    ASSERT_TRUE(RawInsert(Table(d.ID), {45000.5, 25, 1, 2, 3, 4}));
    WriteFile(Table(d.ID).string() + "-journal", ""); // a journal moves with its table
    WriteFile(Folder / "stat_00000099.dat", "a table of a diagram that is gone");
    WriteFile(Folder / "notes.txt", "mine");

    const fs::path target = Dir / "elsewhere";
    EXPECT_FALSE(TStatEngine::FolderHasStatistics(QString::fromStdString(target.string())));
    // The new folder already holds the rule's table from an earlier move: it keeps its rows
    // and gains the moving ones, a row of the same moment once.
    ASSERT_TRUE(RawInsert(Table(4711), {45000.25, 25, 7, 0, 0, 0}));
    fs::create_directories(target);
    fs::copy_file(Table(4711), StatTableFile(target, 4711));
    ASSERT_TRUE(RawInsert(StatTableFile(target, 4711), {45000.3, 25, 9, 0, 0, 0}));
    ASSERT_TRUE(RawInsert(Table(4711), {45000.5, 25, 8, 0, 0, 0}));
    EXPECT_TRUE(store.SetFolder(QString::fromStdString(target.string()), true));
    EXPECT_EQ(store.Folder(), QString::fromStdString(target.string()) + '/');
    EXPECT_EQ(DataRec().StatPath, store.Folder());
    EXPECT_TRUE(TStatEngine::FolderHasStatistics(store.Folder()));

    EXPECT_EQ(RawRows(StatTableFile(target, d.ID)).size(), 1u);
    const std::vector<TRawRow> merged = RawRows(StatTableFile(target, 4711));
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].BytesIn, 7);
    EXPECT_EQ(merged[1].BytesIn, 9);
    EXPECT_EQ(merged[2].BytesIn, 8);
    EXPECT_FALSE(fs::exists(Table(d.ID)));
    EXPECT_FALSE(fs::exists(Table(4711)));
    EXPECT_TRUE(fs::exists(Folder / "stat_00000099.dat"));
    EXPECT_TRUE(fs::exists(Folder / "notes.txt"));
    EXPECT_FALSE(fs::exists(target / "notes.txt"));

    // Without moving, the new folder starts with fresh tables.
    const fs::path third = Dir / "third";
    EXPECT_TRUE(store.SetFolder(QString::fromStdString(third.string()) + '/', false));
    EXPECT_TRUE(RawRows(StatTableFile(third, d.ID)).empty());
    EXPECT_EQ(RawRows(StatTableFile(target, d.ID)).size(), 1u);
}

// A move is all or nothing: when one table cannot move, the tables moved go back, rows added to
// a table in the new folder are taken back, and the store and the setting stay in the old
// folder, naming the file that could not move. Once the obstacle is gone the move completes.
TEST_F(StatFilesTest, MoveThatCannotCompleteLeavesEverythingInTheOldFolder) {
    Create();
    TDiagram& d = DiagramWithRule(4711);
    TUserFilter rule;
    rule.ID = 4712;
    d.FilterSettings->AddRule(rule);
    TStatEngine& store = OpenStore();
    const QString oldFolder = store.Folder();
    ASSERT_TRUE(RawInsert(Table(d.ID), {45000.5, 25, 1, 0, 0, 0}));
    ASSERT_TRUE(RawInsert(Table(4711), {45000.5, 25, 2, 0, 0, 0}));
    ASSERT_TRUE(RawInsert(Table(4712), {45000.5, 25, 3, 0, 0, 0}));

    const fs::path target = Dir / "elsewhere";
    fs::create_directories(target);
    fs::copy_file(Table(d.ID), StatTableFile(target, d.ID)); // a folder used before
    ASSERT_TRUE(RawInsert(StatTableFile(target, d.ID), {45000.25, 25, 9, 0, 0, 0}));
    fs::create_directory(StatTableFile(target, 4712)); // in the way of the last table

    EXPECT_FALSE(store.SetFolder(QString::fromStdString(target.string()), true));
    EXPECT_EQ(store.FilesLeftBehind(), QStringList{QString::fromStdString(Table(4712).string())});
    EXPECT_EQ(store.Folder(), oldFolder);
    EXPECT_EQ(DataRec().StatPath, oldFolder);
    for (const int64_t id : {int64_t(d.ID), int64_t(4711), int64_t(4712)})
        EXPECT_EQ(RawRows(Table(id)).size(), 1u) << id;
    EXPECT_EQ(RawRows(StatTableFile(target, d.ID)).size(), 2u); // its own rows only
    EXPECT_FALSE(fs::exists(StatTableFile(target, 4711)));
    // Still writing where it was.
    Source.Traffic(2, 5, 0);
    Run(25);
    EXPECT_EQ(RawRows(Table(d.ID)).size(), 2u);

    fs::remove(StatTableFile(target, 4712));
    EXPECT_TRUE(store.SetFolder(QString::fromStdString(target.string()), true));
    EXPECT_TRUE(store.FilesLeftBehind().isEmpty());
    EXPECT_EQ(RawRows(StatTableFile(target, d.ID)).size(), 3u);
    EXPECT_EQ(RawRows(StatTableFile(target, 4712)).size(), 1u);
    EXPECT_FALSE(fs::exists(Table(d.ID)));
    EXPECT_FALSE(fs::exists(Table(4711)));
}

// The traffic history is the user's own.
TEST_F(StatFilesTest, TableFilesAreReadableByTheUserOnly) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    const mode_t old = ::umask(0);
    OpenStore(); // creates the diagram's table
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(Table(d.ID).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another file system: copied, checked and only then deleted. A copy that cannot complete (the
// file-size limit stands in for a full disk) leaves the source as it was and no partial file.
TEST_F(StatFilesTest, MoveAcrossFileSystemsDeletesTheSourceOnlyAfterACompleteCopy) {
    struct stat a {
    }, b{};
    if (::stat("/dev/shm", &b) != 0 || ::stat(Dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs a second file system at /dev/shm";
    char tmpl[] = "/dev/shm/skv-stats-XXXXXX";
    const fs::path other = ::mkdtemp(tmpl);
    const std::string content(200000, 'c');
    WriteFile(Dir / "stat_00000001.dat", content);
    WriteFile(other / "stat_00000001.dat", "older file of that name");

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_FALSE(MoveStatFile(Dir / "stat_00000001.dat", other / "stat_00000001.dat"));
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(ReadFile(Dir / "stat_00000001.dat"), content);
    EXPECT_EQ(ReadFile(other / "stat_00000001.dat"), "older file of that name");
    EXPECT_FALSE(fs::exists(other / "stat_00000001.dat.part"));

    EXPECT_TRUE(MoveStatFile(Dir / "stat_00000001.dat", other / "stat_00000001.dat"));
    EXPECT_FALSE(fs::exists(Dir / "stat_00000001.dat"));
    EXPECT_EQ(ReadFile(other / "stat_00000001.dat"), content);
    fs::remove_all(other);
}

TEST_F(StatFilesTest, DeletingADiagramsTablesKeepsOthersAndJournals) {
    Create();
    TDiagram& d = DiagramWithRule(4711);
    TDiagram& other = AddDiagram({}, 1);
    TStatEngine& store = OpenStore();
    WriteFile(Table(d.ID).string() + "-journal", "journal");
    store.DeleteDiagramTables(d);
    EXPECT_FALSE(store.TableExists(d.ID));
    EXPECT_FALSE(store.TableExists(4711));
    EXPECT_TRUE(store.TableExists(other.ID));
    EXPECT_TRUE(fs::exists(Table(d.ID).string() + "-journal"));
}

} // namespace
} // namespace skv::test
