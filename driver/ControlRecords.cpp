#include "driver/ControlRecords.h"

#include <algorithm>
#include <cstring>

namespace skv::capture {

void EncodeAdapterRecord(const AdapterContext& adapter,
                         std::span<uint8_t, kAdapterRecordSize> record) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    PutLe32(record.data(), adapter.id);
    const size_t nameLength = std::min(adapter.name.size(), kAdapterNameField - 1);
    std::memcpy(record.data() + 4, adapter.name.data(), nameLength);
    std::copy(adapter.linkAddress.begin(), adapter.linkAddress.end(), record.begin() + 68);
    PutLe32(record.data() + 76, adapter.wan ? 1 : 0);
}

void EncodeConnectionRecord(const ConnectionEntry& entry,
                            std::span<uint8_t, kConnectionRecordSize> record) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    uint8_t* r = record.data();
    PutLe32(r + 0, entry.key.remoteAddress);
    PutLe32(r + 4, entry.key.localAddress);
    PutLe32(r + 8, entry.key.remotePort);
    PutLe32(r + 12, entry.key.localPort);
    r[16] = static_cast<uint8_t>(entry.state);
    r[17] = entry.side;
    r[18] = entry.serviceClass;
    PutLe32(r + 20, entry.lastActivity);
    r[24] = entry.openingDirection;
    PutLe64(r + 32, entry.bytesIn);
    PutLe64(r + 40, entry.bytesOut);
    PutLe32(r + 48, entry.packetsIn);
    PutLe32(r + 52, entry.packetsOut);
    PutLe64(r + 56, entry.created);
    PutLe64(r + 64, entry.closed);
}

void EncodeConnection6Record(const ConnectionEntry& entry,
                             std::span<uint8_t, kConnection6RecordSize> record) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    uint8_t* r = record.data();
    std::copy(entry.key.remoteAddress6.begin(), entry.key.remoteAddress6.end(), r);
    std::copy(entry.key.localAddress6.begin(), entry.key.localAddress6.end(), r + 16);
    PutLe32(r + 32, entry.key.remotePort);
    PutLe32(r + 36, entry.key.localPort);
    r[40] = static_cast<uint8_t>(entry.state);
    r[41] = entry.side;
    r[42] = entry.serviceClass;
    PutLe32(r + 44, entry.lastActivity);
    r[48] = entry.openingDirection;
    PutLe64(r + 56, entry.bytesIn);
    PutLe64(r + 64, entry.bytesOut);
    PutLe32(r + 72, entry.packetsIn);
    PutLe32(r + 76, entry.packetsOut);
    PutLe64(r + 80, entry.created);
    PutLe64(r + 88, entry.closed);
}

} // namespace skv::capture
