/*
 * Tests the trace file: one time-stamped line per call, appended to a file only its owner can
 * read. The fixture supplies a temporary home, a clock moved by hand and the enabled switch, so
 * the exact text of a line can be foretold.
 */
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include "program/foundation/Trace.h"
#include "program/platform/Clock.h"

#include <fstream>
#include <sys/stat.h>

namespace skv {
namespace {

using testing::FileText;
using testing::TTempHome;

// 5 March 2024, 07:08:09.012 local time.
std::chrono::system_clock::time_point LocalTime() {
    tm local{};
    local.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March, just as the year counts from 1900.
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // Leaves it to mktime whether daylight saving applies, so the local hour stays 7 in whatever
    // zone the test runs.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(::mktime(&local)) + std::chrono::milliseconds(12);
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock.SetNow(LocalTime());
        SetClock(&Clock);
        SetTraceEnabled(true);
    }
    // The clock is a member of the fixture, so the global pointer is taken back before it dies,
    // with tracing already off.
    void TearDown() override {
        SetTraceEnabled(false);
        SetClock(nullptr);
    }
    TTempHome Home;
    TManualClock Clock;
};

TEST_F(TraceTest, AppendsOneLinePerCallToAPrivateFile) {
    Trace("Start");
    // 09.012 plus 1.234 seconds gives the 10:246 of the second line.
    Clock.Advance(std::chrono::milliseconds(1234));
    Trace("1");
    EXPECT_EQ(FileText(TraceFilePath()),
              "05.03.24 07:08:09:012 Start\r\n05.03.24 07:08:10:246 1\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(TraceFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TraceTest, NothingWithoutTheSwitch) {
    SetTraceEnabled(false);
    Trace("Start");
    EXPECT_FALSE(std::filesystem::exists(TraceFilePath()));
}

// A file left with wider rights is narrowed to 0600 on the next call, and its earlier content
// stays in front of the new line.
TEST_F(TraceTest, AnEarlierOpenFileIsNarrowedToTheUser) {
    std::ofstream(TraceFilePath()) << "old\r\n";
    ::chmod(TraceFilePath().c_str(), 0644);
    Trace("Start");
    struct stat st {};
    ASSERT_EQ(::stat(TraceFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FileText(TraceFilePath()).substr(0, 5), "old\r\n");
}

// A link would send the line into another file, and opening a pipe for writing can block until a
// reader comes. In these cases the line is given up.
TEST_F(TraceTest, DropsTheLineWhenTheNameIsNoPlainFile) {
    const auto target = Home.Root / "target";
    std::ofstream(target) << "";
    struct TCase {
        const char* Name;
        std::function<void()> Plant;
    };
    const TCase cases[] = {
        {"link", [&] { std::filesystem::create_symlink(target, TraceFilePath()); }},
        {"pipe", [&] { ::mkfifo(TraceFilePath().c_str(), 0600); }},
        {"folder", [&] { std::filesystem::create_directory(TraceFilePath()); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears the previous case; for a link this removes the link itself and not its target.
        std::filesystem::remove_all(TraceFilePath());
        c.Plant();
        Trace("Start"); // must neither block nor write through
        EXPECT_EQ(FileText(target), "");
    }
}

} // namespace
} // namespace skv
