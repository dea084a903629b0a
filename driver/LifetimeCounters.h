// Counters that only ever grow, for watchers outside the program (a metrics exporter): per
// adapter, per service class and per direction, frames and bytes in 64 bits, and the health
// figures of the capture. They live beside the program's read-and-reset counters and never
// touch them. Command 24 answers them as one versioned record set, little-endian.
//
// Request (the input of command 24):
//
//   OFFSET  SIZE  MEANING
//        0     1  24
//        1     1  the newest record-set version the caller reads (1 or higher)
//
// Answer. It starts with a 4-byte status word; only status 0 is followed by the record set.
// An output length below 4 answers nothing (not even a status fits).
//
//   status 0x00010001 (not recognised): the input is shorter than 2 bytes, or asks for
//                      version 0
//   status 0xC0010016 (buffer too short): then 4 bytes, the output length the whole record
//                      set needs (the second word only when the output length is at least 8)
//
// Record set, version 1: the header, then one adapter record per listed adapter in list
// order, each followed by its service rows. Readers take the sizes from the header, so a
// later version may add fields at the end of each part.
//
//   Header, 64 bytes:
//   OFFSET  SIZE  MEANING
//        0     4  status, 0
//        4     2  record-set version (the highest one the daemon writes that is not above the
//                 asked one)
//        6     2  header size (64)
//        8     2  adapter record size, its service rows not included (104)
//       10     2  service row size (56)
//       12     2  service rows per adapter (14)
//       14     2  zero
//       16     4  adapter count
//       20     4  expected flows listed now
//       24     8  frames seen on every adapter since the daemon started
//       32     8  frames the system dropped before capture (ring full), every ring since start
//       40     8  TCP connections tracked now, every adapter
//       48     8  TCP connections not tracked because an adapter's table held its limit, since
//                 start
//       56     8  the daemon's start, 100 ns units since 1601-01-01 UTC
//
//   Adapter record, 104 bytes:
//   OFFSET  SIZE  MEANING
//        0     4  adapter identifier (as in command 16)
//        4     4  flags: 0x1 the adapter serves a link without a link header (WAN)
//        8    64  interface name, at most 63 characters, NUL-terminated, the rest zero
//       72     8  bound since, 100 ns units since 1601-01-01 UTC: the adapter's counters start
//                 there (an interface bound again gets a new identifier and starts at zero)
//       80     8  frames its ring dropped since it was bound
//       88     8  TCP connections tracked now
//       96     8  TCP connections not tracked because its table held its limit
//
//   Service row, 56 bytes, 14 per adapter for the classes 0 to 12 and 255 in this order:
//   OFFSET  SIZE  MEANING
//        0     1  service class (0 none, 1 http ... 12 mms, 255 not detected)
//        1     7  zero
//        8     8  frames in   (arrival direction in or in-broadcast)
//       16     8  bytes in    (frame lengths)
//       24     8  frames out  (out or out-broadcast)
//       32     8  bytes out
//       40     8  frames between two other stations (promiscuous capture only)
//       48     8  bytes between two other stations
#pragma once

#include "driver/CaptureTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skv::capture {

// Rows of the tally: the service classes 0 to 12, then 255.
inline constexpr size_t kServiceRows = 14;
inline constexpr uint8_t ServiceOfRow(size_t row) {
    return row + 1 < kServiceRows ? uint8_t(row) : service::NotDetected;
}
// Any class outside 0 to 12 lands in the last row.
inline constexpr size_t RowOfService(uint8_t serviceClass) {
    return serviceClass < kServiceRows - 1 ? serviceClass : kServiceRows - 1;
}

enum class TallyDirection : uint8_t { In = 0, Out = 1, Foreign = 2 };
inline constexpr size_t kTallyDirections = 3;

// The tally direction of an arrival direction flag (the flag the totals count by).
inline constexpr TallyDirection TallyDirectionOf(uint8_t arrivalDirection) {
    if (arrivalDirection & (DIR_IN | DIR_IN_BROADCAST))
        return TallyDirection::In;
    if (arrivalDirection & (DIR_OUT | DIR_OUT_BROADCAST))
        return TallyDirection::Out;
    return TallyDirection::Foreign;
}

struct FrameTally {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    bool operator==(const FrameTally&) const = default;
};

// One adapter's frames and bytes by service class and direction; grows only. Not
// thread-safe: the core holds the counters lock.
class ServiceTally {
public:
    void Add(uint8_t serviceClass, TallyDirection direction, uint32_t frameLength) {
        FrameTally& t = cells_[RowOfService(serviceClass) * kTallyDirections + size_t(direction)];
        ++t.frames;
        t.bytes += frameLength;
    }
    const FrameTally& At(size_t row, TallyDirection direction) const {
        return cells_[row * kTallyDirections + size_t(direction)];
    }
    FrameTally& At(size_t row, TallyDirection direction) {
        return cells_[row * kTallyDirections + size_t(direction)];
    }
    // Frames of every class and direction.
    uint64_t Frames() const;
    bool operator==(const ServiceTally&) const = default;

private:
    std::array<FrameTally, kServiceRows * kTallyDirections> cells_{};
};

// Everything command 24 answers, as read under the counters lock.
struct LifetimeAdapter {
    uint32_t id = 0;
    bool wan = false;
    std::string name;
    uint64_t boundSince = 0;
    uint64_t ringDrops = 0;
    uint64_t connectionsTracked = 0;
    uint64_t connectionsUntracked = 0;
    ServiceTally tally;
    bool operator==(const LifetimeAdapter&) const = default;
};

struct LifetimeCounters {
    uint16_t version = 1;
    uint32_t expectedFlows = 0;
    uint64_t framesSeen = 0;
    uint64_t ringDrops = 0;
    uint64_t connectionsTracked = 0;
    uint64_t connectionsUntracked = 0;
    uint64_t started = 0;
    std::vector<LifetimeAdapter> adapters;
    bool operator==(const LifetimeCounters&) const = default;
};

inline constexpr uint16_t kLifetimeVersion = 1;
inline constexpr size_t kLifetimeRequestSize = 2;
inline constexpr size_t kLifetimeHeaderSize = 64;
inline constexpr size_t kLifetimeAdapterSize = 104;
inline constexpr size_t kLifetimeRowSize = 56;
inline constexpr uint32_t kLifetimeWanFlag = 0x1;

// Bytes the whole record set of this many adapters takes.
size_t LifetimeRecordSize(size_t adapters);
// The record set (status 0 first).
std::vector<uint8_t> EncodeLifetimeCounters(const LifetimeCounters& counters);
// Reads a record set of version 1 or later (parts beyond the known fields are skipped); none
// when the status is not 0, a size in the header is below its version-1 size, or the data
// ends early.
std::optional<LifetimeCounters> DecodeLifetimeCounters(std::span<const uint8_t> answer);

} // namespace skv::capture
