/*
 * Turns a control request into the bytes of its answer. Dispatch picks by control code, and for a
 * command it opens the adapter list and hands over to RunCommand, which picks by the first input
 * byte. Handlers that touch rules, counters or connection tables also take the counters lock,
 * second in order. Input too short for a command gives an empty answer or a status word.
 * Connection lists are paged: a page that fills up leaves a cursor in cursors_, and the next page
 * starts from it if its table has lost no entry since.
 */
#include "driver/ControlDispatcher.h"

#include "driver/ControlIpv6.h"

#include <algorithm>

namespace skv::capture {

namespace {

// Input lengths, command byte included, below which a command does nothing.
constexpr size_t kIndexInput = 3; // command, 16-bit index or value
// With the 56-byte rule record this comes to 57 bytes, the command byte included.
constexpr size_t kRuleInput = 1 + kFilterRuleSize;
constexpr size_t kStreamInput = 8; // command, 3 bytes, 32-bit first index
constexpr size_t kEventInput = 5;  // command, 32-bit handle
// The request's data starts at this offset, so a request that carries no data still passes the
// length check.
constexpr size_t kRequestInput = kRequestDataOffset;

// A status or value is answered whole or not at all: with fewer than 4 bytes of room the answer is
// empty, not cut short.
std::vector<uint8_t> Word(uint32_t value, uint32_t out) {
    if (out < 4)
        return {};
    std::vector<uint8_t> answer(4);
    PutLe32(answer.data(), value);
    return answer;
}

// The write position is kept as an offset because resize may move the buffer; data() is read again
// afterwards.
void AppendWord(std::vector<uint8_t>& answer, uint32_t value) {
    const size_t at = answer.size();
    answer.resize(at + 4);
    PutLe32(answer.data() + at, value);
}

void AppendZeros(std::vector<uint8_t>& answer, size_t count) {
    answer.resize(answer.size() + count, 0);
}

// Success is checked against the caller's room here, whatever the host returned. With bufferLength
// 100 and 120 bytes of data the answer is BufferTooShort and 120, without any of the data.
// Statuses other than the three handled by name are sent as a single word.
std::vector<uint8_t> EncodeReply(const AdapterReply& reply, uint32_t bufferLength) {
    std::vector<uint8_t> answer;
    switch (reply.status) {
    case request_status::Success: {
        const auto written = static_cast<uint32_t>(reply.data.size());
        if (written > bufferLength) {
            AppendWord(answer, request_status::BufferTooShort);
            AppendWord(answer, written);
            break;
        }
        AppendWord(answer, request_status::Success);
        AppendWord(answer, written);
        answer.insert(answer.end(), reply.data.begin(), reply.data.end());
        break;
    }
    case request_status::InvalidLength:
    // For these two statuses the second word is the size the host says it needs, taken from
    // reply.bytes because data holds nothing to measure.
    case request_status::BufferTooShort:
        AppendWord(answer, reply.status);
        AppendWord(answer, reply.bytes);
        break;
    default:
        AppendWord(answer, reply.status);
        break;
    }
    return answer;
}

} // namespace

ControlDispatcher::ControlDispatcher(CaptureCore& core, ControlHost& host, ControlState& state)
    : core_(core), host_(host), state_(state) {}

std::vector<uint8_t> ControlDispatcher::Dispatch(ControlRequest request) {
    switch (request.code) {
    // Answered from the atomic alone, without opening the control, so this query does not wait for
    // a command that is still running.
    case kCodeBindsComplete:
        return Word(state_.bindsComplete.load(), request.outputLength);
    case kCodeCommand: {
        // Commands run one at a time, each holding the adapter list for its whole run.
        auto control = core_.OpenControl();
        return RunCommand(control, request);
    }
    default:
        return {};
    }
}

std::vector<uint8_t> ControlDispatcher::RunCommand(CaptureCore::Control& control,
                                                   ControlRequest& request) {
    const std::span<const uint8_t> in = request.input;
    const uint32_t out = request.outputLength;
    if (in.empty())
        return {};
    // Reads bytes 1 and 2 without a check, so each case must compare the input size with
    // kIndexInput before calling it.
    const auto index = [&] { return GetLe16(in.data() + 1); };

    // The enum has a fixed underlying type, so any byte value may be cast to it. One that matches
    // no case leaves the switch and gets the empty answer at the end.
    switch (static_cast<ControlCommand>(in[0])) {
    case ControlCommand::ClearRules:
        control.LockCounters().ClearRules();
        return {};
    case ControlCommand::AddRule:
        return AddRule(control, in, out);
    case ControlCommand::RemoveRule:
        if (in.size() >= kIndexInput)
            control.LockCounters().RemoveRule(index());
        return {};
    case ControlCommand::ResetAllCounters:
        control.LockCounters().ResetAllCounters();
        return {};
    case ControlCommand::ResetCounters:
        if (in.size() >= kIndexInput)
            control.LockCounters().ResetCounters(index());
        return {};
    case ControlCommand::ReadAndResetCounters:
        return ReadAndResetCounters(control, out);
    case ControlCommand::ReadCounters:
        return ReadCounters(control, in, out);
    case ControlCommand::ListAdapters:
        return ListAdapters(control, out);
    case ControlCommand::SetPromiscuous:
        return SetPromiscuous(control, in);
    case ControlCommand::ListConnections:
        return ListConnections(control, in, out, kIpv4Stream);
    case ControlCommand::SetSocketProcessing:
        if (in.size() >= kIndexInput)
            control.LockCounters().SetSocketProcessing(index());
        return {};
    case ControlCommand::GetVersion:
        return Word(kDriverVersion, out);
    case ControlCommand::SetNotificationEvent:
        return SetNotificationEvent(request);
    case ControlCommand::ClearNotificationEvent:
        state_.event.Release();
        return {};
    case ControlCommand::AdapterRequest:
        return RequestAdapter(control, in, out);
    case ControlCommand::ReadLifetimeCounters:
        return ReadLifetimeCounters(control, in, out);
    case ControlCommand::ListConnections6:
        return ListConnections(control, in, out, kIpv6Stream);
    case ControlCommand::AddRule6:
        return AddRule6(control, in, out);
    case ControlCommand::ListApplications:
        return {}; // not counted here yet: an unknown command's empty answer
    }
    return {};
}

std::vector<uint8_t> ControlDispatcher::AddRule(CaptureCore::Control& control,
                                                std::span<const uint8_t> in, uint32_t out) {
    // Without room for the index the caller could not know the rule, so none is added.
    if (in.size() < kRuleInput || out < 4)
        return {};
    // The fixed-size subspan does not check its bounds; the kRuleInput test above is what makes it
    // valid.
    const FilterRule rule = DecodeFilterRule(in.subspan<1, kFilterRuleSize>());
    return Word(control.LockCounters().AddRule(rule), out);
}

// The counters lock is held from the rule count to the end of the read, so the count that sizes
// the buffer still holds when it is filled. The buffer is the smaller of that size and the
// caller's room, then shrinks to the bytes reported as written.
std::vector<uint8_t> ControlDispatcher::ReadAndResetCounters(CaptureCore::Control& control,
                                                             uint32_t out) {
    auto counters = control.LockCounters();
    const size_t wanted = (counters.RuleCount() + 1) * kCountersRecordSize;
    std::vector<uint8_t> answer(std::min<size_t>(out, wanted));
    answer.resize(counters.ReadAndResetCounters(answer.data(), answer.size()));
    return answer;
}

std::vector<uint8_t> ControlDispatcher::ReadCounters(CaptureCore::Control& control,
                                                     std::span<const uint8_t> in, uint32_t out) {
    if (in.size() < kIndexInput || out < kCountersRecordSize)
        return {};
    const auto counters = control.LockCounters().ReadCounters(GetLe16(in.data() + 1));
    if (!counters)
        return {};
    std::vector<uint8_t> answer(kCountersRecordSize);
    EncodeCounters(*counters, answer.data());
    return answer;
}

std::vector<uint8_t> ControlDispatcher::ListAdapters(CaptureCore::Control& control, uint32_t out) {
    auto counters = control.LockCounters();
    const auto& adapters = control.Adapters();
    if (adapters.empty() || out < 4)
        return {};
    std::vector<uint8_t> answer;
    // This is the number of adapters listed, not of records that follow. When the output is too
    // small for all of them the loop stops at the last whole record, so a reader must go by the
    // answer's length as well.
    AppendWord(answer, static_cast<uint32_t>(adapters.size()));
    for (const auto& adapter : adapters) {
        if (answer.size() + kAdapterRecordSize > out)
            break;
        const size_t at = answer.size();
        answer.resize(at + kAdapterRecordSize);
        EncodeAdapterRecord(*adapter, std::span<uint8_t, kAdapterRecordSize>(answer.data() + at,
                                                                             kAdapterRecordSize));
    }
    return answer;
}

std::vector<uint8_t> ControlDispatcher::SetPromiscuous(CaptureCore::Control& control,
                                                       std::span<const uint8_t> in) {
    if (in.size() < kIndexInput)
        return {};
    const uint32_t value = GetLe16(in.data() + 1);
    // Stored before the adapters are touched, and also when none is listed. Any value other than 0
    // switches the mode on.
    state_.promiscuous = value;
    for (const auto& adapter : control.Adapters())
        host_.ApplyReceiveMode(*adapter, value != 0);
    return {};
}

// The two connection streams: command 18 over the IPv4 table, command 40 over the IPv6 one.
// Both page alike; only the table, the record and what reads as an adapter's end differ.
const ControlDispatcher::StreamKind ControlDispatcher::kIpv4Stream{
    &AdapterContext::connections, kConnectionRecordSize, kStreamRecordReserve,
    [](const ConnectionEntry& e) { return e.key.remoteAddress == 0; },
    [](const ConnectionEntry& e, uint8_t* at) {
        // The span takes its size on trust from a bare pointer, so the answer must already have
        // grown by recordSize, as ListConnections does before each call.
        EncodeConnectionRecord(
            e, std::span<uint8_t, kConnectionRecordSize>(at, kConnectionRecordSize));
    }};
const ControlDispatcher::StreamKind ControlDispatcher::kIpv6Stream{
    &AdapterContext::connections6, kConnection6RecordSize, kStream6RecordReserve,
    [](const ConnectionEntry& e) { return e.key.remoteAddress6 == Ipv6Address{}; },
    [](const ConnectionEntry& e, uint8_t* at) {
        EncodeConnection6Record(
            e, std::span<uint8_t, kConnection6RecordSize>(at, kConnection6RecordSize));
    }};

// Writes one page of the stream, starting at the entry number in the input. For IPv6 with 200
// bytes of output and two listed entries on one adapter: the identifier takes 4 bytes, the first
// record fits since 4 + 144 < 200, the second does not since 116 + 144 >= 200. The page closes
// with 16 zero bytes, a zero word and resume index 1, 140 bytes in all.
std::vector<uint8_t> ControlDispatcher::ListConnections(CaptureCore::Control& control,
                                                        std::span<const uint8_t> in, uint32_t out,
                                                        const StreamKind& kind) {
    // Below 8 bytes not even the stream's end would fit.
    if (in.size() < kStreamInput || out < kStreamEndSize)
        return {};
    const uint32_t first = GetLe32(in.data() + 4);
    auto counters = control.LockCounters();
    const auto& adapters = control.Adapters();
    if (adapters.empty())
        return {};

    // Reserved up front: growing a page of 1 MiB step by step under the lock costs more than
    // the records themselves.
    std::vector<uint8_t> answer;
    answer.reserve(out);
    uint32_t number = 0; // of the next entry, across the whole stream
    uint32_t resume = 0; // stays 0 when the stream is complete
    for (const auto& adapter : adapters) {
        // Room is needed for an identifier, its end marker and the stream's end: 4 + 16 + 8 = 28
        // bytes. The resume index then names the first entry of this adapter's table, and no
        // cursor is stored.
        if (out - answer.size() < kStreamAdapterReserve) {
            resume = number;
            break;
        }
        AppendWord(answer, adapter->id);
        // Entries numbered below the first index are numbered without being walked: a page
        // costs its own entries, not those of the pages before it.
        const ConnectionTable& table = (*adapter).*kind.table;
        const uint32_t base = number; // the stream number of the table's first entry
        auto it = table.begin();
        // With tables of 3 and 5 entries and first = 5, the first table is passed over whole (0 +
        // 3 <= 5) and still gets its identifier and end marker. The second starts at its position
        // 5 - 3 = 2. The 64-bit sum cannot wrap.
        if (uint64_t(number) + table.Size() <= first) {
            number += uint32_t(table.Size());
            it = table.end();
        } else if (number < first) {
            it = ResumeAt(adapter, table, first - number);
            number = first;
        }
        bool full = false;
        for (; it != table.end(); ++it) {
            const ConnectionEntry& entry = *it;
            // Tested before the room check, so unlisted entries at the end of a table do not force
            // another page.
            if (kind.unlisted(entry)) {
                // Skipped but numbered. A remote address of 0 would read as the adapter's
                // end marker, so such an entry is never written.
                ++number;
                continue;
            }
            if (answer.size() + kind.recordReserve >= out) {
                resume = number;
                full = true;
                // Positions in a cursor count from the table's start, not the stream's: with base
                // 3 and number 7 the entry is at position 4.
                RememberCursor(adapter, table, it, number - base);
                break;
            }
            const size_t at = answer.size();
            answer.resize(at + kind.recordSize);
            kind.encode(entry, answer.data() + at);
            ++number;
        }
        // Written for a page that is full as well; recordReserve kept these bytes and the stream's
        // end free.
        AppendZeros(answer, kStreamAdapterEndSize);
        if (full)
            break;
    }
    // A zero where the next adapter's identifier would stand ends the list.
    AppendWord(answer, 0);
    AppendWord(answer, resume);
    return answer;
}

ConnectionTable::Iterator
ControlDispatcher::ResumeAt(const std::shared_ptr<AdapterContext>& adapter,
                            const ConnectionTable& table, size_t position) {
    for (StreamCursor& c : cursors_) {
        // These tests come before the chain and slot are used, because a removal may have made
        // them point elsewhere. An adapter that is gone locks to null and cannot match, even if a
        // new table sits at the old address.
        if (c.adapter.lock() != adapter || c.table != &table || c.removals != table.Removals())
            continue;
        // Entries appended since went to their chains' ends: the cursor's entry is still there,
        // now numbered by the chains before its own.
        if (table.CountBefore(c.chain) + c.inChain != position)
            continue;
        c.used = ++cursorClock_;
        return table.At(c.chain, c.slot);
    }
    // The caller only asks for positions below the table's size, since it has already passed over
    // tables that end at or before the first index.
    return table.Locate(position);
}

void ControlDispatcher::RememberCursor(const std::shared_ptr<AdapterContext>& adapter,
                                       const ConnectionTable& table, ConnectionTable::Iterator at,
                                       size_t position) {
    // Takes the cursor with the lowest use stamp. Unused ones hold 0 and the clock starts at 1, so
    // all eight are filled before one is replaced.
    StreamCursor* slot = &cursors_[0];
    for (StreamCursor& c : cursors_)
        if (c.used < slot->used)
            slot = &c;
    slot->adapter = adapter;
    slot->table = &table;
    slot->removals = table.Removals();
    slot->chain = at.Chain();
    slot->slot = at.Slot();
    // Stored relative to the chain, so that ResumeAt can work out the entry's current position
    // after other chains have grown. The iterator must stand on an entry, not at the end.
    slot->inChain = position - table.CountBefore(at.Chain());
    slot->used = ++cursorClock_;
}

std::vector<uint8_t> ControlDispatcher::SetNotificationEvent(ControlRequest& request) {
    if (request.input.size() < kEventInput)
        return {};
    const uint32_t handle = GetLe32(request.input.data() + 1);
    // The handle's value is only compared with 0; what is held is the event object that came with
    // the request, moved out of it. A zero handle replaces the held event with none.
    state_.event.Hold(handle != 0 ? std::move(request.event) : nullptr);
    return {};
}

// Checks the request in full before the host sees it, so the host gets a listed adapter, a nonzero
// identifier, a query type and data that lies within the input. Refusals are single status words.
std::vector<uint8_t> ControlDispatcher::RequestAdapter(CaptureCore::Control& control,
                                                       std::span<const uint8_t> in, uint32_t out) {
    if (in.size() < kRequestInput || out < 4 || control.Adapters().empty())
        return {};
    const auto adapter = control.FindAdapter(GetLe32(in.data() + kRequestAdapterOffset));
    if (!adapter)
        return Word(request_status::AdapterNotFound, out);

    const uint32_t oid = GetLe32(in.data() + kRequestOidOffset);
    const uint32_t length = GetLe32(in.data() + kRequestLengthOffset);
    const uint32_t type = GetLe32(in.data() + kRequestTypeOffset);
    // The data must lie inside the input and fit the information buffer, which is what the
    // output holds beyond the reply's two words.
    const size_t inputData = in.size() - kRequestDataOffset;
    // Without the comparison a short output would wrap to a huge room; such a request is refused
    // just below.
    const size_t bufferLength = out >= kRequestReplyHeader ? out - kRequestReplyHeader : 0;
    if (oid == 0 || type > kRequestQueryStatistics || length > inputData ||
        out < kRequestReplyHeader || length > bufferLength)
        return Word(request_status::NotRecognized, out);
    // Changing an adapter's settings is not the program's business.
    if (type == kRequestSetInformation)
        return Word(request_status::NotSupported, out);

    AdapterRequest request;
    request.oid = oid;
    request.type = type;
    // A view into the caller's input, not a copy, so it is valid only while this call runs.
    request.data = in.subspan(kRequestDataOffset, length);
    request.bufferLength = static_cast<uint32_t>(bufferLength);
    return EncodeReply(host_.RequestAdapter(*adapter, request), request.bufferLength);
}

} // namespace skv::capture

namespace skv::capture {

std::vector<uint8_t> ControlDispatcher::ReadLifetimeCounters(CaptureCore::Control& control,
                                                             std::span<const uint8_t> in,
                                                             uint32_t out) {
    if (out < 4)
        return {};
    if (in.size() < kLifetimeRequestSize || in[1] == 0)
        return Word(request_status::NotRecognized, out);
    // The rings are asked first: their registry comes before the counters lock.
    const CaptureDrops drops = host_.ReadCaptureDrops();
    // Lifetime's result is kept in a local object, so merging the drops and encoding need no lock.
    LifetimeCounters counters = control.LockCounters().Lifetime();
    counters.ringDrops = drops.total;
    // Drops are matched by adapter identifier. An adapter with no entry in the list keeps the
    // value it came with.
    for (auto& adapter : counters.adapters)
        for (const auto& [id, dropped] : drops.byAdapter)
            if (id == adapter.id)
                adapter.ringDrops = dropped;
    const size_t needed = LifetimeRecordSize(counters.adapters.size());
    // The record is never sent in part. A caller with at least 8 bytes of room also learns the
    // size to ask for next time; one with 4 to 7 gets the status alone.
    if (needed > out) {
        std::vector<uint8_t> answer;
        AppendWord(answer, request_status::BufferTooShort);
        if (out >= 8)
            AppendWord(answer, uint32_t(needed));
        return answer;
    }
    return EncodeLifetimeCounters(counters);
}

} // namespace skv::capture
