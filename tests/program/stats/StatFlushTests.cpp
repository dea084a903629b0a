// Rows written by the count manager's tick and by the store's own flushes, on real files.
#include "StatTestSupport.h"

#include "program/filters/FilterSettings.h"
#include "program/platform/Clock.h"

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skv::test {
namespace {

using std::chrono::milliseconds;

// Times in these tests are counted in ticks of 200 ms: 25 ticks, the usual flush period here, are
// 5 seconds, and 1500 ticks are 5 minutes.
class StatFlushTest : public TStatTest {};

TEST_F(StatFlushTest, TableNamesComeFromTheIdentifier) {
    // The number is padded with zeros to eight digits, and a longer one is kept whole, as
    // 123456789 shows. A negative identifier has no name, which is why CreateTable(-5) is refused
    // below.
    const struct {
        int64_t Id;
        const char* Name;
    } cases[] = {{7, "stat_00000007"},
                 {42, "stat_00000042"},
                 {123456789, "stat_123456789"},
                 {0, "stat_00000000"},
                 {-5, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(StatTableName(c.Id), QString::fromLatin1(c.Name)) << c.Id;

    Create();
    TStatEngine& store = OpenStore();
    ASSERT_TRUE(store.CreateTable(123456789));
    EXPECT_TRUE(std::filesystem::exists(Folder / "stat_123456789.dat"));
    // Inserting a row proves that the created file is a usable table. The same row also shows,
    // after the refused second CreateTable, that an existing table is not emptied.
    EXPECT_TRUE(RawInsert(Folder / "stat_123456789.dat", {45000.5, 5, 1, 2, 3, 4}));
    EXPECT_FALSE(store.CreateTable(123456789)); // the table is there already
    EXPECT_FALSE(store.CreateTable(-5));
    EXPECT_EQ(RawRows(Folder / "stat_123456789.dat").size(), 1u);
}

TEST_F(StatFlushTest, FlushIsDueEveryPeriodOfTicks) {
    Create();
    const struct {
        int32_t Period;
        // Zero and negative periods fall back to 1500 ticks.
        int Due;
    } cases[] = {{25, 25}, {1, 1}, {0, 1500}, {-3, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Period);
        DataRec().StatPeriod = c.Period;
        // A new store for each case starts its count at zero with the period just set.
        TStatEngine store(Manager.get());
        // The second round shows that the count starts over after a due tick: with a period of 25,
        // ticks 25 and 50 are due and those between are not.
        for (int round = 0; round < 2; ++round) {
            for (int i = 1; i < c.Due; ++i)
                ASSERT_FALSE(store.Tick()) << i;
            EXPECT_TRUE(store.Tick());
        }
    }
    DataRec().KeepStatistics = false;
    TStatEngine off(Manager.get());
    // 3000 ticks are twice the longest period above, so a store that still counted while switched
    // off would be caught.
    for (int i = 0; i < 3000; ++i)
        ASSERT_FALSE(off.Tick());
}

TEST_F(StatFlushTest, TickWritesOneRowPerPeriodAndNoneForAnIdleInterval) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    OpenStore();
    EXPECT_TRUE(std::filesystem::exists(Table(d.ID))); // created at start-up
    // Drops the messages of the start-up, so that the count of WM_REFRESHDATA below covers the
    // flush alone.
    Window.Take();

    Source.Traffic(2, 1000, 500, 10, 5);
    // One tick short of the period: the traffic is counted but no row may exist yet. The single
    // tick that follows makes the flush due.
    Run(24);
    EXPECT_TRUE(RawRows(Table(d.ID)).empty());
    Run(1);
    std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Period, 25);
    EXPECT_EQ(rows[0].BytesIn, 1000);
    EXPECT_EQ(rows[0].BytesOut, 500);
    EXPECT_EQ(rows[0].PacketsIn, 10);
    EXPECT_EQ(rows[0].PacketsOut, 5);
    EXPECT_DOUBLE_EQ(rows[0].DropTime, ToDateTime(Time.Now()));
    EXPECT_EQ(Window.CountOf(Window.Take(), WM_REFRESHDATA), 1);

    Run(25); // nothing counted: no row
    EXPECT_EQ(RawRows(Table(d.ID)).size(), 1u);
    Source.Traffic(2, 7, 0);
    Run(25);
    rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 2u);
    // An interval without traffic writes no row and leaves its ticks standing, so this row covers
    // 25 + 25 = 50. The counters go back to zero once a row is written.
    EXPECT_EQ(rows[1].Period, 50); // covers the idle interval too
    EXPECT_EQ(rows[1].BytesIn, 7);
    EXPECT_EQ(d.StatTicks, 0);
    EXPECT_EQ(d.StatBytesIn, 0);
}

TEST_F(StatFlushTest, WallClockCorrectsTheCountedTicksOnlyWhenTheyAgree) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    TStatEngine& store = OpenStore();
    // The wall clock replaces the counted ticks when it is ahead by no more than 30 seconds. 1650
    // - 1500 = 150 ticks of 200 ms are exactly 30 s, so 1650 is taken; 1655 is 31 s ahead, so 1500
    // stays. A clock that went back, or shows no time at all, leaves the counted value too.
    const struct {
        const char* Name;
        int32_t Counted;
        int64_t WallTicks;
        int64_t Period;
    } cases[] = {
        {"clock agrees", 1500, 1500, 1500},
        {"timer ran late by 30 s", 1500, 1650, 1650},
        {"timer ran late by 31 s", 1500, 1655, 1500},
        {"suspended for an hour", 1500, 1500 + 18000, 1500},
        {"clock set back", 1500, -100, 1500},
        {"closing right after a tick", 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Time.Advance(std::chrono::hours(2)); // a drop time of its own
        d.StatTicks = c.Counted;
        // Places the last flush the given number of ticks in the past. For -100 it lies 20 seconds
        // in the future, as after the clock was set back.
        d.LastFlush = ToDateTime(Time.Now() - milliseconds(200 * c.WallTicks));
        // One byte is enough to get a row; an interval without traffic would write none and leave
        // no period to check.
        d.StatBytesIn = 1;
        store.FlushDiagram(d);
        const std::vector<TRawRow> rows = RawRows(Table(d.ID));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().Period, c.Period);
    }
}

// The table file gives way to a directory, or the disk fills up (a file-size limit stands in):
// the row cannot be written, and everything it would have held waits for the next flush.
TEST_F(StatFlushTest, FailedInsertKeepsItsCountsForTheNextFlush) {
    const struct {
        const char* Name;
        std::function<void(const std::filesystem::path&)> Break;
        std::function<void(const std::filesystem::path&)> Mend;
    } cases[] = {
        {"table file is a directory",
         [](const std::filesystem::path& t) {
             // A directory under the table's name cannot be opened as a database file, and this
             // holds for root too.
             std::filesystem::remove(t);
             std::filesystem::create_directory(t);
         },
         [](const std::filesystem::path& t) { std::filesystem::remove(t); }},
        {"disk full",
         [](const std::filesystem::path&) {
             // Exceeding the size limit raises SIGXFSZ, which by default ends the process.
             // Ignored, it lets the write fail with an error that the store can handle.
             std::signal(SIGXFSZ, SIG_IGN);
             // Lowers just the soft limit. The hard limit stays unlimited, so Mend can raise the
             // soft one again without special rights.
             rlimit limit{1, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         [](const std::filesystem::path&) {
             // The limit is lifted before the signal gets its default action back; in the other
             // order a write in between could end the test program.
             rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &limit);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    Create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TDiagram& d = AddDiagram({}, 1);
        TStatEngine store(Manager.get());
        // The store lives for one case, so the manager is detached from it further down, before it
        // goes out of scope.
        Manager->SetStatistics(&store);
        Source.Traffic(2, 300, 30, 3, 1);
        c.Break(Table(d.ID));
        Run(25);
        c.Mend(Table(d.ID));
        EXPECT_EQ(d.StatBytesIn, 300);
        EXPECT_EQ(d.StatPacketsOut, 1);
        EXPECT_EQ(d.StatTicks, 25);

        Source.Traffic(2, 5, 0);
        // The second flush writes both intervals as one row: 300 + 5 bytes in and 25 + 25 ticks.
        Run(25);
        Manager->SetStatistics(nullptr);
        const std::vector<TRawRow> rows = RawRows(Table(d.ID));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].BytesIn, 305);
        EXPECT_EQ(rows[0].BytesOut, 30);
        EXPECT_EQ(rows[0].PacketsIn, 3);
        EXPECT_EQ(rows[0].PacketsOut, 1);
        EXPECT_EQ(rows[0].Period, 50);
        // Without this the diagram would stay in the list and take part in the ticks of the next
        // case.
        Manager->DiagramList->Remove(&d);
    }
}

TEST_F(StatFlushTest, DamagedTableIsSetAsideAndReplacedWithoutLosingEarlierOnes) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    TStatEngine& store = OpenStore();
    const auto invalid1 = Folder / (StatTableName(d.ID).toStdString() + "_invalid.dat");
    const auto invalid2 = Folder / (StatTableName(d.ID).toStdString() + "_invalid_2.dat");

    // Found by the check at start-up.
    WriteFile(Table(d.ID), std::string(4096, 'x'));
    // True means that the table was bad and has been set aside; the file no longer stands under
    // its own name until EnsureTables makes a new one. A sound table gives false, as the check
    // after that shows.
    EXPECT_TRUE(store.CheckTable(d.ID));
    EXPECT_EQ(ReadFile(invalid1), std::string(4096, 'x'));
    store.EnsureTables(true);
    EXPECT_FALSE(store.CheckTable(d.ID));

    // Found by a flush while the program runs: the row still reaches a new table.
    WriteFile(Table(d.ID), std::string(4096, 'y'));
    Source.Traffic(2, 77, 0);
    Run(25);
    // The second damaged file gets a numbered name, so the one set aside first keeps its content.
    EXPECT_EQ(ReadFile(invalid1), std::string(4096, 'x'));
    EXPECT_EQ(ReadFile(invalid2), std::string(4096, 'y'));
    const std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].BytesIn, 77);
}

// Holds a file in place: immutable for root (whom permissions do not stop), otherwise a
// read-only folder.
class TPinnedFile {
public:
    TPinnedFile(const std::filesystem::path& file) : FFile(file) {
        // Renaming or deleting a file needs write permission on its folder, so mode 0555 on the
        // folder holds the file for an ordinary user. Root passes permission checks and needs the
        // immutable flag on the file itself.
        if (::geteuid() == 0)
            FOk = SetImmutable(true);
        else
            FOk = ::chmod(file.parent_path().c_str(), 0555) == 0;
    }
    // Also covers a test that returns early from a failed assertion; a file left pinned could not
    // be removed with its folder.
    ~TPinnedFile() { Release(); }
    bool Ok() const { return FOk; }
    void Release() {
        // Nothing is undone if pinning failed or was already released, so the destructor may
        // follow an explicit Release.
        if (!FOk)
            return;
        if (::geteuid() == 0)
            SetImmutable(false);
        else
            ::chmod(FFile.parent_path().c_str(), 0755);
        FOk = false;
    }

private:
    bool SetImmutable(bool on) {
        const int fd = ::open(FFile.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        // The current flags are read first so that just the immutable bit changes and the file's
        // other attributes stay. A file system without these flags makes the call fail, and the
        // test then skips itself through Ok().
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    std::filesystem::path FFile;
    bool FOk = false;
};

TEST_F(StatFlushTest, TableThatCannotBeSetAsideIsTriedAgainOnLaterFlushes) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    OpenStore();
    WriteFile(Table(d.ID), "garbage");
    // Pinned after the damaged content is written, because an immutable file refuses writes as
    // well.
    TPinnedFile pin(Table(d.ID));
    if (!pin.Ok())
        GTEST_SKIP() << "cannot hold a file in place here";
    Source.Traffic(2, 10, 0);
    // Two due flushes in a row find the damaged file and cannot move it away. Neither may lose the
    // 10 bytes or touch the file.
    Run(25);
    Run(25);
    EXPECT_EQ(d.StatBytesIn, 10);
    EXPECT_EQ(ReadFile(Table(d.ID)), "garbage");

    pin.Release();
    Source.Traffic(2, 1, 0);
    Run(25);
    const auto invalid = Folder / (StatTableName(d.ID).toStdString() + "_invalid.dat");
    EXPECT_EQ(ReadFile(invalid), "garbage");
    const std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].BytesIn, 11);
    // All three intervals end up in one row: 3 * 25 = 75 ticks and 10 + 0 + 1 = 11 bytes.
    EXPECT_EQ(rows[0].Period, 75);
}

TEST_F(StatFlushTest, CloseFlushesAndSwitchingOffWritesNothing) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    TStatEngine& store = OpenStore();
    Source.Traffic(2, 40, 4);
    Run(10);
    // Closing writes the interval begun 10 ticks ago without waiting for the period to end, and
    // leaves statistics switched on in the settings.
    store.CloseDatabase();
    std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].BytesIn, 40);
    EXPECT_EQ(rows[0].Period, 10);
    EXPECT_EQ(DataRec().StatPath, store.Folder());
    EXPECT_TRUE(DataRec().KeepStatistics);

    store.OpenDatabase();
    Source.Traffic(2, 8, 0);
    Run(5);
    store.SetEnabled(false); // closes without writing
    EXPECT_FALSE(DataRec().KeepStatistics);
    // The diagram goes on counting while statistics are off; just the writing stops. The row
    // written after switching on again therefore holds 8 + 2 = 10 bytes and 5 + 30 + 25 = 60
    // ticks.
    Source.Traffic(2, 2, 0);
    Run(30);
    EXPECT_EQ(RawRows(Table(d.ID)).size(), 1u);
    store.SetEnabled(true);
    Run(25);
    rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].BytesIn, 10); // everything since the last row
    EXPECT_EQ(rows[1].Period, 60);
}

TEST_F(StatFlushTest, AdvancedFilterRulesGetRowsOfTheirOwnInDriverMode) {
    Driver.AddAdapter(7, "eth0", 1);
    ASSERT_NE(Create(true, &Driver), nullptr);
    TDiagram& d = AddDiagram({}, 1);
    d.FilterSettings->SetSimple(false);
    TUserFilter rule;
    rule.ID = 4711;
    TUserFilter& busy = d.FilterSettings->AddRule(rule);
    rule.ID = 4712;
    TUserFilter& idle = d.FilterSettings->AddRule(rule);
    TStatEngine& store = OpenStore();
    EXPECT_TRUE(store.TableExists(4711));
    EXPECT_TRUE(store.TableExists(4712));

    // The counters are set by hand and FlushDiagram is called directly, so no tick or driver
    // traffic is involved. The clock moves on 5000 ms to agree with the 25 ticks.
    d.StatTicks = 25;
    d.StatBytesIn = 900;
    busy.PendingTraffic = {600, 60, 6, 1};
    Time.Advance(milliseconds(5000));
    store.FlushDiagram(d);
    const std::vector<TRawRow> own = RawRows(Table(d.ID));
    const std::vector<TRawRow> rows = RawRows(Table(4711));
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(rows.size(), 1u);
    // A rule's row carries the drop time and period of the diagram's row from the same flush, so
    // the two can be matched. A rule without traffic gets no row.
    EXPECT_EQ(rows[0].DropTime, own[0].DropTime);
    EXPECT_EQ(rows[0].Period, own[0].Period);
    EXPECT_EQ(rows[0].BytesIn, 600);
    EXPECT_EQ(rows[0].PacketsOut, 1);
    EXPECT_TRUE(RawRows(Table(4712)).empty());
    EXPECT_EQ(busy.PendingTraffic.BytesIn, 0u);

    // A rule whose row fails keeps its traffic, and its next row covers both intervals.
    std::filesystem::remove(Table(4712));
    std::filesystem::create_directory(Table(4712));
    idle.PendingTraffic = {5, 0, 1, 0};
    // The diagram needs traffic of its own here so that its row is written while the rule's row
    // fails.
    d.StatBytesIn = 1;
    d.StatTicks = 25;
    Time.Advance(milliseconds(5000));
    store.FlushDiagram(d);
    EXPECT_EQ(idle.PendingTraffic.BytesIn, 5u);
    std::filesystem::remove(Table(4712));
    d.StatBytesIn = 1;
    d.StatTicks = 25;
    Time.Advance(milliseconds(5000));
    store.FlushDiagram(d);
    const std::vector<TRawRow> late = RawRows(Table(4712));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].BytesIn, 5);
    // The diagram's ticks were cleared by its own successful row, so the rule's missed interval
    // has to be remembered apart from them: 25 failed + 25 now = 50. The first interval, in which
    // this rule was idle, is not included.
    EXPECT_EQ(late[0].Period, 50);
}

TEST_F(StatFlushTest, StandardModeWritesNoRuleRows) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    d.FilterSettings = std::make_unique<TFilterSettings>();
    d.FilterSettings->SetSimple(false);
    TUserFilter rule;
    rule.ID = 4711;
    // The rule has traffic waiting, so the missing row comes from the mode and not from an idle
    // rule.
    d.FilterSettings->AddRule(rule).PendingTraffic = {1, 1, 1, 1};
    TStatEngine& store = OpenStore();
    d.StatTicks = 25;
    d.StatBytesIn = 1;
    Time.Advance(milliseconds(5000));
    store.FlushDiagram(d);
    EXPECT_EQ(RawRows(Table(d.ID)).size(), 1u);
    EXPECT_TRUE(RawRows(Table(4711)).empty());
}

// Enabling makes the tables, disabling writes what was counted, deleting takes the tables along.
TEST_F(StatFlushTest, AmountsOfAFailedFlushOnDisableSurviveTheNextStart) {
    Create();
    TStatEngine& store = OpenStore();
    TDiagramList& list = *Manager->DiagramList;
    TDiagram& d = list.Add();
    // Starts switched off, so that EnableDiagram below is the step that turns it on and makes the
    // table.
    d.Enabled = false;
    d.SetTimeInterval(1);
    list.EnableDiagram(&d, false);
    ASSERT_TRUE(store.TableExists(d.ID));
    Source.Traffic(2, 64, 8);
    Run(3);
    // The forced flush of the disable fails: the table is a directory for the moment.
    std::filesystem::remove(Table(d.ID));
    std::filesystem::create_directory(Table(d.ID));
    list.DisableDiagram(&d, false);
    // The directory has to go before the diagram is enabled again, or its table could not be made.
    std::filesystem::remove(Table(d.ID));
    EXPECT_EQ(d.StatBytesIn, 64);

    // Enabling must not clear what the failed flush left behind: 64 + 36 = 100 bytes in and 8 + 2
    // = 10 out arrive in a single row.
    list.EnableDiagram(&d, false);
    Source.Traffic(2, 36, 2);
    Run(2);
    list.DisableDiagram(&d, false);
    const std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].BytesIn, 100);
    EXPECT_EQ(rows[0].BytesOut, 10);
}

TEST_F(StatFlushTest, DiagramListReachesTheStoreWhenDiagramsComeAndGo) {
    Create();
    TStatEngine& store = OpenStore();
    TDiagramList& list = *Manager->DiagramList;
    TDiagram& d = list.Add();
    d.Enabled = false;
    d.SetTimeInterval(1);
    d.FilterSettings = std::make_unique<TFilterSettings>();
    d.FilterSettings->SetSimple(false);
    TUserFilter rule;
    rule.ID = 4711;
    d.FilterSettings->AddRule(rule);
    // Adding a diagram to the list makes no table yet; enabling it makes its own and the rule's.
    EXPECT_FALSE(store.TableExists(d.ID));

    list.EnableDiagram(&d, false);
    EXPECT_TRUE(store.TableExists(d.ID));
    EXPECT_TRUE(store.TableExists(4711));
    Source.Traffic(2, 64, 0);
    Run(3);
    list.DisableDiagram(&d, false);
    const std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].BytesIn, 64);
    EXPECT_EQ(rows[0].Period, 3);

    TDiagram& other = list.Add();
    other.Enabled = false;
    list.EnableDiagram(&other, false);
    // The identifier is copied because the diagram must not be read after DeleteDiagram. The same
    // goes for the other diagram and Clear below.
    const int32_t id = d.ID;
    EXPECT_TRUE(list.DeleteDiagram(&d));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_FALSE(store.TableExists(id));
    EXPECT_FALSE(store.TableExists(4711));
    const int32_t otherId = other.ID;
    EXPECT_TRUE(store.TableExists(otherId));
    list.Clear(); // freeing the list is no deletion
    EXPECT_TRUE(store.TableExists(otherId));
}

TEST_F(StatFlushTest, FolderThatCannotBeOpenedSwitchesStatisticsOff) {
    // A plain file in the middle of the path keeps the folder from being created whatever rights
    // the test runs with, root included.
    WriteFile(Dir / "plain-file", "x");
    DataRec().StatPath = QString::fromStdString((Dir / "plain-file" / "stats").string());
    Create();
    TStatEngine& store = OpenStore();
    EXPECT_FALSE(store.Enabled());
    EXPECT_FALSE(store.Tick());
    EXPECT_FALSE(DataRec().KeepStatistics);
    // Switching off reaches the stored settings as well as the record in memory, so a later start
    // finds statistics off.
    EXPECT_EQ(ReadSetting("KeepStatistics"), "FALSE");
    EXPECT_TRUE(store.Folder().endsWith('/'));
}

} // namespace
} // namespace skv::test
