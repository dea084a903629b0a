// The side file that keeps what the closing flush could not write (a full disk, a folder that
// is gone) until the next start writes it into the tables.
//
// File stat_pending.bin in the statistics folder, or in the data folder when the statistics
// folder cannot take it; little-endian, written whole to stat_pending.bin.tmp, synced and
// renamed over the old file, so that a reader sees the old file or the new one, never a part.
//
// | offset | size | meaning                                             |
// |--------|------|-----------------------------------------------------|
// | 0      | 8    | "SKVCARRY"                                          |
// | 8      | 4    | layout version, 1                                   |
// | 12     | 4    | number of records N (at most kMaxCarried)           |
// | 16     | 56×N | the records, below                                  |
// | 16+56N | 8    | FNV-1a 64 of every byte before it                   |
//
// Record:
// | offset | size | meaning                                             |
// |--------|------|-----------------------------------------------------|
// | 0      | 8    | table identifier (signed)                           |
// | 8      | 8    | drop time: day number, IEEE 754 double              |
// | 16     | 4    | period in ticks of 200 ms (signed)                  |
// | 20     | 4    | flags: bit 0 set once the user was told of the row  |
// | 24     | 8    | bytes in (signed)                                   |
// | 32     | 8    | bytes out                                           |
// | 40     | 8    | packets in                                          |
// | 48     | 8    | packets out                                         |
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace skv {

inline constexpr uint32_t kMaxCarried = 1u << 20;

// One row that waits to be written.
struct TStatCarried {
    int64_t Id = 0;
    double DropTime = 0;
    int32_t Period = 0;
    bool Told = false;
    int64_t BytesIn = 0;
    int64_t BytesOut = 0;
    int64_t PacketsIn = 0;
    int64_t PacketsOut = 0;
};

enum class TCarryRead {
    Missing, // no file
    Read,
    Damaged, // a file that is not a complete side file of this layout: nothing is taken from it
};

std::filesystem::path StatCarryFile(const std::filesystem::path& folder);
TCarryRead ReadCarryFile(const std::filesystem::path& file, std::vector<TStatCarried>& rows);
// Replaces the file with these rows at once; false (and the old file as it was) on failure.
bool WriteCarryFile(const std::filesystem::path& file, const std::vector<TStatCarried>& rows);

} // namespace skv
