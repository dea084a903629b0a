// The capture thread: it waits on every bound adapter's ring at once and hands each frame,
// copied into a zero-padded buffer, to the capture core.
#pragma once

#include "driver/AdapterContext.h"
#include "driver/CaptureCore.h"
#include "driver/ControlDispatcher.h"
#include "driver/linux/PacketRing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace skv::zetox {

// The capture buffer as the core wants it: the first min(length, 512) + 16 bytes of a
// frame starting with an Ethernet II header, zero beyond the captured bytes.
class CaptureBuffer {
public:
    static constexpr uint32_t kLinkHeader = 14;
    static constexpr uint32_t kMaxFrameLength = 0xFFFFFF;

    struct Prepared {
        const uint8_t* data;
        uint32_t captured;
        uint32_t frameLength;
        std::optional<uint8_t> direction;
    };

    // A frame of an Ethernet link; none when it is to be ignored (too short or too long,
    // or addressed to another station while the adapter is not promiscuous).
    std::optional<Prepared> FromEthernet(const RingFrame& frame, bool promiscuous);
    // A packet of a link without a link header: a 14-byte header with zero addresses and the
    // packet's EtherType goes ahead of it, and the direction comes from the packet type.
    std::optional<Prepared> FromBare(const RingFrame& frame);

private:
    std::array<uint8_t, capture::kMaxInspectedBytes + 1> bytes_{};
};

class CaptureLoop {
public:
    explicit CaptureLoop(capture::CaptureCore& core);
    ~CaptureLoop();
    CaptureLoop(const CaptureLoop&) = delete;
    CaptureLoop& operator=(const CaptureLoop&) = delete;

    bool Start();
    void Stop();

    // The loop owns the ring from now on; answers its token (0 on failure).
    uint64_t AddRing(std::unique_ptr<PacketRing> ring,
                     std::shared_ptr<capture::AdapterContext> adapter);
    // Closes the ring; when this returns the loop no longer touches it.
    void RemoveRing(uint64_t token);
    // Answers whether the ring is promiscuous afterwards.
    bool SetPromiscuous(uint64_t token, bool on);
    // Calls f(adapter name, statistics) for every ring.
    void ForEachStatistics(const std::function<void(const std::string&, const RingStatistics&)>& f);
    // Frames dropped because a ring was full: per open ring by its adapter, and in all since
    // the loop was made (closed rings included).
    capture::CaptureDrops Drops();

private:
    struct Entry {
        std::unique_ptr<PacketRing> ring;
        std::shared_ptr<capture::AdapterContext> adapter;
    };
    void Run();
    void DrainRing(Entry& entry);

    capture::CaptureCore& core_;
    int epoll_ = -1;
    int wake_ = -1; // eventfd that ends the loop
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex ringsMutex_; // the rings, and the loop's use of them
    std::map<uint64_t, Entry> rings_;
    uint64_t nextToken_ = 1;
    uint64_t dropsOfClosedRings_ = 0; // guarded by ringsMutex_
    CaptureBuffer buffer_;            // used by the capture thread only
};

} // namespace skv::zetox
