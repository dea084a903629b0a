// One AF_PACKET socket bound to one interface, with a TPACKET_V3 receive ring: the kernel
// fills blocks of frames (each cut to the snap length by a one-instruction filter) and hands
// a block over when it is full or after a short timeout.
#pragma once

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace skv::zetox {

// How frames of an interface look: with an Ethernet II header, or bare network packets
// (links without a link header: ppp, tun, wireguard, ip tunnels).
enum class LinkKind { Ethernet, Bare };

struct RingOptions {
    int ifindex = 0;
    LinkKind kind = LinkKind::Ethernet;
    uint32_t snapLength = 528;
    // 4 MiB in all. The kernel hands a block over when it is full or after the retire
    // timeout, whichever comes first, so at moderate rates a block carries only a timeout's
    // worth of frames: 32 blocks of 128 KiB bridge a pause of the capture thread of some
    // 320 ms at 50,000 small frames a second (8 blocks of 512 KiB bridged 80 ms), and hold
    // some 29,000 frames of 60 bytes or 6,700 cut to 528 at any rate.
    uint32_t blockSize = 1u << 17;
    uint32_t blockCount = 32;
    uint32_t retireTimeoutMs = 10;
};

// One frame as the ring holds it.
struct RingFrame {
    const uint8_t* data = nullptr; // from the link header (Ethernet) or the network header
    uint32_t captured = 0;         // bytes at data
    uint32_t length = 0;           // full length on the wire, from the same start
    uint8_t packetType = 0;        // PACKET_HOST, PACKET_OUTGOING, PACKET_OTHERHOST, ...
    uint16_t protocol = 0;         // EtherType, host order
};

struct RingStatistics {
    uint64_t packets = 0; // handed to the ring by the kernel
    uint64_t drops = 0;   // lost because the ring was full
};

class PacketRing {
public:
    // Opens the socket, maps the ring and binds it to the interface; nullptr with the errno
    // in error.
    static std::unique_ptr<PacketRing> Open(const RingOptions& options, int& error);
    ~PacketRing();
    PacketRing(const PacketRing&) = delete;
    PacketRing& operator=(const PacketRing&) = delete;

    int Fd() const { return fd_; }
    LinkKind Kind() const { return kind_; }

    // Calls onFrame for every frame of every block the kernel has handed over, oldest
    // first, and gives the blocks back. Answers the number of frames.
    template <class F> size_t Drain(F&& onFrame) {
        size_t frames = 0;
        while (auto* block = ReadyBlock()) {
            frames += ForEachFrame(block, [&](const RingFrame& f) { onFrame(f); });
            ReleaseBlock(block);
        }
        return frames;
    }

    // Adds or drops promiscuous membership; answers whether the interface is now
    // promiscuous for this socket.
    bool SetPromiscuous(bool on);
    bool Promiscuous() const { return promiscuous_; }

    // Counts since the ring was opened (the kernel's counters reset on each read, so they are
    // summed here).
    RingStatistics Statistics();

private:
    PacketRing() = default;
    tpacket_block_desc* ReadyBlock();
    void ReleaseBlock(tpacket_block_desc* block);
    template <class F> size_t ForEachFrame(tpacket_block_desc* block, F&& onFrame);

    int fd_ = -1;
    int ifindex_ = 0;
    LinkKind kind_ = LinkKind::Ethernet;
    uint8_t* map_ = nullptr;
    size_t mapLength_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    uint32_t nextBlock_ = 0;
    bool promiscuous_ = false;
    RingStatistics statistics_;
};

template <class F> size_t PacketRing::ForEachFrame(tpacket_block_desc* block, F&& onFrame) {
    const uint32_t count = block->hdr.bh1.num_pkts;
    const auto* base = reinterpret_cast<const uint8_t*>(block);
    uint32_t offset = block->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < count; ++i) {
        if (offset + sizeof(tpacket3_hdr) > blockSize_)
            break;
        const auto* hdr = reinterpret_cast<const tpacket3_hdr*>(base + offset);
        const auto* sll = reinterpret_cast<const sockaddr_ll*>(base + offset +
                                                               TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        const uint32_t start = kind_ == LinkKind::Ethernet ? hdr->tp_mac : hdr->tp_net;
        if (uint64_t(offset) + start + hdr->tp_snaplen <= blockSize_) {
            RingFrame frame;
            frame.data = base + offset + start;
            frame.captured = hdr->tp_snaplen;
            frame.length = hdr->tp_len;
            frame.packetType = sll->sll_pkttype;
            frame.protocol =
                uint16_t(uint16_t(reinterpret_cast<const uint8_t*>(&sll->sll_protocol)[0]) << 8 |
                         reinterpret_cast<const uint8_t*>(&sll->sll_protocol)[1]);
            onFrame(frame);
        }
        if (hdr->tp_next_offset == 0)
            break;
        offset += hdr->tp_next_offset;
    }
    return count;
}

} // namespace skv::zetox
