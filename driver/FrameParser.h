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

struct PacketSummary {
    uint8_t direction = 0; // final: may carry DIR_IN or DIR_OUT beside DIR_FOREIGN
    uint8_t protocol = 0;  // PROTO_* bit; 0 for other IPv4 protocols and non-IP frames
    bool ipv4 = false;
    bool arp = false;
    uint32_t remoteAddress = 0;
    uint32_t localAddress = 0;
    uint32_t remotePort = 0; // TCP and UDP only
    uint32_t localPort = 0;
    uint8_t serviceClass = 0;
};

// Classifies one frame; with socketProcessing it also tracks TCP connections in the
// context's tables and consults the expected flows. Reads nothing beyond the captured bytes
// (and nothing beyond the first kMaxInspectedBytes of them).
PacketSummary ClassifyFrame(const FrameInput& input, bool socketProcessing,
                            TrackerContext& context);

} // namespace skv::capture
