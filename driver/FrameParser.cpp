/*
 * Turns the bytes of one captured frame into a PacketSummary. ClassifyFrame recognises IPv4, IPv6
 * or ARP, locates the transport header, collects addresses, ports and packet end in an IpFrame,
 * and hands TCP and UDP to their own classifiers. Those may rewrite the direction of a frame
 * between two other stations, so the final remote and local sides are chosen after them. Reads go
 * through FrameView, where bytes past the capture are zero, and several checks here lean on that.
 * Nothing is kept here between calls; connections and expected flows live in the caller's
 * TrackerContext.
 */
#include "driver/FrameParser.h"

#include "driver/SecureTransport.h"
#include "driver/ServiceTables.h"

#include <algorithm>
#include <array>

namespace skv::capture {

namespace {

// Leading destination byte pairs that mark a broadcast or multicast frame.
constexpr std::array<std::array<uint8_t, 2>, 6> kGroupAddressPrefixes{{
    {0x01, 0x00},
    {0x09, 0x00},
    {0xAB, 0x00},
    {0xC0, 0x00},
    {0x01, 0x80},
    {0xFF, 0xFF},
}};

constexpr size_t kDestinationOffset = 0;
constexpr size_t kSourceOffset = 6;
constexpr size_t kEtherTypeOffset = 12;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;

// Offsets inside the IPv4 header (from the start of the frame).
constexpr size_t kIpVersionOffset = 14;
constexpr size_t kIpTotalLengthOffset = 16;
constexpr size_t kIpFragmentOffset = 20;
constexpr size_t kIpProtocolOffset = 23;
constexpr size_t kIpSourceOffset = 26;
constexpr size_t kIpDestinationOffset = 30;
// Drops the three flag bits above the 13-bit offset: a packet with only "don't fragment" set
// (0x4000) gives 0 and so counts as unfragmented, and so does the first fragment of a series
// (0x2000), which still carries the transport header.
constexpr uint16_t kFragmentOffsetMask = 0x1FFF;
constexpr uint32_t kMinIpHeaderLength = 20;

// Offsets inside the IPv6 header (from the start of the frame).
constexpr size_t kIpv6PayloadLengthOffset = 18;
constexpr size_t kIpv6NextHeaderOffset = 20;
constexpr size_t kIpv6SourceOffset = 22;
constexpr size_t kIpv6DestinationOffset = 38;

constexpr uint8_t kIpProtoIcmp = 1;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint8_t kIpProtoIcmpv6 = 58;
constexpr uint32_t kUdpHeaderLength = 8;

// IPv6 extension headers: how each gives its length.
//
//   NUMBER  HEADER                LENGTH
//        0  hop-by-hop options    8 × (byte 1 + 1)
//       43  routing               8 × (byte 1 + 1)
//       44  fragment              8; bytes 2-3 hold the offset (upper 13 bits)
//       51  authentication        4 × (byte 1 + 2)
//       60  destination options   8 × (byte 1 + 1)
//      135  mobility              8 × (byte 1 + 1)
//      139  host identity         8 × (byte 1 + 1)
//      140  shim6                 8 × (byte 1 + 1)
constexpr uint8_t kExtFragment = 44;
constexpr uint8_t kExtAuthentication = 51;
constexpr std::array<uint8_t, 6> kExtOptionLike{0, 43, 60, 135, 139, 140};
constexpr uint32_t kFragmentHeaderLength = 8;

// Bytes that were not captured compare as zero, so a cut-off address matches only where the own
// address has zeros too.
bool SameAddress(const FrameView& f, size_t offset, const LinkAddress& a) {
    for (size_t i = 0; i < a.size(); ++i)
        if (f.U8(offset + i) != a[i])
            return false;
    return true;
}

// Keeps the bytes in network order, most significant first, so that comparing two addresses
// element by element in AdjustForeign orders them as numbers.
Ipv6Address ReadIpv6(const FrameView& f, size_t offset) {
    Ipv6Address a{};
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = f.U8(offset + i);
    return a;
}

// The two ends as the frame states them, before anything decides which is local. The fields of the
// other IP version stay 0, and the ports stay 0 unless the protocol is TCP or UDP.
struct Endpoints {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t sourcePort = 0;
    uint32_t destinationPort = 0;
    Ipv6Address source6{};
    Ipv6Address destination6{};
};

// Of two foreign hosts the one with the lower address plays the local side.
uint8_t AdjustForeign(uint8_t direction, const Endpoints& ep, bool ipv6) {
    if (direction != DIR_FOREIGN)
        return direction;
    const bool sourceLower = ipv6 ? ep.source6 <= ep.destination6 : ep.source <= ep.destination;
    return uint8_t(direction | (sourceLower ? DIR_OUT : DIR_IN));
}

// The same two ends seen from this machine, or from the host that AdjustForeign put in its place.
struct Sides {
    uint32_t remote = 0;
    uint32_t local = 0;
    uint32_t remotePort = 0;
    uint32_t localPort = 0;
    Ipv6Address remote6{};
    Ipv6Address local6{};
};

// Received: the source is remote; otherwise the destination is.
Sides ChooseSides(bool received, const Endpoints& ep) {
    Sides s;
    s.remote = received ? ep.source : ep.destination;
    s.local = received ? ep.destination : ep.source;
    s.remotePort = received ? ep.sourcePort : ep.destinationPort;
    s.localPort = received ? ep.destinationPort : ep.sourcePort;
    s.remote6 = received ? ep.source6 : ep.destination6;
    s.local6 = received ? ep.destination6 : ep.source6;
    return s;
}

// What the classifiers need to know about one IP packet. It refers to the caller's FrameInput, so
// it must not outlive the ClassifyFrame call that builds it; that call initialises it by position,
// so the order of the fields matters.
struct IpFrame {
    const FrameInput& input;
    FrameView view;
    bool ipv6 = false;
    uint32_t transport = 0;   // offset of the transport header
    size_t packetEnd = 0;     // where the IP packet ends within the capture
    bool unfragmented = true; // the fragment offset is 0
    Endpoints ep;
};

// The end of the packet as its header gives it, when that lies within the capture and not
// before the transport header; otherwise the end of the capture. Link-layer padding of short
// frames is no application data.
size_t PacketEnd(const FrameView& f, uint32_t transport, uint32_t headerEnd) {
    // With a 20-byte IPv4 header the transport starts at 34. A total length of 40 ends the packet
    // at 54, which cuts 6 padding bytes off a 60-byte capture. A total length of 0 would end it at
    // 14, before the transport header, so the whole capture is used instead.
    if (headerEnd >= transport)
        return std::min<size_t>(f.Size(), headerEnd);
    return f.Size();
}

uint8_t ClassifyTcp(const IpFrame& ip, PacketSummary& s, TrackerContext& ctx) {
    const FrameView& f = ip.view;
    // The upper four bits of byte 12 give the TCP header length in 4-byte words: 5 means 20 bytes,
    // so with the transport at 34 the payload starts at 54. A start equal to the captured size is
    // accepted, because segments without payload matter to the tracking too; a start beyond it
    // leaves the segment untracked.
    const size_t payloadStart = ip.transport + 4u * (f.U8(ip.transport + 12) >> 4);
    if (payloadStart > f.Size())
        return service::Any;
    // Saved first, because the next step may add an in or out flag to the summary's direction
    // while the segment needs both forms.
    const uint8_t arrival = s.direction;
    s.direction = AdjustForeign(s.direction, ip.ep, ip.ipv6);

    const size_t payloadEnd = ip.packetEnd;
    SegmentSummary seg;
    // The comparison keeps the unsigned subtraction from wrapping when the packet ends before its
    // payload would start; the payload is then empty.
    seg.payload =
        f.From(payloadStart).Prefix(payloadEnd > payloadStart ? payloadEnd - payloadStart : 0);
    seg.frameLength = ip.input.frameLength;
    seg.arrivalDirection = arrival;
    // Removes the foreign flag, so a frame between two other stations is tracked by the side
    // AdjustForeign gave it.
    seg.direction = uint8_t(s.direction & (DIR_IN | DIR_OUT));
    seg.tcpFlags = f.U8(ip.transport + 13);
    seg.unfragmented = ip.unfragmented;
    const Sides sides = ChooseSides(seg.direction == DIR_IN, ip.ep);
    seg.remoteAddress = sides.remote;
    seg.localAddress = sides.local;
    seg.remotePort = sides.remotePort;
    seg.localPort = sides.localPort;
    seg.ipv6 = ip.ipv6;
    seg.remoteAddress6 = sides.remote6;
    seg.localAddress6 = sides.local6;
    return TrackSegment(seg, TcpPortClass(ip.ep.sourcePort, ip.ep.destinationPort), ctx);
}

uint8_t ClassifyUdp(const IpFrame& ip, PacketSummary& s, TrackerContext& ctx) {
    // Without expected flows the lookup is skipped, and with it the direction change: a foreign
    // datagram then keeps its bare foreign flag.
    if (!ctx.flows.Empty()) {
        s.direction = AdjustForeign(s.direction, ip.ep, ip.ipv6);
        const Sides sides = ChooseSides((s.direction & (DIR_IN | DIR_OUT)) == DIR_IN, ip.ep);
        // An expected flow is tried before the ports, so a datagram that belongs to one is classed
        // as RTSP whatever its port numbers suggest.
        const ExpectedFlow* flow =
            ip.ipv6 ? ctx.flows.FindMatch(sides.remote6, sides.remotePort, sides.local6,
                                          sides.localPort, service::Rtsp)
                    : ctx.flows.FindMatch(sides.remote, sides.remotePort, sides.local,
                                          sides.localPort, service::Rtsp);
        if (flow != nullptr)
            return service::Rtsp;
    }
    const uint8_t byPort = UdpPortClass(ip.ep.sourcePort, ip.ep.destinationPort);
    if (byPort != service::Any || !ip.unfragmented)
        return byPort;
    // Nothing known by port: QUIC says its service by its first bytes.
    const size_t payloadStart = ip.transport + kUdpHeaderLength;
    // Starts after the 8-byte UDP header, for example at 42 when the transport is at 34, and stops
    // at the packet end so that padding is not examined. Later fragments have already returned
    // above, since they hold no UDP header at this place.
    const FrameView payload =
        ip.view.From(payloadStart)
            .Prefix(ip.packetEnd > payloadStart ? ip.packetEnd - payloadStart : 0);
    return QuicDatagramClass(payload, ip.ep.sourcePort, ip.ep.destinationPort);
}

bool IsIpv4(const FrameInput& input, const FrameView& f) {
    const uint8_t versionByte = f.U8(kIpVersionOffset);
    const uint32_t headerLength = 4u * (versionByte & 0x0F);
    // The frame length is tested first so that the subtraction in the last condition cannot wrap.
    // Length and header size are held against the full frame, not the capture; a capture that ends
    // before the version byte fails because the version reads as 0.
    return input.frameLength >= kMinIpv4FrameLength && f.Be16(kEtherTypeOffset) == kEtherTypeIpv4 &&
           (versionByte >> 4) == 4 && headerLength >= kMinIpHeaderLength &&
           headerLength <= input.frameLength - kLinkHeaderLength;
}

bool IsIpv6(const FrameInput& input, const FrameView& f) {
    return input.frameLength >= kMinIpv6FrameLength && f.Be16(kEtherTypeOffset) == kEtherTypeIpv6 &&
           (f.U8(kIpVersionOffset) >> 4) == 6;
}

} // namespace

uint8_t DecideDirection(FrameView capture, const LinkAddress& ownAddress) {
    const std::array<uint8_t, 2> lead{capture.U8(kDestinationOffset),
                                      capture.U8(kDestinationOffset + 1)};
    const bool fromUs = SameAddress(capture, kSourceOffset, ownAddress);
    const bool group = std::find(kGroupAddressPrefixes.begin(), kGroupAddressPrefixes.end(),
                                 lead) != kGroupAddressPrefixes.end();
    // The group test comes before the own-address tests, so a broadcast sent by this machine
    // becomes an outgoing broadcast and not a plain outgoing frame.
    if (group)
        return fromUs ? DIR_OUT_BROADCAST : DIR_IN_BROADCAST;
    // Tested before the destination, so a frame from this machine to itself counts once, as
    // outgoing.
    if (fromUs)
        return DIR_OUT;
    if (SameAddress(capture, kDestinationOffset, ownAddress))
        return DIR_IN;
    return DIR_FOREIGN;
}

Ipv6Walk WalkIpv6Headers(FrameView f) {
    Ipv6Walk walk;
    // If this byte was not captured it reads as 0, the number of hop-by-hop options; the walk then
    // stops at the capture check below and reports the protocol as unknown.
    uint8_t next = f.U8(kIpv6NextHeaderOffset);
    size_t offset = kLinkHeaderLength + 40;
    for (int passed = 0;; ++passed) {
        const bool optionLike =
            std::find(kExtOptionLike.begin(), kExtOptionLike.end(), next) != kExtOptionLike.end();
        // The first number that is no listed extension header ends the walk. With hop-by-hop
        // options of length byte 0 at 54 and next header 6, the walk moves to 62 and reports TCP
        // there.
        if (!optionLike && next != kExtFragment && next != kExtAuthentication) {
            walk.known = offset <= f.Size();
            walk.protocol = next;
            walk.transport = uint32_t(offset);
            return walk;
        }
        // Each header's own first bytes must be captured; a chain beyond the bound or the
        // capture leaves the protocol unknown.
        if (passed == kMaxIpv6ExtensionHeaders || offset + 2 > f.Size())
            return walk;
        size_t length;
        if (next == kExtFragment) {
            // An offset field outside the capture reads as 0 and leaves the packet marked
            // unfragmented, but the next header then lies past the capture too, so the result is
            // not known anyway.
            length = kFragmentHeaderLength;
            if ((f.Be16(offset + 2) >> 3) != 0)
                walk.unfragmented = false;
        } else if (next == kExtAuthentication) {
            length = 4 * (size_t(f.U8(offset + 1)) + 2);
        } else {
            length = 8 * (size_t(f.U8(offset + 1)) + 1);
        }
        // Must be read before the offset moves on, since the number of the following header is in
        // the first byte of the current one.
        next = f.U8(offset);
        offset += length;
    }
}

PacketSummary ClassifyFrame(const FrameInput& input, bool socketProcessing,
                            TrackerContext& context) {
    // Sizes taken from this view are bounded by the inspection limit as well, so a "whole capture"
    // below may be shorter than what was captured.
    const FrameView f(input.capture, std::min(input.capturedLength, kMaxInspectedBytes));
    PacketSummary s;
    s.direction = input.direction;

    s.ipv4 = IsIpv4(input, f);
    s.ipv6 = !s.ipv4 && IsIpv6(input, f);
    if (!s.ipv4 && !s.ipv6) {
        // For frames that are not IP only the direction, the ARP flag and the protocol bit are
        // set; addresses, ports and service class stay 0.
        s.arp = f.Be16(kEtherTypeOffset) == kEtherTypeArp;
        s.protocol = s.arp ? PROTO_ARP : 0;
        return s;
    }

    IpFrame ip{input, f, false, 0, 0, true, {}};
    uint8_t protocol = 0;
    bool protocolKnown = true;
    if (s.ipv4) {
        // The low four bits count 4-byte words: 5 puts the transport header at 14 + 20 = 34, and
        // options move it further back.
        ip.transport = kLinkHeaderLength + 4u * (f.U8(kIpVersionOffset) & 0x0F);
        ip.ep.source = f.Be32(kIpSourceOffset);
        ip.ep.destination = f.Be32(kIpDestinationOffset);
        protocol = f.U8(kIpProtocolOffset);
        ip.unfragmented = (f.Be16(kIpFragmentOffset) & kFragmentOffsetMask) == 0;
        ip.packetEnd = PacketEnd(f, ip.transport, kLinkHeaderLength + f.Be16(kIpTotalLengthOffset));
    } else {
        ip.ipv6 = true;
        ip.ep.source6 = ReadIpv6(f, kIpv6SourceOffset);
        ip.ep.destination6 = ReadIpv6(f, kIpv6DestinationOffset);
        const Ipv6Walk walk = WalkIpv6Headers(f);
        protocolKnown = walk.known;
        protocol = walk.protocol;
        ip.transport = walk.transport;
        ip.unfragmented = walk.unfragmented;
        const uint32_t payloadLength = f.Be16(kIpv6PayloadLengthOffset);
        // A payload length of 0 announces a jumbogram, whose length the header does not hold.
        ip.packetEnd = payloadLength == 0
                           ? f.Size()
                           : PacketEnd(f, ip.transport, kMinIpv6FrameLength + payloadLength);
    }
    // Other protocols have no ports at this place, so theirs stay 0, as they do when the IPv6 walk
    // failed and its transport offset cannot be used.
    const bool portful = protocolKnown && (protocol == kIpProtoTcp || protocol == kIpProtoUdp);
    if (portful) {
        ip.ep.sourcePort = f.Be16(ip.transport);
        ip.ep.destinationPort = f.Be16(ip.transport + 2);
    }
    // Each IP version has its own ICMP number; 58 inside IPv4 or 1 inside IPv6 falls through to
    // protocol 0.
    const uint8_t icmp = s.ipv4 ? kIpProtoIcmp : kIpProtoIcmpv6;
    if (!protocolKnown)
        s.protocol = 0;
    else if (protocol == icmp)
        s.protocol = PROTO_ICMP;
    else if (protocol == kIpProtoTcp) {
        s.protocol = PROTO_TCP;
        // The call may also change the summary's direction, which the choice of sides below
        // depends on. Without socket processing the class stays 0 and a foreign frame keeps its
        // source as the remote side.
        if (socketProcessing)
            s.serviceClass = ClassifyTcp(ip, s, context);
    } else if (protocol == kIpProtoUdp) {
        s.protocol = PROTO_UDP;
        if (socketProcessing)
            s.serviceClass = ClassifyUdp(ip, s, context);
    } else {
        s.protocol = 0;
    }

    // Endpoints for counting: a frame we sent has its remote side at the destination.
    const Sides sides = ChooseSides(!(s.direction & DIR_OUT), ip.ep);
    s.remoteAddress = sides.remote;
    s.localAddress = sides.local;
    s.remotePort = sides.remotePort;
    s.localPort = sides.localPort;
    s.remoteAddress6 = sides.remote6;
    s.localAddress6 = sides.local6;
    return s;
}

} // namespace skv::capture
