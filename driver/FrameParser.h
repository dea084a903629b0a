// Decides what a captured frame is: its direction relative to this machine, its protocol,
// its two endpoints and its service class.
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/ConnectionTracker.h"
#include "driver/FrameView.h"

#include <cstdint>

namespace skv::capture {

// Direction of a frame by its link addresses; used when the receive path does not know it.
uint8_t DecideDirection(FrameView capture, const LinkAddress& ownAddress);

struct FrameInput {
    const uint8_t* capture = nullptr; // starts with the 14-byte link header
    uint32_t capturedLength = 0;      // valid bytes at capture
    uint32_t frameLength = 0;         // full length, the one that is counted
    uint8_t direction = 0;            // arrival direction (DecideDirection or given)
};

// An IPv6 frame is classified like an IPv4 one: the same protocol bits (ICMPv6 is PROTO_ICMP),
// ports, directions and classes; its addresses are in the 128-bit fields and the 32-bit ones
// stay 0.
struct PacketSummary {
    uint8_t direction = 0; // final: may carry DIR_IN or DIR_OUT beside DIR_FOREIGN
    uint8_t protocol = 0;  // PROTO_* bit; 0 for other IP protocols and non-IP frames
    bool ipv4 = false;
    bool arp = false;
    uint32_t remoteAddress = 0;
    uint32_t localAddress = 0;
    uint32_t remotePort = 0; // TCP and UDP only
    uint32_t localPort = 0;
    uint8_t serviceClass = 0;
    bool ipv6 = false;
    Ipv6Address remoteAddress6{};
    Ipv6Address localAddress6{};
};

// Where an IPv6 packet's upper-layer header starts, after its extension headers.
struct Ipv6Walk {
    bool known = false;       // the walk reached a protocol within the bound and the capture
    uint8_t protocol = 0;     // the upper-layer protocol number (valid when known)
    uint32_t transport = 0;   // offset of its header from the start of the frame
    bool unfragmented = true; // no fragment header with a non-zero offset was passed
};

// Walks the extension headers of the IPv6 packet that starts at frame offset 14: hop-by-hop
// options, routing, fragment, destination options and authentication headers, at most
// kMaxIpv6ExtensionHeaders of them and none reaching past the captured bytes.
Ipv6Walk WalkIpv6Headers(FrameView frame);

// Classifies one frame; with socketProcessing it also tracks TCP connections in the
// context's tables and consults the expected flows. Reads nothing beyond the captured bytes
// (and nothing beyond the first kMaxInspectedBytes of them).
PacketSummary ClassifyFrame(const FrameInput& input, bool socketProcessing,
                            TrackerContext& context);

} // namespace skv::capture
