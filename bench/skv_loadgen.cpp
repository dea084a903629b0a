// skv_loadgen: replays the frames of a capture file onto an interface at a given rate, for
// the benchmarks and the tests that need traffic at a known pace.
//
//   skv_loadgen --interface IF [--rate FRAMES_PER_S] [--count N] [--batch N] CAPTURE
//
// Frames go out through one packet socket, a batch per sendmmsg call, past the interface's
// queueing discipline. Between batches the generator sleeps until the next batch is due
// (clock_nanosleep to an absolute deadline), so pacing costs one wakeup per batch rather than
// a spinning core. A rate of 0 sends as fast as the kernel takes the frames. The capture is
// replayed from its start again until COUNT frames are out (default: the capture once), or
// until SIGINT or SIGTERM ends it early.
// Frames that are not Ethernet, or longer than the interface's MTU allows, are left out.
//
// It says "sending ..." once it starts, and on the last line of its output:
// "sent N frames in S s: R frames/s, cpu C ms", C being its own user and system time.
#include <pcap/pcap.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// sendmmsg takes at most this many messages per call.
constexpr uint32_t kMaxBatch = 1024;
// Batches are sized so a batch is due about this often at the asked rate.
constexpr uint64_t kBatchesPerSecond = 1000;
// Without a rate, batches of this many frames: larger ones save no more calls' cost.
constexpr uint32_t kFullSpeedBatch = 256;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

struct Options {
    std::string interface;
    std::string capture;
    uint64_t rate = 0;
    uint64_t count = 0;
    uint32_t batch = 0;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "skv_loadgen: %s\nusage: skv_loadgen --interface IF [--rate FRAMES_PER_S] "
                 "[--count N] [--batch N] CAPTURE\n",
                 why);
    std::exit(2);
}

uint64_t Number(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        Usage((std::string("not a number for ") + what + ": " + text).c_str());
    return value;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--interface")
            o.interface = value();
        else if (a == "--rate")
            o.rate = Number(value(), "--rate");
        else if (a == "--count")
            o.count = Number(value(), "--count");
        else if (a == "--batch")
            o.batch = uint32_t(std::min<uint64_t>(Number(value(), "--batch"), kMaxBatch));
        else if (!a.empty() && a[0] == '-')
            Usage(("unknown option " + a).c_str());
        else if (o.capture.empty())
            o.capture = a;
        else
            Usage("one capture file only");
    }
    if (o.interface.empty() || o.capture.empty())
        Usage("an interface and a capture file are needed");
    if (o.batch == 0 && o.rate == 0)
        o.batch = kFullSpeedBatch;
    else if (o.batch == 0)
        o.batch = uint32_t(std::clamp<uint64_t>(o.rate / kBatchesPerSecond, 1, kMaxBatch));
    return o;
}

// The Ethernet frames of the capture that fit the interface, each as captured.
std::vector<std::vector<uint8_t>> ReadFrames(const std::string& path, uint32_t longest) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_open_offline(path.c_str(), error);
    if (capture == nullptr) {
        std::fprintf(stderr, "skv_loadgen: %s\n", error);
        std::exit(1);
    }
    std::vector<std::vector<uint8_t>> frames;
    if (pcap_datalink(capture) != DLT_EN10MB) {
        std::fprintf(stderr, "skv_loadgen: %s does not hold Ethernet frames\n", path.c_str());
        std::exit(1);
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(capture, &header, &data)) == 1) {
        if (header->caplen >= ETH_HLEN && header->caplen <= longest)
            frames.emplace_back(data, data + header->caplen);
    }
    if (rc == PCAP_ERROR)
        std::fprintf(stderr, "skv_loadgen: %s: %s (replaying the frames before it)\n", path.c_str(),
                     pcap_geterr(capture));
    pcap_close(capture);
    return frames;
}

volatile sig_atomic_t stopped = 0;

void Stop(int) {
    stopped = 1;
}

uint64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * kNanosPerSecond + uint64_t(t.tv_nsec);
}

void SleepUntil(uint64_t deadline) {
    const timespec t{time_t(deadline / kNanosPerSecond), long(deadline % kNanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && !stopped) {
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);

    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); // 0: receives nothing
    if (fd < 0) {
        std::perror("skv_loadgen: packet socket");
        return 1;
    }
    ifreq request{};
    if (options.interface.size() >= IFNAMSIZ)
        Usage("interface name too long");
    std::memcpy(request.ifr_name, options.interface.c_str(), options.interface.size());
    if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) {
        std::fprintf(stderr, "skv_loadgen: no interface %s\n", options.interface.c_str());
        return 1;
    }
    const int ifindex = request.ifr_ifindex;
    uint32_t longest = ETH_FRAME_LEN;
    if (::ioctl(fd, SIOCGIFMTU, &request) == 0)
        longest = uint32_t(request.ifr_mtu) + ETH_HLEN;
    // The frames are for a test link: no queueing discipline to pass through.
    const int one = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("skv_loadgen: bind");
        return 1;
    }

    const auto frames = ReadFrames(options.capture, longest);
    if (frames.empty()) {
        std::fprintf(stderr, "skv_loadgen: no frame of %s can be sent on %s\n",
                     options.capture.c_str(), options.interface.c_str());
        return 1;
    }
    const uint64_t count = options.count != 0 ? options.count : frames.size();

    // One message per frame of the capture; a batch is a window onto them, so a batch that
    // would wrap around the capture's end is cut there.
    std::vector<iovec> iov(frames.size());
    std::vector<mmsghdr> messages(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        iov[i] = {const_cast<uint8_t*>(frames[i].data()), frames[i].size()};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    // Without SA_RESTART, so a signal ends the sleep between batches at once.
    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::printf("sending %llu frames (%zu in the capture) on %s, batches of %u\n",
                static_cast<unsigned long long>(count), frames.size(), options.interface.c_str(),
                options.batch);
    std::fflush(stdout);
    uint64_t sent = 0, refused = 0, batches = 0;
    size_t next = 0;
    const uint64_t start = Now();
    while (sent < count && !stopped) {
        uint64_t want = std::min<uint64_t>(options.batch, count - sent);
        // Frames of this batch still to go, in calls that stop at the capture's end.
        while (want > 0) {
            const unsigned n = unsigned(std::min<uint64_t>(want, frames.size() - next));
            const int took = ::sendmmsg(fd, messages.data() + next, n, 0);
            if (took < 0) {
                if (errno == EINTR && !stopped)
                    continue;
                if (errno == EINTR)
                    break;
                if (errno != ENOBUFS && errno != EAGAIN) {
                    std::perror("skv_loadgen: sendmmsg");
                    return 1;
                }
                // The device's queue is full: the frame is not sent, and this batch ends.
                ++refused;
                break;
            }
            sent += uint64_t(took);
            want -= uint64_t(took);
            next = (next + size_t(took)) % frames.size();
        }
        // The next batch is due when the frames of every batch so far would have gone at the
        // rate; a generator that fell behind sends at once until it has caught up.
        ++batches;
        if (options.rate != 0)
            SleepUntil(start + batches * options.batch * kNanosPerSecond / options.rate);
    }
    const double seconds = double(Now() - start) / double(kNanosPerSecond);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    if (refused != 0)
        std::printf("%llu batches cut short: the device's queue was full\n",
                    static_cast<unsigned long long>(refused));
    std::printf("sent %llu frames in %.3f s: %.0f frames/s, cpu %.0f ms\n",
                static_cast<unsigned long long>(sent), seconds,
                seconds > 0 ? double(sent) / seconds : 0.0, cpuMs);
    ::close(fd);
    return 0;
}
