// The benchmarks' reference capture counted per service class: every class keeps the frames
// and bytes it had before TLS and QUIC were recognised, except the capture's TLS connections
// to port 443. Their ClientHello (a TLS 1.2 record of 512 bytes) matched no signature, and
// the third payload segment, filler text starting "data-", matched the SMTP keyword "DATA":
// they counted as mail. Now the hello settles them as encrypted web.
#include "driver/FrameParser.h"
#include "tests/driver/CoreHarness.h"
#include "tests/driver/PcapReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace skv::capture::test {
namespace {

struct ClassFigures {
    uint8_t serviceClass;
    uint64_t frames;
    uint64_t bytes;
};

// Measured on the capture core before this change (make_reference_pcap.py, default
// arguments), every direction together.
constexpr ClassFigures kBefore[] = {
    {0, 11560, 1233107}, {1, 150765, 104434152},
    {2, 6495, 4652084},  {3, 9572, 7059523},
    {4, 8249, 5684638},  {5, 118250, 85245889},
    {6, 4045, 2780670},  {7, 11413, 7246410},
    {8, 10089, 807112},  {9, 35452, 25411735},
    {10, 6944, 4732456}, {11, 3401, 2322036},
    {12, 5105, 3490574}, {255, 0, 0},
};

TEST(ReferenceCapture, EveryClassKeepsItsCountsButTlsLeavesTheUnknown) {
#ifndef SKV_REFERENCE_PCAP
    GTEST_SKIP() << "no reference capture generator in this build";
#else
    PcapCapture capture;
    if (!ReadPcapFile(SKV_REFERENCE_PCAP, capture))
        GTEST_SKIP() << "cannot read " << SKV_REFERENCE_PCAP;
    CoreHarness h;
    for (const auto& f : capture.frames)
        h.core.CountFrame(capture.Data(f), f.captured, *h.adapter, std::nullopt, f.length);
    const auto lifetime = h.core.OpenControl().LockCounters().Lifetime();
    ASSERT_EQ(lifetime.adapters.size(), 1u);
    const ServiceTally& tally = lifetime.adapters[0].tally;
    auto now = [&](uint8_t serviceClass) {
        FrameTally sum;
        for (auto d : {TallyDirection::In, TallyDirection::Out, TallyDirection::Foreign}) {
            sum.frames += tally.At(RowOfService(serviceClass), d).frames;
            sum.bytes += tally.At(RowOfService(serviceClass), d).bytes;
        }
        return sum;
    };
    if (std::getenv("SKV_PRINT_FIGURES") != nullptr)
        for (size_t row = 0; row < kServiceRows; ++row) {
            const auto t = now(ServiceOfRow(row));
            std::printf("    {%u, %llu, %llu},\n", unsigned(ServiceOfRow(row)),
                        (unsigned long long)t.frames, (unsigned long long)t.bytes);
        }
    ASSERT_EQ(std::size(kBefore), kServiceRows);

    FrameTally moved, gained;
    for (const auto& before : kBefore) {
        const FrameTally after = now(before.serviceClass);
        SCOPED_TRACE(int(before.serviceClass));
        switch (before.serviceClass) {
        case service::Any:
        case service::Smtp:
        case service::NotDetected:
            EXPECT_LE(after.frames, before.frames);
            moved.frames += before.frames - after.frames;
            moved.bytes += before.bytes - after.bytes;
            break;
        case service::Https:
            EXPECT_GE(after.frames, before.frames);
            gained.frames += after.frames - before.frames;
            gained.bytes += after.bytes - before.bytes;
            break;
        default:
            EXPECT_EQ(after.frames, before.frames);
            EXPECT_EQ(after.bytes, before.bytes);
        }
    }
    EXPECT_EQ(moved, gained);
    EXPECT_GT(gained.frames, 0u);

    // What moved came from the 443 connections alone: every https frame is on 443 or on the
    // old-signature port 4443, and no 443 frame counts as mail any more.
    ManualCaptureClock clock;
    ConnectionTable table, table6;
    ExpectedFlowList flows;
    TrackerContext context{table, flows, clock, &table6};
    uint64_t httpsElsewhere = 0, mailOn443 = 0;
    for (const auto& f : capture.frames) {
        const uint8_t direction = DecideDirection(FrameView(capture.Data(f), f.captured), kOwnMac);
        const auto s =
            ClassifyFrame({capture.Data(f), f.captured, f.length, direction}, true, context);
        const bool on443 = s.remotePort == 443 || s.localPort == 443;
        if (s.serviceClass == service::Https && !on443 && s.remotePort != 4443 &&
            s.localPort != 4443)
            ++httpsElsewhere;
        if (s.serviceClass == service::Smtp && on443)
            ++mailOn443;
    }
    EXPECT_EQ(httpsElsewhere, 0u);
    EXPECT_EQ(mailOn443, 0u);
#endif
}

} // namespace
} // namespace skv::capture::test
