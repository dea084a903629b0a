// Traffic per application for Prometheus, read from the daemon's command 42 at every scrape:
//
//   family                             type     labels
//   skyvane_application_bytes_total    counter  application, direction ("in", "out")
//
// application: ApplicationKeyFromCgroup of the cgroup's path, the cgroups of one key summed.
// Only the 20 keys with the most bytes in the last hour get series of their own; every other
// key's bytes go to application="other", so at most 21 x 2 series exist at any time.
//
// "other" must stay a counter although keys move in and out of the top 20: it adds up the
// growth of the keys outside the top 20 between two readings, rather than their totals. A key
// that enters the top 20 starts a series at its total (rate() and increase() count from a
// series' first sample, so nothing is counted twice there).
#pragma once

#include "driver/ApplicationRecords.h"
#include "driver/linux/ZetoxClient.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace skv::exporter {

// Every record of command 42, page by page; none when the daemon does not answer or counts
// nothing (source 0).
struct ApplicationsReading {
    uint64_t daemonStart = 0;
    std::vector<capture::ApplicationEntry> entries;
};

class ApplicationsSource {
public:
    virtual ~ApplicationsSource() = default;
    virtual std::optional<ApplicationsReading> Read() = 0;
};

class DaemonApplicationsSource final : public ApplicationsSource {
public:
    explicit DaemonApplicationsSource(std::string controlPath);
    std::optional<ApplicationsReading> Read() override;

private:
    std::string path_;
    std::mutex mutex_;
    zetox::ZetoxClient client_;
};

struct ApplicationSeries {
    std::string application;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
};

// Which keys get series, and the counter of "other". Not thread-safe; the collector locks.
class ApplicationRanking {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kTop = 20;
    static constexpr std::chrono::seconds kWindow{3600};

    // The series of one reading taken at `now`: the top keys by name, then "other".
    std::vector<ApplicationSeries> Update(const ApplicationsReading& reading,
                                          Clock::time_point now);

private:
    struct Totals {
        uint64_t in = 0;
        uint64_t out = 0;
    };
    std::map<std::string, Totals> last_; // each key's totals at the previous reading
    uint64_t lastStart_ = 0;
    Totals other_;
    // Each key's in + out at earlier readings (one a minute at most), for the last hour's bytes.
    std::deque<std::pair<Clock::time_point, std::map<std::string, uint64_t>>> samples_;
};

std::vector<prometheus::MetricFamily>
ApplicationFamilies(const std::vector<ApplicationSeries>& series);

class ApplicationCollector final : public prometheus::Collectable {
public:
    // `daemonAnswered`, when given, is asked first: a daemon that did not answer the scrape's
    // first reading is not waited for a second time.
    explicit ApplicationCollector(std::shared_ptr<ApplicationsSource> source,
                                  std::function<bool()> daemonAnswered = {});
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::shared_ptr<ApplicationsSource> source_;
    std::function<bool()> daemonAnswered_;
    mutable std::mutex mutex_;
    mutable ApplicationRanking ranking_;
};

// Several collectables served as one.
class CombinedCollector final : public prometheus::Collectable {
public:
    explicit CombinedCollector(std::vector<std::shared_ptr<prometheus::Collectable>> parts)
        : parts_(std::move(parts)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::vector<std::shared_ptr<prometheus::Collectable>> parts_;
};

} // namespace skv::exporter
