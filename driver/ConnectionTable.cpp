#include "driver/ConnectionTable.h"

namespace skv::capture {

namespace {

bool IdleTooLong(const ConnectionEntry& e, uint32_t now) {
    const uint32_t limit =
        e.state == ConnectionState::Established ? kEstablishedIdleTicks : kOtherIdleTicks;
    return IdleTicks(now, e.lastActivity) > limit;
}

// A removed connection takes the flow it announced with it.
void Release(const ConnectionEntry& e, ExpectedFlowList& flows) {
    flows.Drop(e.expectedFlow);
}

} // namespace

uint32_t IdleTicks(uint32_t now, uint32_t lastActivity) {
    const uint32_t d = now - lastActivity;
    return int32_t(d) < 0 ? 0u - d : d;
}

size_t ConnectionTable::BucketOf(const ConnectionKey& key) {
    const uint32_t product = key.remoteAddress * key.localAddress * key.remotePort * key.localPort;
    return product % kConnectionBuckets;
}

ConnectionEntry* ConnectionTable::Find(const ConnectionKey& key) {
    for (auto& e : buckets_[BucketOf(key)])
        if (e.key == key)
            return &e;
    return nullptr;
}

const ConnectionEntry* ConnectionTable::Find(const ConnectionKey& key) const {
    return const_cast<ConnectionTable*>(this)->Find(key);
}

void ConnectionTable::Append(const ConnectionEntry& entry) {
    buckets_[BucketOf(entry.key)].push_back(entry);
    ++size_;
}

size_t ConnectionTable::Age(uint32_t now, ExpectedFlowList& flows) {
    size_t removed = 0;
    for (auto& bucket : buckets_) {
        // Compact the chain in place, keeping the survivors in their order.
        auto kept = bucket.begin();
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (IdleTooLong(*it, now)) {
                Release(*it, flows);
                ++removed;
            } else {
                if (kept != it)
                    *kept = *it;
                ++kept;
            }
        }
        bucket.erase(kept, bucket.end());
    }
    size_ -= removed;
    return removed;
}

void ConnectionTable::Clear(ExpectedFlowList& flows) {
    for (auto& bucket : buckets_) {
        for (const auto& e : bucket)
            Release(e, flows);
        std::vector<ConnectionEntry>().swap(bucket);
    }
    size_ = 0;
}

} // namespace skv::capture
