/*
 * Converts the growing capture counters to and from the little-endian record set of command 24.
 * Encoding writes the header, then each adapter followed by its service rows, into a buffer sized
 * and zeroed beforehand. Decoding first checks the sizes the header states against the data and
 * then steps by those sizes, not by its own constants, so longer records of a later version can
 * still be read.
 */
#include "driver/LifetimeCounters.h"

#include "driver/ControlRecords.h"

#include <algorithm>
#include <cstring>

namespace skv::capture {

namespace {

// Includes the terminating NUL, so a name has room for 63 characters.
constexpr size_t kNameField = 64;

// None of these three readers checks bounds; DecodeLifetimeCounters establishes the sizes before
// it calls them.
uint16_t GetLe16At(std::span<const uint8_t> s, size_t at) {
    return GetLe16(s.data() + at);
}
uint32_t GetLe32At(std::span<const uint8_t> s, size_t at) {
    return GetLe32(s.data() + at);
}
uint64_t GetLe64At(std::span<const uint8_t> s, size_t at) {
    return uint64_t(GetLe32(s.data() + at)) | uint64_t(GetLe32(s.data() + at + 4)) << 32;
}

// Relies on the target being zero already: it writes neither the end of the name field nor bytes 1
// to 7 of a service row.
void EncodeAdapter(const LifetimeAdapter& a, uint8_t* p) {
    PutLe32(p, a.id);
    PutLe32(p + 4, a.wan ? kLifetimeWanFlag : 0);
    // Copies at most 63 bytes, so byte 71 stays 0 and ends even a name that was cut.
    std::memcpy(p + 8, a.name.data(), std::min(a.name.size(), kNameField - 1));
    PutLe64(p + 72, a.boundSince);
    PutLe64(p + 80, a.ringDrops);
    PutLe64(p + 88, a.connectionsTracked);
    PutLe64(p + 96, a.connectionsUntracked);
    p += kLifetimeAdapterSize;
    for (size_t row = 0; row < kServiceRows; ++row, p += kLifetimeRowSize) {
        // The row's position decides its class: rows 0 to 12 hold their own number, row 13 holds
        // 255. The in, out and foreign pairs follow at 8, 24 and 40.
        p[0] = ServiceOfRow(row);
        size_t at = 8;
        for (size_t d = 0; d < kTallyDirections; ++d, at += 16) {
            const FrameTally& t = a.tally.At(row, TallyDirection(d));
            PutLe64(p + at, t.frames);
            PutLe64(p + at + 8, t.bytes);
        }
    }
}

} // namespace

uint64_t ServiceTally::Frames() const {
    uint64_t frames = 0;
    for (const auto& c : cells_)
        frames += c.frames;
    return frames;
}

size_t LifetimeRecordSize(size_t adapters) {
    // One adapter takes 104 + 14 × 56 = 888 bytes, so a set with two adapters takes 64 + 2 × 888 =
    // 1840.
    return kLifetimeHeaderSize +
           adapters * (kLifetimeAdapterSize + kServiceRows * kLifetimeRowSize);
}

std::vector<uint8_t> EncodeLifetimeCounters(const LifetimeCounters& c) {
    std::vector<uint8_t> out(LifetimeRecordSize(c.adapters.size()), 0);
    uint8_t* p = out.data();
    PutLe32(p, 0);
    // Writes the version of this layout, not the version field of the counters passed in.
    PutLe16(p + 4, kLifetimeVersion);
    PutLe16(p + 6, uint16_t(kLifetimeHeaderSize));
    PutLe16(p + 8, uint16_t(kLifetimeAdapterSize));
    PutLe16(p + 10, uint16_t(kLifetimeRowSize));
    PutLe16(p + 12, uint16_t(kServiceRows));
    PutLe32(p + 16, uint32_t(c.adapters.size()));
    PutLe32(p + 20, c.expectedFlows);
    PutLe64(p + 24, c.framesSeen);
    PutLe64(p + 32, c.ringDrops);
    PutLe64(p + 40, c.connectionsTracked);
    PutLe64(p + 48, c.connectionsUntracked);
    PutLe64(p + 56, c.started);
    p += kLifetimeHeaderSize;
    for (const auto& a : c.adapters) {
        EncodeAdapter(a, p);
        p += kLifetimeAdapterSize + kServiceRows * kLifetimeRowSize;
    }
    return out;
}

std::optional<LifetimeCounters> DecodeLifetimeCounters(std::span<const uint8_t> s) {
    // An answer that holds just an error status is shorter than a header and ends here, before
    // anything is read from it.
    if (s.size() < kLifetimeHeaderSize || GetLe32At(s, 0) != 0)
        return std::nullopt;
    LifetimeCounters c;
    c.version = GetLe16At(s, 4);
    const size_t headerSize = GetLe16At(s, 6);
    const size_t adapterSize = GetLe16At(s, 8);
    const size_t rowSize = GetLe16At(s, 10);
    const size_t rows = GetLe16At(s, 12);
    const size_t count = GetLe32At(s, 16);
    if (c.version < 1 || headerSize < kLifetimeHeaderSize || adapterSize < kLifetimeAdapterSize ||
        rowSize < kLifetimeRowSize || rows > 256)
        return std::nullopt;
    // Cannot be 0, because the adapter size was just required to be at least 104; the division
    // below depends on that.
    const size_t perAdapter = adapterSize + rows * rowSize;
    // Checked by division so that no count in a damaged header can overflow the product.
    if (headerSize > s.size() || count > (s.size() - headerSize) / perAdapter)
        return std::nullopt;
    c.expectedFlows = GetLe32At(s, 20);
    c.framesSeen = GetLe64At(s, 24);
    c.ringDrops = GetLe64At(s, 32);
    c.connectionsTracked = GetLe64At(s, 40);
    c.connectionsUntracked = GetLe64At(s, 48);
    c.started = GetLe64At(s, 56);
    // Starts at the stated header size, so fields a later version adds to the header are passed
    // over.
    size_t at = headerSize;
    for (size_t i = 0; i < count; ++i, at += perAdapter) {
        const auto r = s.subspan(at, perAdapter);
        LifetimeAdapter a;
        a.id = GetLe32At(r, 0);
        a.wan = (GetLe32At(r, 4) & kLifetimeWanFlag) != 0;
        const auto* name = reinterpret_cast<const char*>(r.data() + 8);
        // The search for the NUL stops after 63 characters, so a field without one cannot run into
        // the next value.
        a.name.assign(name, strnlen(name, kNameField - 1));
        a.boundSince = GetLe64At(r, 72);
        a.ringDrops = GetLe64At(r, 80);
        a.connectionsTracked = GetLe64At(r, 88);
        a.connectionsUntracked = GetLe64At(r, 96);
        for (size_t row = 0; row < rows; ++row) {
            // Located by the stated sizes: with 104 and 56, row 2 starts at 104 + 2 × 56 = 216.
            const auto w = r.subspan(adapterSize + row * rowSize, rowSize);
            // A class this reader does not know is counted where the core would put it.
            const size_t into = RowOfService(w[0]);
            size_t off = 8;
            for (size_t d = 0; d < kTallyDirections; ++d, off += 16) {
                FrameTally& t = a.tally.At(into, TallyDirection(d));
                // Adds instead of assigning, because several rows may share one target: classes 13
                // and 200 would both land in the last row, and assignment would keep only the
                // later one.
                t.frames += GetLe64At(w, off);
                t.bytes += GetLe64At(w, off + 8);
            }
        }
        c.adapters.push_back(std::move(a));
    }
    return c;
}

} // namespace skv::capture
