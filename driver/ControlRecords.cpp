/*
 * Turns adapter and connection entries into the fixed little-endian records of the control
 * channel. Each encoder zeroes its whole record before storing fields, so gaps and tails need no
 * writes of their own. The two connection encoders differ just in their addresses and share one
 * helper for the rest. Record lengths are part of the span types, so none is checked at run time.
 */
#include "driver/ControlRecords.h"

#include <algorithm>
#include <cstring>

namespace skv::capture {

void EncodeAdapterRecord(const AdapterContext& adapter,
                         std::span<uint8_t, kAdapterRecordSize> record) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    PutLe32(record.data(), adapter.id);
    // A longer name is cut: of 70 characters 63 are copied, and byte 67 keeps the zero from the
    // fill as terminator.
    const size_t nameLength = std::min(adapter.name.size(), kAdapterNameField - 1);
    std::memcpy(record.data() + 4, adapter.name.data(), nameLength);
    std::copy(adapter.linkAddress.begin(), adapter.linkAddress.end(), record.begin() + 68);
    PutLe32(record.data() + 76, adapter.wan ? 1 : 0);
}

namespace {

// What both connection records carry after their addresses, from the remote port on (offset 8
// of the 80-byte record, 32 of the 112-byte one): the same 72 bytes in the same order.
void PutConnectionFields(const ConnectionEntry& entry, uint8_t* r) {
    PutLe32(r + 0, entry.key.remotePort);
    PutLe32(r + 4, entry.key.localPort);
    r[8] = static_cast<uint8_t>(entry.state);
    r[9] = entry.side;
    r[10] = entry.serviceClass;
    PutLe32(r + 12, entry.lastActivity);
    r[16] = entry.openingDirection;
    // Offset 32 of the 80-byte record (base 8), 56 of the 112-byte one (base 32).
    PutLe64(r + 24, entry.bytesIn);
    PutLe64(r + 32, entry.bytesOut);
    PutLe32(r + 40, entry.packetsIn);
    PutLe32(r + 44, entry.packetsOut);
    PutLe64(r + 48, entry.created);
    PutLe64(r + 56, entry.closed);
}

} // namespace

void EncodeConnectionRecord(const ConnectionEntry& entry,
                            std::span<uint8_t, kConnectionRecordSize> record) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    uint8_t* r = record.data();
    PutLe32(r + 0, entry.key.remoteAddress);
    PutLe32(r + 4, entry.key.localAddress);
    PutConnectionFields(entry, r + 8);
}

void EncodeConnection6Record(const ConnectionEntry& entry,
                             std::span<uint8_t, kConnection6RecordSize> record) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    uint8_t* r = record.data();
    std::copy(entry.key.remoteAddress6.begin(), entry.key.remoteAddress6.end(), r);
    std::copy(entry.key.localAddress6.begin(), entry.key.localAddress6.end(), r + 16);
    PutConnectionFields(entry, r + 32);
}

} // namespace skv::capture
