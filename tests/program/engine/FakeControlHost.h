// A control host that speaks the capture daemon's socket protocol from a table: its adapters,
// the rule records it was sent, the counts it hands out and the answers to adapter requests.
// It keeps every request, so tests can compare the bytes the program sent.
#pragma once

#include "driver/ApplicationRecords.h"
#include "driver/ControlCodes.h"
#include "driver/linux/ControlWire.h"

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace skv::test {

// Plays the daemon's end of the control socket on a thread of its own. The thread polls the
// listener and the connected clients, decodes each request, records it, answers it from the public
// tables and sends one encoded reply. Tests fill those tables and read Requests from their own
// thread, so both sides take Lock. Rules sent by the program are stored by index, and their counts
// are handed out and zeroed on reading. Stop ends the thread before it closes the sockets, and the
// destructor calls it as well.
class TFakeControlHost {
public:
    struct TAdapter {
        uint32_t Id;
        std::string Name;
        std::array<uint8_t, 6> Mac;
        bool Wan;
    };
    struct TRequest {
        uint32_t Code;
        uint32_t OutputLength;
        std::vector<uint8_t> Input;
    };
    using TCounts = std::array<uint32_t, 4>; // packets in, bytes in, packets out, bytes out

    explicit TFakeControlHost(const std::filesystem::path& path) : FPath(path) {
        // A SEQPACKET socket keeps message boundaries, so one recvmsg yields exactly one request
        // and no length framing is needed.
        FListen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short, so the path stays terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(FListen, 8) != 0) {
            ::close(FListen);
            // poll ignores a negative descriptor, so after a failed bind the thread still runs and
            // can be joined; it just has no clients.
            FListen = -1;
        }
        // Started in the constructor's body, when all members, including those declared further
        // down, are already initialised.
        FThread = std::thread([this] { Serve(); });
    }
    ~TFakeControlHost() { Stop(); }

    // Closes the socket and every connection, as a daemon that died.
    void Stop() {
        // The thread sees the flag within one poll timeout, about 20 ms when idle. Only after the
        // join may FClients be touched here, because the thread uses it without Lock.
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        for (int fd : FClients)
            ::close(fd);
        FClients.clear();
        // The -1 set below makes a second Stop do nothing, which matters when a test calls Stop
        // and the destructor follows.
        if (FListen >= 0) {
            ::close(FListen);
            FListen = -1;
            ::unlink(FPath.c_str());
        }
    }

    // Everything below is guarded by Lock.
    std::mutex Lock;
    uint32_t BindsComplete = 1;
    uint32_t Version = capture::kDriverVersion;
    std::vector<TAdapter> Adapters;
    std::vector<std::array<uint8_t, 56>> Rules;
    // The IPv6 part of each rule added with command 41, by rule index.
    std::map<size_t, std::array<uint8_t, 65>> Rules6;
    // Runs parallel to Rules: entry i belongs to rule i, so both must grow and shrink together.
    std::vector<TCounts> RuleCounts;
    TCounts Totals{};
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> Answers; // (id, oid) -> reply
    std::vector<TRequest> Requests;
    bool RefuseRules = false;
    // Whole answers to commands the table does not script (the connection streams); a
    // command in Refused gets an error status.
    std::map<uint8_t, std::vector<uint8_t>> Raw;
    std::set<uint8_t> Refused;
    // Command 42: the per-cgroup counters, paged as the daemon pages them. Without a source
    // the command is unknown (answers nothing), as an older daemon.
    std::optional<capture::ApplicationSource> AppSource;
    std::vector<capture::ApplicationEntry> Applications;
    uint64_t DaemonStart = 0;
    uint64_t SnapshotTime = 0;

    // Returns copies, so the result stays valid while the thread records more requests. It takes
    // Lock itself and must not be called with Lock held, as the mutex is not recursive.
    std::vector<TRequest> CommandsOf(capture::ControlCommand command) {
        std::lock_guard<std::mutex> l(Lock);
        std::vector<TRequest> out;
        for (const TRequest& r : Requests)
            if (r.Code == capture::kCodeCommand && !r.Input.empty() &&
                r.Input[0] == uint8_t(command))
                out.push_back(r);
        return out;
    }
    // Adds to one rule only; Totals is separate and has to be set by the test. A rule index that
    // does not exist throws from at().
    void Count(size_t rule, TCounts counts) {
        std::lock_guard<std::mutex> l(Lock);
        for (int k = 0; k < 4; ++k)
            RuleCounts.at(rule)[k] += counts[k];
    }

private:
    // Lowest byte first on any host: 0x1234 becomes 34 12 00 00. Get32 reads the same order.
    static void Put32(std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
    }
    static uint32_t Get32(const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    std::vector<uint8_t> Answer(const zetox::WireRequest& r) {
        std::lock_guard<std::mutex> l(Lock);
        // Recorded before anything is checked, so Requests also holds commands that are unknown,
        // malformed or refused.
        Requests.push_back({r.code, r.outputLength, {r.input.begin(), r.input.end()}});
        std::vector<uint8_t> out;
        // This request is recognised by its code alone, so it is handled before the first input
        // byte is taken as a command.
        if (r.code == capture::kCodeBindsComplete) {
            Put32(out, BindsComplete);
            return out;
        }
        if (r.input.empty())
            return out;
        // A scripted answer wins over the switch, so a command listed in Raw leaves the rule
        // tables and counters unchanged.
        if (auto it = Raw.find(r.input[0]); it != Raw.end())
            return it->second;
        using C = capture::ControlCommand;
        switch (C(r.input[0])) {
        case C::GetVersion:
            Put32(out, Version);
            break;
        case C::ClearRules:
            Rules.clear();
            Rules6.clear();
            RuleCounts.clear();
            break;
        case C::AddRule:
            // 57 is one command byte plus the 56-byte rule record. A refused or short request gets
            // an empty answer instead of an index.
            if (RefuseRules || r.input.size() < 57)
                break;
            Rules.emplace_back();
            std::memcpy(Rules.back().data(), r.input.data() + 1, 56);
            RuleCounts.push_back({});
            // The answer is the index of the new rule, 0 for the first; the program names the rule
            // by it when removing it.
            Put32(out, uint32_t(Rules.size() - 1));
            break;
        case C::AddRule6:
            if (RefuseRules || r.input.size() < 1 + 56 + 65)
                break;
            Rules.emplace_back();
            std::memcpy(Rules.back().data(), r.input.data() + 1, 56);
            // The 65 bytes of the IPv6 part follow the command byte and the common record, hence
            // offset 57. They are filed under the index the rule has just received.
            std::memcpy(Rules6[Rules.size() - 1].data(), r.input.data() + 57, 65);
            RuleCounts.push_back({});
            Put32(out, uint32_t(Rules.size() - 1));
            break;
        case C::RemoveRule: {
            // The index is sent low byte first: bytes 2 and 1 mean 2 + 256 = 258.
            const size_t i = r.input[1] | r.input[2] << 8;
            if (i < Rules.size()) {
                Rules.erase(Rules.begin() + long(i));
                RuleCounts.erase(RuleCounts.begin() + long(i));
                // Later rules move one index down, their IPv6 parts with them.
                Rules6.erase(i);
                for (auto it = Rules6.upper_bound(i); it != Rules6.end();) {
                    // The iterator moves on before its node is taken out, since extraction
                    // invalidates it. Going upwards, the key below is already free: removing rule
                    // 1 from keys 0, 1, 3, 4 turns 3 into 2 and then 4 into 3.
                    auto node = Rules6.extract(it++);
                    --node.key();
                    Rules6.insert(std::move(node));
                }
            }
            break;
        }
        case C::ResetAllCounters:
            Totals = {};
            for (TCounts& c : RuleCounts)
                c = {};
            break;
        case C::ReadAndResetCounters: {
            auto write = [&](TCounts& c) {
                // Counters are zeroed only once they fit in the reply. With room for 40 bytes, the
                // totals and rule 0 take 32 and are reset, while rule 1 keeps its counts for a
                // later read.
                if (out.size() + 16 > r.outputLength)
                    return false;
                for (uint32_t x : c)
                    Put32(out, x);
                c = {};
                return true;
            };
            if (write(Totals))
                for (TCounts& c : RuleCounts)
                    if (!write(c))
                        break;
            break;
        }
        case C::ListAdapters:
            Put32(out, uint32_t(Adapters.size()));
            for (const TAdapter& a : Adapters) {
                // Each record is 80 zeroed bytes: id at 0, name at 4, hardware address at 68, WAN
                // flag at 76. At most 63 name bytes are copied, which leaves a terminating zero
                // before the address.
                std::vector<uint8_t> rec(80, 0);
                for (int i = 0; i < 4; ++i)
                    rec[i] = uint8_t(a.Id >> (8 * i));
                std::memcpy(rec.data() + 4, a.Name.data(), std::min<size_t>(a.Name.size(), 63));
                std::memcpy(rec.data() + 68, a.Mac.data(), 6);
                rec[76] = a.Wan ? 1 : 0;
                out.insert(out.end(), rec.begin(), rec.end());
            }
            break;
        case C::ListApplications:
            if (AppSource && r.input.size() >= 8)
                out = capture::EncodeApplicationsPage(*AppSource, uint32_t(Applications.size()),
                                                      DaemonStart, SnapshotTime, Applications,
                                                      Get32(r.input.data() + 4), r.outputLength);
            break;
        case C::AdapterRequest: {
            if (r.input.size() < 20)
                break;
            // The key is the adapter id from bytes 4 to 7 and the request's oid from bytes 8 to
            // 11. A scripted reply goes out whole; without one the answer is just the NotSupported
            // status.
            auto it = Answers.find({Get32(r.input.data() + 4), Get32(r.input.data() + 8)});
            if (it == Answers.end())
                Put32(out, capture::request_status::NotSupported);
            else
                out = it->second;
            break;
        }
        default:
            break;
        }
        return out;
    }

    void Serve() {
        while (!FStop) {
            // Rebuilt each round with the listener at 0 and clients from 1. The loop below walks
            // this copy, so accepting or erasing clients does not disturb it, and a new client is
            // first served in the next round.
            std::vector<pollfd> fds{{FListen, POLLIN, 0}};
            for (int fd : FClients)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    FClients.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                std::vector<uint8_t> buf(zetox::kMaxRequestSize);
                char control[CMSG_SPACE(sizeof(int))] = {};
                iovec iov{buf.data(), buf.size()};
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fds[i].fd, &msg, 0);
                // A descriptor can travel beside the request as ancillary data. The receiver owns
                // it, so an earlier one is closed before it is replaced.
                if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
                    std::lock_guard<std::mutex> l(Lock);
                    if (FEvent >= 0)
                        ::close(FEvent);
                    FEvent = passed;
                }
                // Zero means the peer closed the connection, a negative value that reading failed;
                // either way the client is dropped.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    std::erase(FClients, fds[i].fd);
                    continue;
                }
                buf.resize(size_t(n));
                const auto request = zetox::DecodeRequest(buf);
                if (!request)
                    continue;
                // Answer runs even for a refused command, so the request is recorded and its
                // effect on the tables remains; only the reply is replaced by an error status.
                const std::vector<uint8_t> answer = Answer(*request);
                bool refused;
                {
                    // Taken in a scope of its own after Answer has released Lock, and released
                    // again before the send.
                    std::lock_guard<std::mutex> l(Lock);
                    refused = !request->input.empty() && Refused.count(request->input[0]);
                }
                const auto reply =
                    zetox::EncodeReply(refused ? 1 : 0, refused ? std::vector<uint8_t>{} : answer);
                ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        // The passed event is closed with the thread, so SignalNetworkChange returns false after
        // Stop.
        std::lock_guard<std::mutex> l(Lock);
        if (FEvent >= 0)
            ::close(FEvent);
        FEvent = -1;
    }

public:
    // Sets the event the program handed over, as the daemon does when adapters change.
    bool SignalNetworkChange() {
        std::lock_guard<std::mutex> l(Lock);
        const uint64_t one = 1;
        return FEvent >= 0 && ::write(FEvent, &one, sizeof one) == sizeof one;
    }

private:
    std::filesystem::path FPath;
    int FListen = -1;
    int FEvent = -1;
    // Used by the serving thread, and by Stop after the join, which is why it needs no lock.
    std::vector<int> FClients;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace skv::test
