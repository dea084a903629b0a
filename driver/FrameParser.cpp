#include "driver/FrameParser.h"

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

// Offsets inside the IPv4 header (from the start of the frame).
constexpr size_t kIpVersionOffset = 14;
constexpr size_t kIpTotalLengthOffset = 16;
constexpr size_t kIpFragmentOffset = 20;
constexpr size_t kIpProtocolOffset = 23;
constexpr size_t kIpSourceOffset = 26;
constexpr size_t kIpDestinationOffset = 30;
constexpr uint16_t kFragmentOffsetMask = 0x1FFF;
constexpr uint32_t kMinIpHeaderLength = 20;

constexpr uint8_t kIpProtoIcmp = 1;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;

bool SameAddress(const FrameView& f, size_t offset, const LinkAddress& a) {
    for (size_t i = 0; i < a.size(); ++i)
        if (f.U8(offset + i) != a[i])
            return false;
    return true;
}

// Of two foreign hosts the one with the lower address plays the local side.
uint8_t AdjustForeign(uint8_t direction, uint32_t source, uint32_t destination) {
    if (direction != DIR_FOREIGN)
        return direction;
    return uint8_t(direction | (source <= destination ? DIR_OUT : DIR_IN));
}

struct Endpoints {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t sourcePort = 0;
    uint32_t destinationPort = 0;
};

// Received: the source is remote; otherwise the destination is.
void ChooseSides(bool received, const Endpoints& ep, uint32_t& remote, uint32_t& local,
                 uint32_t& remotePort, uint32_t& localPort) {
    remote = received ? ep.source : ep.destination;
    local = received ? ep.destination : ep.source;
    remotePort = received ? ep.sourcePort : ep.destinationPort;
    localPort = received ? ep.destinationPort : ep.sourcePort;
}

struct IpFrame {
    const FrameInput& input;
    FrameView view;
    uint32_t transport = 0; // offset of the transport header
    Endpoints ep;
};

uint8_t ClassifyTcp(const IpFrame& ip, PacketSummary& s, TrackerContext& ctx) {
    const FrameView& f = ip.view;
    const size_t payloadStart = ip.transport + 4u * (f.U8(ip.transport + 12) >> 4);
    if (payloadStart > f.Size())
        return service::Any;
    const uint8_t arrival = s.direction;
    s.direction = AdjustForeign(s.direction, ip.ep.source, ip.ep.destination);

    // The payload ends with the IPv4 packet: link-layer padding of short frames is no
    // application data.
    size_t payloadEnd = f.Size();
    const uint32_t totalLength = f.Be16(kIpTotalLengthOffset);
    if (totalLength >= ip.transport - kLinkHeaderLength)
        payloadEnd = std::min<size_t>(payloadEnd, kLinkHeaderLength + totalLength);

    SegmentSummary seg;
    seg.payload =
        f.From(payloadStart).Prefix(payloadEnd > payloadStart ? payloadEnd - payloadStart : 0);
    seg.frameLength = ip.input.frameLength;
    seg.arrivalDirection = arrival;
    seg.direction = uint8_t(s.direction & (DIR_IN | DIR_OUT));
    seg.tcpFlags = f.U8(ip.transport + 13);
    seg.unfragmented = (f.Be16(kIpFragmentOffset) & kFragmentOffsetMask) == 0;
    ChooseSides(seg.direction == DIR_IN, ip.ep, seg.remoteAddress, seg.localAddress, seg.remotePort,
                seg.localPort);
    return TrackSegment(seg, TcpPortClass(ip.ep.sourcePort, ip.ep.destinationPort), ctx);
}

uint8_t ClassifyUdp(const IpFrame& ip, PacketSummary& s, TrackerContext& ctx) {
    if (!ctx.flows.Empty()) {
        s.direction = AdjustForeign(s.direction, ip.ep.source, ip.ep.destination);
        uint32_t remote, local, remotePort, localPort;
        ChooseSides((s.direction & (DIR_IN | DIR_OUT)) == DIR_IN, ip.ep, remote, local, remotePort,
                    localPort);
        if (ctx.flows.FindMatch(remote, remotePort, local, localPort, service::Rtsp))
            return service::Rtsp;
    }
    return UdpPortClass(ip.ep.sourcePort, ip.ep.destinationPort);
}

} // namespace

uint8_t DecideDirection(FrameView capture, const LinkAddress& ownAddress) {
    const std::array<uint8_t, 2> lead{capture.U8(kDestinationOffset),
                                      capture.U8(kDestinationOffset + 1)};
    const bool fromUs = SameAddress(capture, kSourceOffset, ownAddress);
    const bool group = std::find(kGroupAddressPrefixes.begin(), kGroupAddressPrefixes.end(),
                                 lead) != kGroupAddressPrefixes.end();
    if (group)
        return fromUs ? DIR_OUT_BROADCAST : DIR_IN_BROADCAST;
    if (fromUs)
        return DIR_OUT;
    if (SameAddress(capture, kDestinationOffset, ownAddress))
        return DIR_IN;
    return DIR_FOREIGN;
}

PacketSummary ClassifyFrame(const FrameInput& input, bool socketProcessing,
                            TrackerContext& context) {
    const FrameView f(input.capture, std::min(input.capturedLength, kMaxInspectedBytes));
    PacketSummary s;
    s.direction = input.direction;

    const uint16_t etherType = f.Be16(kEtherTypeOffset);
    const uint8_t versionByte = f.U8(kIpVersionOffset);
    const uint32_t headerLength = 4u * (versionByte & 0x0F);
    s.ipv4 = input.frameLength >= kMinIpv4FrameLength && etherType == kEtherTypeIpv4 &&
             (versionByte >> 4) == 4 && headerLength >= kMinIpHeaderLength &&
             headerLength <= input.frameLength - kLinkHeaderLength;
    if (!s.ipv4) {
        s.arp = etherType == kEtherTypeArp;
        s.protocol = s.arp ? PROTO_ARP : 0;
        return s;
    }

    IpFrame ip{input, f, kLinkHeaderLength + headerLength, {}};
    ip.ep.source = f.Be32(kIpSourceOffset);
    ip.ep.destination = f.Be32(kIpDestinationOffset);
    const uint8_t protocol = f.U8(kIpProtocolOffset);
    const bool portful = protocol == kIpProtoTcp || protocol == kIpProtoUdp;
    if (portful) {
        ip.ep.sourcePort = f.Be16(ip.transport);
        ip.ep.destinationPort = f.Be16(ip.transport + 2);
    }
    switch (protocol) {
    case kIpProtoIcmp:
        s.protocol = PROTO_ICMP;
        break;
    case kIpProtoTcp:
        s.protocol = PROTO_TCP;
        if (socketProcessing)
            s.serviceClass = ClassifyTcp(ip, s, context);
        break;
    case kIpProtoUdp:
        s.protocol = PROTO_UDP;
        if (socketProcessing)
            s.serviceClass = ClassifyUdp(ip, s, context);
        break;
    default:
        s.protocol = 0;
        break;
    }

    // Endpoints for counting: a frame we sent has its remote side at the destination.
    ChooseSides(!(s.direction & DIR_OUT), ip.ep, s.remoteAddress, s.localAddress, s.remotePort,
                s.localPort);
    return s;
}

} // namespace skv::capture
