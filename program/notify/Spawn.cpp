/*
 * Starts programs and sound players detached from this process and reports whether the exec
 * worked. ProgramCommand and PlaySoundFile turn a setting into an argument list whose first entry
 * is an absolute path, and SpawnDetached runs it through two forks. A close-on-exec pipe carries
 * the result back: end of file means started, an errno means failed. What the program does after
 * its start isn't observed.
 */
#include "program/notify/Spawn.h"

#include "program/notify/NtfSettings.h"

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace skv {

namespace {

// Folders usually have execute permission as well, hence the test for a regular file.
bool IsExecutableFile(const QByteArray& path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.constData(), X_OK) == 0;
}

// Only async-signal-safe calls from here until exec: the parent may have other threads.
[[noreturn]] void ExecGrandchild(const char* path, char* const* argv, int devNull, int errPipe) {
    // Blocked and ignored signals would be inherited through exec, so the new program gets an
    // empty mask and default handling.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL);
    // dup2 does nothing when devNull already is that descriptor, which would leave its
    // close-on-exec flag set; fcntl clears it for that case.
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(devNull, fd);
        ::fcntl(fd, F_SETFD, 0);
    }
    // Every descriptor above 2 closes on exec; the error pipe already does.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback when close_range fails: descriptors are closed right here, except the pipe,
        // which must still report a failing exec.
        for (int fd = 3; fd < 65536; ++fd)
            if (fd != errPipe)
                ::close(fd);
    }
    ::execv(path, argv);
    // Reached only if execv failed; errno is saved before another call can change it.
    const int err = errno;
    [[maybe_unused]] auto n = ::write(errPipe, &err, sizeof err);
    ::_exit(127);
}

} // namespace

QStringList SplitCommandLine(const QString& command) {
    return QProcess::splitCommand(command);
}

// A name with a slash is checked as it stands and returned unchanged, perhaps still relative.
// Other names are searched in PATH order and the first match wins.
QString FindExecutable(const QString& name) {
    if (name.isEmpty())
        return {};
    if (name.contains(u'/'))
        return IsExecutableFile(QFile::encodeName(name)) ? name : QString();
    const QByteArray path = qgetenv("PATH");
    for (const QByteArray& dir : path.split(':')) {
        if (dir.isEmpty() || !dir.startsWith('/'))
            continue; // never the current folder
        const QByteArray candidate = dir + '/' + QFile::encodeName(name);
        if (IsExecutableFile(candidate))
            return QFile::decodeName(candidate);
    }
    return {};
}

bool SpawnDetached(const QStringList& argv) {
    // execv does no PATH search, so callers resolve the program first.
    if (argv.isEmpty() || !argv.first().startsWith(u'/'))
        return false;
    // bytes owns the strings that args points into. Both are completed before the fork, because
    // allocating memory afterwards isn't async-signal-safe.
    std::vector<QByteArray> bytes;
    bytes.reserve(argv.size());
    for (const QString& a : argv)
        bytes.push_back(QFile::encodeName(a));
    std::vector<char*> args;
    for (QByteArray& b : bytes)
        args.push_back(b.data());
    args.push_back(nullptr);

    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return false;
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(devNull);
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The intermediate child leaves our session and exits at once, so the program it
        // starts is adopted by the system and reaped there.
        ::close(errPipe[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            ExecGrandchild(args[0], args.data(), devNull, errPipe[1]);
        if (grandchild < 0) {
            // Without this errno the parent would see a plain end of file and take the failed fork
            // for a start.
            const int err = errno;
            [[maybe_unused]] auto n = ::write(errPipe[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    ::close(errPipe[1]);
    ::close(devNull);
    bool started = false;
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The pipe reaches end of file when exec succeeded; otherwise it carries errno.
        int err = 0;
        // A failed exec delivers the bytes of errno, so n is above 0. End of file can only arrive
        // because the parent has closed its own write end above.
        ssize_t n;
        while ((n = ::read(errPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        started = n == 0;
    }
    ::close(errPipe[0]);
    return started;
}

// "/opt/my tool/run" is taken whole if that file is executable; "/opt/run -v" is normally no file
// and gets split into program and argument. An empty list means nothing can be started.
QStringList ProgramCommand(const QString& param) {
    const QString trimmed = param.trimmed();
    QStringList argv;
    if (trimmed.contains(u'/') && !FindExecutable(trimmed).isEmpty())
        argv = {trimmed}; // a path with blanks in it
    else
        argv = SplitCommandLine(trimmed);
    if (argv.isEmpty())
        return {};
    const QString program = FindExecutable(argv.first());
    if (program.isEmpty())
        return {};
    argv.first() = QFileInfo(program).absoluteFilePath();
    return argv;
}

QString ProgramProblem(const QString& param) {
    if (!ProgramCommand(param).isEmpty())
        return {};
    const QStringList argv = SplitCommandLine(param.trimmed());
    const QString name = argv.isEmpty() ? param.trimmed() : argv.first();
    if (name.contains(u'/'))
        return QStringLiteral("\"%1\" is no executable file.").arg(name);
    return QStringLiteral("No executable file \"%1\" was found on the search path (PATH).")
        .arg(name);
}

bool StartProgram(const QString& param) {
    const QStringList argv = ProgramCommand(param);
    return !argv.isEmpty() && SpawnDetached(argv);
}

// "beep.wav" in "/usr/share/sounds" gives "/usr/share/sounds/beep.wav", while "-a/b.wav" has a
// slash, skips the folder and becomes "./-a/b.wav".
QString SoundFilePath(const QString& param, const QString& soundsFolder) {
    QString file = param.contains(u'/') ? param : soundsFolder + u'/' + param;
    if (file.startsWith(u'-'))
        file.prepend(QStringLiteral("./")); // never read as a player option
    return file;
}

bool PlaySoundFile(const QString& param, const TNtfSettings& settings) {
    if (param.trimmed().isEmpty())
        return false;
    QStringList argv = SplitCommandLine(settings.SoundPlayer);
    // aplay is chosen without a look here, since the search below covers whichever player was
    // picked.
    if (argv.isEmpty())
        argv = {FindExecutable(QStringLiteral("paplay")).isEmpty() ? QStringLiteral("aplay")
                                                                   : QStringLiteral("paplay")};
    const QString player = FindExecutable(argv.first());
    if (player.isEmpty())
        return false;
    argv.first() = QFileInfo(player).absoluteFilePath();
    argv.append(SoundFilePath(param, settings.SoundsFolder));
    return SpawnDetached(argv);
}

} // namespace skv
