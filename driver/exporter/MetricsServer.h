// The exporter's web server: prometheus-cpp's Exposer (civetweb) serves GET /metrics. The
// Exposer writes the classic Prometheus text; a request whose Accept header does not prefer
// that text is answered in OpenMetrics before the Exposer sees it, from the same collectable.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <memory>
#include <string>
#include <vector>

namespace skv::exporter {

class MetricsServer {
public:
    // Starts serving at listen ("ADDRESS:PORT", port 0 for any free one); throws
    // std::runtime_error when it cannot listen or another server of this process runs.
    MetricsServer(const std::string& listen, std::shared_ptr<prometheus::Collectable> collectable);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::vector<int> Ports() const;
    // The OpenMetrics answer's body, as a scrape now would get it.
    std::string OpenMetricsText() const;

private:
    std::shared_ptr<prometheus::Collectable> collectable_;
    std::unique_ptr<prometheus::Exposer> exposer_;
};

} // namespace skv::exporter
