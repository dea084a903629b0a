#include "driver/exporter/LifetimeCollector.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace skv::exporter {

namespace {

namespace cap = skv::capture;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Room for the record set of the most adapters the daemon lists.
constexpr uint32_t kAnswerLength = 1u << 20;
constexpr std::chrono::milliseconds kReplyTimeout{3000};
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

constexpr std::array<const char*, cap::kTallyDirections> kDirectionLabels = {"in", "out",
                                                                             "foreign"};

double UnixSeconds(uint64_t fileTime) {
    return fileTime > kUnixEpochAsFileTime ? double(fileTime - kUnixEpochAsFileTime) / 1e7 : 0;
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

void Add(MetricFamily& family, std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    if (family.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    family.metric.push_back(std::move(m));
}

} // namespace

std::string ServiceLabel(uint8_t serviceClass) {
    if (serviceClass == cap::service::Any)
        return "other";
    const char* name = cap::service::ShortName(serviceClass);
    return name ? name : "not_detected";
}

// ---- DaemonLifetimeSource ---------------------------------------------------------------

DaemonLifetimeSource::DaemonLifetimeSource(std::string controlPath)
    : path_(std::move(controlPath)) {
    client_.SetReplyTimeout(kReplyTimeout);
}

std::optional<cap::LifetimeCounters> DaemonLifetimeSource::Read() {
    std::lock_guard lock(mutex_);
    const uint8_t version = cap::kLifetimeVersion;
    // A connection kept from an earlier scrape may belong to a daemon that has since restarted:
    // it gets one fresh attempt.
    for (bool kept = client_.IsOpen();; kept = false) {
        if (!client_.IsOpen() && !client_.Open(path_)) {
            lastError_ = client_.LastError();
            return std::nullopt;
        }
        const auto reply = client_.Command(cap::ControlCommand::ReadLifetimeCounters,
                                           std::span<const uint8_t>(&version, 1), kAnswerLength);
        if (reply.Ok()) {
            auto counters = cap::DecodeLifetimeCounters(reply.data);
            lastError_ = counters ? 0 : EPROTO;
            return counters;
        }
        client_.Close();
        lastError_ = reply.status;
        if (!kept)
            return std::nullopt;
    }
}

int DaemonLifetimeSource::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

// ---- Families ---------------------------------------------------------------------------

std::vector<MetricFamily> LifetimeFamilies(const std::optional<cap::LifetimeCounters>& counters) {
    auto up =
        Family("skyvane_up", "Whether the capture daemon answered this scrape.", MetricType::Gauge);
    Add(up, {}, counters ? 1 : 0);
    if (!counters)
        return {std::move(up)};

    auto bytes = Family("skyvane_interface_bytes_total",
                        "Bytes (whole frame lengths) by interface, service and direction.",
                        MetricType::Counter);
    auto frames = Family("skyvane_interface_frames_total",
                         "Frames by interface, service and direction.", MetricType::Counter);
    auto ringDrops = Family("skyvane_interface_ring_drops_total",
                            "Frames the system dropped before capture because the interface's "
                            "ring was full.",
                            MetricType::Counter);
    auto connections =
        Family("skyvane_interface_connections", "TCP connections the interface's table tracks now.",
               MetricType::Gauge);
    auto untracked = Family("skyvane_interface_connections_untracked_total",
                            "TCP connections not tracked because the interface's table held "
                            "its limit.",
                            MetricType::Counter);
    auto bound = Family("skyvane_interface_bound_time_seconds",
                        "When the capture bound the interface; its counters start there.",
                        MetricType::Gauge);
    for (const auto& a : counters->adapters) {
        for (size_t row = 0; row < cap::kServiceRows; ++row) {
            const std::string service = ServiceLabel(cap::ServiceOfRow(row));
            for (size_t d = 0; d < cap::kTallyDirections; ++d) {
                const auto& t = a.tally.At(row, cap::TallyDirection(d));
                std::vector<ClientMetric::Label> labels = {{"interface", a.name},
                                                           {"service", service},
                                                           {"direction", kDirectionLabels[d]}};
                Add(bytes, labels, double(t.bytes));
                Add(frames, std::move(labels), double(t.frames));
            }
        }
        Add(ringDrops, {{"interface", a.name}}, double(a.ringDrops));
        Add(connections, {{"interface", a.name}}, double(a.connectionsTracked));
        Add(untracked, {{"interface", a.name}}, double(a.connectionsUntracked));
        Add(bound, {{"interface", a.name}}, UnixSeconds(a.boundSince));
    }

    auto seen = Family("skyvane_frames_seen_total", "Frames the capture counted, every interface.",
                       MetricType::Counter);
    Add(seen, {}, double(counters->framesSeen));
    auto drops = Family("skyvane_ring_drops_total",
                        "Frames the system dropped before capture, every ring since the daemon "
                        "started.",
                        MetricType::Counter);
    Add(drops, {}, double(counters->ringDrops));
    auto tracked = Family("skyvane_connections", "TCP connections tracked now, every interface.",
                          MetricType::Gauge);
    Add(tracked, {}, double(counters->connectionsTracked));
    auto refused =
        Family("skyvane_connections_untracked_total",
               "TCP connections not tracked because a table held its limit.", MetricType::Counter);
    Add(refused, {}, double(counters->connectionsUntracked));
    auto flows = Family("skyvane_expected_flows",
                        "Flows announced by FTP and RTSP control connections, listed now.",
                        MetricType::Gauge);
    Add(flows, {}, double(counters->expectedFlows));
    auto start = Family("skyvane_daemon_start_time_seconds",
                        "When the capture daemon started, seconds since 1970.", MetricType::Gauge);
    Add(start, {}, UnixSeconds(counters->started));

    std::vector<MetricFamily> out;
    for (auto* f : {&up, &bytes, &frames, &ringDrops, &connections, &untracked, &bound, &seen,
                    &drops, &tracked, &refused, &flows, &start})
        out.push_back(std::move(*f));
    return out;
}

LifetimeCollector::LifetimeCollector(std::shared_ptr<LifetimeSource> source)
    : source_(std::move(source)) {}

std::vector<MetricFamily> LifetimeCollector::Collect() const {
    return LifetimeFamilies(source_->Read());
}

} // namespace skv::exporter
