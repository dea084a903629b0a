// Any bytes as an IPv6 frame (the 14-byte link header first): the extension header walk
// stays within the captured bytes and its bound, and the whole classification of the frame,
// connection tracking in both tables and FTP/RTSP announcements included, reads nothing
// beyond the frame.
//
// Input: byte 0 bits 0-1 the direction (0 in, 1 out, 2 foreign, 3 decided from the link
// addresses); the rest is the frame. The frame is classified twice, so that the second pass
// finds the connection the first one may have opened.
#include "driver/FrameParser.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace skv::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t n = std::min<size_t>(size - 1, kMaxInspectedBytes);
    // An exactly sized copy, so a read past the captured bytes is caught.
    auto frame = std::make_unique<uint8_t[]>(n ? n : 1);
    if (n)
        std::memcpy(frame.get(), data + 1, n);
    const FrameView view(n ? frame.get() : nullptr, n);

    const Ipv6Walk walk = WalkIpv6Headers(view);
    if (walk.known && walk.transport > n)
        std::abort();

    const uint8_t directions[] = {DIR_IN, DIR_OUT, DIR_FOREIGN, 0};
    uint8_t direction = directions[data[0] & 3];
    if (direction == 0)
        direction = DecideDirection(view, {0x02, 0, 0, 0, 0, 0x01});
    ManualCaptureClock clock;
    ConnectionTable table, table6;
    ExpectedFlowList flows;
    TrackerContext context{table, flows, clock, &table6};
    for (int pass = 0; pass < 2; ++pass) {
        const PacketSummary s = ClassifyFrame(
            {n ? frame.get() : nullptr, uint32_t(n), uint32_t(size), direction}, true, context);
        if (s.ipv4 && s.ipv6)
            std::abort();
        if (s.ipv6 && (s.remoteAddress != 0 || s.localAddress != 0))
            std::abort();
    }
    // IPv6 connections never land in the IPv4 table, nor the other way round.
    table.ForEach([](const ConnectionEntry& e) {
        if (e.key.ipv6)
            std::abort();
    });
    table6.ForEach([](const ConnectionEntry& e) {
        if (!e.key.ipv6)
            std::abort();
    });
    table.Clear(flows);
    table6.Clear(flows);
    return 0;
}
