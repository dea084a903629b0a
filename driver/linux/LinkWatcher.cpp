#include "driver/linux/LinkWatcher.h"
#include "driver/linux/NetlinkMessage.h"

#include "driver/linux/Log.h"

#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace skv::zetox {

namespace {

constexpr int kReceiveBuffer = 1 << 20;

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

} // namespace

NetlinkParse ParseRouteMessages(std::span<const uint8_t> bytes, const LinkEvents& events) {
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
            if (events.addressChanged)
                events.addressChanged();
            break;
        default:
            break;
        }
    }
    return result;
}

LinkWatcher::LinkWatcher(LinkEvents events) : events_(std::move(events)) {
    tracked_.linkChanged = [this](const LinkInfo& link) {
        known_.insert(link.index);
        if (dumping_)
            dumped_.insert(link.index);
        if (events_.linkChanged)
            events_.linkChanged(link);
    };
    tracked_.linkGone = [this](int index) {
        known_.erase(index);
        if (events_.linkGone)
            events_.linkGone(index);
    };
    tracked_.addressChanged = [this] {
        if (events_.addressChanged)
            events_.addressChanged();
    };
}

LinkWatcher::~LinkWatcher() {
    if (fd_ >= 0)
        ::close(fd_);
}

int LinkWatcher::Open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0)
        return errno;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errno;
    return RequestDump() ? 0 : errno;
}

bool LinkWatcher::RequestDump() {
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return false;
    BeginDump();
    return true;
}

void LinkWatcher::BeginDump() {
    dumping_ = true;
    dumped_.clear();
}

void LinkWatcher::Feed(std::span<const uint8_t> bytes) {
    const auto parsed = ParseRouteMessages(bytes, tracked_);
    if (!dumping_)
        return;
    if (parsed.dumpFailed) {
        // Nothing to compare against: no link is taken for gone.
        LogMessage("reading the links failed");
        dumped_ = known_;
    }
    if (parsed.dumpDone || parsed.dumpFailed)
        FinishDump();
}

void LinkWatcher::FinishDump() {
    dumping_ = false;
    // Links that the dump no longer shows went away while notifications were lost.
    std::vector<int> gone;
    for (int index : known_)
        if (!dumped_.count(index))
            gone.push_back(index);
    for (int index : gone)
        tracked_.linkGone(index);
    const bool first = !firstDumpDone_;
    firstDumpDone_ = true;
    if (events_.dumpDone)
        events_.dumpDone(first);
    if (resyncWanted_) {
        resyncWanted_ = false;
        RequestDump();
    }
}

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
                if (dumping_)
                    resyncWanted_ = true;
                else
                    RequestDump();
                continue;
            }
            return; // EAGAIN, or nothing more to read
        }
        if (from.nl_pid != 0)
            continue; // only the kernel speaks here
        Feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    }
}

} // namespace skv::zetox
