// Any bytes as a run of control requests with hostile lengths: no command reads past its
// input, answers more than its output length or breaks the state later commands see. The
// tables hold IPv4 and IPv6 connections, so both connection streams (18 and 40) have records.
//
// Input: a sequence of records, each
//   selector byte: bits 0-1 the control code (0 and 1 the command code, 2 binds complete,
//                  3 an unknown code), bit 2 an event object travels along, bit 3 the
//                  output length is taken modulo 4096, bit 4 a frame is counted first;
//   four bytes: output length, little-endian (the whole 32-bit range);
//   one byte: input length (cut to what is left);
//   the input.
#include "driver/ControlDispatcher.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace skv::capture;

namespace {

constexpr LinkAddress kOwnMac{0x02, 0, 0, 0, 0, 0x01};
constexpr LinkAddress kPeerMac{0x02, 0, 0, 0, 0, 0x02};

// Adapter requests answer with whatever the object identifier asks for, so every reply
// shape is reached.
class EchoHost final : public ControlHost {
public:
    void ApplyReceiveMode(AdapterContext&, bool) override {}
    AdapterReply RequestAdapter(const AdapterContext&, const AdapterRequest& r) override {
        static constexpr uint32_t kStatuses[] = {
            request_status::Success, request_status::BufferTooShort, request_status::InvalidLength,
            request_status::InvalidOid};
        AdapterReply reply;
        reply.status = kStatuses[(r.oid >> 8) & 3];
        reply.bytes = r.oid & 0xFFFF;
        if (reply.status == request_status::Success)
            reply.data.assign(r.oid & 0x3F, 0x5A);
        return reply;
    }
};

// Enough applications for two pages at the largest outputs, with a path longer than its field.
class ListedApplications final : public ApplicationsHost {
public:
    ListedApplications() {
        s_.source = ApplicationSource::Kernel;
        for (uint64_t id = 0; id < 3100; ++id) {
            ApplicationEntry e;
            e.cgroupId = id;
            e.path = id == 7 ? std::string(400, 'p') : "a.slice/" + std::to_string(id);
            e.comm = std::string(id % 20, 'c');
            s_.entries.push_back(std::move(e));
        }
    }
    ApplicationsSnapshot Applications() override { return s_; }

private:
    ApplicationsSnapshot s_;
};

class NullEvent final : public ControlEvent {
public:
    void Set() override {}
};

// A TCP SYN from remote to this machine: one new connection entry.
std::vector<uint8_t> Syn(uint32_t remote, uint16_t port) {
    std::vector<uint8_t> f(54, 0);
    std::memcpy(f.data(), kOwnMac.data(), 6);
    std::memcpy(f.data() + 6, kPeerMac.data(), 6);
    f[12] = 0x08;
    f[14] = 0x45;
    f[16] = 0;
    f[17] = 40;
    f[23] = 6;
    for (int i = 0; i < 4; ++i) {
        f[26 + i] = uint8_t(remote >> (24 - 8 * i));
        f[30 + i] = uint8_t(0x0A000001 >> (24 - 8 * i));
    }
    f[34] = uint8_t(port >> 8);
    f[35] = uint8_t(port);
    f[36] = 0x0D;
    f[37] = 0x80;
    f[46] = 0x50;
    f[47] = 0x02;
    return f;
}

// The same over IPv6 from 2001:db8::n to 2001:db8::1: an entry of the IPv6 table, which
// command 40 lists (n = 0 gives the all-zero-prefix address it never writes).
std::vector<uint8_t> Syn6(uint8_t n, uint16_t port) {
    std::vector<uint8_t> f(74, 0);
    std::memcpy(f.data(), kOwnMac.data(), 6);
    std::memcpy(f.data() + 6, kPeerMac.data(), 6);
    f[12] = 0x86;
    f[13] = 0xDD;
    f[14] = 0x60;
    f[19] = 20;
    f[20] = 6;
    if (n != 0) {
        f[22] = 0x20;
        f[23] = 0x01;
        f[37] = n;
    }
    f[38] = 0x20;
    f[39] = 0x01;
    f[53] = 1;
    f[54] = uint8_t(port >> 8);
    f[55] = uint8_t(port);
    f[56] = 0x0D;
    f[57] = 0x80;
    f[66] = 0x50;
    f[67] = 0x02;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ManualCaptureClock clock;
    CaptureCore core(clock, CaptureOptions::ManualAgeing(HashKey{1, 2}));
    auto first = std::make_shared<AdapterContext>();
    first->id = 1;
    first->name = "eth0";
    first->linkAddress = kOwnMac;
    auto second = std::make_shared<AdapterContext>();
    second->id = 2;
    second->name = std::string(100, 'w');
    second->wan = true;
    core.AttachAdapter(first);
    core.AttachAdapter(second);
    for (uint32_t remote : {0u, 0x0A000009u, 0x0A00000Au})
        for (uint16_t port : {80, 21, 554}) {
            const auto f = Syn(remote, port);
            core.CountFrame(f.data(), uint32_t(f.size()), *first, std::nullopt, uint32_t(f.size()));
        }

    for (uint8_t n : {0, 9, 10}) {
        const auto f = Syn6(n, 443);
        core.CountFrame(f.data(), uint32_t(f.size()), *first, std::nullopt, uint32_t(f.size()));
    }

    EchoHost host;
    ControlState state;
    static ListedApplications applications;
    ControlDispatcher dispatcher(core, host, state, &applications);
    size_t at = 0;
    uint16_t frames = 0;
    while (at + 6 <= size) {
        const uint8_t selector = data[at];
        uint32_t out;
        std::memcpy(&out, data + at + 1, 4);
        if (selector & 0x08)
            out %= 4096;
        const size_t length = std::min<size_t>(data[at + 5], size - at - 6);
        at += 6;
        // An exactly sized copy, so that any read past the input is caught.
        std::unique_ptr<uint8_t[]> input(length != 0 ? new uint8_t[length] : nullptr);
        if (length != 0)
            std::memcpy(input.get(), data + at, length);
        at += length;

        if (selector & 0x10) {
            const auto f = Syn(0x0A000100u + frames, uint16_t(1000 + frames));
            ++frames;
            core.CountFrame(f.data(), uint32_t(f.size()), *first, std::nullopt, uint32_t(f.size()));
        }
        static constexpr uint32_t kCodes[] = {kCodeCommand, kCodeCommand, kCodeBindsComplete,
                                              0x50000008};
        ControlRequest request;
        request.code = kCodes[selector & 3];
        request.input = std::span<const uint8_t>(input.get(), length);
        request.outputLength = out;
        if (selector & 0x04)
            request.event = std::make_unique<NullEvent>();
        const auto answer = dispatcher.Dispatch(std::move(request));
        if (answer.size() > out)
            std::abort();
        state.event.Signal();
    }
    return 0;
}
