/*
 * Checks how programs and sounds are started: splitting a command line without a shell, searching
 * PATH, and what the child process receives. The tests start a helper, skv-marker, that writes its
 * arguments and a line about its open descriptors to the file named first. They wait until that
 * file appears and compare its lines. The fixture changes PATH for the whole process and puts it
 * back after each test.
 */
#include "program/notify/NtfSettings.h"
#include "program/notify/Spawn.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace skv {
namespace {

// Blocks until `file` appears in `dir` (written and renamed there), at most `timeoutMs`.
bool WaitForFile(const QString& dir, const QString& file, int timeoutMs = 10000) {
    // The watch is set up before the first look at the file. The other way round, a file that
    // appeared in between would raise no event and the wait would run to its timeout.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return false;
    ::inotify_add_watch(fd, QFile::encodeName(dir).constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool found = QFile::exists(dir + u'/' + file);
    while (!found) {
        // Worked out anew on each round, so events about other files do not extend the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1)
            break;
        char buf[4096];
        // Takes the pending events off the queue, or poll() would return at once for the same
        // ones. Their content does not matter, as the file is looked for by name.
        [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
        found = QFile::exists(dir + u'/' + file);
    }
    ::close(fd);
    return found;
}

QStringList Lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    // A final newline leaves an empty piece behind: "a\nb\n" gives two lines, not three.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// PATH holds the marker helper's folder and a relative entry for the test's duration.
class SpawnTest : public ::testing::Test {
protected:
    QTemporaryDir FDir;
    QByteArray FOldPath;
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FOldPath = qgetenv("PATH");
        qputenv("PATH", QByteArray(".:") + SKV_MARKER_DIR + ":/usr/bin:/bin");
    }
    void TearDown() override { qputenv("PATH", FOldPath); }
    QString Path(const char* name) const { return FDir.filePath(QString::fromUtf8(name)); }
};

// Double quotes group words and runs of blanks count as one. Single quotes, semicolons, $( ),
// backticks and > are ordinary characters, so 'q r' falls into two arguments.
TEST_F(SpawnTest, CommandLinesSplitWithoutAShell) {
    const struct {
        const char* Line;
        QStringList Args;
    } cases[] = {
        {"prog a \"b c\"  d", {"prog", "a", "b c", "d"}},
        {"prog; touch x", {"prog;", "touch", "x"}},
        {"prog $(id) `id` 'q r' > out", {"prog", "$(id)", "`id`", "'q", "r'", ">", "out"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(QString::fromUtf8(c.Line)), c.Args) << c.Line;
}

TEST_F(SpawnTest, ProgramsAreFoundOnAbsolutePathEntriesOnly) {
    EXPECT_EQ(FindExecutable(QStringLiteral("skv-marker")),
              QStringLiteral(SKV_MARKER_DIR "/skv-marker"));
    EXPECT_TRUE(FindExecutable(QStringLiteral("no-such-program-here")).isEmpty());
    // The relative "." entry is never searched, even from the helper's own folder.
    const QString cwd = QDir::currentPath();
    // Now "." leads straight to the helper, so an empty result shows that the relative entry was
    // skipped and not just that nothing was there. The EXPECT checks let the test go on to restore
    // the folder even when one fails.
    QDir::setCurrent(QStringLiteral(SKV_MARKER_DIR));
    qputenv("PATH", ".");
    EXPECT_TRUE(FindExecutable(QStringLiteral("skv-marker")).isEmpty());
    EXPECT_FALSE(StartProgram(QStringLiteral("skv-marker ") + Path("never")));
    QDir::setCurrent(cwd);
}

TEST_F(SpawnTest, AStartedProgramGetsItsArgumentsAndNoDescriptorOfOurs) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const QString out = Path("out");
    // The extra descriptor is still open at this moment, so the child would inherit it if nothing
    // closed it. An "fds:" line with nothing after it shows that it did not.
    ASSERT_TRUE(StartProgram(QStringLiteral("skv-marker %1 one \"two words\"").arg(out)));
    ::close(leaked);
    ASSERT_TRUE(WaitForFile(FDir.path(), QStringLiteral("out")));
    EXPECT_EQ(Lines(out), (QStringList{"one", "two words", "fds:"}));
}

TEST_F(SpawnTest, ShellSyntaxInTheCommandIsJustArguments) {
    const QString out = Path("out");
    const QString x = Path("x");
    ASSERT_TRUE(StartProgram(QStringLiteral("skv-marker %1 ; touch %2").arg(out, x)));
    ASSERT_TRUE(WaitForFile(FDir.path(), QStringLiteral("out")));
    // With a shell the semicolon would end the command and touch would create the second file.
    // Here both reach the helper as arguments.
    EXPECT_EQ(Lines(out), (QStringList{";", "touch", x, "fds:"}));
    EXPECT_FALSE(QFile::exists(x));
}

TEST_F(SpawnTest, SoundsPlayThroughThePlayerWithTheFileLast) {
    // A bare name is looked up in the sounds folder, while a path with a slash is kept. A relative
    // path that starts with a dash gets "./" in front, so the player cannot take it for an option.
    EXPECT_EQ(SoundFilePath(QStringLiteral("ding.wav"), QStringLiteral("/snd")),
              QStringLiteral("/snd/ding.wav"));
    EXPECT_EQ(SoundFilePath(QStringLiteral("/home/u/a b.wav"), QStringLiteral("/snd")),
              QStringLiteral("/home/u/a b.wav"));
    EXPECT_EQ(SoundFilePath(QStringLiteral("-x/y.wav"), QStringLiteral("/snd")),
              QStringLiteral("./-x/y.wav"));

    TNtfSettings settings;
    settings.SoundsFolder = QStringLiteral("/snd");
    // The player setting is itself a command line, hence the quotes around the output path. The
    // sound file is added after the player's own arguments.
    settings.SoundPlayer = QStringLiteral("skv-marker \"%1\" --quiet").arg(Path("played"));
    ASSERT_TRUE(PlaySoundFile(QStringLiteral("ding.wav"), settings));
    ASSERT_TRUE(WaitForFile(FDir.path(), QStringLiteral("played")));
    EXPECT_EQ(Lines(Path("played")), (QStringList{"--quiet", "/snd/ding.wav", "fds:"}));
}

} // namespace
} // namespace skv
