/*
 * Finds out whether an interface is wireless and, if so, its access point and signal level.
 * SystemWireless::Query asks nl80211 over generic netlink first and turns to the older wireless
 * extensions only when that family cannot be used. The nl80211 path looks up the family number,
 * checks the interface and then dumps its stations; all three exchanges share one deadline, which
 * ReceiveBefore enforces. The two parsers work on plain bytes and text and need no socket.
 */
#include "driver/linux/Wireless.h"
#include "driver/linux/NetlinkMessage.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace skv::zetox {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up to a multiple of 4, the alignment of netlink attributes: 6 becomes 8, and 8 stays 8.
constexpr size_t Align4(size_t n) {
    return (n + 3) & ~size_t(3);
}

// Walks netlink attributes: f(type, payload).
template <class F> void ForEachAttribute(std::span<const uint8_t> bytes, F&& f) {
    size_t at = 0;
    while (at + sizeof(nlattr) <= bytes.size()) {
        nlattr a;
        std::memcpy(&a, bytes.data() + at, sizeof a);
        // A length shorter than the header would keep the walk from advancing properly (0 would
        // loop forever), and one past the end would read outside the span; both end the walk.
        if (a.nla_len < sizeof(nlattr) || at + a.nla_len > bytes.size())
            return;
        // The mask removes the nested and byte-order flags, which share the field with the type.
        f(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK),
          bytes.subspan(at + sizeof(nlattr), a.nla_len - sizeof(nlattr)));
        // The last attribute may come without its padding; at then lands past the end and the loop
        // condition stops the walk.
        at += Align4(a.nla_len);
    }
}

void AppendAttribute(std::vector<uint8_t>& out, uint16_t type, const void* data, size_t size) {
    // The stored length leaves out the padding: 2 bytes of data give a length of 6 in 8 bytes of
    // space, the last two zeroed by the resize.
    nlattr a{static_cast<uint16_t>(sizeof(nlattr) + size), type};
    const size_t at = out.size();
    out.resize(at + Align4(a.nla_len), 0);
    std::memcpy(out.data() + at, &a, sizeof a);
    std::memcpy(out.data() + at + sizeof a, data, size);
}

// A generic-netlink conversation with the kernel, every wait bounded by one deadline.
class GenericNetlink {
public:
    // A failed socket call shows only through Valid, which has to be checked before the first
    // Exchange.
    explicit GenericNetlink(Clock::time_point deadline) : deadline_(deadline) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    }
    ~GenericNetlink() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Valid() const { return fd_ >= 0; }

    // Sends one request and passes the attributes of each answer to f. Answers 0, the
    // kernel's errno, or ETIMEDOUT.
    template <class F>
    int Exchange(uint16_t family, uint8_t command, uint16_t flags,
                 const std::vector<uint8_t>& attributes, F&& f) {
        // Netlink header, generic header, then attributes: 16 + 4 + 8 = 28 bytes for a request
        // that carries just an interface index.
        std::vector<uint8_t> message(NLMSG_LENGTH(GENL_HDRLEN) + attributes.size());
        auto* h = reinterpret_cast<nlmsghdr*>(message.data());
        h->nlmsg_len = static_cast<uint32_t>(message.size());
        h->nlmsg_type = family;
        // The acknowledgement is what ends a plain request, as an NLMSG_ERROR with error 0 after
        // the answer; without it a successful exchange would wait until the deadline. A dump ends
        // with NLMSG_DONE instead.
        h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        h->nlmsg_seq = ++sequence_;
        auto* g = static_cast<genlmsghdr*>(NLMSG_DATA(h));
        g->cmd = command;
        g->version = 1;
        std::memcpy(message.data() + NLMSG_LENGTH(GENL_HDRLEN), attributes.data(),
                    attributes.size());
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return errno;

        std::vector<uint8_t> buffer(1 << 15);
        for (;;) {
            const long n = ReceiveBefore(fd_, buffer, deadline_);
            if (n < 0)
                return errno;
            int length = static_cast<int>(n);
            for (auto* r = reinterpret_cast<const nlmsghdr*>(buffer.data());
                 NetlinkMessageFits(r, length); r = NLMSG_NEXT(r, length)) {
                // Skips what is left over from an earlier exchange on the same socket.
                if (r->nlmsg_seq != sequence_)
                    continue;
                if (r->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (r->nlmsg_type == NLMSG_ERROR) {
                    if (r->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return EPROTO;
                    // The kernel stores errors negated, so -ENODEV comes back as ENODEV and a
                    // plain acknowledgement as 0.
                    return -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
                }
                if (r->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN))
                    continue;
                const auto* payload = static_cast<const uint8_t*>(NLMSG_DATA(r)) + GENL_HDRLEN;
                f(std::span<const uint8_t>(payload, r->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN)));
            }
        }
    }

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
    Clock::time_point deadline_;
};

// Missing lets the caller try the wireless extensions; Answered also covers an interface that is
// not wireless; TimedOut leaves the question open.
enum class Nl80211 { Missing, Answered, TimedOut };

// Fills status in stages, so after TimedOut it may be marked wireless without a station; Query
// discards it then.
Nl80211 QueryNl80211(int ifindex, Clock::time_point deadline, WirelessStatus& status) {
    GenericNetlink netlink(deadline);
    if (!netlink.Valid())
        return Nl80211::Missing;
    std::vector<uint8_t> byName;
    // The size includes the closing zero, which the kernel requires in a family name.
    AppendAttribute(byName, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME, sizeof NL80211_GENL_NAME);
    uint16_t family = 0;
    int rc = netlink.Exchange(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, byName,
                              [&](std::span<const uint8_t> attributes) {
                                  ForEachAttribute(attributes, [&](uint16_t type, auto payload) {
                                      if (type == CTRL_ATTR_FAMILY_ID && payload.size() >= 2)
                                          std::memcpy(&family, payload.data(), 2);
                                  });
                              });
    if (rc == ETIMEDOUT)
        return Nl80211::TimedOut;
    // A kernel without nl80211 answers the lookup with an error, and any other failure here is
    // treated alike.
    if (rc != 0 || family == 0)
        return Nl80211::Missing;

    std::vector<uint8_t> byIndex;
    const uint32_t index = static_cast<uint32_t>(ifindex);
    AppendAttribute(byIndex, NL80211_ATTR_IFINDEX, &index, sizeof index);
    rc = netlink.Exchange(family, NL80211_CMD_GET_INTERFACE, 0, byIndex,
                          [](std::span<const uint8_t>) {});
    if (rc == ETIMEDOUT)
        return Nl80211::TimedOut;
    if (rc != 0)
        return Nl80211::Answered; // not an 802.11 interface

    status.wireless = true;
    // A dump may list several stations. The first one with an address wins, and its signal is
    // taken with it so that the two belong together. An error other than a timeout still counts as
    // an answer: wireless, with no access point known.
    rc = netlink.Exchange(family, NL80211_CMD_GET_STATION, NLM_F_DUMP, byIndex,
                          [&](std::span<const uint8_t> attributes) {
                              if (status.bssid)
                                  return;
                              if (const auto station = ParseStationAttributes(attributes)) {
                                  status.bssid = station->address;
                                  status.signal = station->signal;
                              }
                          });
    return rc == ETIMEDOUT ? Nl80211::TimedOut : Nl80211::Answered;
}

// The wireless extensions: /proc/net/wireless for the level, an ioctl for the access point.
WirelessStatus QueryWirelessExtensions(const std::string& name) {
    WirelessStatus status;
    std::ifstream in("/proc/net/wireless");
    std::stringstream text;
    text << in.rdbuf();
    status.signal = ParseProcWirelessLevel(text.str(), name);
    // Being listed with a readable level is what counts as wireless here.
    status.wireless = status.signal.has_value();
    // ifr_name must keep room for a closing zero, so with IFNAMSIZ at 16 a name may have 15
    // characters.
    if (!status.wireless || name.size() >= IFNAMSIZ)
        return status;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return status;
    iwreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIWAP, &request) == 0) {
        std::array<uint8_t, 6> ap{};
        std::memcpy(ap.data(), request.u.ap_addr.sa_data, ap.size());
        // An all-zero address means that no access point is associated.
        if (ap != std::array<uint8_t, 6>{})
            status.bssid = ap;
    }
    ::close(fd);
    // When the ioctl gave no access point, the level describes no connection and is dropped.
    if (!status.bssid)
        status.signal.reset();
    return status;
}

} // namespace

// Works out the time left anew on each round, so interruptions and false wake-ups cannot stretch
// the wait beyond the deadline.
long ReceiveBefore(int fd, std::span<uint8_t> buffer, Clock::time_point deadline) {
    for (;;) {
        // Rounding up makes 0.4 ms left a wait of 1 ms; rounding down would poll with 0 and give
        // up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which
        // still picks up data already waiting.
        const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // The socket itself blocks, so without this flag a message gone since the poll would hang
        // the call past the deadline.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return n;
    }
}

// The attributes may come in any order. A station without an address is refused, while one without
// a signal is still returned.
std::optional<StationInfo> ParseStationAttributes(std::span<const uint8_t> attributes) {
    StationInfo station;
    bool haveAddress = false;
    ForEachAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> payload) {
        if (type == NL80211_ATTR_MAC && payload.size() == station.address.size()) {
            std::memcpy(station.address.data(), payload.data(), payload.size());
            haveAddress = true;
        } else if (type == NL80211_ATTR_STA_INFO) {
            ForEachAttribute(payload, [&](uint16_t inner, std::span<const uint8_t> value) {
                // The level is a signed byte in dBm: 0xC4 is 196 unsigned and reads as -60.
                if (inner == NL80211_STA_INFO_SIGNAL && !value.empty())
                    station.signal = static_cast<int8_t>(value[0]);
            });
        }
    });
    if (!haveAddress)
        return std::nullopt;
    return station;
}

// For "wlan0: 0000 54. -56. -256" and the name wlan0 the answer is -56. Lines without a colon,
// such as the table's headings, are skipped.
std::optional<int32_t> ParseProcWirelessLevel(std::string_view text, std::string_view name) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Advanced before any continue, so each round moves on; without a final newline it ends up
        // past the text and stops the loop.
        at = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view head = line.substr(0, colon);
        while (!head.empty() && head.front() == ' ')
            head.remove_prefix(1);
        // The whole name is compared, so wlan1 does not match wlan10.
        if (head != name)
            continue;
        // status, link quality, level: the level is the third field.
        std::istringstream fields{std::string(line.substr(colon + 1))};
        std::string statusField, quality, level;
        if (!(fields >> statusField >> quality >> level))
            return std::nullopt;
        try {
            size_t used = 0;
            // stol stops at the dot that may follow the number; it throws when there are no digits
            // or the value is out of range, which gives no level.
            const long value = std::stol(level, &used);
            if (used == 0)
                return std::nullopt;
            return static_cast<int32_t>(value);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<WirelessStatus> SystemWireless::Query(int ifindex, const std::string& name,
                                                    std::chrono::milliseconds budget) {
    WirelessStatus status;
    switch (QueryNl80211(ifindex, Clock::now() + budget, status)) {
    case Nl80211::TimedOut:
        // No answer is kept apart from "not wireless", so the caller can tell that the budget ran
        // out.
        return std::nullopt;
    case Nl80211::Answered:
        return status;
    case Nl80211::Missing:
        break;
    }
    return QueryWirelessExtensions(name);
}

} // namespace skv::zetox
