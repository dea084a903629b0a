// The control commands for IPv6 (40 and 41), kept apart from the commands of the original
// set so that those answer byte for byte as they always did.
//
// Command 40, list IPv6 connections (answered by the dispatcher's stream walk, which command
// 18 shares, so its pages resume from the same cursors). Input as command 18: offset 4, the 32-bit
// first entry index. The stream has command 18's shape with 112-byte IPv6 connection records
// (ControlRecords.h) in place of the 80-byte ones:
//   for each listed adapter: its 4-byte identifier, its IPv6 records (numbers at or above
//   the first index), 16 zero bytes; then 4 zero bytes and the 4-byte resume index (0 when
//   the stream is complete).
// A record is written only while the bytes so far plus 144 are below the output length, an
// identifier only while at least 28 bytes remain; otherwise the stream closes at once with
// the number of the first entry not written as its resume index. Entries are numbered
// across the stream (adapters in list order, chains 0 to 112); an entry whose remote address
// is all zeros is numbered but never written. Nothing is answered with no adapter listed,
// an input shorter than 8 bytes or an output shorter than 8.
//
// Command 41, add an IPv6 rule. Input: offset 1, the 56-byte rule record (FilterRules.h);
// offset 57, its 65-byte IPv6 part. Answer: 4 bytes, the rule's index, or 0xFFFFFFFF when it
// cannot be added. The rule matches IPv6 frames only; its IPv4 address conditions must be
// empty (with any set it matches nothing), and its exclusion is not applied. It counts,
// resets and is removed like every other rule (commands 3 to 7). Nothing is answered for a
// shorter input or an output shorter than 4.
#pragma once

#include "driver/CaptureCore.h"

#include <cstdint>
#include <span>
#include <vector>

namespace skv::capture {

inline constexpr size_t kRule6Input = 1 + kFilterRuleSize + kFilterRule6Size;

std::vector<uint8_t> AddRule6(CaptureCore::Control& control, std::span<const uint8_t> in,
                              uint32_t out);

} // namespace skv::capture
