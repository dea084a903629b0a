// A real Prometheus server scrapes the exporter inside the monitoring namespace, and its query
// API answers the web bytes of the veth interface with the bytes the tap saw. Root and the
// prometheus package only.
#include "tests/driver/exporter/ExporterHarness.h"

#include <fstream>
#include <regex>

namespace skv::zetox::test {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr uint16_t kPrometheusPort = 9090;

// One HTTP/1.0 GET from inside the namespace; the whole answer, headers included.
std::string HttpGet(const Netns& ns, uint16_t port, const std::string& target) {
    Fd fd = ns.Enter([] { return Bounded(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))); });
    const auto to = Address("127.0.0.1", port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return {};
    if (!SendText(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return {};
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, size_t(n));
    return answer;
}

std::string UrlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.')
            out += char(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// The value of an instant query's single result; none when there is no single result yet.
std::optional<double> QueryValue(const Netns& ns, const std::string& promql, std::string* raw) {
    *raw = HttpGet(ns, kPrometheusPort, "/api/v1/query?query=" + UrlEncode(promql));
    static const std::regex single(
        R"re("result":\[\{"metric":\{[^}]*\},"value":\[[0-9.]+,"([0-9.e+]+)"\]\}\])re");
    std::smatch m;
    if (!std::regex_search(*raw, m, single))
        return std::nullopt;
    return std::stod(m[1].str());
}

class PrometheusScrape : public ExporterNamespaces {
protected:
    void StartPrometheus() {
        const std::string config = dir_ / "prometheus.yml";
        std::ofstream(config) << "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  scrape_timeout: 1s\n"
                                 "scrape_configs:\n"
                                 "  - job_name: skyvane\n"
                                 "    static_configs:\n"
                                 "      - targets: ['"
                              << kExporterListen << "']\n";
        prometheus_ = std::make_unique<Daemon>(
            *mon_,
            std::vector<std::string>{
                kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + (dir_ / "tsdb"),
                "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
            config, std::vector<std::string>{});
        ASSERT_TRUE(prometheus_->WaitFor("Server is ready to receive web requests",
                                         std::chrono::seconds(60)))
            << prometheus_->Log();
    }
};

TEST_F(PrometheusScrape, TheQueryApiAnswersTheWebBytesSent) {
    if (::access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << "the prometheus package is not installed";
    StartDaemonAndExporter();
    SendWebTraffic();
    StartPrometheus();

    // Prometheus scrapes every second; the figures are final once the tap has the close.
    const std::string query = R"(skyvane_interface_bytes_total{interface="m0",service="http",)";
    std::string raw;
    std::optional<double> in, out;
    const bool answered = Eventually(
        [&] {
            CountTap();
            in = QueryValue(*mon_, query + R"(direction="in"})", &raw);
            out = QueryValue(*mon_, query + R"(direction="out"})", &raw);
            return in == double(webIn_.bytes) && out == double(webOut_.bytes);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(answered) << "last answer: " << raw << "\ntap: " << webIn_.bytes << " in, "
                          << webOut_.bytes << " out\nprometheus: " << prometheus_->Log();
    EXPECT_GE(webIn_.bytes, 6000u);

    // The scrape was healthy and saw the daemon.
    std::string upRaw;
    EXPECT_EQ(QueryValue(*mon_, R"(up{job="skyvane"})", &upRaw), 1.0) << upRaw;
    EXPECT_EQ(QueryValue(*mon_, "skyvane_up", &upRaw), 1.0) << upRaw;
}

} // namespace
} // namespace skv::zetox::test
