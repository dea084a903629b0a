// Two network namespaces joined by a veth pair: "mon" (m0, 10.77.0.1) runs zetoxd and the
// exporter (as nobody, a member of the daemon's group only), "peer" (p0, 10.77.0.2) serves
// web traffic. A tap beside the daemon counts the frames that were really sent. Root only.
#pragma once

#include "tests/driver/linux/NetnsHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace skv::zetox::test {

inline constexpr const char* kUsersGroup = "100";
inline constexpr const char* kNobodyUser = "65534";
inline constexpr const char* kExporterListen = "127.0.0.1:9477";

// Frames and bytes of one direction.
struct Flow {
    uint64_t frames = 0;
    uint64_t bytes = 0;
};

class ExporterNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string skip = MakeNamespacePair(mon_, peer_); !skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_TRUE(JoinWithVeth(*mon_, *peer_, "10.77.0.1/24", "10.77.0.2/24"));
    }
    void TearDown() override {
        for (auto* p : {&prometheus_, &exporter_, &daemon_}) {
            if (*p) {
                EXPECT_EQ((*p)->Stop(), 0) << (*p)->Log();
            }
        }
    }

    void StartDaemonAndExporter() {
        daemon_ =
            std::make_unique<Daemon>(*mon_, dir_, std::vector<std::string>{"--group", "users"});
        ASSERT_TRUE(daemon_->WaitFor("ready:")) << daemon_->Log();
        ZetoxClient client;
        ASSERT_TRUE(client.Open(daemon_->ControlPath()));
        ASSERT_TRUE(Eventually([&] { return FindAdapter(client, "m0").has_value(); }));
        // Unprivileged: the daemon's group is its only way in.
        exporter_ = std::make_unique<Daemon>(
            *mon_,
            std::vector<std::string>{"setpriv", "--reuid", kNobodyUser, "--regid", kNobodyUser,
                                     "--groups", kUsersGroup, EXPORTER_PATH, "--listen",
                                     kExporterListen, "--control", daemon_->ControlPath()},
            daemon_->ControlPath(), std::vector<std::string>{});
        ASSERT_TRUE(exporter_->WaitFor("serving http://127.0.0.1:9477/metrics"))
            << exporter_->Log();
    }

    // A web exchange between m0 and the peer's port 80, closed on both sides; the tap starts
    // counting before the first frame.
    void SendWebTraffic() {
        tap_ = std::make_unique<FrameTap>(*mon_, "m0");
        Fd listener = BoundSocket(*peer_, SOCK_STREAM, "10.77.0.2", 80);
        ASSERT_GE(listener.get(), 0);
        {
            Fd client = Connect(*mon_, "10.77.0.1", "10.77.0.2", 80);
            ASSERT_GE(client.get(), 0);
            Fd server = Accept(listener);
            ASSERT_TRUE(Say(client, server, "GET /index.html HTTP/1.0\r\nHost: peer\r\n\r\n"));
            ASSERT_TRUE(Say(server, client, "HTTP/1.0 200 OK\r\n\r\n" + std::string(6000, 'x')));
        }
    }

    // The tap's web frames so far (TCP port 80 on either side), by direction.
    void CountTap() {
        for (const auto& f : tap_->Drain()) {
            const auto& h = f.head;
            if (h.size() < 38 || h[12] != 0x08 || h[13] != 0x00 || h[23] != 6)
                continue;
            const size_t t = 14 + size_t(h[14] & 0x0F) * 4;
            if (t + 4 > h.size())
                continue;
            const unsigned source = unsigned(h[t] << 8 | h[t + 1]);
            const unsigned destination = unsigned(h[t + 2] << 8 | h[t + 3]);
            if (source != 80 && destination != 80)
                continue;
            Flow& flow = f.out ? webOut_ : webIn_;
            ++flow.frames;
            flow.bytes += f.length;
        }
    }

    TempDir dir_;
    std::unique_ptr<Netns> mon_, peer_;
    std::unique_ptr<Daemon> daemon_, exporter_, prometheus_;
    std::unique_ptr<FrameTap> tap_;
    Flow webIn_, webOut_;
};

} // namespace skv::zetox::test
