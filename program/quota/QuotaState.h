// Which quota warnings have been given in each diagram's current period, kept in a small file
// that is replaced whole (written, synced, renamed) before the warning leaves, so that a crash
// or kill at any moment can neither repeat a warning after the restart nor forget one given.
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace skv {

struct TQuotaMark {
    int64_t PeriodStart = 0; // seconds since the epoch (UTC) of the period the levels belong to
    std::vector<int> Warned; // levels (per cent) already given, ascending
    bool operator==(const TQuotaMark&) const = default;
};

class TQuotaStateFile {
public:
    // Reads the file; a missing or unreadable file (or line) is an empty state.
    explicit TQuotaStateFile(std::filesystem::path file);

    TQuotaMark Mark(int32_t diagramId) const;
    // Records the mark and replaces the file. False when the file could not be written: the
    // mark is then kept for this run only.
    bool SetMark(int32_t diagramId, const TQuotaMark& mark);
    // Forgets a deleted diagram's mark.
    bool Forget(int32_t diagramId);

    const std::filesystem::path& File() const { return FFile; }

private:
    bool Write() const;

    std::filesystem::path FFile;
    std::map<int32_t, TQuotaMark> FMarks;
};

// The file in the program's data folder.
std::filesystem::path DefaultQuotaStateFile();

} // namespace skv
