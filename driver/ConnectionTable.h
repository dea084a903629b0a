// The per-adapter memory of TCP connections: 113 hash buckets of entries in arrival order,
// and the idle ageing that keeps it small.
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/ExpectedFlows.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skv::capture {

enum class ConnectionState : uint8_t {
    SynSeen = 1,
    SynAckSeen = 2,
    HandshakeDone = 3,
    Established = 4,
    FinSeen = 5,
    FinAcked = 6,
    SecondFinSeen = 7,
    Closed = 8,
};

struct ConnectionKey {
    uint32_t remoteAddress = 0;
    uint32_t localAddress = 0;
    uint32_t remotePort = 0;
    uint32_t localPort = 0;
    bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionEntry {
    ConnectionKey key;
    ConnectionState state = ConnectionState::SynSeen;
    // During the handshake: the direction (1 or 2) of the last segment that moved the state.
    // From the handshake's end on: the number of payload segments inspected without result.
    uint8_t side = 0;
    uint8_t serviceClass = 0;
    uint32_t lastActivity = 0; // tick
    uint8_t openingDirection = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint32_t packetsIn = 0;
    uint32_t packetsOut = 0;
    uint64_t created = 0; // 100 ns since 1601 UTC
    uint64_t closed = 0;  // 0 until the entry is Closed
    ExpectedFlowList::Id expectedFlow = ExpectedFlowList::kNone;
};

// Absolute difference of two ticks read as a signed 32-bit distance, so that a tick counter
// that wrapped still gives the short distance.
uint32_t IdleTicks(uint32_t now, uint32_t lastActivity);

class ConnectionTable {
public:
    // (remote × local × remote port × local port) mod 113, in wrapping 32-bit arithmetic.
    static size_t BucketOf(const ConnectionKey& key);

    ConnectionEntry* Find(const ConnectionKey& key);
    const ConnectionEntry* Find(const ConnectionKey& key) const;
    // Appends at the end of the key's chain. Throws std::bad_alloc when memory runs out.
    void Append(const ConnectionEntry& entry);
    // Removes entries idle beyond their state's limit at tick now; answers how many went.
    size_t Age(uint32_t now, ExpectedFlowList& flows);
    // Removes every entry.
    void Clear(ExpectedFlowList& flows);

    size_t Size() const { return size_; }
    const std::vector<ConnectionEntry>& Bucket(size_t index) const { return buckets_[index]; }
    // Every entry in bucket order, each chain from its head.
    template <class F> void ForEach(F&& f) const {
        for (const auto& bucket : buckets_)
            for (const auto& entry : bucket)
                f(entry);
    }

private:
    std::array<std::vector<ConnectionEntry>, kConnectionBuckets> buckets_;
    size_t size_ = 0;
};

} // namespace skv::capture
