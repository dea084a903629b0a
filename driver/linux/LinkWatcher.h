// Watches the interfaces through rtnetlink: an initial dump of every link, then link and
// address changes as they happen. A lost notification (a full socket buffer) leads to a new
// dump, after which links that were not in it are reported gone.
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

struct LinkEvents {
    std::function<void(const LinkInfo&)> linkChanged; // new or changed, up or down
    std::function<void(int index)> linkGone;
    std::function<void()> addressChanged; // an IP address came or went
    // After each dump; first is true once, for the dump made at start.
    std::function<void(bool first)> dumpDone;
};

struct NetlinkParse {
    bool dumpDone = false; // the buffer ended a dump
    bool dumpFailed = false;
};

// Walks one buffer of rtnetlink messages, reporting links and address changes; malformed
// messages end the walk.
NetlinkParse ParseRouteMessages(std::span<const uint8_t> bytes, const LinkEvents& events);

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

    // A dump has been asked for: the next end of a dump compares the links it showed with
    // those known, and reports the missing ones gone.
    void BeginDump();
    // One buffer of messages as read from the socket.
    void Feed(std::span<const uint8_t> bytes);

private:
    bool RequestDump();
    void FinishDump();

    LinkEvents events_;  // as given
    LinkEvents tracked_; // the same, keeping known_ and dumped_ up to date
    int fd_ = -1;
    uint32_t sequence_ = 0;
    bool dumping_ = false;
    bool resyncWanted_ = false;
    bool firstDumpDone_ = false;
    std::set<int> dumped_; // links seen by the running dump
    std::set<int> known_;  // links reported and not gone
};

} // namespace skv::zetox
