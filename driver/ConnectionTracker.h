// Follows each TCP connection through its handshake, payload and close, settles its service
// class from ports, expected flows and payload keywords, and lets FTP and RTSP control
// connections announce the traffic that will follow from them.
#pragma once

#include "driver/CaptureClock.h"
#include "driver/ConnectionTable.h"
#include "driver/ExpectedFlows.h"
#include "driver/FrameView.h"

#include <cstdint>

namespace skv::capture {

// What the frame parser hands over for one TCP segment.
struct SegmentSummary {
    FrameView payload;        // captured bytes after the TCP header (may be empty)
    uint32_t frameLength = 0; // counted length
    uint8_t arrivalDirection = 0;
    uint8_t direction = 0; // 1 received, 2 sent
    uint8_t tcpFlags = 0;
    bool unfragmented = true;
    uint32_t remoteAddress = 0;
    uint32_t localAddress = 0;
    uint32_t remotePort = 0;
    uint32_t localPort = 0;
    // An IPv6 segment carries its addresses here and leaves the 32-bit ones zero.
    bool ipv6 = false;
    Ipv6Address remoteAddress6{};
    Ipv6Address localAddress6{};
};

// The tables a segment is tracked in: its adapter's connections and the shared flow list.
// IPv6 connections go to table6 when one is given, else into table beside the IPv4 ones.
struct TrackerContext {
    ConnectionTable& table;
    ExpectedFlowList& flows;
    const CaptureClock& clock;
    ConnectionTable* table6 = nullptr;
};

// Updates (or opens) the segment's connection and answers the class to count it under.
uint8_t TrackSegment(const SegmentSummary& segment, uint8_t portClass, TrackerContext& context);

} // namespace skv::capture
