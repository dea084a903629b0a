#include "driver/exporter/MetricsServer.h"

#include "driver/exporter/MetricsFormat.h"

#include <CivetServer.h>
#include <civetweb.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace skv::exporter {

namespace {

constexpr const char* kMetricsPath = "/metrics";

// civetweb's callbacks are plain functions; they find the server through this.
std::atomic<MetricsServer*> g_server{nullptr};

int BeginRequest(mg_connection* connection) {
    const MetricsServer* server = g_server.load();
    const mg_request_info* info = mg_get_request_info(connection);
    if (server == nullptr || info == nullptr || info->local_uri == nullptr ||
        std::strcmp(info->local_uri, kMetricsPath) != 0 || info->request_method == nullptr ||
        std::strcmp(info->request_method, "GET") != 0)
        return 0; // the Exposer (or civetweb's 404) answers
    if (ChooseFormat(mg_get_header(connection, "Accept")) != MetricsFormat::OpenMetrics)
        return 0;
    const std::string body = server->OpenMetricsText();
    mg_send_http_ok(connection, kOpenMetricsContentType, static_cast<long long>(body.size()));
    mg_write(connection, body.data(), body.size());
    return 200;
}

} // namespace

MetricsServer::MetricsServer(const std::string& listen,
                             std::shared_ptr<prometheus::Collectable> collectable)
    : collectable_(std::move(collectable)) {
    MetricsServer* none = nullptr;
    if (!g_server.compare_exchange_strong(none, this))
        throw std::runtime_error("a metrics server already runs in this process");
    CivetCallbacks callbacks;
    callbacks.begin_request = &BeginRequest;
    try {
        exposer_ = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", listen, "num_threads", "2",
                                     "request_timeout_ms", "10000"},
            &callbacks);
    } catch (...) {
        g_server = nullptr;
        throw;
    }
    exposer_->RegisterCollectable(collectable_, kMetricsPath);
}

MetricsServer::~MetricsServer() {
    // Stops the server threads before the callback loses its server.
    exposer_.reset();
    g_server = nullptr;
}

std::vector<int> MetricsServer::Ports() const {
    return exposer_->GetListeningPorts();
}

std::string MetricsServer::OpenMetricsText() const {
    return SerializeOpenMetrics(collectable_->Collect());
}

} // namespace skv::exporter
