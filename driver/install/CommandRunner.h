// Running another program and waiting for it: argv only (posix_spawn, never a shell), its
// standard output and error collected, a time limit after which it is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace skv::install {

inline constexpr int kNotStarted = -1; // the program could not be started (startError says why)
inline constexpr int kTimedOut = -2;   // it ran past its time and was killed

struct CommandResult {
    int exitCode = kNotStarted; // exit status; 128 + signal when a signal ended it
    int startError = 0;         // errno when it could not be started
    std::string output;         // standard output and standard error, interleaved

    bool Ok() const { return exitCode == 0; }
    // One line for a message: the exit status or the reason it did not run, and the output.
    std::string Describe() const;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult Run(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) = 0;
};

// The real one. argv[0] is looked up in PATH when it holds no '/'.
class SpawnRunner final : public CommandRunner {
public:
    CommandResult Run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout) override;
};

} // namespace skv::install
