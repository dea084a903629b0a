// The per-adapter memory of TCP connections: a table bounded by a limit, found through a keyed
// hash so that no choice of addresses and ports makes lookups slow, listed in a fixed order for
// the connection stream, and aged so that idle connections go and their memory with them.
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/ExpectedFlows.h"
#include "driver/KeyedHash.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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

// An IPv4 key uses the 32-bit addresses and leaves the IPv6 ones zero; an IPv6 key (ipv6
// set) leaves the 32-bit addresses zero.
struct ConnectionKey {
    uint32_t remoteAddress = 0;
    uint32_t localAddress = 0;
    uint32_t remotePort = 0;
    uint32_t localPort = 0;
    Ipv6Address remoteAddress6{};
    Ipv6Address localAddress6{};
    bool ipv6 = false;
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
    // Payload that named no service was seen: a TLS hello after it is an upgrade (STARTTLS).
    // Beside the opening direction, in what was padding.
    bool plainText = false;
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

// Entries live in slots numbered 0 .. Size()-1, allocated in blocks; an open-addressing index
// (linear probing, at most half full) maps the keyed hash of a key to its slot. Independently
// of the index, each entry sits in one of 113 listing chains chosen by
// (remote × local × remote port × local port) mod 113 and is appended at its chain's end;
// the chains in order give the order in which the connection stream lists the entries.
// Not thread-safe: the owner holds the counters lock.
class ConnectionTable {
public:
    ConnectionTable();
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // The hash key and the most entries the table takes. The core sets both when it lists
    // the adapter; entries already present are kept (and found under the new key).
    void Configure(const HashKey& key, size_t limit);
    size_t Limit() const { return limit_; }

    // (remote × local × remote port × local port) mod 113, in wrapping 32-bit arithmetic; an
    // IPv6 address takes part as the exclusive or of its four 32-bit words.
    static size_t ListingChainOf(const ConnectionKey& key);

    ConnectionEntry* Find(const ConnectionKey& key);
    const ConnectionEntry* Find(const ConnectionKey& key) const;
    // Adds an entry whose key is not in the table at the end of its listing chain. False,
    // with nothing changed, when the table holds its limit or memory runs out.
    bool Append(const ConnectionEntry& entry);
    // Entries Append refused because the table held its limit; only ever grows (clearing
    // and ageing leave it).
    uint64_t RefusedAtLimit() const { return refusedAtLimit_; }
    // Removes entries idle beyond their state's limit at tick now and gives back the memory
    // the survivors no longer need; answers how many went.
    size_t Age(uint32_t now, ExpectedFlowList& flows);
    // Removes every entry and frees all memory.
    void Clear(ExpectedFlowList& flows);

    size_t Size() const { return size_; }
    // Entries in the listing chains before the given one.
    size_t CountBefore(size_t chain) const;
    // Grows whenever entries are removed or moved (ageing, clearing); appending leaves it, as
    // an appended entry goes to its chain's end and no entry moves.
    uint64_t Removals() const { return removals_; }
    // Heap bytes held for entries and the index.
    size_t MemoryBytes() const;
    // How many index cells a lookup of the key looks at (found or not).
    size_t Probes(const ConnectionKey& key) const;

    // Every entry in listing order: chain 0 to 112, each from its head.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ConnectionEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const ConnectionEntry*;
        using reference = const ConnectionEntry&;

        Iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& o) const { return chain_ == o.chain_ && slot_ == o.slot_; }
        // Where the entry lies: its listing chain and slot (valid while Removals() stays).
        size_t Chain() const { return chain_; }
        uint32_t Slot() const { return slot_; }

    private:
        friend class ConnectionTable;
        Iterator(const ConnectionTable* table, size_t chain, uint32_t slot);
        void SkipEmptyChains();
        const ConnectionTable* table_ = nullptr;
        size_t chain_ = kConnectionChains;
        uint32_t slot_ = 0;
    };
    Iterator begin() const;
    Iterator end() const;
    // The entry at (chain, slot) as Iterator::Chain and Slot gave it, while Removals() has
    // not changed since.
    Iterator At(size_t chain, uint32_t slot) const { return Iterator(this, chain, slot); }
    // The entry numbered n in listing order (end() when n >= Size()), found through the
    // chains' counts and a walk along its chain from the nearer end.
    Iterator Locate(size_t n) const;
    template <class F> void ForEach(F&& f) const {
        for (const auto& entry : *this)
            f(entry);
    }

private:
    static constexpr uint32_t kNoSlot = 0xFFFFFFFF;
    static constexpr uint32_t kDeadSlot = 0xFFFFFFFE; // marks a slot emptied by ageing
    static constexpr size_t kBlockShift = 8;          // 256 slots per block
    static constexpr size_t kBlockSlots = size_t(1) << kBlockShift;
    static constexpr size_t kMinCells = 16;

    struct Slot {
        ConnectionEntry entry;
        uint32_t prev = kNoSlot; // neighbours in the listing chain
        uint32_t next = kNoSlot;
    };
    struct Cell {
        uint32_t tag = 0; // the hash's upper half, to skip most key comparisons
        uint32_t slot = kNoSlot;
    };

    uint64_t HashOf(const ConnectionKey& key) const;
    Slot& SlotAt(uint32_t slot);
    const Slot& SlotAt(uint32_t slot) const;
    uint32_t FindSlot(const ConnectionKey& key) const;
    void InsertCell(uint64_t hash, uint32_t slot);
    // Makes room for one more entry; throws std::bad_alloc.
    void Reserve();
    void Unlink(uint32_t slot);
    void MoveSlot(uint32_t from, uint32_t to);
    void Compact(size_t removed);
    // Fills the index anew from the slots, in cells of the given count (a power of two).
    void RebuildIndex(size_t cells);
    static size_t CellsFor(size_t entries);

    HashKey key_{};
    size_t limit_ = kDefaultMaxConnections;
    size_t size_ = 0;
    uint64_t refusedAtLimit_ = 0;
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    std::vector<Cell> cells_;
    std::array<uint32_t, kConnectionChains> heads_;
    std::array<uint32_t, kConnectionChains> tails_;
    std::array<uint32_t, kConnectionChains> counts_{};
    uint64_t removals_ = 0;
};

} // namespace skv::capture
