/*
 * Counts each received frame into totals, an adapter's tally and the matching rules, and lets
 * control sessions read or change that state between frames. A frame's path is direction, totals,
 * classification with connection tracking, tally, then rules, all under one hold of the counters
 * lock. Rule indexes may hold counts back, so control calls settle them into the rules before
 * reading, resetting or changing anything that depends on them. Attaching the first adapter starts
 * the ageing worker and detaching the last one joins it; the worker shares its ageing pass with
 * control sessions.
 */
#include "driver/CaptureCore.h"

#include "driver/FrameParser.h"

#include <algorithm>
#include <system_error>

namespace skv::capture {

namespace {

constexpr size_t kSourceLinkOffset = 6;

LinkAddress ReadLinkAddress(const FrameView& f, size_t offset) {
    LinkAddress a{};
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = f.U8(offset + i);
    return a;
}

} // namespace

// Returns true on the 150th call and then starts over; with idle waits of 200 ms that makes one
// ageing pass about every 30 seconds.
bool AgeingCadence::IdleWaitElapsed() {
    if (--countdown_ > 0)
        return false;
    countdown_ = kIdleWaitsPerAgeing;
    return true;
}

// ---- Counters ---------------------------------------------------------------------------

CaptureCore::Counters::Counters(CaptureCore& core) : core_(&core), lock_(core.countersLock_) {}

uint32_t CaptureCore::Counters::AddRule(const FilterRule& rule) {
    core_->SettleLocked();
    const uint32_t index = core_->accounts_.AddRule(rule);
    // A new rule is appended to each adapter's index instead of rebuilding it; a rejected one
    // leaves the indexes as they were.
    if (index != kRuleRejected)
        for (auto& a : core_->adapters_)
            a->ruleIndex.Append(core_->accounts_.Rules(), index);
    return index;
}
void CaptureCore::Counters::RemoveRule(uint32_t index) {
    if (index >= core_->accounts_.RuleCount())
        return;
    // Held counts must reach their rules while those rules are still in the list; the indexes are
    // then built anew from what remains.
    core_->SettleLocked();
    core_->accounts_.RemoveRule(index);
    core_->RebuildRuleIndexesLocked();
}
void CaptureCore::Counters::ClearRules() {
    core_->SettleLocked();
    core_->accounts_.ClearRules();
    core_->RebuildRuleIndexesLocked();
}
void CaptureCore::Counters::ResetAllCounters() {
    core_->SettleLocked();
    core_->accounts_.ResetAllCounters();
}
void CaptureCore::Counters::ResetCounters(uint32_t index) {
    // Counts held from before the reset would otherwise be added to the fresh counters at the next
    // settling.
    core_->SettleLocked();
    core_->accounts_.ResetCounters(index);
}
size_t CaptureCore::Counters::ReadAndResetCounters(uint8_t* buffer, size_t length) {
    core_->SettleLocked();
    return core_->accounts_.ReadAndResetCounters(buffer, length);
}
std::optional<TrafficCounters> CaptureCore::Counters::ReadCounters(uint32_t index) const {
    // Settling changes the core even from a const method: the constness covers only the pointer
    // held here.
    core_->SettleLocked();
    return core_->accounts_.ReadCounters(index);
}
size_t CaptureCore::Counters::RuleCount() const {
    return core_->accounts_.RuleCount();
}
const FilterRule& CaptureCore::Counters::Rule(size_t index) const {
    core_->SettleLocked();
    return core_->accounts_.Rule(index);
}
void CaptureCore::Counters::ClearConnectionTables() {
    core_->ClearConnectionTablesLocked();
}
size_t CaptureCore::Counters::AgeConnections() {
    return core_->AgeConnectionsLocked();
}
uint32_t CaptureCore::Counters::SocketProcessing() const {
    return core_->socketProcessing_;
}

void CaptureCore::Counters::SetSocketProcessing(uint32_t value) {
    // Any value but 0 means on, so a change from 1 to 2 keeps the connections but still rebuilds
    // the indexes.
    if (value == core_->socketProcessing_)
        return;
    core_->SettleLocked();
    core_->socketProcessing_ = value;
    // With no adapter listed there is nothing to empty, since detaching the last one has already
    // cleared the expected flows.
    if (value == 0 && !core_->adapters_.empty())
        core_->ClearConnectionTablesLocked();
    // Whether a rule's class is tested changes which rules can match.
    core_->RebuildRuleIndexesLocked();
}

const CaptureCore::AdapterList& CaptureCore::Counters::Adapters() const {
    return core_->adapters_;
}
const ExpectedFlowList& CaptureCore::Counters::ExpectedFlows() const {
    return core_->flows_;
}

// Frames and untracked connections add what detached adapters left behind to the figures of the
// listed ones: 500 frames left behind and tallies of 100 and 40 give 640. Tracked connections are
// the present table sizes, so that sum can fall.
LifetimeCounters CaptureCore::Counters::Lifetime() const {
    LifetimeCounters out;
    out.expectedFlows = uint32_t(core_->flows_.Size());
    // Every frame lands in exactly one cell of its adapter's tally.
    out.framesSeen = core_->framesOfDetached_;
    out.connectionsUntracked = core_->untrackedOfDetached_;
    out.started = core_->started_;
    out.adapters.reserve(core_->adapters_.size());
    for (const auto& a : core_->adapters_) {
        LifetimeAdapter r;
        r.id = a->id;
        r.wan = a->wan;
        r.name = a->name;
        r.boundSince = a->boundSince;
        r.connectionsTracked = a->connections.Size() + a->connections6.Size();
        r.connectionsUntracked = a->connections.RefusedAtLimit() + a->connections6.RefusedAtLimit();
        r.tally = a->tally;
        out.framesSeen += r.tally.Frames();
        out.connectionsTracked += r.connectionsTracked;
        out.connectionsUntracked += r.connectionsUntracked;
        out.adapters.push_back(std::move(r));
    }
    return out;
}

// ---- Control ----------------------------------------------------------------------------

CaptureCore::Control::Control(CaptureCore& core) : core_(&core), guard_(core.adapterGuard_) {}

const CaptureCore::AdapterList& CaptureCore::Control::Adapters() const {
    return core_->adapters_;
}

// The returned pointer keeps the context alive after the session ends, but the adapter may be
// unlisted by then.
std::shared_ptr<AdapterContext> CaptureCore::Control::FindAdapter(uint32_t id) const {
    for (const auto& a : core_->adapters_)
        if (a->id == id)
            return a;
    return nullptr;
}

// The lock is not recursive: a thread must let go of one Counters before asking for another.
// Frames wait in CountFrame meanwhile.
CaptureCore::Counters CaptureCore::Control::LockCounters() {
    return Counters(*core_);
}

// ---- Core -------------------------------------------------------------------------------

CaptureCore::CaptureCore(CaptureClock& clock, CaptureOptions options)
    : clock_(clock), ageingWorker_(options.ageingWorker),
      maxConnections_(std::min(options.maxConnections, kMaxConnectionLimit)),
      hashKey_(options.hashKey ? *options.hashKey : RandomHashKey()),
      ruleMatching_(options.ruleMatching), socketProcessing_(options.socketProcessing),
      started_(clock.SystemTime()) {
    // Room for a full list up front: listing an adapter never allocates.
    adapters_.reserve(kMaxAdapters);
}

CaptureCore::~CaptureCore() {
    std::lock_guard life(lifecycle_);
    // The worker takes the next two locks while ageing, so joining it after taking them could
    // deadlock.
    StopWorker();
    std::lock_guard guard(adapterGuard_);
    std::lock_guard counters(countersLock_);
    for (auto& a : adapters_) {
        a->listed_ = false;
        a->connections.Clear(flows_);
        a->connections6.Clear(flows_);
    }
    adapters_.clear();
    flows_.Clear();
}

CaptureCore::Control CaptureCore::OpenControl() {
    return Control(*this);
}

void CaptureCore::CountFrame(const uint8_t* capture, uint32_t capturedLength,
                             AdapterContext& adapter, std::optional<uint8_t> direction,
                             uint32_t frameLength) {
    std::lock_guard lock(countersLock_);
    // An unlisted adapter's connections would be out of reach of ageing and clearing.
    if (!adapter.listed_)
        return;
    adapter.trafficSeen = true;

    // Only the bytes read here are limited: 1500 captured bytes give a view of 528, 60 give 60.
    // The counters are passed frameLength, not the captured length.
    const FrameView view(capture, std::min(capturedLength, kMaxInspectedBytes));
    const uint8_t arrival = direction ? *direction : DecideDirection(view, adapter.linkAddress);
    // Totals and the tally below use the direction on arrival, even if classification later picks
    // a local side for a foreign frame.
    accounts_.CountTotals(arrival, frameLength);

    const bool socketProcessing = socketProcessing_ != 0;
    TrackerContext tracker{adapter.connections, flows_, clock_, &adapter.connections6};
    FrameFacts facts;
    facts.packet =
        ClassifyFrame({capture, capturedLength, frameLength, arrival}, socketProcessing, tracker);
    facts.destination = ReadLinkAddress(view, 0);
    facts.source = ReadLinkAddress(view, kSourceLinkOffset);
    facts.adapterId = adapter.id;
    facts.socketProcessing = socketProcessing;
    adapter.tally.Add(facts.packet.serviceClass, TallyDirectionOf(arrival), frameLength);
    if (ruleMatching_ == RuleMatching::Indexed)
        accounts_.CountRules(facts, frameLength, adapter.ruleIndex);
    else
        accounts_.CountRules(facts, frameLength);
}

bool CaptureCore::AttachAdapter(std::shared_ptr<AdapterContext> adapter) {
    if (!adapter || adapter->id == 0)
        return false;
    // Membership changes only under the lifecycle lock, so reading the list here is safe.
    std::lock_guard life(lifecycle_);
    const bool known = std::any_of(adapters_.begin(), adapters_.end(), [&](const auto& a) {
        return a == adapter || a->id == adapter->id;
    });
    if (known || adapters_.size() >= kMaxAdapters)
        return false;
    // Started before the adapter is listed, so a failure leaves the list unchanged; a worker that
    // runs early just finds no adapters.
    if (adapters_.empty() && ageingWorker_ && !StartWorker())
        return false;
    std::lock_guard guard(adapterGuard_);
    std::lock_guard counters(countersLock_);
    adapter->connections.Configure(hashKey_, maxConnections_);
    adapter->connections6.Configure(hashKey_, maxConnections_);
    // Its figures count from this listing (a context listed again starts afresh).
    adapter->boundSince = clock_.SystemTime();
    adapter->tally = {};
    adapter->ruleIndex.Build(accounts_.Rules(), adapter->id, socketProcessing_ != 0);
    adapters_.push_back(std::move(adapter));
    // The parameter has been moved from, so the flag is set through the list entry.
    adapters_.back()->listed_ = true;
    return true;
}

void CaptureCore::DetachAdapter(AdapterContext& adapter) {
    std::lock_guard life(lifecycle_);
    bool wasLast = false;
    {
        std::lock_guard guard(adapterGuard_);
        std::lock_guard counters(countersLock_);
        auto it = std::find_if(adapters_.begin(), adapters_.end(),
                               [&](const auto& a) { return a.get() == &adapter; });
        if (it == adapters_.end())
            return;
        // The list may hold the last reference, and the caller's adapter is still used below until
        // the end of this block.
        const auto keepAlive = *it;
        adapters_.erase(it);
        adapter.listed_ = false;
        // Saved so that the lifetime sums do not drop when the adapter leaves the list.
        untrackedOfDetached_ +=
            adapter.connections.RefusedAtLimit() + adapter.connections6.RefusedAtLimit();
        framesOfDetached_ += adapter.tally.Frames();
        adapter.connections.Clear(flows_);
        adapter.connections6.Clear(flows_);
        // The adapter is already off the list, where SettleLocked no longer reaches it, so its
        // held counts are handed over here.
        accounts_.Settle(adapter.ruleIndex);
        adapter.ruleIndex.Clear();
        wasLast = adapters_.empty();
        if (wasLast)
            flows_.Clear();
    }
    // Joined with no lock held that the worker might be waiting for.
    if (wasLast)
        StopWorker();
}

bool CaptureCore::WorkerRunning() const {
    return worker_.joinable();
}

bool CaptureCore::StartWorker() {
    // Cleared before the thread exists, so it cannot see a stop left from an earlier run.
    stopRequested_ = false;
    wake_.Reset();
    try {
        worker_ = std::thread(&CaptureCore::WorkerMain, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CaptureCore::StopWorker() {
    if (!worker_.joinable())
        return;
    // The flag goes up before the wake: in the other order the worker could use up the wake, see
    // no stop and begin another idle wait.
    stopRequested_ = true;
    wake_.Set();
    worker_.join();
    stopRequested_ = false;
    wake_.Reset();
}

void CaptureCore::WorkerMain() {
    AgeingCadence cadence;
    while (!stopRequested_) {
        const bool woken = clock_.WaitFor(wake_, kWorkerIdleWait);
        wake_.Reset();
        // The tests run left to right, so a woken wait, or one with socket processing off, does
        // not advance the cadence. The setting is atomic because it is read here without the
        // counters lock.
        if (woken || socketProcessing_ == 0 || !cadence.IdleWaitElapsed())
            continue;
        std::lock_guard guard(adapterGuard_);
        std::lock_guard counters(countersLock_);
        AgeConnectionsLocked();
    }
}

size_t CaptureCore::AgeConnectionsLocked() {
    // One reading serves every table in the pass. Idle limits are in ticks of about 4.3 s, so 20
    // ticks are about 86 s and 200 about 14 minutes.
    const uint32_t now = clock_.Tick();
    size_t removed = 0;
    for (auto& a : adapters_)
        if (a->trafficSeen)
            removed += a->connections.Age(now, flows_) + a->connections6.Age(now, flows_);
    return removed;
}

void CaptureCore::SettleLocked() {
    for (auto& a : adapters_)
        accounts_.Settle(a->ruleIndex);
}

// Callers hold the counters lock and have settled first, so no held counts are pending when the
// indexes are replaced.
void CaptureCore::RebuildRuleIndexesLocked() {
    for (auto& a : adapters_)
        a->ruleIndex.Build(accounts_.Rules(), a->id, socketProcessing_ != 0);
}

void CaptureCore::ClearConnectionTablesLocked() {
    for (auto& a : adapters_) {
        a->connections.Clear(flows_);
        a->connections6.Clear(flows_);
    }
    flows_.Clear();
}

} // namespace skv::capture
