// What the closing flush cannot write is kept in a side file and written by a later start; the
// user is told once.
#include "StatTestSupport.h"

#include "program/filters/FilterSettings.h"
#include "program/platform/Folders.h"

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

// Files grow at most to `bytes` while it lives: SQLite's journal cannot be written, a small
// side file can.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~TFileSizeLimit() {
        rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &none);
        std::signal(SIGXFSZ, SIG_DFL);
    }
};

class StatCarryTest : public TStatTest {
protected:
    fs::path InFolder() const { return StatCarryFile(Folder); }
    fs::path InData() const { return StatCarryFile(DataFolder()); }
    // The program's end, and its next start with the same diagrams.
    void Restart() {
        Store->Finish();
        Manager->SetStatistics(nullptr);
        Store.reset();
        OpenStore();
    }
};

TEST_F(StatCarryTest, SideFileKeepsEveryFieldAndRefusesDamage) {
    const fs::path file = Dir / "side.bin";
    const std::vector<TStatCarried> rows = {
        {42, 45000.123456789, 1500, false, 1, 2, 3, 4},
        {123456789012, 45001.5, -7, true, INT64_MAX, INT64_MIN, 0, -1},
    };
    ASSERT_TRUE(WriteCarryFile(file, rows));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    std::vector<TStatCarried> back;
    ASSERT_EQ(ReadCarryFile(file, back), TCarryRead::Read);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::memcmp(&back[i].DropTime, &rows[i].DropTime, sizeof(double)), 0);
        EXPECT_EQ(back[i].Id, rows[i].Id);
        EXPECT_EQ(back[i].Period, rows[i].Period);
        EXPECT_EQ(back[i].Told, rows[i].Told);
        EXPECT_EQ(back[i].BytesIn, rows[i].BytesIn);
        EXPECT_EQ(back[i].BytesOut, rows[i].BytesOut);
        EXPECT_EQ(back[i].PacketsIn, rows[i].PacketsIn);
        EXPECT_EQ(back[i].PacketsOut, rows[i].PacketsOut);
    }

    const std::string good = ReadFile(file);
    ASSERT_EQ(good.size(), 16u + 2 * 56 + 8);
    auto changed = [&](size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    const struct {
        const char* Name;
        std::string Content;
    } damaged[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 1)},
        {"one byte more", good + "x"},
        {"a changed amount", changed(16 + 24, char(good[16 + 24] ^ 1))},
        {"another magic", changed(0, 'X')},
        {"another version", changed(8, 2)},
        {"more records than it holds", changed(12, 3)},
    };
    for (const auto& c : damaged) {
        WriteFile(file, c.Content);
        EXPECT_EQ(ReadCarryFile(file, back), TCarryRead::Damaged) << c.Name;
        EXPECT_TRUE(back.empty()) << c.Name;
    }
    fs::remove(file);
    EXPECT_EQ(ReadCarryFile(file, back), TCarryRead::Missing);
    fs::create_directory(file);
    EXPECT_EQ(ReadCarryFile(file, back), TCarryRead::Damaged);
}

// The statistics folder is gone at closing (a drive taken away): the diagram's and its rule's
// amounts go to the data folder, and the next start writes them as rows of their own.
TEST_F(StatCarryTest, FolderGoneAtClosingKeepsTheCountsForTheNextStart) {
    Driver.AddAdapter(7, "eth0", 1);
    ASSERT_NE(Create(true, &Driver), nullptr);
    TDiagram& d = AddDiagram({}, 1);
    d.FilterSettings->SetSimple(false);
    TUserFilter rule;
    rule.ID = 4711;
    TUserFilter& r = d.FilterSettings->AddRule(rule);
    TStatEngine& store = OpenStore();
    EXPECT_TRUE(store.TakeNotice().isEmpty());
    Time.Advance(std::chrono::seconds(10));
    d.StatTicks = 50;
    d.StatBytesIn = 6800;
    d.StatPacketsOut = 3;
    r.PendingTraffic = {600, 60, 6, 1};
    fs::remove_all(Folder);
    const double closing = ToDateTime(Time.Now());

    Restart();
    EXPECT_FALSE(fs::exists(InData())); // written and gone
    EXPECT_EQ(d.StatBytesIn, 0);        // in the side file then, not counted twice
    const std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].DropTime, closing);
    EXPECT_EQ(rows[0].Period, 50);
    EXPECT_EQ(rows[0].BytesIn, 6800);
    EXPECT_EQ(rows[0].PacketsOut, 3);
    const std::vector<TRawRow> ruleRows = RawRows(Table(4711));
    ASSERT_EQ(ruleRows.size(), 1u);
    EXPECT_EQ(ruleRows[0].BytesIn, 600);
    EXPECT_EQ(ruleRows[0].Period, 50);
    const QString notice = Store->TakeNotice();
    EXPECT_TRUE(notice.contains("have now been written")) << notice.toStdString();
    EXPECT_TRUE(Store->TakeNotice().isEmpty());
}

// The disk is full at closing and still at the next two starts: the user is told at the first,
// not again, and the rows reach the table on the first due flush after space came back.
TEST_F(StatCarryTest, FullDiskTellsTheUserOnceAndWritesWhenSpaceComesBack) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    OpenStore();
    Source.Traffic(2, 1000, 10);
    Run(10);
    {
        TFileSizeLimit full(512);
        Restart();
        const QString notice = Store->TakeNotice();
        EXPECT_TRUE(notice.contains(QString::fromStdString(InFolder().string())))
            << notice.toStdString();
        EXPECT_TRUE(Store->TakeNotice().isEmpty());
        Restart();
        EXPECT_TRUE(Store->TakeNotice().isEmpty()); // told already
        EXPECT_TRUE(RawRows(Table(d.ID)).empty());
        EXPECT_TRUE(fs::exists(InFolder()));
    }
    Run(25);
    EXPECT_FALSE(fs::exists(InFolder()));
    const std::vector<TRawRow> rows = RawRows(Table(d.ID));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].BytesIn, 1000);
    EXPECT_EQ(rows[0].Period, 10);
}

// A start that wrote the rows and ended before it removed the side file: nothing is doubled.
// A damaged side file is set aside and named to the user.
TEST_F(StatCarryTest, RowsWrittenBeforeAndDamagedSideFilesAreHandled) {
    Create();
    TDiagram& d = AddDiagram({}, 1);
    OpenStore();
    const TStatCarried kept{d.ID, 45000.5, 300, true, 77, 0, 1, 0};
    ASSERT_TRUE(RawInsert(Table(d.ID), {kept.DropTime, kept.Period, 77, 0, 1, 0}));
    ASSERT_TRUE(WriteCarryFile(InFolder(), {kept}));
    WriteFile(InData(), "not a side file");
    Restart();
    EXPECT_EQ(RawRows(Table(d.ID)).size(), 1u);
    EXPECT_FALSE(fs::exists(InFolder()));
    EXPECT_EQ(ReadFile(InData().string() + ".damaged"), "not a side file");
    const QString notice = Store->TakeNotice();
    EXPECT_TRUE(notice.contains("damaged")) << notice.toStdString();
}

// Statistics switched off: the closing flush writes nothing by choice, and nothing is kept.
TEST_F(StatCarryTest, NothingIsKeptWhileStatisticsAreOff) {
    Create();
    AddDiagram({}, 1);
    TStatEngine& store = OpenStore();
    Source.Traffic(2, 5, 0);
    Run(3);
    store.SetEnabled(false);
    store.Finish();
    EXPECT_FALSE(fs::exists(InFolder()));
    EXPECT_FALSE(fs::exists(InData()));
}

} // namespace
} // namespace skv::test
