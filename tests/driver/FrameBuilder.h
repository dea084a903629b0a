// Hand-made Ethernet frames for the capture core's tests.
#pragma once

#include "driver/CaptureTypes.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace skv::capture::test {

using Bytes = std::vector<uint8_t>;

// Builds Ethernet frames from the inside out: a TCP or UDP segment becomes the payload of an IPv4
// packet, which becomes the payload of a frame. IPv4 addresses stay host-order numbers with the
// first octet on top, Ip(10, 0, 0, 1) being 0x0A000001, and turn big-endian when written. Header
// fields that no builder fills in, checksums among them, stay zero. Frames come out at their
// natural length unless passed through Padded.
inline constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

inline constexpr LinkAddress kOwnMac{0x02, 0, 0, 0, 0, 0x01};
inline constexpr LinkAddress kPeerMac{0x02, 0, 0, 0, 0, 0x02};
inline constexpr LinkAddress kOtherMac{0x02, 0, 0, 0, 0, 0x03};
inline constexpr LinkAddress kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Endpoint {
    LinkAddress mac;
    uint32_t ip;
    uint16_t port = 0;
};

// Overwrites bytes in place; the buffer must already reach at + 2, as nothing is checked or grown.
inline void PutBe16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void PutBe32(Bytes& b, size_t at, uint32_t v) {
    PutBe16(b, at, uint16_t(v >> 16));
    PutBe16(b, at + 2, uint16_t(v));
}

inline Bytes Ethernet(const LinkAddress& dst, const LinkAddress& src, uint16_t etherType,
                      const Bytes& payload) {
    Bytes f(14);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    PutBe16(f, 12, etherType);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// An IPv4 packet with a 20-byte header (or longer, with options of zeros).
inline Bytes Ipv4(uint32_t src, uint32_t dst, uint8_t protocol, const Bytes& payload,
                  uint16_t fragment = 0, uint8_t headerWords = 5) {
    // headerWords must be 5 to 15: fewer leaves no room for the addresses, more spills out of the
    // low nibble of byte 0. Six gives 24 bytes and 0x46.
    Bytes p(size_t(headerWords) * 4);
    p[0] = uint8_t(0x40 | headerWords);
    PutBe16(p, 2, uint16_t(p.size() + payload.size()));
    // Written as it comes: flags in the top three bits, offset in units of eight bytes below.
    PutBe16(p, 6, fragment);
    p[8] = 64;
    p[9] = protocol;
    PutBe32(p, 12, src);
    PutBe32(p, 16, dst);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes TcpSegment(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes& payload) {
    Bytes t(20);
    PutBe16(t, 0, sport);
    PutBe16(t, 2, dport);
    // Header length in 32-bit words, in the upper nibble: payload starts at byte 20.
    t[12] = 5 << 4;
    t[13] = flags;
    t.insert(t.end(), payload.begin(), payload.end());
    return t;
}

inline Bytes UdpDatagram(uint16_t sport, uint16_t dport, const Bytes& payload) {
    Bytes u(8);
    PutBe16(u, 0, sport);
    PutBe16(u, 2, dport);
    PutBe16(u, 4, uint16_t(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

inline Bytes TcpFrame(const Endpoint& from, const Endpoint& to, uint8_t flags,
                      const Bytes& payload = {}) {
    return Ethernet(to.mac, from.mac, 0x0800,
                    Ipv4(from.ip, to.ip, 6, TcpSegment(from.port, to.port, flags, payload)));
}
inline Bytes TcpFrame(const Endpoint& from, const Endpoint& to, uint8_t flags,
                      std::string_view payload) {
    return TcpFrame(from, to, flags, Text(payload));
}

inline Bytes UdpFrame(const Endpoint& from, const Endpoint& to, const Bytes& payload = {}) {
    return Ethernet(to.mac, from.mac, 0x0800,
                    Ipv4(from.ip, to.ip, 17, UdpDatagram(from.port, to.port, payload)));
}

inline Bytes IcmpFrame(const Endpoint& from, const Endpoint& to) {
    return Ethernet(to.mac, from.mac, 0x0800, Ipv4(from.ip, to.ip, 1, Bytes(8)));
}

// Only the EtherType marks it as ARP; the body is 28 zero bytes, the size of an ARP packet for
// IPv4.
inline Bytes ArpFrame(const LinkAddress& src) {
    return Ethernet(kBroadcastMac, src, 0x0806, Bytes(28));
}

// Pads a frame to the 60-byte minimum of the wire, as a receiving interface shows it.
inline Bytes Padded(Bytes f) {
    // The IPv4 total length stays as it was, so the added zeros lie outside the packet: a 54-byte
    // SYN gains six.
    if (f.size() < 60)
        f.resize(60, 0);
    return f;
}

} // namespace skv::capture::test
