// Turns the capture daemon's counters that only grow (command 24) into metric families, read
// afresh at every scrape so that the exporter keeps no counts of its own.
//
//   family                                        type     labels
//   skyvane_up                                    gauge    -           1 when the daemon answered
//   skyvane_interface_bytes_total                 counter  interface, service, direction
//   skyvane_interface_frames_total                counter  interface, service, direction
//   skyvane_interface_ring_drops_total            counter  interface
//   skyvane_interface_connections                 gauge    interface   tracked now
//   skyvane_interface_connections_untracked_total counter  interface   refused at the limit
//   skyvane_interface_bound_time_seconds          gauge    interface   its counters start here
//   skyvane_frames_seen_total                     counter  -
//   skyvane_ring_drops_total                      counter  -
//   skyvane_connections                           gauge    -
//   skyvane_connections_untracked_total           counter  -
//   skyvane_expected_flows                        gauge    -
//   skyvane_daemon_start_time_seconds             gauge    -
//
// service: the class's short name (ServiceLabel); direction: "in", "out" or "foreign"
// (between two other stations, seen only while capturing promiscuously).
#pragma once

#include "driver/LifetimeCounters.h"
#include "driver/linux/ZetoxClient.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skv::exporter {

// Text as a label value in valid UTF-8, which both text formats require: every byte that is
// not part of a well-formed sequence becomes the four characters \xHH (interface names are
// bytes, not text).
std::string Utf8Label(std::string_view text);

// The label of a service class: "http", "https", "ftp", ... as the program names them; class 0
// (nothing matched) is "other", class 255 "not_detected".
std::string ServiceLabel(uint8_t serviceClass);

// Where the counters come from; Read is called from the web server's threads.
class LifetimeSource {
public:
    virtual ~LifetimeSource() = default;
    // None when the daemon cannot be asked or answers no record set.
    virtual std::optional<capture::LifetimeCounters> Read() = 0;
};

// The daemon over its control socket: one connection, opened again after a failure.
class DaemonLifetimeSource final : public LifetimeSource {
public:
    explicit DaemonLifetimeSource(std::string controlPath);
    std::optional<capture::LifetimeCounters> Read() override;
    // The errno of the last failed attempt (0 after a success).
    int LastError() const;

private:
    std::string path_;
    mutable std::mutex mutex_;
    zetox::ZetoxClient client_;
    int lastError_ = 0;
};

// The families of one reading (skyvane_up 0 and nothing else without one).
std::vector<prometheus::MetricFamily>
LifetimeFamilies(const std::optional<capture::LifetimeCounters>& counters);

class LifetimeCollector final : public prometheus::Collectable {
public:
    explicit LifetimeCollector(std::shared_ptr<LifetimeSource> source);
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::shared_ptr<LifetimeSource> source_;
};

} // namespace skv::exporter
