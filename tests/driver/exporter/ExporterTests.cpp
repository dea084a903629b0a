// The exporter's parts without a daemon: which format an Accept header gets, the OpenMetrics
// text, the families made from a reading, the listen option, and the server answering both
// formats from one collectable.
#include "driver/exporter/ExporterOptions.h"
#include "driver/exporter/LifetimeCollector.h"
#include "driver/exporter/MetricsFormat.h"
#include "driver/exporter/MetricsServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace skv::exporter {
namespace {

namespace cap = skv::capture;

TEST(MetricsFormat, AcceptHeadersChooseTheFormat) {
    struct Case {
        const char* accept;
        MetricsFormat format;
    };
    const Case cases[] = {
        {nullptr, MetricsFormat::OpenMetrics},
        {"", MetricsFormat::OpenMetrics},
        {"*/*", MetricsFormat::OpenMetrics},
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         MetricsFormat::OpenMetrics},
        {"text/plain;version=0.0.4;q=1,*/*;q=0.1", MetricsFormat::Classic},
        {"text/plain", MetricsFormat::Classic},
        {"TEXT/PLAIN; q=0.9, application/openmetrics-text; q=0.8", MetricsFormat::Classic},
        {"text/*, application/openmetrics-text;q=0.5", MetricsFormat::Classic},
        // The most specific range decides: text/plain refused despite text/*.
        {"text/*, text/plain;q=0", MetricsFormat::OpenMetrics},
        {"application/json", MetricsFormat::OpenMetrics},
        {"text/plain;q=abc", MetricsFormat::OpenMetrics},
        {",,;;q=,text/plain;;", MetricsFormat::Classic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseFormat(c.accept), c.format) << (c.accept ? c.accept : "(none)");
}

TEST(MetricsFormat, OpenMetricsTextOfCountersAndGauges) {
    prometheus::MetricFamily bytes;
    bytes.name = "demo_bytes_total";
    bytes.help = "Bytes \\ of \"demo\"\nsecond line";
    bytes.type = prometheus::MetricType::Counter;
    prometheus::ClientMetric m;
    m.label = {{"interface", "a\"b\\c\nd"}, {"service", "http"}};
    m.counter.value = 9007199254740992.0; // 2^53 stays a whole number
    bytes.metric.push_back(m);
    prometheus::MetricFamily frames; // a counter named without the suffix
    frames.name = "demo_frames";
    frames.type = prometheus::MetricType::Counter;
    prometheus::ClientMetric f;
    f.counter.value = 3;
    frames.metric.push_back(f);
    prometheus::MetricFamily up;
    up.name = "demo_up";
    up.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric g;
    g.gauge.value = 0.25;
    up.metric.push_back(g);
    prometheus::MetricFamily summary; // never made by the exporter: left out
    summary.name = "demo_latency";
    summary.type = prometheus::MetricType::Summary;
    summary.metric.push_back(g);

    EXPECT_EQ(SerializeOpenMetrics({bytes, frames, up, summary}),
              "# TYPE demo_bytes counter\n"
              "# HELP demo_bytes Bytes \\\\ of \\\"demo\\\"\\nsecond line\n"
              "demo_bytes_total{interface=\"a\\\"b\\\\c\\nd\",service=\"http\"} 9007199254740992\n"
              "# TYPE demo_frames counter\n"
              "demo_frames_total 3\n"
              "# TYPE demo_up gauge\n"
              "demo_up 0.25\n"
              "# EOF\n");
    EXPECT_EQ(SerializeOpenMetrics({}), "# EOF\n");
}

// One value of a family by its labels (interface, service, direction as given).
double ValueOf(const std::vector<prometheus::MetricFamily>& families, const std::string& name,
               const std::map<std::string, std::string>& labels) {
    for (const auto& f : families) {
        if (f.name != name)
            continue;
        for (const auto& m : f.metric) {
            std::map<std::string, std::string> have;
            for (const auto& l : m.label)
                have[l.name] = l.value;
            if (have == labels)
                return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
        }
    }
    return -1;
}

TEST(LifetimeFamilies, EveryServiceAndDirectionOfEveryInterface) {
    cap::LifetimeCounters c;
    c.framesSeen = 41;
    c.ringDrops = 2;
    c.connectionsTracked = 5;
    c.connectionsUntracked = 7;
    c.expectedFlows = 1;
    c.started = 116444736000000000ULL + 17000000000000000ULL; // 1,700,000,000 s after 1970
    cap::LifetimeAdapter eth;
    eth.name = "eth0";
    eth.ringDrops = 2;
    eth.connectionsTracked = 5;
    eth.connectionsUntracked = 7;
    eth.boundSince = c.started + 10000000;
    eth.tally.Add(cap::service::Http, cap::TallyDirection::In, 1500);
    eth.tally.Add(cap::service::Http, cap::TallyDirection::In, 60);
    eth.tally.Add(cap::service::NotDetected, cap::TallyDirection::Foreign, 99);
    cap::LifetimeAdapter wg;
    wg.name = "wg0";
    wg.tally.Add(cap::service::Https, cap::TallyDirection::Out, 1420);
    c.adapters = {eth, wg};

    const auto families = LifetimeFamilies(c);
    EXPECT_EQ(ValueOf(families, "skyvane_up", {}), 1);
    const auto bytes = [&](const char* ifname, const char* service, const char* direction) {
        return ValueOf(families, "skyvane_interface_bytes_total",
                       {{"interface", ifname}, {"service", service}, {"direction", direction}});
    };
    EXPECT_EQ(bytes("eth0", "http", "in"), 1560);
    EXPECT_EQ(ValueOf(families, "skyvane_interface_frames_total",
                      {{"interface", "eth0"}, {"service", "http"}, {"direction", "in"}}),
              2);
    EXPECT_EQ(bytes("eth0", "not_detected", "foreign"), 99);
    EXPECT_EQ(bytes("wg0", "https", "out"), 1420);
    EXPECT_EQ(bytes("wg0", "https", "in"), 0); // present, so rates have no gaps
    for (const char* service : {"other", "http", "https", "ftp", "pop3", "smtp", "nntp", "netbios",
                                "domain", "rtsp", "imap", "irc", "mms", "not_detected"})
        EXPECT_EQ(bytes("wg0", service, "foreign"), 0) << service;
    EXPECT_EQ(ValueOf(families, "skyvane_interface_ring_drops_total", {{"interface", "eth0"}}), 2);
    EXPECT_EQ(ValueOf(families, "skyvane_interface_connections", {{"interface", "eth0"}}), 5);
    EXPECT_EQ(
        ValueOf(families, "skyvane_interface_connections_untracked_total", {{"interface", "eth0"}}),
        7);
    EXPECT_EQ(ValueOf(families, "skyvane_interface_bound_time_seconds", {{"interface", "eth0"}}),
              1700000001);
    EXPECT_EQ(ValueOf(families, "skyvane_frames_seen_total", {}), 41);
    EXPECT_EQ(ValueOf(families, "skyvane_ring_drops_total", {}), 2);
    EXPECT_EQ(ValueOf(families, "skyvane_connections", {}), 5);
    EXPECT_EQ(ValueOf(families, "skyvane_connections_untracked_total", {}), 7);
    EXPECT_EQ(ValueOf(families, "skyvane_expected_flows", {}), 1);
    EXPECT_EQ(ValueOf(families, "skyvane_daemon_start_time_seconds", {}), 1700000000);

    const auto down = LifetimeFamilies(std::nullopt);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(ValueOf(down, "skyvane_up", {}), 0);
}

TEST(ExporterOptions, ListenAddressesAndBadCommandLines) {
    struct Case {
        const char* text;
        const char* normalized; // nullptr: refused
    };
    const Case cases[] = {
        {"127.0.0.1:9477", "127.0.0.1:9477"},
        {"0.0.0.0:80", "0.0.0.0:80"},
        {"[::1]:9477", "[::1]:9477"},
        {"10.0.0.1:0", "10.0.0.1:0"},
        {"localhost:9477", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {":9477", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:94x7", nullptr},
        {"127.0.0.1:9477s", nullptr}, // the web server would take "s" as a TLS port
        {"127.0.0.1:9477,127.0.0.2:1", nullptr},
        {"::1:9477", nullptr},
        {"[::1:9477", nullptr},
    };
    for (const auto& c : cases) {
        const auto n = NormalizeListen(c.text);
        if (c.normalized == nullptr)
            EXPECT_FALSE(n.has_value()) << c.text;
        else
            EXPECT_EQ(n.value_or("(refused)"), c.normalized) << c.text;
    }

    std::string error;
    auto o = ParseExporterOptions({}, "/run/zetox/control", error);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->listen, "127.0.0.1:9477");
    EXPECT_EQ(o->control, "/run/zetox/control");
    o = ParseExporterOptions({"--listen", "[::]:9100", "--control", "/tmp/c"}, "x", error);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->listen, "[::]:9100");
    EXPECT_EQ(o->control, "/tmp/c");
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--listen"}, {"--control", ""}, {"--port", "1"}, {"--listen", "host:1"}}) {
        error.clear();
        EXPECT_FALSE(ParseExporterOptions(bad, "x", error).has_value()) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

// A source that answers a fixed reading.
class FixedSource final : public LifetimeSource {
public:
    std::optional<cap::LifetimeCounters> Read() override { return counters; }
    std::optional<cap::LifetimeCounters> counters;
};

// One plain HTTP/1.0 exchange with the server on this machine.
std::string HttpGet(int port, const std::string& accept) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n";
        if (!accept.empty())
            request += "Accept: " + accept + "\r\n";
        request += "\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return answer;
}

TEST(MetricsServer, ServesBothFormatsFromOneCollectable) {
    auto source = std::make_shared<FixedSource>();
    source->counters.emplace();
    cap::LifetimeAdapter a;
    a.name = "veth0";
    a.tally.Add(cap::service::Ftp, cap::TallyDirection::Out, 777);
    source->counters->adapters = {a};
    MetricsServer server("127.0.0.1:0", std::make_shared<LifetimeCollector>(source));
    ASSERT_EQ(server.Ports().size(), 1u);
    const int port = server.Ports().front();
    EXPECT_THROW(MetricsServer("127.0.0.1:0", std::make_shared<LifetimeCollector>(source)),
                 std::runtime_error);

    const std::string sample =
        "skyvane_interface_bytes_total{interface=\"veth0\",service=\"ftp\",direction=\"out\"} 777";
    const std::string open = HttpGet(port, "");
    EXPECT_NE(open.find("Content-Type: " + std::string(kOpenMetricsContentType)), std::string::npos)
        << open;
    EXPECT_NE(open.find("# TYPE skyvane_interface_bytes counter\n"), std::string::npos);
    EXPECT_NE(open.find(sample + "\n"), std::string::npos);
    EXPECT_TRUE(open.ends_with("# EOF\n"));

    const std::string classic = HttpGet(port, "text/plain;version=0.0.4");
    EXPECT_NE(classic.find("Content-Type: text/plain"), std::string::npos) << classic;
    EXPECT_NE(classic.find("# TYPE skyvane_interface_bytes_total counter\n"), std::string::npos);
    EXPECT_NE(classic.find(sample + "\n"), std::string::npos);
    EXPECT_EQ(classic.find("# EOF"), std::string::npos);

    source->counters.reset();
    EXPECT_NE(HttpGet(port, "").find("skyvane_up 0\n"), std::string::npos);
}

} // namespace
} // namespace skv::exporter
