/*
 * One thread sleeps in epoll on an eventfd and on every ring's descriptor, drains whichever ring
 * is readable and passes its frames, trimmed and zero-padded in one reused buffer, to the capture
 * core. A ring goes by a token that is both its key in the map and its epoll user data, so a late
 * event for a removed ring finds nothing. Callers add, remove and query rings under the same mutex
 * the thread holds while draining. Start has to create the epoll descriptor before AddRing can
 * register anything, and Stop joins the thread before it drops the rings and closes the
 * descriptors.
 */
#include "driver/linux/CaptureLoop.h"

#include "driver/linux/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace skv::zetox {

namespace {

constexpr uint32_t kInspectedPayload = 512;
constexpr uint32_t kCaptureExtra = 16;
constexpr uint64_t kWakeToken = 0;
// The capture thread is the one part of the daemon that cannot wait: its rings bridge well
// under a second, while the control thread only makes its callers wait. Sharing its CPU
// share with a busy control thread on a busy machine, an ordinary thread waited for a CPU
// 3.4 s of 5 s and the ring overflowed, so it runs ahead of ordinary threads. Its work is
// bounded by the frames that arrive. Raising a priority needs CAP_SYS_NICE or an RLIMIT_NICE that
// allows it (the unit sets LimitNICE); without either the thread keeps the priority it has.
constexpr int kCaptureNice = -10;

// A 1514-byte frame gives 512 + 16 = 528; a 60-byte one gives 76, more than it has, so callers
// also take the minimum with what the ring captured.
uint32_t CaptureLength(uint32_t frameLength) {
    return std::min(frameLength, kInspectedPayload) + kCaptureExtra;
}

} // namespace

// ---- CaptureBuffer ----------------------------------------------------------------------

std::optional<CaptureBuffer::Prepared> CaptureBuffer::FromEthernet(const RingFrame& frame,
                                                                   bool promiscuous) {
    if (frame.length < kLinkHeader || frame.length > kMaxFrameLength)
        return std::nullopt;
    // Some links show frames for other stations without promiscuous mode.
    if (frame.packetType == PACKET_OTHERHOST && !promiscuous)
        return std::nullopt;
    const uint32_t limit = CaptureLength(frame.length);
    const uint32_t captured = std::min(frame.captured, limit);
    std::memcpy(bytes_.data(), frame.data, captured);
    // The buffer still holds the previous frame, so the whole tail is cleared, not just the part
    // this frame might have filled.
    std::memset(bytes_.data() + captured, 0, bytes_.size() - captured);
    return Prepared{bytes_.data(), captured, frame.length, std::nullopt};
}

std::optional<CaptureBuffer::Prepared> CaptureBuffer::FromBare(const RingFrame& frame) {
    // The upper bound is 14 lower than for Ethernet, so the length stays within kMaxFrameLength
    // once the header is added.
    if (frame.length == 0 || frame.length > kMaxFrameLength - kLinkHeader)
        return std::nullopt;
    const uint32_t frameLength = frame.length + kLinkHeader;
    const uint32_t limit = CaptureLength(frameLength);
    // The smallest limit is 1 + 14 + 16 = 31, so the subtraction cannot wrap. A 1500-byte packet
    // becomes a 1514-byte frame with a limit of 528, which leaves 514 bytes for the body.
    const uint32_t body = std::min(frame.captured, limit - kLinkHeader);
    std::memset(bytes_.data(), 0, 12);
    // The EtherType goes high byte first, as on the wire: 0x0800 is stored as 08 00.
    bytes_[12] = uint8_t(frame.protocol >> 8);
    bytes_[13] = uint8_t(frame.protocol);
    std::memcpy(bytes_.data() + kLinkHeader, frame.data, body);
    const uint32_t captured = kLinkHeader + body;
    std::memset(bytes_.data() + captured, 0, bytes_.size() - captured);
    const uint8_t direction =
        frame.packetType == PACKET_OUTGOING ? capture::DIR_OUT : capture::DIR_IN;
    return Prepared{bytes_.data(), captured, frameLength, direction};
}

// ---- CaptureLoop ------------------------------------------------------------------------

CaptureLoop::CaptureLoop(capture::CaptureCore& core) : core_(core) {}

CaptureLoop::~CaptureLoop() {
    Stop();
}

// On failure, whatever was opened stays in the members until Stop, or the destructor through it,
// closes it.
bool CaptureLoop::Start() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0)
        return false;
    stop_ = false;
    thread_ = std::thread(&CaptureLoop::Run, this);
    return true;
}

void CaptureLoop::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        const uint64_t one = 1;
        // Nothing reads the eventfd, so it stays readable and epoll_wait keeps returning at once
        // until the loop sees stop_.
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    {
        std::lock_guard lock(ringsMutex_);
        rings_.clear();
    }
    if (epoll_ >= 0)
        ::close(epoll_);
    if (wake_ >= 0)
        ::close(wake_);
    // With -1 in both, a second Stop, such as the destructor's after an explicit one, closes
    // nothing twice.
    epoll_ = wake_ = -1;
}

// The lock covers both the registration and the insertion: a frame may arrive as soon as epoll
// knows the ring, and the capture thread then waits here until the entry can be found. Tokens
// start at 1, which keeps 0 free for the wake event and for failure.
uint64_t CaptureLoop::AddRing(std::unique_ptr<PacketRing> ring,
                              std::shared_ptr<capture::AdapterContext> adapter) {
    std::lock_guard lock(ringsMutex_);
    const uint64_t token = nextToken_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, ring->Fd(), &ev) != 0)
        return 0;
    rings_.emplace(token, Entry{std::move(ring), std::move(adapter)});
    return token;
}

void CaptureLoop::RemoveRing(uint64_t token) {
    std::lock_guard lock(ringsMutex_);
    auto it = rings_.find(token);
    if (it == rings_.end())
        return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.ring->Fd(), nullptr);
    // The ring's own count goes away with it, so it is added here first; otherwise the total in
    // Drops would fall when a ring closes.
    dropsOfClosedRings_ += it->second.ring->Statistics().drops;
    rings_.erase(it);
}

bool CaptureLoop::SetPromiscuous(uint64_t token, bool on) {
    std::lock_guard lock(ringsMutex_);
    auto it = rings_.find(token);
    return it != rings_.end() && it->second.ring->SetPromiscuous(on);
}

// The callback runs with ringsMutex_ held: it must not call back into methods that lock it, and
// while it runs no ring is drained.
void CaptureLoop::ForEachStatistics(
    const std::function<void(const std::string&, const RingStatistics&)>& f) {
    std::lock_guard lock(ringsMutex_);
    for (auto& [token, entry] : rings_)
        f(entry.adapter->name, entry.ring->Statistics());
}

// With 5 drops from closed rings and open rings at 3 and 2, the total is 10 and byAdapter lists
// only the 3 and the 2.
capture::CaptureDrops CaptureLoop::Drops() {
    std::lock_guard lock(ringsMutex_);
    capture::CaptureDrops drops;
    drops.total = dropsOfClosedRings_;
    for (auto& [token, entry] : rings_) {
        const uint64_t dropped = entry.ring->Statistics().drops;
        drops.total += dropped;
        drops.byAdapter.emplace_back(entry.adapter->id, dropped);
    }
    return drops;
}

void CaptureLoop::Run() {
    // Linux applies the nice value to the single thread whose id is given, so the rest of the
    // process keeps its priority.
    if (::setpriority(PRIO_PROCESS, ::gettid(), kCaptureNice) != 0)
        LogError("cannot raise the capture thread's priority", errno);
    epoll_event events[16];
    while (!stop_) {
        const int n = ::epoll_wait(epoll_, events, 16, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeToken)
                continue;
            // The lock is taken anew for each event, so a caller waiting to add or remove a ring
            // can get in between two rings.
            std::lock_guard lock(ringsMutex_);
            auto it = rings_.find(events[i].data.u64);
            if (it != rings_.end())
                DrainRing(it->second); // a ring removed meanwhile is simply gone
        }
    }
}

// Runs with ringsMutex_ held, so neither the ring nor its promiscuous setting changes through this
// class during a drain. The prepared data points into buffer_ and holds only until the next frame
// is prepared.
void CaptureLoop::DrainRing(Entry& entry) {
    PacketRing& ring = *entry.ring;
    capture::AdapterContext& adapter = *entry.adapter;
    const bool bare = ring.Kind() == LinkKind::Bare;
    const bool promiscuous = ring.Promiscuous();
    ring.Drain([&](const RingFrame& frame) {
        const auto prepared =
            bare ? buffer_.FromBare(frame) : buffer_.FromEthernet(frame, promiscuous);
        if (prepared)
            core_.CountFrame(prepared->data, prepared->captured, adapter, prepared->direction,
                             prepared->frameLength);
    });
}

} // namespace skv::zetox
