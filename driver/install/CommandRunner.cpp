/*
 * Starts a program from an argument list, gathers what it prints and waits for it within a time
 * limit. Run hands the child one pipe as both standard output and standard error, then polls the
 * read end together with a process descriptor until the program ends or its time is up. After that
 * it reaps the child, empties the pipe once more and turns the wait status into an exit code.
 * Describe makes message text from such a result.
 */
#include "driver/install/CommandRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace skv::install {

namespace {

constexpr size_t kMaxOutput = 1 << 20; // more than any tool here says; the rest is dropped

// A descriptor that becomes readable when the process ends, whoever else holds its pipes.
int OpenProcessFd(pid_t pid) {
    // The result is -1 where the kernel does not know the call; Run then watches the pipe alone.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Reads until the pipe is empty or closed; it returns on an empty pipe only because the descriptor
// is non-blocking. Past kMaxOutput it keeps reading and drops the bytes, so a talkative program
// does not stall on a full pipe.
void Drain(int fd, std::string& output) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && output.size() < kMaxOutput)
            output.append(buffer, std::min(size_t(n), kMaxOutput - output.size()));
}

} // namespace

// Exit status 1 with the output "no such user\n" gives "failed with exit status 1 (no such user)";
// without output the brackets are left out.
std::string CommandResult::Describe() const {
    std::string text;
    if (exitCode == kNotStarted)
        text = std::string("could not be started: ") + std::strerror(startError);
    else if (exitCode == kTimedOut)
        text = "did not finish in time";
    else
        text = "failed with exit status " + std::to_string(exitCode);
    std::string tail = output;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' '))
        tail.pop_back();
    if (!tail.empty())
        text += " (" + tail + ")";
    return text;
}

CommandResult SpawnRunner::Run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) {
    CommandResult result;
    if (argv.empty()) {
        // exitCode keeps its default kNotStarted on the early returns, so startError has to carry
        // the reason.
        result.startError = EINVAL;
        return result;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        result.startError = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // The child starts with default signal handling, whatever this process blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself and does not report through errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        result.startError = rc;
        return result;
    }

    const int processFd = OpenProcessFd(pid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false, timedOut = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd watch[2] = {{fds[0], POLLIN, 0}, {processFd, POLLIN, 0}};
        // Each wait lasts a second at most, which keeps the value within an int for a long timeout
        // too; the deadline is tested again on the next round.
        const int n = ::poll(watch, processFd >= 0 ? 2 : 1,
                             static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (watch[0].revents != 0)
            Drain(fds[0], result.output);
        // Without a process descriptor the end of the output stands for the end.
        ended = (processFd >= 0 && watch[1].revents != 0) ||
                (processFd < 0 && (watch[0].revents & POLLHUP) != 0);
    }
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What the program wrote before it ended; a child it left behind may keep the pipe open,
    // so nothing waits for the pipe's end.
    Drain(fds[0], result.output);
    ::close(fds[0]);
    if (processFd >= 0)
        ::close(processFd);
    // A program ended by SIGTERM (15) is reported as 128 + 15 = 143, while one killed here for
    // running too long gets kTimedOut.
    if (timedOut)
        result.exitCode = kTimedOut;
    else
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace skv::install
