// Constants and small value types shared by the capture core: direction and protocol bits,
// service classes, TCP flags, the core's fixed limits and the traffic counters.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skv::capture {

using LinkAddress = std::array<uint8_t, 6>;
// An IPv6 address in network order (the bytes as on the wire), so that comparing two arrays
// compares the addresses as 128-bit numbers.
using Ipv6Address = std::array<uint8_t, 16>;

// Direction of a frame relative to this machine. Exactly one flag is set on arrival; a foreign
// TCP or UDP frame may gain DIR_IN or DIR_OUT when its local side is chosen.
inline constexpr uint8_t DIR_IN = 0x01;
inline constexpr uint8_t DIR_OUT = 0x02;
inline constexpr uint8_t DIR_FOREIGN = 0x04;
inline constexpr uint8_t DIR_IN_BROADCAST = 0x08;
inline constexpr uint8_t DIR_OUT_BROADCAST = 0x10;
inline constexpr uint8_t DIR_ALL = 0x1F;

// Protocol bits of a classified frame and of a rule's protocol mask.
inline constexpr uint8_t PROTO_ICMP = 0x01;
inline constexpr uint8_t PROTO_TCP = 0x02;
inline constexpr uint8_t PROTO_UDP = 0x04;
inline constexpr uint8_t PROTO_ARP = 0x08;
inline constexpr uint8_t PROTO_ALL = 0x0F;

// Byte 13 of the TCP header.
inline constexpr uint8_t TCP_FIN = 0x01;
inline constexpr uint8_t TCP_SYN = 0x02;
inline constexpr uint8_t TCP_RST = 0x04;
inline constexpr uint8_t TCP_PSH = 0x08;
inline constexpr uint8_t TCP_ACK = 0x10;
inline constexpr uint8_t TCP_URG = 0x20;

// Service classes: the application service a frame belongs to.
namespace service {
inline constexpr uint8_t Any = 0;
inline constexpr uint8_t Http = 1;
inline constexpr uint8_t Https = 2;
inline constexpr uint8_t Ftp = 3;
inline constexpr uint8_t Pop3 = 4;
inline constexpr uint8_t Smtp = 5;
inline constexpr uint8_t Nntp = 6;
inline constexpr uint8_t Netbios = 7;
inline constexpr uint8_t Domain = 8;
inline constexpr uint8_t Rtsp = 9;
inline constexpr uint8_t Imap = 10;
inline constexpr uint8_t Irc = 11;
inline constexpr uint8_t Mms = 12;
inline constexpr uint8_t NotDetected = 255;

// The short names of the classes Http..Mms, indexed by class; empty for Any.
inline constexpr const char* kShortNames[] = {"",     "http", "https",   "ftp",    "pop3",
                                              "smtp", "nntp", "netbios", "domain", "rtsp",
                                              "imap", "irc",  "mms"};
// The class's short name, or nullptr for Any, NotDetected and unknown classes.
inline constexpr const char* ShortName(uint8_t serviceClass) {
    return serviceClass >= Http && serviceClass <= Mms ? kShortNames[serviceClass] : nullptr;
}
} // namespace service

// Frame layout and the parser's reach.
inline constexpr uint32_t kLinkHeaderLength = 14;
inline constexpr uint32_t kMinIpv4FrameLength = 34;
// The link header and the fixed 40-byte IPv6 header.
inline constexpr uint32_t kMinIpv6FrameLength = 54;
// Extension headers walked before an IPv6 packet's protocol is given up as unknown.
inline constexpr int kMaxIpv6ExtensionHeaders = 8;
inline constexpr uint32_t kMaxInspectedBytes = 512 + 16;

// Connection tracking. The 113 chains fix the order in which connections are listed.
inline constexpr size_t kConnectionChains = 113;
// Connections tracked per adapter unless the machine settings say otherwise; beyond the
// limit a new connection is counted under its port class without being remembered.
inline constexpr size_t kDefaultMaxConnections = 65536;
// The largest limit a setting can ask for (slot numbers stay well inside 32 bits).
inline constexpr size_t kMaxConnectionLimit = size_t(1) << 24;
inline constexpr uint8_t kMaxPayloadInspections = 8;
inline constexpr uint32_t kEstablishedIdleTicks = 200;
inline constexpr uint32_t kOtherIdleTicks = 20;

// Shared lists.
inline constexpr size_t kMaxExpectedFlows = 256;
inline constexpr size_t kMaxAdapters = 256;

// Rule list and counter access. A rule beyond kMaxRules is refused like one that finds no
// memory, so no caller can make every frame's matching arbitrarily slow.
inline constexpr size_t kRuleGrowth = 10;
inline constexpr size_t kMaxRules = 4096;
// The most rule entries one adapter's rule index holds (a rule appears once per direction and
// kind of frame it can match, at most 224 times). A rule list beyond it leaves the adapter
// without an index: its frames are offered to every rule, which counts the same.
inline constexpr size_t kMaxRuleIndexEntries = 262144;
inline constexpr size_t kFilterRuleSize = 56;
inline constexpr size_t kCountersRecordSize = 16;
inline constexpr uint32_t kTotalsIndex = 0xFFFF;
inline constexpr uint32_t kRuleRejected = 0xFFFFFFFF;

// The ageing worker: it wakes every kWorkerIdleWait and ages every kIdleWaitsPerAgeing wakes.
inline constexpr std::chrono::milliseconds kWorkerIdleWait{200};
inline constexpr int kIdleWaitsPerAgeing = 150;

// Packets and bytes in each direction; 32-bit deltas that wrap silently.
struct TrafficCounters {
    uint32_t packetsIn = 0;
    uint32_t bytesIn = 0;
    uint32_t packetsOut = 0;
    uint32_t bytesOut = 0;

    void AddIn(uint32_t frameLength) {
        ++packetsIn;
        bytesIn += frameLength;
    }
    void AddOut(uint32_t frameLength) {
        ++packetsOut;
        bytesOut += frameLength;
    }
    bool operator==(const TrafficCounters&) const = default;
};

// Little-endian helpers for the fixed records that cross to the program.
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetLe16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the 16-byte counters record: packets in, bytes in, packets out, bytes out.
inline void EncodeCounters(const TrafficCounters& c, uint8_t* out) {
    PutLe32(out, c.packetsIn);
    PutLe32(out + 4, c.bytesIn);
    PutLe32(out + 8, c.packetsOut);
    PutLe32(out + 12, c.bytesOut);
}

} // namespace skv::capture
