// The exporter against a real daemon: web traffic through a veth pair, the metrics page read by
// prometheus_client's own parsers, its counters equal to the frames the tap saw. Root only.
#include "tests/driver/exporter/ExporterHarness.h"

#include <map>
#include <sstream>

namespace skv::zetox::test {
namespace {

struct Scrape {
    bool ok = false;
    std::string contentType;
    std::map<std::string, double> samples; // "name{sorted labels}" -> value
    std::string output;

    double At(const std::string& name, const std::string& labels = "") const {
        const auto it = samples.find(name + "{" + labels + "}");
        return it == samples.end() ? -1 : it->second;
    }
};

// Runs the parser script inside the namespace, where the exporter listens.
Scrape ScrapeWithParser(const Netns& ns, const std::string& kind) {
    Scrape s;
    s.ok = ns.Exec({"/usr/bin/python3", SKV_SOURCE_DIR "/tests/driver/exporter/scrape_metrics.py",
                    std::string("http://") + kExporterListen + "/metrics", kind},
                   &s.output);
    std::istringstream lines(s.output);
    std::getline(lines, s.contentType);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos)
            continue;
        s.samples[line.substr(0, tab1) + "{" + line.substr(tab1 + 1, tab2 - tab1 - 1) + "}"] =
            std::stod(line.substr(tab2 + 1));
    }
    return s;
}

bool HasParser() {
    std::string out;
    return Spawn({"/usr/bin/python3", "-c", "import prometheus_client.openmetrics.parser"}, &out) ==
           0;
}

class ExporterOnVeth : public ExporterNamespaces {};

TEST_F(ExporterOnVeth, ParsedCountersEqualTheWebTrafficSent) {
    if (!HasParser())
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    StartDaemonAndExporter();
    SendWebTraffic();

    const std::string in = "direction=in,interface=m0,service=http";
    const std::string out = "direction=out,interface=m0,service=http";
    Scrape open;
    // The last frames of the close may still be on their way to the daemon.
    const bool settled = Eventually(
        [&] {
            CountTap();
            open = ScrapeWithParser(*mon_, "openmetrics");
            return open.ok && webIn_.frames > 0 &&
                   open.At("skyvane_interface_frames_total", in) == double(webIn_.frames) &&
                   open.At("skyvane_interface_frames_total", out) == double(webOut_.frames);
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(settled) << open.output << "\ntap: " << webIn_.frames << " in, " << webOut_.frames
                         << " out\nexporter: " << exporter_->Log();

    EXPECT_EQ(open.contentType, "application/openmetrics-text; version=1.0.0; charset=utf-8");
    EXPECT_EQ(open.At("skyvane_up"), 1);
    EXPECT_EQ(open.At("skyvane_interface_bytes_total", in), double(webIn_.bytes));
    EXPECT_EQ(open.At("skyvane_interface_bytes_total", out), double(webOut_.bytes));
    EXPECT_GE(webIn_.bytes, 6000u); // the answer's body alone
    EXPECT_EQ(open.At("skyvane_interface_bytes_total", "direction=in,interface=m0,service=https"),
              0);
    EXPECT_EQ(open.At("skyvane_interface_ring_drops_total", "interface=m0"), 0);
    EXPECT_EQ(open.At("skyvane_interface_connections", "interface=m0"), 1);
    EXPECT_GE(open.At("skyvane_frames_seen_total"), double(webIn_.frames + webOut_.frames));
    EXPECT_GT(open.At("skyvane_daemon_start_time_seconds"), 1.6e9);

    // The classic text on request, parsed by the classic parser: the same counts.
    const Scrape classic = ScrapeWithParser(*mon_, "classic");
    ASSERT_TRUE(classic.ok) << classic.output;
    EXPECT_EQ(classic.contentType.rfind("text/plain", 0), 0u) << classic.contentType;
    EXPECT_EQ(classic.At("skyvane_interface_bytes_total", in), double(webIn_.bytes));
    EXPECT_EQ(classic.At("skyvane_interface_bytes_total", out), double(webOut_.bytes));
}

TEST_F(ExporterOnVeth, ADaemonRestartedIsFoundAtOnceAndOneGoneSaysDown) {
    if (!HasParser())
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    StartDaemonAndExporter();
    EXPECT_EQ(ScrapeWithParser(*mon_, "openmetrics").At("skyvane_up"), 1);

    // The exporter's connection now leads nowhere; the first scrape still finds the new daemon.
    ASSERT_EQ(daemon_->Stop(), 0) << daemon_->Log();
    daemon_ = std::make_unique<Daemon>(*mon_, dir_, std::vector<std::string>{"--group", "users"});
    ASSERT_TRUE(daemon_->WaitFor("ready:")) << daemon_->Log();
    Scrape s = ScrapeWithParser(*mon_, "openmetrics");
    ASSERT_TRUE(s.ok) << s.output;
    EXPECT_EQ(s.At("skyvane_up"), 1) << s.output;

    ASSERT_EQ(daemon_->Stop(), 0) << daemon_->Log();
    daemon_.reset();
    s = ScrapeWithParser(*mon_, "openmetrics");
    ASSERT_TRUE(s.ok) << s.output;
    EXPECT_EQ(s.At("skyvane_up"), 0);
    EXPECT_EQ(s.At("skyvane_interface_bytes_total", "direction=in,interface=m0,service=http"), -1);
}

// A daemon stopped with SIGSTOP still has the kernel take connections (until its backlog of 16
// is full) and never answers: every scrape says skyvane_up 0 within 3 seconds, the backlog
// full or not, and the daemon is up again once it goes on.
TEST_F(ExporterOnVeth, AStoppedDaemonIsDownWithinThreeSeconds) {
    if (!HasParser())
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    StartDaemonAndExporter();
    EXPECT_EQ(ScrapeWithParser(*mon_, "openmetrics").At("skyvane_up"), 1);
    ASSERT_EQ(::kill(daemon_->Pid(), SIGSTOP), 0);
    for (int scrape = 0; scrape < 20; ++scrape) {
        const auto start = std::chrono::steady_clock::now();
        const Scrape s = ScrapeWithParser(*mon_, "openmetrics");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << scrape;
        ASSERT_TRUE(s.ok) << scrape << s.output;
        EXPECT_EQ(s.At("skyvane_up"), 0) << scrape;
    }
    ASSERT_EQ(::kill(daemon_->Pid(), SIGCONT), 0);
    EXPECT_TRUE(
        Eventually([&] { return ScrapeWithParser(*mon_, "openmetrics").At("skyvane_up") == 1; }));
}

} // namespace
} // namespace skv::zetox::test
