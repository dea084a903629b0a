/*
 * Keeps the set of captured interfaces in step with the link events and answers control requests
 * about them. LinkChanged decides whether an interface is wanted; Bind then opens a ring, lists an
 * adapter context in the core and hands the ring to the capture loop, and Unbind takes this apart
 * in reverse. The map bound_ ties the interface index to the context and the ring's token, and
 * gets an entry only after every step has succeeded. Control requests name an adapter by its id,
 * which FindById turns back into the binding. Binding, unbinding and changes of name or address
 * signal state_.event.
 */
#include "driver/linux/AdapterBinder.h"

#include "driver/linux/Log.h"

#include <algorithm>
#include <array>
#include <net/if.h>
#include <net/if_arp.h>

namespace skv::zetox {

namespace {

// ip6gre tunnels; not every C library names the type.
constexpr uint16_t kArphrdIp6Gre = 823;

// Links that carry bare network packets: no link header to parse.
constexpr std::array<uint16_t, 8> kBareLinkTypes = {
    ARPHRD_NONE,  ARPHRD_PPP,    ARPHRD_TUNNEL, ARPHRD_TUNNEL6,
    ARPHRD_IPGRE, kArphrdIp6Gre, ARPHRD_SIT,    ARPHRD_RAWIP,
};

constexpr size_t kLinkAddressLength = 6;

// Carries the length needed instead of data, so that the caller can ask again with a large enough
// buffer.
capture::AdapterReply Needs(uint32_t bytes) {
    return {capture::request_status::BufferTooShort, bytes, {}};
}

// Low byte first, whatever the host's byte order. A signal of -60 is 0xFFFFFFC4 and becomes C4 FF
// FF FF.
std::vector<uint8_t> Le32(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

const char* KindName(LinkKind kind) {
    return kind == LinkKind::Ethernet ? "Ethernet" : "WAN";
}

} // namespace

// The loopback flag is tested before the type, so it excludes an interface of any type. A type
// that is neither Ethernet nor in the list of bare links is not captured.
std::optional<LinkKind> KindOfLink(uint16_t arphrdType, uint32_t flags) {
    if ((flags & IFF_LOOPBACK) != 0 || arphrdType == ARPHRD_LOOPBACK)
        return std::nullopt;
    if (arphrdType == ARPHRD_ETHER)
        return LinkKind::Ethernet;
    if (std::find(kBareLinkTypes.begin(), kBareLinkTypes.end(), arphrdType) != kBareLinkTypes.end())
        return LinkKind::Bare;
    return std::nullopt;
}

AdapterBinder::AdapterBinder(capture::CaptureCore& core, CaptureLoop& loop,
                             capture::ControlState& state, WirelessSource& wireless,
                             RingOpener opener)
    : core_(core), loop_(loop), state_(state), wireless_(wireless), opener_(std::move(opener)) {}

// Unbinding uses the loop, the core and the control state, which are held by reference, so all
// three must outlive the binder.
AdapterBinder::~AdapterBinder() {
    UnbindAll();
}

void AdapterBinder::LinkChanged(const LinkInfo& link) {
    const auto kind = KindOfLink(link.type, link.flags);
    // A port of a bridge or bond is not bound: each of its frames is seen on the master too,
    // and a rule for every adapter would count it twice.
    const bool wanted = kind && (link.flags & IFF_UP) != 0 && link.master == 0;
    auto it = bound_.find(link.index);
    // The ring and the context were set up for one kind and type, so a change of either means
    // binding anew. !wanted is tested first because kind may be empty then and must not be
    // dereferenced.
    if (it != bound_.end() &&
        (!wanted || it->second.kind != *kind || it->second.type != link.type)) {
        Unbind(link.index);
        it = bound_.end();
    }
    // A Bind that failed leaves no entry, so the next event for the same interface tries again.
    if (it == bound_.end()) {
        if (wanted)
            Bind(link, *kind);
        return;
    }
    // Still bound: follow a new name or link address.
    capture::AdapterContext& adapter = *it->second.adapter;
    // Starts as zeros, so a bare link or one without an address compares equal to a context that
    // never had one.
    capture::LinkAddress address{};
    if (it->second.kind == LinkKind::Ethernet && link.hasAddress)
        std::copy(link.address.begin(), link.address.end(), address.begin());
    if (adapter.name == link.name && adapter.linkAddress == address)
        return;
    {
        // Name and address change within one hold of the counters lock, and the block ends before
        // the event is signalled, so whoever wakes does not have to wait for this lock.
        auto control = core_.OpenControl();
        auto counters = control.LockCounters();
        adapter.name = link.name;
        adapter.linkAddress = address;
    }
    state_.event.Signal();
}

void AdapterBinder::LinkGone(int index) {
    if (bound_.count(index))
        Unbind(index);
}

// No network address is kept here, so the event is just passed on.
void AdapterBinder::AddressChanged() {
    state_.event.Signal();
}

void AdapterBinder::DumpDone(bool first) {
    if (first) {
        ++state_.bindsComplete;
        LogMessage("ready: " + std::to_string(bound_.size()) + " adapter(s) bound");
    }
}

void AdapterBinder::UnbindAll() {
    // begin() is taken anew each time because Unbind erases the entry it is given.
    while (!bound_.empty())
        Unbind(bound_.begin()->first);
}

void AdapterBinder::Bind(const LinkInfo& link, LinkKind kind) {
    RingOptions options;
    options.ifindex = link.index;
    options.kind = kind;
    int error = 0;
    // The ring is owned here until the loop takes it over; a return before that closes it.
    auto ring = opener_(options, error);
    if (!ring) {
        LogError("cannot capture on " + link.name, error);
        return;
    }
    // Set here because ApplyReceiveMode reaches only adapters that are already bound. A refusal is
    // logged and the binding goes on.
    if (kind == LinkKind::Ethernet && state_.promiscuous != 0 && !ring->SetPromiscuous(true))
        LogMessage("cannot make " + link.name + " promiscuous; it sees this machine's frames only");

    auto adapter = std::make_shared<capture::AdapterContext>();
    adapter->id = nextId_++;
    // After id 4294967295 the counter wraps to 0 and is moved on to 1, so 0 is never given out.
    if (nextId_ == 0)
        nextId_ = 1;
    adapter->name = link.name;
    adapter->wan = kind == LinkKind::Bare;
    if (kind == LinkKind::Ethernet && link.hasAddress)
        std::copy(link.address.begin(), link.address.end(), adapter->linkAddress.begin());

    // Listed before its ring runs, so that no frame of it is ignored.
    if (!core_.AttachAdapter(adapter)) {
        LogMessage("cannot count " + link.name + ": the adapter list is full");
        return;
    }
    const uint64_t token = loop_.AddRing(std::move(ring), adapter);
    // Token 0 means that the loop did not take the ring. The context is already listed by then and
    // must be taken off again.
    if (token == 0) {
        core_.DetachAdapter(*adapter);
        LogMessage("cannot capture on " + link.name + ": the capture loop refused it");
        return;
    }
    bound_[link.index] = Bound{adapter, token, kind, link.type};
    LogMessage("bound " + link.name + " (" + KindName(kind) + ", adapter " +
               std::to_string(adapter->id) + ")");
    state_.event.Signal();
}

void AdapterBinder::Unbind(int index) {
    auto it = bound_.find(index);
    if (it == bound_.end())
        return;
    // A copy, because erasing destroys the entry; its shared pointer keeps the context alive for
    // the detach and the log line below.
    const Bound bound = it->second;
    bound_.erase(it);
    // The ring leaves the loop before its adapter leaves the list, the reverse of the order in
    // Bind.
    loop_.RemoveRing(bound.ring);
    core_.DetachAdapter(*bound.adapter);
    LogMessage("unbound " + bound.adapter->name);
    state_.event.Signal();
}

// The map is ordered by interface index, so an id needs a linear search. The pointer returned is
// valid until that entry is erased; index may be null and is written on a hit alone.
const AdapterBinder::Bound* AdapterBinder::FindById(uint32_t id, int* index) const {
    for (const auto& [i, bound] : bound_)
        if (bound.adapter->id == id) {
            if (index != nullptr)
                *index = i;
            return &bound;
        }
    return nullptr;
}

void AdapterBinder::ApplyReceiveMode(capture::AdapterContext& adapter, bool promiscuous) {
    const Bound* bound = FindById(adapter.id, nullptr);
    if (bound == nullptr)
        return;
    // A bare link is held at non-promiscuous even when the caller asks for more. The loop answers
    // with a mode, and one that differs from the wanted mode is logged.
    const bool wanted = promiscuous && bound->kind == LinkKind::Ethernet;
    if (loop_.SetPromiscuous(bound->ring, wanted) != wanted)
        LogMessage("cannot change the receive mode of " + adapter.name);
}

capture::CaptureDrops AdapterBinder::ReadCaptureDrops() {
    return loop_.Drops();
}

capture::AdapterReply AdapterBinder::RequestAdapter(const capture::AdapterContext& adapter,
                                                    const capture::AdapterRequest& request) {
    using capture::AdapterReply;
    namespace status = capture::request_status;
    int index = 0;
    const Bound* bound = FindById(adapter.id, &index);
    if (bound == nullptr)
        return AdapterReply::Status(status::AdapterNotFound);
    if (bound->kind != LinkKind::Ethernet)
        return AdapterReply::Status(status::InvalidOid);

    switch (request.oid) {
    case capture::oid::Ethernet8023CurrentAddress:
        if (request.bufferLength < kLinkAddressLength)
            return Needs(kLinkAddressLength);
        return AdapterReply::Data(std::vector<uint8_t>(
            adapter.linkAddress.begin(), adapter.linkAddress.begin() + kLinkAddressLength));
    case capture::oid::Wireless80211Rssi:
    case capture::oid::Wireless80211Bssid: {
        // One query serves both requests and is given the request budget, 1000 ms unless set
        // otherwise. No result means aborted, while an interface that is not wireless gets the
        // same answer as an unknown request.
        const auto wireless = wireless_.Query(index, adapter.name, requestBudget_);
        if (!wireless)
            return AdapterReply::Status(status::RequestAborted);
        if (!wireless->wireless)
            return AdapterReply::Status(status::InvalidOid);
        if (request.oid == capture::oid::Wireless80211Rssi) {
            // Without an access point there is no signal to report; an invented floor value
            // would widen the program's learned range for good.
            if (!wireless->signal)
                return AdapterReply::Status(status::AdapterNotReady);
            if (request.bufferLength < 4)
                return Needs(4);
            return AdapterReply::Data(Le32(*wireless->signal));
        }
        // Readiness is checked before the buffer, so without an access point even a short buffer
        // gets AdapterNotReady and not a length.
        if (!wireless->bssid)
            return AdapterReply::Status(status::AdapterNotReady);
        if (request.bufferLength < kLinkAddressLength)
            return Needs(kLinkAddressLength);
        return AdapterReply::Data(
            std::vector<uint8_t>(wireless->bssid->begin(), wireless->bssid->end()));
    }
    default:
        return AdapterReply::Status(status::InvalidOid);
    }
}

} // namespace skv::zetox
