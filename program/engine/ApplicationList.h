// Traffic per application as the program keeps it: the daemon's per-cgroup counters (command
// 42) added up per application key, turned into totals since the program's start that only
// grow, live rates, and the bytes each read added (what application diagrams and the
// statistics store take).
#pragma once

#include "driver/ApplicationRecords.h"

#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace skv {

struct TApplicationRow {
    QString Key;     // what the application's cgroups add up under
    QString Path;    // a cgroup path it was last seen with
    QString Command; // the process name last seen
    uint32_t Uid = capture::kUnknownUid;
    uint64_t TotalIn = 0; // since the program's start; never goes down
    uint64_t TotalOut = 0;
    uint64_t LastIn = 0; // what the last read added
    uint64_t LastOut = 0;
    double RateIn = 0; // bytes per second over the last read
    double RateOut = 0;
    uint64_t LastActivity = 0; // 100 ns units since 1601, as the daemon sent it
    bool Gone = false;         // every cgroup of it is gone
};

class TApplicationList {
public:
    // `programStart`: 100 ns units since 1601 UTC. Counts of a daemon that started later all
    // belong to this run; those of an older one count from the first read.
    explicit TApplicationList(uint64_t programStart) : FProgramStart(programStart) {}

    // Takes one whole snapshot (all pages). Answers whether anything was added.
    bool Update(const capture::ApplicationsPage& snapshot);
    // The daemon gave no answer (or does not know the command): rates fall to zero, totals
    // stay, and the next good read goes on from the last one.
    void NoAnswer();

    // False until a read answered; then where the daemon's counts come from.
    bool Answered() const { return FAnswered; }
    capture::ApplicationSource Source() const { return FSource; }
    const std::vector<TApplicationRow>& Rows() const { return FRows; }
    const TApplicationRow* Find(const QString& key) const;
    // How many reads added counts (application diagrams take their deltas per read).
    uint64_t Reads() const { return FReads; }

    // The key of a cgroup record ("other" for the daemon's overflow record).
    static QString KeyOf(const capture::ApplicationEntry& entry);

private:
    struct TCgroup {
        uint64_t BytesIn = 0;
        uint64_t BytesOut = 0;
        size_t Row = 0;
    };
    TApplicationRow& RowOf(const QString& key);

    uint64_t FProgramStart;
    uint64_t FDaemonStart = 0;
    uint64_t FLastSnapshot = 0;
    bool FAnswered = false;
    bool FHaveBase = false;
    capture::ApplicationSource FSource = capture::ApplicationSource::None;
    uint64_t FReads = 0;
    std::unordered_map<uint64_t, TCgroup> FCgroups; // cgroup id -> last reading
    std::vector<TApplicationRow> FRows;
    std::map<QString, size_t> FIndex;
};

} // namespace skv
