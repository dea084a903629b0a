// The daemon's application table without a kernel: where cgroup2 is mounted, and how counts
// per cgroup id become named applications with owners, gone flags and an "other" bucket.
#include "driver/linux/ApplicationTable.h"
#include "driver/linux/CgroupTraffic.h"
#include "tests/driver/linux/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace skv::zetox::test {
namespace {

namespace fs = std::filesystem;

// Works on the text of a mountinfo table. In each line the fourth field is the root of the mount
// within its file system, the fifth the mount point, and the type follows the lone dash. A space
// in a path is written as \040 and must come back as a space.
TEST(Cgroup2Mount, FoundWhereverItIsMounted) {
    const std::string v1 = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
                           "31 30 0:27 / /sys/fs/cgroup/net_cls rw - cgroup cgroup rw,net_cls\n";
    const struct {
        std::string mountinfo;
        std::optional<fs::path> expected;
    } cases[] = {
        {"", std::nullopt},
        {v1, std::nullopt}, // cgroup v1 controllers only
        {v1 + "40 30 0:35 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw\n",
         fs::path("/sys/fs/cgroup/unified")},
        // A container's view of a subtree comes second to the hierarchy's root.
        {"50 1 0:35 /user.slice /run/sub rw - cgroup2 none rw\n"
         "51 1 0:35 / /tmp/my\\040cgroup rw master:3 - cgroup2 none rw\n",
         fs::path("/tmp/my cgroup")},
        {"50 1 0:35 /user.slice /run/sub rw - cgroup2 none rw\n", fs::path("/run/sub")},
        // Broken lines are skipped, not misread.
        {"garbage\n1 2 3\n52 1 - cgroup2 none rw\n", std::nullopt},
    };
    // The cases have no names, so the input text is printed to tell which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(FindCgroup2Mount(c.mountinfo), c.expected) << c.mountinfo;
}

// Holds a reference to the test's vector and returns a copy at each read, so a test can change
// counts after the table was built and the next read sees it.
class FakeCounter final : public CgroupCounter {
public:
    explicit FakeCounter(std::vector<CgroupCounts>& counts) : counts_(counts) {}
    std::vector<CgroupCounts> Read() override { return counts_; }

private:
    std::vector<CgroupCounts>& counts_;
};

// A cgroup's id is the inode number of its folder, so ordinary temporary folders can play cgroups
// here. The struct is zeroed first, so a missing path gives 0.
uint64_t Inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the next step reads it.
    std::ofstream(file) << text;
}

struct ApplicationTableTest : ::testing::Test {
    // The members, the table among them, are built before this body runs; the folders are in place
    // before any test reads the table.
    ApplicationTableTest() {
        fs::create_directories(root / "user.slice/app-gnome-firefox-42.scope");
        fs::create_directories(root / "system.slice/ssh.service");
        // Of the two processes, the first one has a /proc entry and becomes the owner. The ssh
        // folder gets no cgroup.procs at all.
        Write(root / "user.slice/app-gnome-firefox-42.scope/cgroup.procs", "4242\n4243\n");
        Write(proc / "4242/comm", "firefox\n");
        // The Uid line lists the real, effective, saved and file system ids, all 1000 here.
        Write(proc / "4242/status", "Name:\tfirefox\nUid:\t1000\t1000\t1000\t1000\n");
        firefox = Inode(root / "user.slice/app-gnome-firefox-42.scope");
        ssh = Inode(root / "system.slice/ssh.service");
    }
    capture::ApplicationsSnapshot Snapshot() { return table.Applications(); }

    TempDir dir;
    fs::path root = dir.Path() / "cg";
    fs::path proc = dir.Path() / "proc";
    uint64_t firefox = 0, ssh = 0;
    std::vector<CgroupCounts> counts;
    ApplicationTable table{std::make_unique<FakeCounter>(counts), root, 77, proc};
};

TEST_F(ApplicationTableTest, CgroupsAreNamedByPathWithTheirOwner) {
    // After the id come bytes in, bytes out, packets in and packets out. Id 0 is the bucket for
    // traffic without a cgroup of its own.
    counts = {{0, 5, 6, 1, 1, 0, 0},
              {firefox, 1000, 200, 10, 2, 1, 2},
              {ssh, 300, 400, 3, 4, 1, 2},
              {Inode(root), 7, 8, 1, 1, 1, 2}};
    const auto s = Snapshot();
    EXPECT_EQ(s.source, capture::ApplicationSource::Kernel);
    EXPECT_EQ(s.daemonStart, 77u);
    ASSERT_EQ(s.entries.size(), 4u);
    EXPECT_EQ(s.entries[0].cgroupId, 0u);
    EXPECT_EQ(s.entries[0].path, "other");
    EXPECT_EQ(s.entries[0].bytesIn, 5u);
    const auto& f = s.entries[1];
    EXPECT_EQ(f.cgroupId, firefox);
    EXPECT_EQ(f.path, "user.slice/app-gnome-firefox-42.scope");
    // The key drops the "app-gnome-" prefix and the "-42.scope" ending, so each start of the
    // program gets the same key.
    EXPECT_EQ(capture::ApplicationKeyFromCgroup(f.path), "firefox");
    EXPECT_EQ(f.bytesIn, 1000u);
    EXPECT_EQ(f.bytesOut, 200u);
    EXPECT_EQ(f.packetsIn, 10u);
    EXPECT_EQ(f.packetsOut, 2u);
    EXPECT_EQ(f.pid, 4242u);
    EXPECT_EQ(f.comm, "firefox");
    EXPECT_EQ(f.uid, 1000u);
    EXPECT_NE(f.firstSeen, 0u);
    EXPECT_EQ(f.flags, 0u);
    // No process in it: owner unknown, not made up.
    EXPECT_EQ(s.entries[2].path, "system.slice/ssh.service");
    EXPECT_EQ(s.entries[2].pid, 0u);
    EXPECT_EQ(s.entries[2].uid, capture::kUnknownUid);
    EXPECT_EQ(s.entries[3].path, ""); // the root cgroup
}

TEST_F(ApplicationTableTest, OwnersHiddenInProcStillGiveTheirProcessAndSessionUser) {
    // The user's number stands in the path itself, in user-1000.slice, which is where the uid of
    // 1000 can come from when /proc has nothing.
    const fs::path app = root / "user.slice/user-1000.slice/user@1000.service/app.slice/x.scope";
    fs::create_directories(app);
    Write(app / "cgroup.procs", "777\n"); // no /proc entry: another user's, hidden
    counts = {{0, 0, 0, 0, 0, 0, 0}, {Inode(app), 1, 1, 1, 1, 1, 2}};
    const auto s = Snapshot();
    ASSERT_EQ(s.entries.size(), 2u);
    // The process id is known from cgroup.procs; its name would need /proc and stays empty.
    EXPECT_EQ(s.entries[1].pid, 777u);
    EXPECT_EQ(s.entries[1].comm, "");
    EXPECT_EQ(s.entries[1].uid, 1000u);
}

TEST_F(ApplicationTableTest, GoneCgroupsKeepTheirCountsAndPlace) {
    counts = {{0, 0, 0, 0, 0, 0, 0}, {firefox, 1000, 200, 10, 2, 1, 2}, {ssh, 1, 1, 1, 1, 1, 2}};
    // This refresh must come while the folder still exists: path and owner are learned now and
    // kept for the snapshot after the removal.
    table.Refresh();
    // These are plain folders, and remove takes a folder only when it is empty, so the file goes
    // first.
    fs::remove(root / "user.slice/app-gnome-firefox-42.scope/cgroup.procs");
    fs::remove(root / "user.slice/app-gnome-firefox-42.scope");
    counts[1].bytesIn = 1500; // frames counted before it went
    const auto s = Snapshot();
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[1].cgroupId, firefox);
    EXPECT_EQ(s.entries[1].flags, capture::kApplicationGone);
    EXPECT_EQ(s.entries[1].bytesIn, 1500u);
    EXPECT_EQ(s.entries[1].path, "user.slice/app-gnome-firefox-42.scope");
    EXPECT_EQ(s.entries[1].comm, "firefox");
    EXPECT_EQ(s.entries[2].flags, 0u);
}

TEST_F(ApplicationTableTest, CgroupsGoneBeforeTheyWereNamedCountAsOther) {
    counts = {{0, 5, 6, 1, 1, 0, 0},
              {999999999, 100, 200, 3, 4, 1, 2}, // no folder has this id
              {ssh, 1, 1, 1, 1, 1, 2}};
    auto s = Snapshot();
    ASSERT_EQ(s.entries.size(), 2u);
    // The unnamed cgroup is folded into the first entry: 5 + 100 = 105 and 6 + 200 = 206 bytes, 1
    // + 3 = 4 and 1 + 4 = 5 packets.
    EXPECT_EQ(s.entries[0].bytesIn, 105u);
    EXPECT_EQ(s.entries[0].bytesOut, 206u);
    EXPECT_EQ(s.entries[0].packetsIn, 4u);
    EXPECT_EQ(s.entries[0].packetsOut, 5u);
    EXPECT_EQ(s.entries[1].cgroupId, ssh);
    // Later counts of the unnamed cgroup replace, not add to, what "other" had from it.
    counts[1].bytesIn = 150;
    s = Snapshot();
    // 5 + 150 = 155. Adding the new total to the old one would give 255.
    EXPECT_EQ(s.entries[0].bytesIn, 155u);
}

// A null counter is a valid way to build the table; the snapshot then says that there is no
// source, which differs from a source that has counted nothing.
TEST(ApplicationTable, WithoutACounterThereIsNoSourceAndNoRecords) {
    ApplicationTable table(nullptr, "/nonexistent", 1);
    const auto s = table.Applications();
    EXPECT_EQ(s.source, capture::ApplicationSource::None);
    EXPECT_TRUE(s.entries.empty());
}

} // namespace
} // namespace skv::zetox::test
