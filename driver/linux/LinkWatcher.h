// Watches the interfaces through rtnetlink: an initial dump of every link, of the IPv4
// addresses and of the IPv4 default routes, then their changes as they happen. A lost
// notification (a full socket buffer) leads to new dumps, after which links that were not in
// them are reported gone. Only a real change is reported: the lifetime refresh of an address
// that every DHCP renewal sends repeats what is known and reports nothing, and IPv6 addresses
// (router advertisements refresh them every few seconds) are none of the program's business.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>

namespace skv::zetox {

struct LinkInfo {
    int index = 0;
    std::string name;
    uint16_t type = 0;  // ARPHRD_*
    uint32_t flags = 0; // IFF_*
    std::array<uint8_t, 6> address{};
    bool hasAddress = false;
    int master = 0; // the bridge or bond this link is a port of (its traffic shows there)
};

// One IPv4 address of an interface.
struct AddressInfo {
    int index = 0;
    uint32_t address = 0; // network byte order
    uint8_t prefix = 0;
    auto operator<=>(const AddressInfo&) const = default;
};

// One next hop of an IPv4 default route of the main table.
struct RouteInfo {
    int index = 0;
    uint32_t gateway = 0; // network byte order; 0 for a route without one (ppp)
    uint32_t priority = 0;
    auto operator<=>(const RouteInfo&) const = default;
};

struct LinkEvents {
    std::function<void(const LinkInfo&)> linkChanged; // new or changed, up or down
    std::function<void(int index)> linkGone;
    // The IPv4 addresses or default routes differ from those known before.
    std::function<void()> addressChanged;
    // After each dump of the links; first is true once, for the dump made at start.
    std::function<void(bool first)> dumpDone;
};

// Each address and default route a message names, as it is parsed; present is false for a
// removal. The watcher decides from these whether anything changed.
struct AddressEvents {
    std::function<void(const AddressInfo&, bool present)> addressSeen;
    std::function<void(const RouteInfo&, bool present)> routeSeen;
};

struct NetlinkParse {
    bool dumpDone = false; // the buffer ended a dump
    bool dumpFailed = false;
};

// Walks one buffer of rtnetlink messages, reporting links, IPv4 addresses and IPv4 default
// routes; malformed messages end the walk.
NetlinkParse ParseRouteMessages(std::span<const uint8_t> bytes, const LinkEvents& events,
                                const AddressEvents& seen = {});

class LinkWatcher {
public:
    explicit LinkWatcher(LinkEvents events);
    ~LinkWatcher();
    LinkWatcher(const LinkWatcher&) = delete;
    LinkWatcher& operator=(const LinkWatcher&) = delete;

    // Opens the socket, joins the link and address groups and asks for the first dump;
    // answers 0 or an errno.
    int Open();
    int Fd() const { return fd_; }
    // Reads everything waiting on the socket.
    void OnReadable();

    enum class DumpKind { Links, Addresses, Routes };
    // A dump has been asked for: the next end of a dump compares what it showed with what
    // is known; missing links are reported gone, differing addresses or routes changed.
    void BeginDump(DumpKind kind = DumpKind::Links);
    // One buffer of messages as read from the socket.
    void Feed(std::span<const uint8_t> bytes);

private:
    bool RequestDump(DumpKind kind);
    void FinishDump();
    void FinishLinkDump();
    template <class Key> void Apply(std::set<Key>& known, const Key& key, bool present);

    LinkEvents events_;  // as given
    LinkEvents tracked_; // the same, keeping known_ and dumped_ up to date
    AddressEvents seen_; // keeps the known addresses and routes
    int fd_ = -1;
    uint32_t sequence_ = 0;
    bool dumping_ = false;
    DumpKind dumpKind_ = DumpKind::Links;
    bool resyncWanted_ = false;
    bool firstDumpDone_ = false;
    std::set<int> dumped_; // links seen by the running dump
    std::set<int> known_;  // links reported and not gone
    std::set<AddressInfo> addresses_, dumpedAddresses_;
    std::set<RouteInfo> routes_, dumpedRoutes_;
    // The first dump of each only learns what is there: nothing changed.
    bool addressesKnown_ = false;
    bool routesKnown_ = false;
};

} // namespace skv::zetox
