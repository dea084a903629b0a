/*
 * Keeps a picture of the kernel's links, IPv4 addresses and main-table default routes over one
 * rtnetlink socket, and reports what changes in it. Open subscribes to notifications and requests
 * a link dump; OnReadable then passes each kernel datagram to Feed, which parses it into the
 * internal callbacks tracked_ and seen_. Those update the known sets before calling the owner's
 * events_. When a dump ends, FinishDump compares it with the known set and requests the next kind:
 * links, then addresses, then routes. Notifications and dump answers share this path, so dumping_
 * and dumpKind_ decide where an entry is recorded.
 */
#include "driver/linux/LinkWatcher.h"
#include "driver/linux/NetlinkMessage.h"

#include "driver/linux/Log.h"

#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

namespace skv::zetox {

namespace {

// Bytes asked for the socket's receive queue; a larger queue lets longer bursts of notifications
// wait before the kernel reports ENOBUFS.
constexpr int kReceiveBuffer = 1 << 20;

// The caller must have checked that the message holds a whole ifinfomsg; the attribute length
// computed here relies on it.
LinkInfo ReadLink(const nlmsghdr* h) {
    LinkInfo link;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    link.index = info->ifi_index;
    link.type = info->ifi_type;
    link.flags = info->ifi_flags;
    int length = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        const size_t payload = RTA_PAYLOAD(a);
        if (a->rta_type == IFLA_IFNAME) {
            const char* text = static_cast<const char*>(RTA_DATA(a));
            // The name ends at its NUL or at the end of the payload, whichever comes first, so an
            // unterminated attribute is not read past its end.
            link.name.assign(text, strnlen(text, payload));
        } else if (a->rta_type == IFLA_ADDRESS && payload == link.address.size()) {
            std::memcpy(link.address.data(), RTA_DATA(a), link.address.size());
            link.hasAddress = true;
        } else if (a->rta_type == IFLA_MASTER && payload >= sizeof(uint32_t)) {
            uint32_t master = 0;
            std::memcpy(&master, RTA_DATA(a), sizeof master);
            link.master = static_cast<int>(master);
        }
    }
    return link;
}

// Reports one IPv4 address, present for RTM_NEWADDR and absent for RTM_DELADDR. The bytes are
// copied as they arrive, so the address stays in network byte order.
void ReadAddress(const nlmsghdr* h, const AddressEvents& events) {
    const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (msg->ifa_family != AF_INET || !events.addressSeen)
        return;
    AddressInfo address;
    address.index = static_cast<int>(msg->ifa_index);
    address.prefix = msg->ifa_prefixlen;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
    // point-to-point link, and the same as IFA_LOCAL elsewhere.
    bool local = false;
    int length = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *msg));
    for (const rtattr* a = IFA_RTA(msg); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (RTA_PAYLOAD(a) != sizeof(uint32_t))
            continue;
        if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !local)) {
            std::memcpy(&address.address, RTA_DATA(a), sizeof address.address);
            local = local || a->rta_type == IFA_LOCAL;
        }
    }
    events.addressSeen(address, h->nlmsg_type == RTM_NEWADDR);
}

// Reads an attribute as a 32-bit value in the byte order it came in; a payload shorter than 4
// bytes reads as 0.
uint32_t U32Of(const rtattr* a) {
    uint32_t value = 0;
    if (RTA_PAYLOAD(a) >= sizeof value)
        std::memcpy(&value, RTA_DATA(a), sizeof value);
    return value;
}

// The IPv4 default routes of the main table, one report per next hop.
void ReadRoute(const nlmsghdr* h, const AddressEvents& events) {
    const auto* msg = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 is what makes a route a default route; other prefixes and
    // non-unicast types such as blackhole are ignored.
    if (msg->rtm_family != AF_INET || msg->rtm_dst_len != 0 || msg->rtm_type != RTN_UNICAST ||
        !events.routeSeen)
        return;
    const bool present = h->nlmsg_type == RTM_NEWROUTE;
    // The header's table field has only 8 bits, so RTA_TABLE, when present, replaces it. The table
    // can therefore be judged only after all the attributes are read.
    uint32_t table = msg->rtm_table;
    RouteInfo route;
    const uint8_t* hops = nullptr;
    int hopsLength = 0;
    int length = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *msg));
    for (const rtattr* a = RTM_RTA(msg); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        switch (a->rta_type) {
        case RTA_TABLE:
            table = U32Of(a);
            break;
        case RTA_OIF:
            route.index = static_cast<int>(U32Of(a));
            break;
        case RTA_GATEWAY:
            route.gateway = U32Of(a);
            break;
        case RTA_PRIORITY:
            route.priority = U32Of(a);
            break;
        case RTA_MULTIPATH:
            hops = static_cast<const uint8_t*>(RTA_DATA(a));
            hopsLength = static_cast<int>(RTA_PAYLOAD(a));
            break;
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN)
        return;
    // Without RTA_MULTIPATH the route has a single hop, already described by RTA_OIF and
    // RTA_GATEWAY.
    if (!hops) {
        events.routeSeen(route, present);
        return;
    }
    while (hopsLength >= static_cast<int>(sizeof(rtnexthop))) {
        rtnexthop hop{};
        std::memcpy(&hop, hops, sizeof hop);
        // A length below the header's own size would keep the loop from advancing, and one beyond
        // the remaining bytes would read outside the attribute.
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > hopsLength)
            break;
        // Each hop inherits the route's priority but has its own interface and gateway; a hop
        // without a gateway attribute reports 0.
        RouteInfo next = route;
        next.index = hop.rtnh_ifindex;
        next.gateway = 0;
        // Attributes of a next hop follow its header; copied for their alignment.
        std::vector<uint8_t> attributes(hops + sizeof hop, hops + hop.rtnh_len);
        int left = static_cast<int>(attributes.size());
        for (auto* a = reinterpret_cast<const rtattr*>(attributes.data()); RTA_OK(a, left);
             a = RTA_NEXT(a, left))
            if (a->rta_type == RTA_GATEWAY)
                next.gateway = U32Of(a);
        events.routeSeen(next, present);
        // Hops start on 4-byte boundaries, but the last may lack its padding. With a length of 15
        // and 15 bytes left the step is 16, and the minimum stops exactly at the end instead of
        // making the length negative.
        const int step = static_cast<int>(RTNH_ALIGN(hop.rtnh_len));
        hops += std::min(step, hopsLength);
        hopsLength -= std::min(step, hopsLength);
    }
}

} // namespace

// Walks every message in one datagram, calling the matching callback as it goes, and returns only
// what concerns the dump's end. A message too short for its fixed part stops the walk; what was
// reported before it stands.
NetlinkParse ParseRouteMessages(std::span<const uint8_t> bytes, const LinkEvents& events,
                                const AddressEvents& seen) {
    NetlinkParse result;
    // Copied so that the headers are aligned whatever the caller's buffer.
    std::vector<uint8_t> aligned(bytes.begin(), bytes.end());
    int length = static_cast<int>(aligned.size());
    for (auto* h = reinterpret_cast<const nlmsghdr*>(aligned.data()); NetlinkMessageFits(h, length);
         h = NLMSG_NEXT(h, length)) {
        switch (h->nlmsg_type) {
        case NLMSG_DONE:
            result.dumpDone = true;
            break;
        case NLMSG_ERROR:
            // An NLMSG_ERROR with error 0 is an acknowledgement, not a failure.
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error != 0)
                result.dumpFailed = true;
            break;
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                return result;
            const LinkInfo link = ReadLink(h);
            if (h->nlmsg_type == RTM_DELLINK) {
                if (events.linkGone)
                    events.linkGone(link.index);
            } else if (events.linkChanged) {
                events.linkChanged(link);
            }
            break;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                return result;
            ReadAddress(h, seen);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return result;
            ReadRoute(h, seen);
            break;
        default:
            break;
        }
    }
    return result;
}

// Installs the internal callbacks that keep the sets current. They capture this, so they are valid
// only while the object stays at the same address.
LinkWatcher::LinkWatcher(LinkEvents events) : events_(std::move(events)) {
    tracked_.linkChanged = [this](const LinkInfo& link) {
        known_.insert(link.index);
        // Notifications that arrive during a link dump count as seen too, so a link created
        // meanwhile is not taken for gone at its end.
        if (dumping_ && dumpKind_ == DumpKind::Links)
            dumped_.insert(link.index);
        // The kernel drops the routes of a link that goes down without a word; the link's
        // own change is reported, and the routes that come back with it are news again.
        if ((link.flags & IFF_UP) == 0)
            std::erase_if(routes_, [&](const RouteInfo& r) { return r.index == link.index; });
        if (events_.linkChanged)
            events_.linkChanged(link);
    };
    tracked_.linkGone = [this](int index) {
        // The link's addresses and routes leave the sets without a call to addressChanged;
        // linkGone is the one report for all of them.
        known_.erase(index);
        std::erase_if(addresses_, [&](const AddressInfo& a) { return a.index == index; });
        std::erase_if(routes_, [&](const RouteInfo& r) { return r.index == index; });
        if (events_.linkGone)
            events_.linkGone(index);
    };
    seen_.addressSeen = [this](const AddressInfo& address, bool present) {
        // While addresses are being dumped, live notifications also go into the new set. That set
        // replaces addresses_ at the end, so a change applied only to the old one would be lost.
        // Routes work the same way.
        if (dumping_ && dumpKind_ == DumpKind::Addresses) {
            if (present)
                dumpedAddresses_.insert(address);
            else
                dumpedAddresses_.erase(address);
            return;
        }
        Apply(addresses_, address, present);
    };
    seen_.routeSeen = [this](const RouteInfo& route, bool present) {
        if (dumping_ && dumpKind_ == DumpKind::Routes) {
            if (present)
                dumpedRoutes_.insert(route);
            else
                dumpedRoutes_.erase(route);
            return;
        }
        Apply(routes_, route, present);
    };
}

// Updates a known set and reports only a real difference: adding a key that is already there, or
// removing one that is not, stays silent.
template <class Key> void LinkWatcher::Apply(std::set<Key>& known, const Key& key, bool present) {
    const bool changed = present ? known.insert(key).second : known.erase(key) > 0;
    // Before the first dump of its kind there is nothing to differ from.
    const bool seeded = std::is_same_v<Key, AddressInfo> ? addressesKnown_ : routesKnown_;
    if (changed && seeded && events_.addressChanged)
        events_.addressChanged();
}

LinkWatcher::~LinkWatcher() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Returns 0 or an errno value. On failure the descriptor is left to the destructor.
int LinkWatcher::Open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0)
        return errno;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // Joining the groups comes before the first dump, so a change made while the dump is running
    // arrives as a notification instead of falling between the two.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errno;
    return RequestDump(DumpKind::Links) ? 0 : errno;
}

// Sends a dump request and, once it is sent, starts collecting. Callers must not have another dump
// running, since BeginDump discards what was collected. On a failed send the dump state is
// untouched and errno tells Open why.
bool LinkWatcher::RequestDump(DumpKind kind) {
    if (fd_ < 0)
        return false;
    // One header and the family-specific message, zeroed but for the family.
    struct {
        nlmsghdr header;
        uint8_t body[sizeof(rtmsg) > sizeof(ifinfomsg) ? sizeof(rtmsg) : sizeof(ifinfomsg)];
    } request{};
    size_t body = sizeof(ifinfomsg);
    request.header.nlmsg_type = RTM_GETLINK;
    if (kind == DumpKind::Addresses) {
        body = sizeof(ifaddrmsg);
        request.header.nlmsg_type = RTM_GETADDR;
        request.body[0] = AF_INET; // ifa_family
    } else if (kind == DumpKind::Routes) {
        body = sizeof(rtmsg);
        request.header.nlmsg_type = RTM_GETROUTE;
        request.body[0] = AF_INET; // rtm_family
    }
    // The length covers only the body this kind uses, not the whole array: an address request is
    // 16 + 8 = 24 bytes, a link request 16 + 16 = 32.
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body));
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return false;
    BeginDump(kind);
    return true;
}

void LinkWatcher::BeginDump(DumpKind kind) {
    dumping_ = true;
    dumpKind_ = kind;
    dumped_.clear();
    dumpedAddresses_.clear();
    dumpedRoutes_.clear();
}

void LinkWatcher::Feed(std::span<const uint8_t> bytes) {
    const auto parsed = ParseRouteMessages(bytes, tracked_, seen_);
    if (!dumping_)
        return;
    if (parsed.dumpFailed) {
        // Nothing to compare against: nothing is taken for gone or changed.
        LogMessage("reading the links, addresses or routes failed");
        // Making the collected sets equal to the known ones lets FinishDump run as usual and find
        // no difference, so the sequence still moves on to the next kind.
        dumped_ = known_;
        dumpedAddresses_ = addresses_;
        dumpedRoutes_ = routes_;
    }
    if (parsed.dumpDone || parsed.dumpFailed)
        FinishDump();
}

void LinkWatcher::FinishDump() {
    // Cleared first, so that the RequestDump calls below can set it again for the next dump.
    dumping_ = false;
    bool changed = false;
    std::optional<DumpKind> next;
    switch (dumpKind_) {
    case DumpKind::Links:
        FinishLinkDump();
        next = DumpKind::Addresses;
        break;
    case DumpKind::Addresses:
        // The first dump only fills the set; later ones are compared as a whole, so many
        // differences give one addressChanged call.
        changed = addressesKnown_ && dumpedAddresses_ != addresses_;
        addresses_ = std::move(dumpedAddresses_);
        addressesKnown_ = true;
        next = DumpKind::Routes;
        break;
    case DumpKind::Routes:
        changed = routesKnown_ && dumpedRoutes_ != routes_;
        routes_ = std::move(dumpedRoutes_);
        routesKnown_ = true;
        break;
    }
    // Also empties the set that was just moved from, whose content is otherwise unspecified.
    dumpedAddresses_.clear();
    dumpedRoutes_.clear();
    if (changed && events_.addressChanged)
        events_.addressChanged();
    // One dump at a time per socket: the next kind follows the end of this one.
    if (next && RequestDump(*next))
        return;
    // Reached after the routes, or when the next request could not be sent. A loss noted during
    // the sequence now starts a new one from the links.
    if (resyncWanted_) {
        resyncWanted_ = false;
        RequestDump(DumpKind::Links);
    }
}

void LinkWatcher::FinishLinkDump() {
    // Links that the dump no longer shows went away while notifications were lost.
    std::vector<int> gone;
    // Collected first, because linkGone erases from known_ and would invalidate the iteration.
    for (int index : known_)
        if (!dumped_.count(index))
            gone.push_back(index);
    for (int index : gone)
        tracked_.linkGone(index);
    // Tells the owner whether this is the initial picture or a later resync; the links' own
    // callbacks have all run by then.
    const bool first = !firstDumpDone_;
    firstDumpDone_ = true;
    if (events_.dumpDone)
        events_.dumpDone(first);
}

// Drains the socket until a read fails, normally with EAGAIN, so one wakeup handles everything
// queued.
void LinkWatcher::OnReadable() {
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == ENOBUFS) {
                // Notifications were lost: see the whole picture again.
                LogMessage("link notifications were lost; reading every link again");
                // A running dump may itself have lost messages, but a second cannot start beside
                // it, so the new reading waits until FinishDump.
                if (dumping_)
                    resyncWanted_ = true;
                else
                    RequestDump(DumpKind::Links);
                // ENOBUFS reports a loss, not a broken socket: messages still queued are read
                // next.
                continue;
            }
            return; // EAGAIN, or nothing more to read
        }
        // Port id 0 is the kernel's; another process could otherwise feed invented links and
        // routes into the sets.
        if (from.nl_pid != 0)
            continue; // only the kernel speaks here
        Feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    }
}

} // namespace skv::zetox
