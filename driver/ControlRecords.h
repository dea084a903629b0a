// The fixed records of the control channel, little-endian. Addresses and ports inside records
// are numbers in host order.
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

inline void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, uint32_t(v));
    PutLe32(p + 4, uint32_t(v >> 32));
}

} // namespace skv::capture
