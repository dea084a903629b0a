/*
 * Stores connection entries in dense slots and keeps two structures over them: a hash index for
 * lookup and doubly linked chains for listing. Append secures memory first, then fills the slot at
 * size_, links it to its chain's tail and enters it in the index. Age works in three steps that
 * must stay in this order: unlink idle entries, compact the slots, rebuild the index. Both
 * structures refer to entries by slot number, so whatever moves an entry has to correct its chain
 * links and its index cell. Iterators walk the chains and do not touch the index.
 */
#include "driver/ConnectionTable.h"

#include <algorithm>
#include <new>

namespace skv::capture {

namespace {

// An entry idle for exactly its limit stays; it goes one tick later. Closed and half-open
// connections share the same limit.
bool IdleTooLong(const ConnectionEntry& e, uint32_t now) {
    const uint32_t limit =
        e.state == ConnectionState::Established ? kEstablishedIdleTicks : kOtherIdleTicks;
    return IdleTicks(now, e.lastActivity) > limit;
}

// A removed connection takes the flow it announced with it.
void Release(const ConnectionEntry& e, ExpectedFlowList& flows) {
    flows.Drop(e.expectedFlow);
}

// Gives 1 for 0 and returns a power of two unchanged; 36 gives 64.
size_t NextPowerOfTwo(size_t n) {
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace

uint32_t IdleTicks(uint32_t now, uint32_t lastActivity) {
    const uint32_t d = now - lastActivity;
    // With now 5 and lastActivity 0xFFFFFFFB, d is 10 across the wrap. With now 10 and
    // lastActivity 15, d is negative as a signed number and the result is 5, so a stamp slightly
    // ahead of now does not look ancient.
    return int32_t(d) < 0 ? 0u - d : d;
}

ConnectionTable::ConnectionTable() {
    // Slot 0 is a valid slot, so an empty chain needs kNoSlot at both ends.
    heads_.fill(kNoSlot);
    tails_.fill(kNoSlot);
}

ConnectionTable::~ConnectionTable() = default;

void ConnectionTable::Configure(const HashKey& key, size_t limit) {
    // A limit below the current size removes nothing; Append refuses until ageing brings the size
    // under it.
    limit_ = std::min(limit, kMaxConnectionLimit);
    if (key == key_)
        return;
    key_ = key;
    // Cell positions and tags come from the old key and must be recomputed. Keeping the cell count
    // means this rebuild allocates nothing.
    if (!cells_.empty())
        RebuildIndex(cells_.size());
}

namespace {

uint32_t FoldAddress(const Ipv6Address& a) {
    uint32_t folded = 0;
    for (size_t i = 0; i < a.size(); ++i)
        folded ^= uint32_t(a[i]) << (8 * (3 - i % 4));
    return folded;
}

uint64_t AddressWord(const Ipv6Address& a, size_t half) {
    uint64_t w = 0;
    for (size_t i = 0; i < 8; ++i)
        w = w << 8 | a[half * 8 + i];
    return w;
}

} // namespace

size_t ConnectionTable::ListingChainOf(const ConnectionKey& key) {
    const uint32_t remote = key.ipv6 ? FoldAddress(key.remoteAddress6) : key.remoteAddress;
    const uint32_t local = key.ipv6 ? FoldAddress(key.localAddress6) : key.localAddress;
    // The chain depends on the key alone, not on key_, so Unlink and MoveSlot can recompute it and
    // a new hash key leaves the listing order as it was. A zero address or port puts the entry in
    // chain 0.
    const uint32_t product = remote * local * key.remotePort * key.localPort;
    return product % kConnectionChains;
}

uint64_t ConnectionTable::HashOf(const ConnectionKey& key) const {
    const uint64_t ports = uint64_t(key.remotePort) | uint64_t(key.localPort) << 32;
    if (!key.ipv6)
        return SipHash13(key_, uint64_t(key.remoteAddress) | uint64_t(key.localAddress) << 32,
                         ports);
    // Every key byte goes in, so 128-bit addresses are as unpredictable in place as 32-bit
    // ones; the last word tells the family apart.
    const uint64_t words[] = {AddressWord(key.remoteAddress6, 0),
                              AddressWord(key.remoteAddress6, 1),
                              AddressWord(key.localAddress6, 0),
                              AddressWord(key.localAddress6, 1),
                              ports,
                              1};
    return SipHash13(key_, words);
}

ConnectionTable::Slot& ConnectionTable::SlotAt(uint32_t slot) {
    // Slot 300 is element 44 of block 1. Growing blocks_ moves the block pointers but not the
    // blocks, so entry addresses survive Append, though not ageing.
    return blocks_[slot >> kBlockShift][slot & (kBlockSlots - 1)];
}

const ConnectionTable::Slot& ConnectionTable::SlotAt(uint32_t slot) const {
    return blocks_[slot >> kBlockShift][slot & (kBlockSlots - 1)];
}

uint32_t ConnectionTable::FindSlot(const ConnectionKey& key) const {
    // Also keeps an absent index away from the mask below, which would wrap around for zero cells.
    if (size_ == 0)
        return kNoSlot;
    const uint64_t hash = HashOf(key);
    // The tag takes the upper half of the hash while the position comes from the low bits, so
    // neighbours in one probe run usually still differ in tag.
    const uint32_t tag = uint32_t(hash >> 32);
    const size_t mask = cells_.size() - 1;
    // The index is never more than half full, so an empty cell always ends the search.
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        const Cell& c = cells_[i];
        if (c.slot == kNoSlot)
            return kNoSlot;
        if (c.tag == tag && SlotAt(c.slot).entry.key == key)
            return c.slot;
    }
}

ConnectionEntry* ConnectionTable::Find(const ConnectionKey& key) {
    const uint32_t slot = FindSlot(key);
    return slot == kNoSlot ? nullptr : &SlotAt(slot).entry;
}

const ConnectionEntry* ConnectionTable::Find(const ConnectionKey& key) const {
    const uint32_t slot = FindSlot(key);
    return slot == kNoSlot ? nullptr : &SlotAt(slot).entry;
}

// Follows the same path as FindSlot and counts the cell that ends the search, so an absent key
// gives at least 1 once an index exists.
size_t ConnectionTable::Probes(const ConnectionKey& key) const {
    if (cells_.empty())
        return 0;
    const uint64_t hash = HashOf(key);
    const size_t mask = cells_.size() - 1;
    size_t probes = 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask, ++probes) {
        const Cell& c = cells_[i];
        if (c.slot == kNoSlot || (c.tag == uint32_t(hash >> 32) && SlotAt(c.slot).entry.key == key))
            return probes;
    }
}

// Does not look for an equal key and relies on a free cell being there, since the loop has no
// other end.
void ConnectionTable::InsertCell(uint64_t hash, uint32_t slot) {
    const size_t mask = cells_.size() - 1;
    size_t i = size_t(hash) & mask;
    while (cells_[i].slot != kNoSlot)
        i = (i + 1) & mask;
    cells_[i] = Cell{uint32_t(hash >> 32), slot};
}

size_t ConnectionTable::CellsFor(size_t entries) {
    // Room for twice the entries keeps the index at most half full after a rebuild at a
    // quarter, so it neither grows nor shrinks again at once.
    return std::max(kMinCells, NextPowerOfTwo(entries * 4));
}

void ConnectionTable::Reserve() {
    if (size_ == blocks_.size() * kBlockSlots) {
        auto block = std::make_unique<Slot[]>(kBlockSlots);
        blocks_.push_back(std::move(block));
    }
    // Counts the entry about to be added: 16 cells serve 8 entries, and the ninth doubles them to
    // 32.
    if ((size_ + 1) * 2 > cells_.size())
        RebuildIndex(std::max(kMinCells, cells_.size() * 2));
}

bool ConnectionTable::Append(const ConnectionEntry& entry) {
    if (size_ >= limit_) {
        ++refusedAtLimit_;
        return false;
    }
    try {
        // Everything that can run out of memory happens here, before a link or count changes, so a
        // failure leaves the entries as they were.
        Reserve();
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The slot may still hold leftovers from before a compaction, so entry, prev and next are all
    // overwritten.
    const auto slot = uint32_t(size_);
    Slot& s = SlotAt(slot);
    s.entry = entry;
    const size_t chain = ListingChainOf(entry.key);
    s.prev = tails_[chain];
    s.next = kNoSlot;
    if (tails_[chain] != kNoSlot)
        SlotAt(tails_[chain]).next = slot;
    else
        heads_[chain] = slot;
    tails_[chain] = slot;
    ++counts_[chain];
    InsertCell(HashOf(entry.key), slot);
    ++size_;
    return true;
}

// Leaves size_ and the index alone; until Compact and RebuildIndex have run, the index still
// points at the dead slot.
void ConnectionTable::Unlink(uint32_t slot) {
    Slot& s = SlotAt(slot);
    const size_t chain = ListingChainOf(s.entry.key);
    (s.prev != kNoSlot ? SlotAt(s.prev).next : heads_[chain]) = s.next;
    (s.next != kNoSlot ? SlotAt(s.next).prev : tails_[chain]) = s.prev;
    --counts_[chain];
    s.prev = kNoSlot;
    // Compact recognises holes by this mark, so it must differ from kNoSlot, which a live chain
    // tail carries.
    s.next = kDeadSlot;
}

void ConnectionTable::MoveSlot(uint32_t from, uint32_t to) {
    Slot& s = SlotAt(to);
    // The copy brings the links along; the neighbours, or the chain's head and tail, must then be
    // pointed at the new number.
    s = SlotAt(from);
    const size_t chain = ListingChainOf(s.entry.key);
    (s.prev != kNoSlot ? SlotAt(s.prev).next : heads_[chain]) = to;
    (s.next != kNoSlot ? SlotAt(s.next).prev : tails_[chain]) = to;
}

// Fills the holes ageing left below the new size with the live entries above it, so the
// slots stay dense and whole blocks at the top can go; the listing order does not change.
void ConnectionTable::Compact(size_t removed) {
    // With 6 slots of which 1 and 4 are dead, the new size is 4: slot 5 moves into slot 1, and
    // slot 4 simply falls off the end.
    const size_t newSize = size_ - removed;
    uint32_t hole = 0;
    auto top = uint32_t(size_);
    while (true) {
        while (hole < newSize && SlotAt(hole).next != kDeadSlot)
            ++hole;
        if (hole >= newSize)
            break;
        // This ends because there are as many live slots at or above newSize as holes below it.
        do
            --top;
        while (SlotAt(top).next == kDeadSlot);
        MoveSlot(top, hole);
        ++hole;
    }
    size_ = newSize;
    const size_t blocksNeeded = (size_ + kBlockSlots - 1) / kBlockSlots;
    blocks_.resize(blocksNeeded);
    blocks_.shrink_to_fit();
}

void ConnectionTable::RebuildIndex(size_t cells) {
    if (cells != cells_.size()) {
        // A smaller index that cannot be had leaves the current one, rebuilt in place.
        try {
            std::vector<Cell>(cells).swap(cells_);
        } catch (const std::bad_alloc&) {
            // Growth must not fail quietly, or the index would pass half full; Append catches this
            // and the old cells are still intact.
            if (cells > cells_.size())
                throw;
            std::fill(cells_.begin(), cells_.end(), Cell{});
        }
    } else {
        std::fill(cells_.begin(), cells_.end(), Cell{});
    }
    for (uint32_t slot = 0; slot < size_; ++slot)
        InsertCell(HashOf(SlotAt(slot).entry.key), slot);
}

size_t ConnectionTable::Age(uint32_t now, ExpectedFlowList& flows) {
    size_t removed = 0;
    for (size_t chain = 0; chain < kConnectionChains; ++chain) {
        for (uint32_t slot = heads_[chain]; slot != kNoSlot;) {
            Slot& s = SlotAt(slot);
            // Unlink overwrites next, so it is read beforehand.
            const uint32_t next = s.next;
            if (IdleTooLong(s.entry, now)) {
                Release(s.entry, flows);
                Unlink(slot);
                ++removed;
            }
            slot = next;
        }
    }
    if (removed == 0)
        return 0;
    ++removals_;
    // Compaction waits until the sweep is over, because moving entries would invalidate the slot
    // numbers the loop follows.
    Compact(removed);
    if (size_ == 0) {
        // Swapping with an empty vector releases the storage, which clear() would keep.
        std::vector<Cell>().swap(cells_);
        return removed;
    }
    // Slots moved, so the index is made anew, smaller when most entries went.
    RebuildIndex(cells_.size() > CellsFor(size_) * 2 ? CellsFor(size_) : cells_.size());
    return removed;
}

void ConnectionTable::Clear(ExpectedFlowList& flows) {
    // The flows are dropped first, while the blocks and chains can still be walked.
    for (const auto& e : *this)
        Release(e, flows);
    std::vector<std::unique_ptr<Slot[]>>().swap(blocks_);
    std::vector<Cell>().swap(cells_);
    heads_.fill(kNoSlot);
    tails_.fill(kNoSlot);
    counts_.fill(0);
    ++removals_;
    size_ = 0;
}

size_t ConnectionTable::CountBefore(size_t chain) const {
    size_t count = 0;
    for (size_t c = 0; c < chain && c < kConnectionChains; ++c)
        count += counts_[c];
    return count;
}

ConnectionTable::Iterator ConnectionTable::Locate(size_t n) const {
    if (n >= size_)
        return end();
    size_t chain = 0;
    // The counts add up to size_, so n < size_ ensures a stop inside the array. With counts 3, 0,
    // 5, entry 4 becomes entry 1 of chain 2.
    while (n >= counts_[chain])
        n -= counts_[chain++];
    uint32_t slot;
    if (n <= counts_[chain] / 2) {
        slot = heads_[chain];
        for (; n > 0; --n)
            slot = SlotAt(slot).next;
    } else {
        slot = tails_[chain];
        for (size_t back = counts_[chain] - 1 - n; back > 0; --back)
            slot = SlotAt(slot).prev;
    }
    return Iterator(this, chain, slot);
}

size_t ConnectionTable::MemoryBytes() const {
    return blocks_.size() * kBlockSlots * sizeof(Slot) +
           blocks_.capacity() * sizeof(std::unique_ptr<Slot[]>) + cells_.capacity() * sizeof(Cell);
}

// ---- Iterator -----------------------------------------------------------------------------

ConnectionTable::Iterator::Iterator(const ConnectionTable* table, size_t chain, uint32_t slot)
    : table_(table), chain_(chain), slot_(slot) {
    SkipEmptyChains();
}

void ConnectionTable::Iterator::SkipEmptyChains() {
    while (chain_ < kConnectionChains && slot_ == kNoSlot) {
        if (++chain_ < kConnectionChains)
            slot_ = table_->heads_[chain_];
    }
    if (chain_ >= kConnectionChains)
        slot_ = 0;
}

const ConnectionEntry& ConnectionTable::Iterator::operator*() const {
    return table_->SlotAt(slot_).entry;
}

ConnectionTable::Iterator& ConnectionTable::Iterator::operator++() {
    // Must not be applied to end(), whose slot 0 is no position in a chain.
    slot_ = table_->SlotAt(slot_).next;
    SkipEmptyChains();
    return *this;
}

ConnectionTable::Iterator ConnectionTable::begin() const {
    return Iterator(this, 0, heads_[0]);
}

ConnectionTable::Iterator ConnectionTable::end() const {
    return Iterator(this, kConnectionChains, 0);
}

} // namespace skv::capture
