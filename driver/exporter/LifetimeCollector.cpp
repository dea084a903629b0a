/*
 * Reads the daemon's lifetime counters over a kept connection and lays them out as Prometheus
 * metric families. Collect asks the source for a reading and passes it to LifetimeFamilies, which
 * reports the daemon as down when there is none. The source guards its connection and last error
 * with one mutex, as scrapes may come from several threads. The label helpers make names and
 * service classes fit for use as label values.
 */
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
// A scrape waits at most for the connect and one request: a daemon that has stopped answering
// shows as skyvane_up 0 well within a scraper's patience (two collections at the most).
constexpr std::chrono::milliseconds kConnectTimeout{400};
constexpr std::chrono::milliseconds kReplyTimeout{800};
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// Indexed by the same number that is cast to TallyDirection below, so the order must match that
// enumeration. A direction added without a label here would leave a null pointer.
constexpr std::array<const char*, cap::kTallyDirections> kDirectionLabels = {"in", "out",
                                                                             "foreign"};

// Times at or before 1970 give 0, which also covers an unset 0 and keeps the unsigned subtraction
// from wrapping. A time 15,000,000 units past the epoch gives 1.5.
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

// The value must go into the member that fits the family's type. Whatever is not a counter is
// written as a gauge, so another metric type needs a branch of its own.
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

// Scans from left to right, copying each well-formed sequence whole and escaping one byte where
// none starts.
std::string Utf8Label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The length of a well-formed sequence starting here, 0 when it is not one.
        size_t length = 0;
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and keep length 0: they are
        // continuation bytes or can't begin a valid sequence.
        if (b < 0x80)
            length = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4;
        // The length is tested against the end of the text first, so a sequence cut short is
        // rejected without reading past it.
        bool ok = length != 0 && i + length <= text.size();
        for (size_t k = 1; ok && k < length; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // The lead byte alone does not settle these cases: E0 80 80 has the right shape but is an
        // overlong form, and ED A0 80 encodes a surrogate.
        if (ok && length >= 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Overlong forms, surrogates and values beyond U+10FFFF.
            ok = !(b == 0xE0 && c1 < 0xA0) && !(b == 0xED && c1 >= 0xA0) &&
                 !(b == 0xF0 && c1 < 0x90) && !(b == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // Just this byte is escaped and the scan resumes at the next, so valid text after a broken
        // sequence survives: E2 82 41 becomes \xE2\x82A.
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        ++i;
    }
    return out;
}

// Any class without a short name falls back to "not_detected", so the null pointer does not reach
// the string constructor.
std::string ServiceLabel(uint8_t serviceClass) {
    if (serviceClass == cap::service::Any)
        return "other";
    const char* name = cap::service::ShortName(serviceClass);
    return name ? name : "not_detected";
}

// ---- DaemonLifetimeSource ---------------------------------------------------------------

DaemonLifetimeSource::DaemonLifetimeSource(std::string controlPath)
    : path_(std::move(controlPath)) {
    client_.SetConnectTimeout(kConnectTimeout);
    client_.SetReplyTimeout(kReplyTimeout);
}

// Makes at most two passes. If a kept connection fails, it is closed and the second pass opens a
// new one; a failure on a connection opened in this call is final. The mutex is held throughout,
// so simultaneous scrapes take turns.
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
            // An answer that does not decode counts as a failure with EPROTO, but is not retried
            // and leaves the connection open.
            lastError_ = counters ? 0 : EPROTO;
            return counters;
        }
        // Closing makes IsOpen false, which is what sends the next pass, or the next scrape,
        // through Open again.
        client_.Close();
        lastError_ = reply.status;
        // A daemon that let the deadline pass is not asked a second time.
        if (!kept || reply.status == ETIMEDOUT)
            return std::nullopt;
    }
}

// Waits for a Read in progress, then reports on the latest one, whichever thread made it.
int DaemonLifetimeSource::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

// ---- Families ---------------------------------------------------------------------------

std::vector<MetricFamily> LifetimeFamilies(const std::optional<cap::LifetimeCounters>& counters) {
    // Present in both outcomes, so a scraper can tell a silent daemon from a silent exporter.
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
    // Without adapters the interface families are still returned, just with no metrics in them.
    for (const auto& adapter : counters->adapters) {
        const std::string name = Utf8Label(adapter.name);
        const auto& a = adapter;
        // Each service and direction gets a series even at zero, so a counter is there before its
        // first frame and its first increase can be seen.
        for (size_t row = 0; row < cap::kServiceRows; ++row) {
            const std::string service = ServiceLabel(cap::ServiceOfRow(row));
            for (size_t d = 0; d < cap::kTallyDirections; ++d) {
                const auto& t = a.tally.At(row, cap::TallyDirection(d));
                std::vector<ClientMetric::Label> labels = {
                    {"interface", name}, {"service", service}, {"direction", kDirectionLabels[d]}};
                // Copies the labels, and the next call moves them away; with the two swapped, the
                // byte series would lose its labels.
                Add(bytes, labels, double(t.bytes));
                Add(frames, std::move(labels), double(t.frames));
            }
        }
        Add(ringDrops, {{"interface", name}}, double(a.ringDrops));
        Add(connections, {{"interface", name}}, double(a.connectionsTracked));
        Add(untracked, {{"interface", name}}, double(a.connectionsUntracked));
        Add(bound, {{"interface", name}}, UnixSeconds(a.boundSince));
    }

    // The totals from here on are the daemon's own figures, not sums over the adapters above.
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
    // Pointers let each family be moved out, where a list of values would copy them. This list
    // also sets the output order, and a new family is not served until it is added here.
    for (auto* f : {&up, &bytes, &frames, &ringDrops, &connections, &untracked, &bound, &seen,
                    &drops, &tracked, &refused, &flows, &start})
        out.push_back(std::move(*f));
    return out;
}

LifetimeCollector::LifetimeCollector(std::shared_ptr<LifetimeSource> source)
    : source_(std::move(source)) {}

// Keeps nothing between scrapes; a failed reading becomes skyvane_up 0 instead of an error.
std::vector<MetricFamily> LifetimeCollector::Collect() const {
    return LifetimeFamilies(source_->Read());
}

} // namespace skv::exporter
