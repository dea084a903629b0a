/*
 * Sets up a packet socket whose receive ring is mapped into memory shared with the kernel, and
 * passes blocks to and fro through a status word in each block. Open works in a strict order: ring
 * version, filter, ring, mapping, and last the bind that lets frames in. Drain, in the header,
 * then alternates ReadyBlock and ReleaseBlock, which share nextBlock_, so a block has to be
 * released before the next one can be seen.
 */
#include "driver/linux/PacketRing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skv::zetox {

std::unique_ptr<PacketRing> PacketRing::Open(const RingOptions& options, int& error) {
    std::unique_ptr<PacketRing> ring(new PacketRing());
    ring->ifindex_ = options.ifindex;
    ring->kind_ = options.kind;
    // Bare links get no link header from a datagram socket, whatever the driver does.
    const int type = options.kind == LinkKind::Ethernet ? SOCK_RAW : SOCK_DGRAM;
    // Protocol 0: nothing arrives before the ring and the filter are in place.
    ring->fd_ = ::socket(AF_PACKET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Saves errno before the return destroys ring, whose munmap and close could overwrite it.
    const auto fail = [&] {
        error = errno;
        return nullptr;
    };
    if (ring->fd_ < 0)
        return fail();

    int version = TPACKET_V3;
    if (::setsockopt(ring->fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        return fail();

    // A filter's return value is the number of bytes to keep, so this accepts every frame and cuts
    // it; a snapLength of 0 would drop them all.
    sock_filter snap[] = {{BPF_RET | BPF_K, 0, 0, options.snapLength}};
    sock_fprog program{1, snap};
    if (::setsockopt(ring->fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        return fail();

    tpacket_req3 req{};
    req.tp_block_size = options.blockSize;
    req.tp_block_nr = options.blockCount;
    req.tp_frame_size = 2048;
    // The kernel refuses the ring unless this equals frames per block times blocks: by default
    // 131072 / 2048 * 32 = 2048.
    req.tp_frame_nr = options.blockSize / 2048 * options.blockCount;
    req.tp_retire_blk_tov = options.retireTimeoutMs;
    if (::setsockopt(ring->fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
        return fail();
    ring->blockSize_ = options.blockSize;
    ring->blockCount_ = options.blockCount;
    ring->mapLength_ = size_t(options.blockSize) * options.blockCount;
    void* map = ::mmap(nullptr, ring->mapLength_, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd_, 0);
    if (map == MAP_FAILED)
        return fail();
    // Stored only after the check, so the destructor never unmaps MAP_FAILED.
    ring->map_ = static_cast<uint8_t*>(map);

    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = options.ifindex;
    if (::bind(ring->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail();
    error = 0;
    return ring;
}

PacketRing::~PacketRing() {
    if (map_ != nullptr)
        ::munmap(map_, mapLength_);
    if (fd_ >= 0)
        ::close(fd_);
}

tpacket_block_desc* PacketRing::ReadyBlock() {
    auto* block = reinterpret_cast<tpacket_block_desc*>(map_ + size_t(nextBlock_) * blockSize_);
    // The acquire keeps reads of the block's frames from moving ahead of this check.
    const uint32_t status = __atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
    return (status & TP_STATUS_USER) != 0 ? block : nullptr;
}

void PacketRing::ReleaseBlock(tpacket_block_desc* block) {
    // The release completes all reads of the block before the kernel may refill it; the block must
    // not be touched afterwards. The index then wraps, from 31 to 0 with 32 blocks.
    __atomic_store_n(&block->hdr.bh1.block_status, uint32_t(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
    nextBlock_ = (nextBlock_ + 1) % blockCount_;
}

bool PacketRing::SetPromiscuous(bool on) {
    if (on == promiscuous_)
        return promiscuous_;
    packet_mreq mreq{};
    mreq.mr_ifindex = ifindex_;
    mreq.mr_type = PACKET_MR_PROMISC;
    const int option = on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
    // A failed call leaves promiscuous_ as it was, so the answer is the state in force and a later
    // call tries again.
    if (::setsockopt(fd_, SOL_PACKET, option, &mreq, sizeof mreq) == 0)
        promiscuous_ = on;
    return promiscuous_;
}

RingStatistics PacketRing::Statistics() {
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) {
        statistics_.packets += stats.tp_packets;
        statistics_.drops += stats.tp_drops;
    }
    return statistics_;
}

} // namespace skv::zetox
