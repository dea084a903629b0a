// The fixed records of the control channel, little-endian. Addresses and ports inside records
// are numbers in host order (a.b.c.d is a << 24 | b << 16 | c << 8 | d).
//
// Adapter record, 80 bytes, one per listed adapter in the answer to command 16:
//
//   OFFSET  SIZE  MEANING
//        0     4  adapter identifier: non-zero, unique among listed adapters, stable while
//                 the adapter stays bound
//        4    64  interface name, at most 63 characters, NUL-terminated, the rest zero
//       68     6  the adapter's own link address (zero for a link without a header)
//       74     2  zero
//       76     4  1 when the adapter serves a link without a link header (WAN), else 0
//
// Connection record, 80 bytes, one per tracked TCP connection in the stream of command 18:
//
//   OFFSET  SIZE  MEANING
//        0     4  remote address (never 0 in a record that is written)
//        4     4  local address
//        8     4  remote port
//       12     4  local port
//       16     1  state, 1 to 8 (SynSeen ... Closed)
//       17     1  side: during the handshake the direction (1 in, 2 out) of the last segment
//                 that moved the state; afterwards the payload segments inspected in vain
//       18     1  service class (0 to 12, or 255 not detected)
//       19     1  zero
//       20     4  tick of the last activity (one tick is 2^32 ns)
//       24     1  direction flags of the segment that opened the connection
//       25     7  zero
//       32     8  bytes received (frame lengths)
//       40     8  bytes sent
//       48     4  packets received
//       52     4  packets sent
//       56     8  created, 100 ns units since 1601-01-01 UTC
//       64     8  closed, same units; 0 while not closed
//       72     8  zero
//
// IPv6 connection record, 112 bytes, one per tracked IPv6 TCP connection in the stream of
// command 40. Addresses are the 16 bytes in network order (as on the wire).
//
//   OFFSET  SIZE  MEANING
//        0    16  remote address (never all zeros in a record that is written)
//       16    16  local address
//       32     4  remote port
//       36     4  local port
//       40     1  state, 1 to 8
//       41     1  side (as in the IPv4 record)
//       42     1  service class (0 to 12, or 255 not detected)
//       43     1  zero
//       44     4  tick of the last activity
//       48     1  direction flags of the segment that opened the connection
//       49     7  zero
//       56     8  bytes received
//       64     8  bytes sent
//       72     4  packets received
//       76     4  packets sent
//       80     8  created, 100 ns units since 1601-01-01 UTC
//       88     8  closed, same units; 0 while not closed
//       96    16  zero
#pragma once

#include "driver/AdapterContext.h"
#include "driver/CaptureTypes.h"
#include "driver/ConnectionTable.h"
#include "driver/ControlCodes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace skv::capture {

inline constexpr size_t kAdapterRecordSize = 80;
inline constexpr size_t kAdapterNameField = 64; // at most 63 characters and a NUL
inline constexpr size_t kConnectionRecordSize = 80;
// Fixed parts of the connection stream.
inline constexpr size_t kStreamAdapterEndSize = 16; // zero bytes after an adapter's records
inline constexpr size_t kStreamEndSize = 8;         // identifier 0, then the resume index
// A record is written only while the bytes so far plus this are below the output length,
// an adapter identifier only while this many bytes remain.
inline constexpr size_t kStreamRecordReserve = 112;
inline constexpr size_t kStreamAdapterReserve = 28;
// Offsets of the adapter request's input.
inline constexpr size_t kRequestAdapterOffset = 4;
inline constexpr size_t kRequestOidOffset = 8;
inline constexpr size_t kRequestLengthOffset = 12;
inline constexpr size_t kRequestTypeOffset = 16;
inline constexpr size_t kRequestDataOffset = 20;
// The reply's status and length words ahead of the information buffer.
inline constexpr size_t kRequestReplyHeader = 8;

void EncodeAdapterRecord(const AdapterContext& adapter,
                         std::span<uint8_t, kAdapterRecordSize> record);
void EncodeConnectionRecord(const ConnectionEntry& entry,
                            std::span<uint8_t, kConnectionRecordSize> record);

inline constexpr size_t kConnection6RecordSize = 112;
// Command 40 writes a record only while the bytes so far plus this are below the output
// length (a record, an adapter's end and the stream's end always fit after it).
inline constexpr size_t kStream6RecordReserve = kConnection6RecordSize + 32;
void EncodeConnection6Record(const ConnectionEntry& entry,
                             std::span<uint8_t, kConnection6RecordSize> record);

inline void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, uint32_t(v));
    PutLe32(p + 4, uint32_t(v >> 32));
}

} // namespace skv::capture
