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
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace skv::exporter {
namespace {

namespace cap = skv::capture;

// Table-driven: each row pairs the raw Accept header with the format ChooseFormat must give,
// nullptr standing for a request without the header. Classic text comes out only where a usable
// range prefers text/plain; no header, no preference and no match give OpenMetrics.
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

// The whole page is compared as one string, so the order of families, the order of labels, the
// spacing and the final newline are all fixed here.
TEST(MetricsFormat, OpenMetricsTextOfCountersAndGauges) {
    prometheus::MetricFamily bytes;
    // OpenMetrics names a counter's family without the suffix and its samples with it: the TYPE
    // and HELP lines below say demo_bytes, the sample demo_bytes_total.
    bytes.name = "demo_bytes_total";
    // A raw newline would end the HELP line early and leave "second line" as a broken line of its
    // own, so backslash, quote and newline are all expected in escaped form.
    bytes.help = "Bytes \\ of \"demo\"\nsecond line";
    bytes.type = prometheus::MetricType::Counter;
    prometheus::ClientMetric m;
    m.label = {{"interface", "a\"b\\c\nd"}, {"service", "http"}};
    // Default stream formatting would shorten this to 9.0072e+15; the expected text wants all
    // sixteen digits.
    m.counter.value = 9007199254740992.0; // 2^53 stays a whole number
    bytes.metric.push_back(m);
    prometheus::MetricFamily frames; // a counter named without the suffix
    // Its sample still gets the suffix, as demo_frames_total. With help left empty no HELP line is
    // expected, here or for demo_up.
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
    // A family left out must leave no TYPE line behind either, although it holds a metric.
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
    // The end marker is required even on an empty page; without it a strict parser takes the page
    // as cut short.
    EXPECT_EQ(SerializeOpenMetrics({}), "# EOF\n");
}

// One value of a family by its labels (interface, service, direction as given).
double ValueOf(const std::vector<prometheus::MetricFamily>& families, const std::string& name,
               const std::map<std::string, std::string>& labels) {
    // Searches by name first and then by the full label set; a family of the right name without a
    // match does not end the search.
    for (const auto& f : families) {
        if (f.name != name)
            continue;
        for (const auto& m : f.metric) {
            // Going through a map makes the comparison independent of the order in which the
            // labels were written. It is also exact: asking for the interface alone does not find
            // a series that has a service label too.
            std::map<std::string, std::string> have;
            for (const auto& l : m.label)
                have[l.name] = l.value;
            // Whatever is not a counter is read as a gauge, so this helper suits only families of
            // those two types.
            if (have == labels)
                return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
        }
    }
    // The value -1 tells a missing series from one that reads 0, which the checks for 0 below
    // depend on.
    return -1;
}

// The reading is filled by hand and turned into families without a server, so each expected number
// can be followed from the lines above it.
TEST(LifetimeFamilies, EveryServiceAndDirectionOfEveryInterface) {
    cap::LifetimeCounters c;
    // Deliberately not the sum of the tallies below, which hold four frames: the expected 41 shows
    // that the daemon's total is passed on and not added up from the interfaces.
    c.framesSeen = 41;
    c.ringDrops = 2;
    c.connectionsTracked = 5;
    c.connectionsUntracked = 7;
    c.expectedFlows = 1;
    // The unit is 100 ns: 17,000,000,000,000,000 / 10,000,000 = 1,700,000,000 s, and the first
    // term is the count at the start of 1970, which the conversion must take off.
    c.started = 116444736000000000ULL + 17000000000000000ULL; // 1,700,000,000 s after 1970
    cap::LifetimeAdapter eth;
    eth.name = "eth0";
    eth.ringDrops = 2;
    eth.connectionsTracked = 5;
    eth.connectionsUntracked = 7;
    // 10,000,000 units are one second, hence the expected bound time of 1700000001.
    eth.boundSince = c.started + 10000000;
    // Each Add counts one frame and its length, so these two give 1500 + 60 = 1560 bytes and 2
    // frames.
    eth.tally.Add(cap::service::Http, cap::TallyDirection::In, 1500);
    eth.tally.Add(cap::service::Http, cap::TallyDirection::In, 60);
    eth.tally.Add(cap::service::NotDetected, cap::TallyDirection::Foreign, 99);
    cap::LifetimeAdapter wg;
    wg.name = "wg0";
    wg.tally.Add(cap::service::Https, cap::TallyDirection::Out, 1420);
    // The list copies both adapters, so their tallies have to be complete before this line.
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
    // The only frame of wg0 went out as https, so these fourteen series had nothing to count. An
    // answer of 0 and not -1 proves that they are on the page all the same.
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

    // No reading stands for a daemon that can't be reached: skyvane_up alone remains, at 0, and no
    // counter is shown with a made-up or old value.
    const auto down = LifetimeFamilies(std::nullopt);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(ValueOf(down, "skyvane_up", {}), 0);
}

TEST(ExporterOptions, ListenAddressesAndBadCommandLines) {
    struct Case {
        const char* text;
        const char* normalized; // nullptr: refused
    };
    // An address must be numeric with an explicit port, and IPv6 needs both brackets, because
    // "::1:9477" does not tell where the address ends. Port 0 is accepted, and the server tests
    // below use it; 65536 is one more than a port can hold.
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
        // When a good address is refused, value_or turns the empty result into a readable mismatch
        // instead of an access to a missing value.
        const auto n = NormalizeListen(c.text);
        if (c.normalized == nullptr)
            EXPECT_FALSE(n.has_value()) << c.text;
        else
            EXPECT_EQ(n.value_or("(refused)"), c.normalized) << c.text;
    }

    std::string error;
    // With no arguments the listen address is the built-in one and the control path is the second
    // parameter; the next call shows that --control overrides that parameter.
    auto o = ParseExporterOptions({}, "/run/zetox/control", error);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->listen, "127.0.0.1:9477");
    EXPECT_EQ(o->control, "/run/zetox/control");
    o = ParseExporterOptions({"--listen", "[::]:9100", "--control", "/tmp/c"}, "x", error);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->listen, "[::]:9100");
    EXPECT_EQ(o->control, "/tmp/c");
    // In order: an option without its value, an empty value, an unknown option, and a host name
    // where an address is needed.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--listen"}, {"--control", ""}, {"--port", "1"}, {"--listen", "host:1"}}) {
        // Cleared on every round, so that a message left by the previous bad line can't pass for
        // this one's.
        error.clear();
        EXPECT_FALSE(ParseExporterOptions(bad, "x", error).has_value()) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

// A source that answers a fixed reading.
class FixedSource final : public LifetimeSource {
public:
    // Hands out a copy of what the field holds at that moment, so a test alters the next page by
    // altering the field. There is no lock: change it only between requests.
    std::optional<cap::LifetimeCounters> Read() override { return counters; }
    std::optional<cap::LifetimeCounters> counters;
};

// Connects over IPv4 loopback and returns a socket the caller must close, or -1. A failed socket
// call needs no check of its own, as connect then fails on the bad descriptor.
int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One exchange with the server on this machine: the request as given, the whole answer.
std::string HttpExchange(int port, const std::string& request) {
    // Any failure to connect or send gives an empty answer, which the callers' checks on the text
    // then report.
    const int fd = ConnectTo(port);
    std::string answer;
    if (fd >= 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        // Limits each recv to ten seconds, so a server that never answers fails the test instead
        // of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        ssize_t n;
        // Reads until the server closes the connection, whatever HTTP version was asked for. If
        // the server kept it open, the answer would still be complete but each exchange would wait
        // out the timeout.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, size_t(n));
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

// One plain HTTP/1.0 GET of the metrics.
std::string HttpGet(int port, const std::string& accept) {
    std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n";
    // An empty string leaves the header out altogether; it does not send an empty one.
    if (!accept.empty())
        request += "Accept: " + accept + "\r\n";
    return HttpExchange(port, request + "\r\n");
}

TEST(MetricsServer, ServesBothFormatsFromOneCollectable) {
    auto source = std::make_shared<FixedSource>();
    source->counters.emplace();
    cap::LifetimeAdapter a;
    a.name = "veth0";
    a.tally.Add(cap::service::Ftp, cap::TallyDirection::Out, 777);
    source->counters->adapters = {a};
    // Port 0 lets the system pick a free port, so tests don't collide; Ports() tells which one it
    // was. The collector shares the source with the test, which can go on changing it.
    MetricsServer server("127.0.0.1:0", std::make_shared<LifetimeCollector>(source));
    ASSERT_EQ(server.Ports().size(), 1u);
    const int port = server.Ports().front();
    EXPECT_THROW(MetricsServer("127.0.0.1:" + std::to_string(port),
                               std::make_shared<LifetimeCollector>(source)),
                 std::runtime_error); // the port is taken

    // The sample line is the same in both formats. What differs is the content type, the name on
    // the TYPE line and the end marker.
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

    // From here Read gives no reading. The same server must show it on the next page, so the
    // values are collected anew for a scrape and not kept from the last one.
    source->counters.reset();
    EXPECT_NE(HttpGet(port, "").find("skyvane_up 0\n"), std::string::npos);
}

// Every answer starts with its status line, and HEAD is served like GET without the body.
TEST(MetricsServer, EveryAnswerHasItsStatusLine) {
    auto source = std::make_shared<FixedSource>();
    source->counters.emplace();
    MetricsServer server("127.0.0.1:0", std::make_shared<LifetimeCollector>(source));
    const int port = server.Ports().front();
    // The status is compared as a prefix, and body says whether one may follow the head. The rows
    // include bare newlines as line ends, a query string, and WebSocket upgrades, which must get
    // an ordinary answer and no switch of protocol.
    const struct {
        const char* request;
        const char* status;
        bool body;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n", true},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n", true},
        {"HEAD /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method", true},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
    };
    for (const auto& c : cases) {
        const std::string answer = HttpExchange(port, c.request);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.request << "\n---\n" << answer;
        const size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        const size_t length = answer.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos) << answer;
        // 16 is the length of "Content-Length: ", so the number starts right there and stoul stops
        // at the line end.
        const size_t declared = std::stoul(answer.substr(length + 16));
        EXPECT_GT(declared, 0u);
        // The 4 is the blank line that ends the head. A HEAD answer stops there, so size - end - 4
        // is 0, yet it must still declare a length above 0.
        EXPECT_EQ(answer.size() - end - 4, c.body ? declared : 0u) << c.request;
    }
    // A head that grows past the limit is refused, with its status.
    const std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(HttpExchange(port, huge).starts_with("HTTP/1.1 431 ")) << huge.size();
}

// A hundred clients sending their heads a byte at a time hold no scrape up: each is answered
// within a second, and the slow ones are answered 408 once their time is up.
TEST(MetricsServer, SlowClientsDoNotStarveScrapes) {
    auto source = std::make_shared<FixedSource>();
    source->counters.emplace();
    MetricsServer server("127.0.0.1:0", std::make_shared<LifetimeCollector>(source));
    const int port = server.Ports().front();
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    std::atomic<bool> stop = false;
    std::thread trickle([&] {
        // The head is 247 bytes long and goes out at one byte per 100 ms, about 25 seconds in all.
        // The twelve scrapes should be over long before it is complete, so the slow clients stay
        // unfinished throughout.
        const std::string head =
            "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
        for (size_t at = 0; at < head.size() && !stop; ++at) {
            // The results are ignored because the server may already have closed a socket.
            // MSG_DONTWAIT keeps one full socket from stalling the others, and MSG_NOSIGNAL keeps
            // a closed one from ending the process.
            for (const int fd : slow)
                ::send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    for (int scrape = 0; scrape < 12; ++scrape) {
        const auto start = Clock::now();
        const std::string answer = HttpGet(port, "");
        longest = std::max(longest, Clock::now() - start);
        // This must stay an EXPECT: an ASSERT would leave the function while the thread is still
        // joinable, and destroying such a thread terminates the program.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << scrape;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop = true;
    // The thread uses the descriptors in slow, so it has to be finished before they are read from
    // and closed below.
    trickle.join();
    EXPECT_LT(longest, std::chrono::seconds(1));
    // The slow ones ran out of time.
    char buffer[64] = {};
    // Blocks until the server gives up on the unfinished head, since this socket has no receive
    // timeout. Reading one byte less than the zeroed buffer keeps the text terminated.
    EXPECT_GT(::recv(slow.front(), buffer, sizeof buffer - 1, 0), 0);
    EXPECT_TRUE(std::string(buffer).starts_with("HTTP/1.1 408 ")) << buffer;
    for (const int fd : slow)
        ::close(fd);
}

// An interface name that is no UTF-8 gives a page that prometheus_client's strict OpenMetrics
// parser takes, the name's bytes written as \xHH.
TEST(MetricsServer, ANameThatIsNoUtf8GivesAValidPage) {
    EXPECT_EQ(Utf8Label("eth0"), "eth0");
    EXPECT_EQ(Utf8Label("w\xc3\xa4n"), "w\xc3\xa4n"); // ä stays
    // The literal is split because a hex escape takes every hex digit that follows; written
    // together, the "a" would become part of \xfe.
    EXPECT_EQ(Utf8Label("\xff\xfe"
                        "a"),
              "\\xFF\\xFEa");                                         // no UTF-8 at all
    EXPECT_EQ(Utf8Label("a\xc3"), "a\\xC3");                          // cut short
    // These two bytes would spell "/" in a longer form than needed, which UTF-8 forbids, so both
    // are written out as bytes.
    EXPECT_EQ(Utf8Label("\xc0\xaf"), "\\xC0\\xAF");                   // overlong
    EXPECT_EQ(Utf8Label("\xed\xa0\x80"), "\\xED\\xA0\\x80");          // a surrogate
    EXPECT_EQ(Utf8Label("\xf4\x90\x80\x80"), "\\xF4\\x90\\x80\\x80"); // beyond U+10FFFF

    // Only the part that needs the parser is skipped; the checks above have already run.
    if (::system("/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' 2>/dev/null") !=
        0)
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    auto source = std::make_shared<FixedSource>();
    source->counters.emplace();
    cap::LifetimeAdapter a;
    // Mixes bad bytes with a quote and a backslash, so both steps are tested together: the
    // backslashes that \xFF brings in must be escaped on the page too, or the parser would not
    // give the name back as expected below.
    a.name = "v\xff\xfe\"\\x";
    a.tally.Add(cap::service::Http, cap::TallyDirection::In, 60);
    source->counters->adapters = {a};
    MetricsServer server("127.0.0.1:0", std::make_shared<LifetimeCollector>(source));
    const std::string command = "/usr/bin/python3 " SKV_SOURCE_DIR
                                "/tests/driver/exporter/scrape_metrics.py http://127.0.0.1:" +
                                std::to_string(server.Ports().front()) + "/metrics openmetrics";
    for (const char* kind : {"openmetrics", "classic"}) {
        // Keeps the command up to its last space and puts the format of this round in place of the
        // last word.
        std::string c = command.substr(0, command.rfind(' ') + 1) + kind;
        FILE* pipe = ::popen(c.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        // Reads to the end before pclose, so the script can't block on a full pipe or lose its
        // reader while it still writes.
        while (::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        EXPECT_EQ(::pclose(pipe), 0) << kind << "\n" << output;
        // The script prints the labels sorted by name, then a tab and the value. The search ends
        // at "60", so "60.0" matches as well.
        EXPECT_NE(output.find("direction=in,interface=v\\xFF\\xFE\"\\x,service=http\t60"),
                  std::string::npos)
            << kind << "\n"
            << output;
    }
}

// A daemon that has stopped (its socket takes connections into the backlog and never answers)
// shows as skyvane_up 0 within 3 seconds, the backlog full or not.
TEST(DaemonLifetimeSource, AStoppedDaemonIsDownWithinThreeSeconds) {
    // A writable array, not a pointer to a literal, because mkdtemp puts the final name in place
    // of the X characters.
    char folder[] = "/tmp/skvexp-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/control";
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy leaves its last byte alone, so the path is always
    // terminated; at 26 characters it fits in full.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept on this socket, so connections made to it pile up until the small
    // backlog is full.
    ASSERT_EQ(::listen(listener, 2), 0);
    auto source = std::make_shared<DaemonLifetimeSource>(path);
    MetricsServer server("127.0.0.1:0", std::make_shared<LifetimeCollector>(source));
    const int port = server.Ports().front();
    using Clock = std::chrono::steady_clock;
    // Each scrape's connection stays in the backlog; from the third on it is full.
    for (int scrape = 0; scrape < 6; ++scrape) {
        const auto start = Clock::now();
        // HttpExchange waits up to ten seconds, well over the limit checked next, so a late page
        // is measured as late and not cut off.
        const std::string answer = HttpGet(port, "");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << scrape;
        // The leading newline ties the match to the start of a line, so it is the sample itself
        // that is found.
        EXPECT_NE(answer.find("\nskyvane_up 0\n"), std::string::npos) << scrape << answer;
    }
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(folder);
}

} // namespace
} // namespace skv::exporter
