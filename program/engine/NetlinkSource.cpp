/*
 * Asks the kernel for links, IPv4 default routes and neighbours over rtnetlink and turns the
 * binary answers into the engine's rows. Request sends one message and passes the answers to a
 * callback; Dump wraps it for whole tables and starts over when a table changed meanwhile;
 * ForEachAttr walks the attributes inside a message. ReadLinks serves both ReadTable and
 * ReadAdapters, and the latter joins links to routes by interface index. Nothing is kept between
 * calls, so they need no particular order. The echo and the pause use no netlink.
 */
#include "program/engine/NetlinkSource.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skv {

namespace {

// NLMSG_OK with its signs made explicit (clang rejects the macro's mixed comparison); the
// remaining length stays signed so that stepping past the end turns it negative.
bool MessageFits(const nlmsghdr* m, int left) {
    // The signed test must come first: a last message of 30 bytes is stepped over as 32, leaving
    // -2, which the cast below would turn into a huge unsigned length.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
           m->nlmsg_len <= static_cast<uint32_t>(left);
}

constexpr int DiscardPort = 9;
constexpr int EchoDataSize = 32;
constexpr int DumpRetries = 3;

// One rtnetlink socket in the calling thread's network namespace.
class TRtSocket {
public:
    // Failure is not thrown but leaves FFd at -1, so a caller checks Ok() before Request.
    TRtSocket() {
        FFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (FFd < 0)
            return;
        const timeval timeout{1, 0}; // a kernel that does not answer must not hang the tick
        // The limit holds for each recvmsg, not for a whole dump; when it runs out the read
        // returns -1 and Request reports Failed.
        setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            close(FFd);
            FFd = -1;
        }
    }
    ~TRtSocket() {
        if (FFd >= 0)
            close(FFd);
    }
    // The descriptor has one owner; a copy would close the same number twice.
    TRtSocket(const TRtSocket&) = delete;
    TRtSocket& operator=(const TRtSocket&) = delete;
    bool Ok() const { return FFd >= 0; }

    // Interrupted means that the dump ran to its end but the kernel flagged a change on the way,
    // so the rows may mix two states of the table.
    enum class TResult { Ok, Failed, Interrupted };

    // Sends one request and hands every answer message to `onMessage`, until the end of a
    // dump or the single answer of a plain request.
    TResult Request(uint16_t type, uint16_t flags, const void* body, size_t bodyLen,
                    const std::function<void(const nlmsghdr&)>& onMessage) {
        // The body is copied without a length check, so it must not exceed 64 bytes; the request
        // headers used here take 12 or 16.
        std::array<char, NLMSG_SPACE(64)> request{};
        auto* h = reinterpret_cast<nlmsghdr*>(request.data());
        h->nlmsg_len = NLMSG_LENGTH(bodyLen);
        h->nlmsg_type = type;
        h->nlmsg_flags = NLM_F_REQUEST | flags;
        // The first request on a socket has number 1; answers carry the number back and are
        // matched by it.
        h->nlmsg_seq = ++FSeq;
        std::memcpy(NLMSG_DATA(h), body, bodyLen);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(FFd, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
            0)
            return TResult::Failed;
        // NLM_F_DUMP is made of two flag bits, hence the comparison with zero instead of a plain
        // flag.
        const bool dump = (flags & NLM_F_DUMP) != 0;
        bool interrupted = false;
        std::vector<char> buffer(64 * 1024);
        // A dump comes as several datagrams, each holding several messages. The loop ends at the
        // closing message, an error or a failed read; a plain request ends at its first answer.
        for (;;) {
            iovec iov{buffer.data(), buffer.size()};
            sockaddr_nl from{};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = recvmsg(FFd, &msg, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // A truncated datagram has lost messages, so it fails the request instead of passing
            // for a shorter table. Messages handed over earlier are not taken back.
            if (n <= 0 || (msg.msg_flags & MSG_TRUNC))
                return TResult::Failed;
            if (from.nl_pid != 0) // only the kernel answers requests
                continue;
            int left = static_cast<int>(n);
            for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); MessageFits(m, left);
                 m = NLMSG_NEXT(m, left)) {
                // An answer to another request number is stepped over; `continue` still runs
                // NLMSG_NEXT.
                if (m->nlmsg_seq != FSeq)
                    continue;
                // Looked at before the message type, because the closing message may carry the
                // flag too. Reading goes on to the end and the result is reported there.
                if (m->nlmsg_flags & NLM_F_DUMP_INTR)
                    interrupted = true;
                if (m->nlmsg_type == NLMSG_DONE)
                    return interrupted ? TResult::Interrupted : TResult::Ok;
                if (m->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                    // An error message with code 0 is a plain acknowledgement and counts as
                    // success; a shorter one than nlmsgerr has no code to read.
                    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error != 0)
                        return TResult::Failed;
                    return TResult::Ok;
                }
                onMessage(*m);
                if (!dump)
                    return TResult::Ok;
            }
        }
    }

private:
    int FFd = -1;
    uint32_t FSeq = 0;
};

// A dump, repeated when the kernel reports that the table changed while it was read.
bool Dump(uint16_t type, const void* body, size_t bodyLen, const std::function<void()>& reset,
          const std::function<void(const nlmsghdr&)>& onMessage) {
    // Each attempt has a new socket, so leftovers of an abandoned dump cannot mix with the next
    // one.
    for (int attempt = 0; attempt < DumpRetries; ++attempt) {
        TRtSocket s;
        if (!s.Ok())
            return false;
        // Drops the rows of an interrupted attempt; without it they would appear twice.
        reset();
        const TRtSocket::TResult r = s.Request(type, NLM_F_DUMP, body, bodyLen, onMessage);
        if (r == TRtSocket::TResult::Ok)
            return true;
        if (r == TRtSocket::TResult::Failed)
            return false;
    }
    // The table changed during every attempt. The caller's container still holds the rows of the
    // last one, so the result must be checked before using them.
    return false;
}

// Calls `f(type, data, length)` for every attribute after a message's fixed header.
template <class F> void ForEachAttr(const nlmsghdr& h, size_t fixedLen, F&& f) {
    const size_t header = NLMSG_LENGTH(fixedLen);
    if (h.nlmsg_len < header)
        return;
    // What follows the aligned header is attributes: a 100-byte link message has 16 bytes of
    // netlink header and 16 of ifinfomsg, which leaves 68.
    int left = static_cast<int>(h.nlmsg_len - NLMSG_ALIGN(header));
    auto* a =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&h) + NLMSG_ALIGN(header));
    for (; RTA_OK(a, left); a = RTA_NEXT(a, left))
        f(a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
}

bool IsWanType(unsigned type, unsigned flags) {
    // The flag decides alone, whatever the link type; without it, only the types listed below
    // count, and Ethernet gives false.
    if (flags & IFF_POINTOPOINT)
        return true;
    switch (type) {
    case ARPHRD_PPP:
    case ARPHRD_NONE:
    case ARPHRD_RAWIP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_SIT:
        return true;
    default:
        return false;
    }
}

struct TLink {
    TIfRow Row;
    TMacAddress Mac{};
    bool Loopback = false;
};

// Reads one RTM_NEWLINK message; false when it is not a link message.
bool ParseLink(const nlmsghdr& h, TLink& link) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    // Starts from defaults, so an attribute the kernel leaves out reads as zero, empty or false
    // and not as a value from an earlier message.
    link = TLink{};
    link.Row.IfIndex = ifi->ifi_index;
    link.Row.IsWAN = IsWanType(ifi->ifi_type, ifi->ifi_flags);
    link.Loopback = (ifi->ifi_flags & IFF_LOOPBACK) || ifi->ifi_type == ARPHRD_LOOPBACK;
    // The attributes may come in either order: once the 64-bit counters are in, the 32-bit ones,
    // which wrap at 4 GiB, must not replace them.
    bool have64 = false;
    ForEachAttr(h, sizeof(ifinfomsg), [&](unsigned type, const void* data, size_t len) {
        switch (type) {
        case IFLA_IFNAME:
            link.Row.Name = QString::fromUtf8(
                static_cast<const char*>(data),
                static_cast<qsizetype>(strnlen(static_cast<const char*>(data), len)));
            break;
        case IFLA_ADDRESS:
            // Other lengths, such as the 4-byte address of an IPv4 tunnel, leave Mac all zero.
            if (len == link.Mac.size())
                std::memcpy(link.Mac.data(), data, len);
            break;
        case IFLA_MASTER:
            if (len >= sizeof(uint32_t)) {
                uint32_t master = 0;
                std::memcpy(&master, data, sizeof master);
                link.Row.Enslaved = master != 0;
            }
            break;
        case IFLA_LINK_NETNSID:
            // The other end of this link lives in another network namespace.
            link.Row.PeerElsewhere = true;
            break;
        case IFLA_LINKINFO: {
            // Nested: IFLA_INFO_KIND names the driver of a virtual link (none: physical).
            int left = static_cast<int>(len);
            for (auto* a = static_cast<const rtattr*>(data); RTA_OK(a, left); a = RTA_NEXT(a, left))
                if (a->rta_type == IFLA_INFO_KIND)
                    link.Row.Kind = QString::fromLatin1(
                        static_cast<const char*>(RTA_DATA(a)),
                        static_cast<qsizetype>(
                            strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a))));
            break;
        }
        case IFLA_STATS64:
            // The size check guards the copy, and memcpy is used because attributes are aligned to
            // 4 bytes only, less than 64-bit fields may need.
            if (len >= sizeof(rtnl_link_stats64)) {
                rtnl_link_stats64 s;
                std::memcpy(&s, data, sizeof s);
                link.Row.InOctets = s.rx_bytes;
                link.Row.OutOctets = s.tx_bytes;
                link.Row.InPackets = s.rx_packets;
                link.Row.OutPackets = s.tx_packets;
                have64 = true;
            }
            break;
        case IFLA_STATS:
            if (!have64 && len >= sizeof(rtnl_link_stats)) {
                rtnl_link_stats s;
                std::memcpy(&s, data, sizeof s);
                link.Row.InOctets = s.rx_bytes;
                link.Row.OutOctets = s.tx_bytes;
                link.Row.InPackets = s.rx_packets;
                link.Row.OutPackets = s.tx_packets;
            }
            break;
        default:
            break;
        }
    });
    return true;
}

bool ReadLinks(std::vector<TLink>& links) {
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    const bool ok = Dump(
        RTM_GETLINK, &request, sizeof request, [&] { links.clear(); },
        [&](const nlmsghdr& h) {
            TLink link;
            if (ParseLink(h, link))
                links.push_back(std::move(link));
        });
    // Gives the ascending index order that the interface promises for ReadTable.
    std::sort(links.begin(), links.end(),
              [](const TLink& a, const TLink& b) { return a.Row.IfIndex < b.Row.IfIndex; });
    return ok;
}

// One next hop; Gateway stays in network byte order, and a lower Priority is preferred.
struct TDefaultRoute {
    int IfIndex = 0;
    uint32_t Gateway = 0;
    uint32_t Priority = 0;
};

// IPv4 default routes of the main table with a gateway, one per next hop.
bool ReadDefaultRoutes(std::vector<TDefaultRoute>& routes) {
    rtmsg request{};
    request.rtm_family = AF_INET;
    const bool ok = Dump(
        RTM_GETROUTE, &request, sizeof request, [&] { routes.clear(); },
        [&](const nlmsghdr& h) {
            if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
            // A destination prefix of length 0 is what makes a route the default one; blackhole,
            // unreachable and similar types are left out.
            if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)
                return;
            // The header field has 8 bits, so a table number such as 1000 comes only in RTA_TABLE,
            // which overrides it below.
            uint32_t table = rt->rtm_table;
            TDefaultRoute single;
            // A route with several next hops fills `hops`; one with a single next hop fills
            // `single`, which also holds the priority for either form.
            std::vector<TDefaultRoute> hops;
            ForEachAttr(h, sizeof(rtmsg), [&](unsigned type, const void* data, size_t len) {
                if (type == RTA_TABLE && len >= 4)
                    std::memcpy(&table, data, 4);
                else if (type == RTA_GATEWAY && len == 4)
                    std::memcpy(&single.Gateway, data, 4);
                else if (type == RTA_OIF && len >= 4)
                    std::memcpy(&single.IfIndex, data, 4);
                else if (type == RTA_PRIORITY && len >= 4)
                    std::memcpy(&single.Priority, data, 4);
                else if (type == RTA_MULTIPATH) {
                    auto* nh = static_cast<const rtnexthop*>(data);
                    int left = static_cast<int>(len);
                    while (RTNH_OK(nh, left)) {
                        TDefaultRoute hop;
                        hop.IfIndex = nh->rtnh_ifindex;
                        // The attributes of a hop follow its 8-byte header: with rtnh_len 16, 8
                        // bytes are left, just one IPv4 gateway attribute.
                        int attrLeft = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
                        for (auto* a = RTNH_DATA(nh); RTA_OK(a, attrLeft);
                             a = RTA_NEXT(a, attrLeft))
                            if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4)
                                std::memcpy(&hop.Gateway, RTA_DATA(a), 4);
                        hops.push_back(hop);
                        left -= RTNH_ALIGN(nh->rtnh_len);
                        nh = RTNH_NEXT(nh);
                    }
                }
            });
            if (table != RT_TABLE_MAIN)
                return;
            if (hops.empty())
                hops.push_back(single);
            for (TDefaultRoute& hop : hops) {
                // Set only after the walk, as the priority may come after the hops in the message.
                hop.Priority = single.Priority;
                // A hop without a gateway (a directly attached link) has nothing to resolve and is
                // dropped.
                if (hop.Gateway != 0 && hop.IfIndex > 0)
                    routes.push_back(hop);
            }
        });
    // Stable, so routes of equal priority keep the kernel's order; a route without a priority has
    // 0 and comes first.
    std::stable_sort(
        routes.begin(), routes.end(),
        [](const TDefaultRoute& a, const TDefaultRoute& b) { return a.Priority < b.Priority; });
    return ok;
}

} // namespace

bool TNetlinkSource::Available() {
    // Shows only that a socket can be opened and bound; a later read can still fail.
    return TRtSocket().Ok();
}

bool TNetlinkSource::ReadTable(std::vector<TIfRow>& rows) {
    std::vector<TLink> links;
    if (!ReadLinks(links))
        return false;
    // Reached only after a complete read, so on failure the caller keeps its former rows.
    rows.clear();
    for (TLink& link : links)
        if (!link.Loopback)
            rows.push_back(std::move(link.Row));
    return true;
}

bool TNetlinkSource::ReadEntry(int ifIndex, TIfRow& row) {
    // Kernel indexes start at 1; an index of 0 would not name an interface.
    if (ifIndex <= 0)
        return false;
    TRtSocket s;
    if (!s.Ok())
        return false;
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    request.ifi_index = ifIndex;
    TLink link;
    bool found = false;
    // Without the dump flag the kernel answers with one message: the link, or an error when the
    // index is gone.
    const auto r = s.Request(RTM_GETLINK, 0, &request, sizeof request, [&](const nlmsghdr& h) {
        found = ParseLink(h, link) && link.Row.IfIndex == ifIndex;
    });
    if (r != TRtSocket::TResult::Ok || !found || link.Loopback)
        return false;
    row = std::move(link.Row);
    return true;
}

bool TNetlinkSource::ReadAdapters(std::vector<TOsAdapter>& adapters) {
    std::vector<TLink> links;
    std::vector<TDefaultRoute> routes;
    if (!ReadLinks(links))
        return false;
    // The result is ignored on purpose, since names and hardware addresses are useful without
    // routes.
    ReadDefaultRoutes(routes); // no routes: adapters without gateways
    adapters.clear();
    for (const TLink& link : links) {
        if (link.Loopback)
            continue;
        TOsAdapter a;
        a.IfIndex = link.Row.IfIndex;
        a.Name = a.Description = link.Row.Name;
        a.Mac = link.Mac;
        // Routes come sorted by priority, so the preferred gateway is first; one reached by two
        // routes with priorities 100 and 600 is listed once, in the place of the first.
        for (const TDefaultRoute& r : routes)
            if (r.IfIndex == a.IfIndex &&
                std::find(a.Gateways.begin(), a.Gateways.end(), r.Gateway) == a.Gateways.end())
                a.Gateways.push_back(r.Gateway);
        adapters.push_back(std::move(a));
    }
    return true;
}

bool TNetlinkSource::ReadArpTable(std::vector<TArpRow>& rows) {
    ndmsg request{};
    request.ndm_family = AF_INET;
    return Dump(
        RTM_GETNEIGH, &request, sizeof request, [&] { rows.clear(); },
        [&](const nlmsghdr& h) {
            if (h.nlmsg_type != RTM_NEWNEIGH || h.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
                return;
            const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(&h));
            if (nd->ndm_family != AF_INET)
                return;
            TArpRow row;
            row.IfIndex = nd->ndm_ifindex;
            bool haveAddress = false;
            ForEachAttr(h, sizeof(ndmsg), [&](unsigned type, const void* data, size_t len) {
                if (type == NDA_DST && len == 4) {
                    std::memcpy(&row.Address, data, 4);
                    haveAddress = true;
                } else if (type == NDA_LLADDR) {
                    // A 6-byte address leaves the last two bytes zero, and one longer than 8 bytes
                    // is cut to fit.
                    std::memcpy(row.PhysAddr.data(), data, std::min(len, row.PhysAddr.size()));
                }
            });
            // An entry without a hardware address, such as an unresolved neighbour, is kept with
            // PhysAddr all zero.
            if (haveAddress)
                rows.push_back(row);
        });
}

void TNetlinkSource::SendEcho(uint32_t address, int timeoutMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    // An unprivileged ICMP socket where the system allows one (net.ipv4.ping_group_range).
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        std::array<uint8_t, sizeof(icmphdr) + EchoDataSize> packet{};
        auto* icmp = reinterpret_cast<icmphdr*>(packet.data());
        icmp->type = ICMP_ECHO;
        // Identifier and checksum stay zero because the kernel fills them in for this kind of
        // socket.
        icmp->un.echo.sequence = htons(1);
        for (int i = 0; i < EchoDataSize; ++i)
            packet[sizeof(icmphdr) + i] = static_cast<uint8_t>('a' + i % 23);
        if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) > 0) {
                std::array<uint8_t, 256> reply;
                (void)recv(fd, reply.data(), reply.size(), 0);
            }
        }
        close(fd);
        // The UDP way below is only for systems that refuse the ICMP socket; a failed send or a
        // missing answer ends here too.
        return;
    }
    // Otherwise any datagram to the gateway makes the system resolve its hardware address.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return;
    to.sin_port = htons(DiscardPort);
    const std::array<uint8_t, EchoDataSize> data{};
    (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

void TNetlinkSource::Pause(int ms) {
    if (ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part must stay below one second.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // A signal cuts the sleep short and leaves the remaining time in `t`, so the next round sleeps
    // only the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace skv
