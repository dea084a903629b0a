/*
 * Turns the daemon's per-cgroup byte counts into one Prometheus counter with a bounded set of
 * series. A scrape enters through Collect, which fetches the records page by page, lets the
 * ranking pick the busiest keys and formats its choice as a metric family. The ranking carries
 * state from scrape to scrape (previous totals, samples of the last hour, the running sum of
 * "other"), so the order of the steps in Update matters.
 */
#include "driver/exporter/ApplicationCollector.h"

#include "driver/exporter/LifetimeCollector.h"

#include <algorithm>

namespace skv::exporter {

namespace {

namespace cap = skv::capture;

constexpr uint32_t kPageLength = 1u << 20;
constexpr int kMaxPages = 16; // 4,097 records take two pages of 1 MiB
constexpr std::chrono::milliseconds kConnectTimeout{400};
constexpr std::chrono::milliseconds kReplyTimeout{800};
constexpr std::chrono::seconds kSampleEvery{60};
constexpr const char* kOther = "other";

} // namespace

DaemonApplicationsSource::DaemonApplicationsSource(std::string controlPath)
    : path_(std::move(controlPath)) {}

std::optional<ApplicationsReading> DaemonApplicationsSource::Read() {
    // Held for the whole walk: scrapes share one connection, and the pages of two walks must not
    // interleave.
    std::lock_guard lock(mutex_);
    if (!client_.IsOpen()) {
        client_.SetConnectTimeout(kConnectTimeout);
        client_.SetReplyTimeout(kReplyTimeout);
        if (!client_.Open(path_))
            return std::nullopt;
    }
    ApplicationsReading reading;
    uint32_t first = 0;
    for (int page = 0; page < kMaxPages; ++page) {
        // The start position follows three zero bytes, lowest byte first: 4096 (0x1000) goes out
        // as 00 10 00 00.
        const uint8_t parameters[7] = {0,
                                       0,
                                       0,
                                       uint8_t(first),
                                       uint8_t(first >> 8),
                                       uint8_t(first >> 16),
                                       uint8_t(first >> 24)};
        const auto reply =
            client_.Command(cap::ControlCommand::ListApplications, parameters, kPageLength);
        if (!reply.Ok())
            return std::nullopt;
        const auto decoded = cap::DecodeApplicationsPage(reply.data);
        if (!decoded || decoded->source == cap::ApplicationSource::None)
            return std::nullopt;
        reading.daemonStart = decoded->daemonStart;
        reading.entries.insert(reading.entries.end(), decoded->entries.begin(),
                               decoded->entries.end());
        // A page that moved nothing on ends the walk too.
        if (decoded->resume == 0 || decoded->resume <= first)
            break;
        first = decoded->resume;
    }
    return reading;
}

std::vector<ApplicationSeries> ApplicationRanking::Update(const ApplicationsReading& reading,
                                                          Clock::time_point now) {
    std::map<std::string, Totals> totals;
    for (const auto& e : reading.entries) {
        // Records with cgroup id 0 go straight to "other"; the rest are summed under the key made
        // from their path.
        Totals& t =
            totals[e.cgroupId == 0 ? std::string(kOther) : cap::ApplicationKeyFromCgroup(e.path)];
        t.in += e.bytesIn;
        t.out += e.bytesOut;
    }
    // A restarted daemon counts from zero: its totals are all growth.
    const bool restarted = reading.daemonStart != lastStart_;
    // With last_ empty, the loop for "other" below takes each total as growth since zero. other_
    // itself is kept, so its counter does not fall when the daemon restarts.
    if (restarted) {
        last_.clear();
        samples_.clear();
        lastStart_ = reading.daemonStart;
    }

    // The last hour's bytes: from the oldest sample within the hour, or all when none.
    while (!samples_.empty() && now - samples_.front().first > kWindow)
        samples_.pop_front();
    std::vector<std::pair<uint64_t, std::string>> ranked;
    for (const auto& [key, t] : totals) {
        if (key == kOther)
            continue;
        // Total 900 with 600 in the oldest sample ranks as 300. A key absent from that sample, or
        // one whose total has shrunk below it, ranks by its whole total; the comparison also keeps
        // the unsigned subtraction from wrapping.
        uint64_t recent = t.in + t.out;
        if (!samples_.empty()) {
            const auto& base = samples_.front().second;
            if (auto b = base.find(key); b != base.end() && b->second <= recent)
                recent -= b->second;
        }
        ranked.emplace_back(recent, key);
    }
    // Most bytes first; equal ones by name, so that the choice does not flicker.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (ranked.size() > kTop)
        ranked.resize(kTop);

    std::vector<ApplicationSeries> series;
    for (const auto& [recent, key] : ranked) {
        const Totals& t = totals[key];
        series.push_back({key, t.in, t.out});
    }
    // Rank decides who gets a series, name decides the position; "other" is appended after the
    // sort and stays last.
    std::sort(series.begin(), series.end(),
              [](const auto& a, const auto& b) { return a.application < b.application; });
    // The key "other" was left out of the ranking, so its own bytes are added here as well. A key
    // at 500 before and 700 now adds 200; one that fell from 500 to 100 adds 100, as a count begun
    // again.
    for (const auto& entry : totals) {
        const auto& [key, t] = entry;
        // clang-14 cannot capture a structured binding: the lambda takes the pair's key.
        if (std::any_of(ranked.begin(), ranked.end(),
                        [&entry](const auto& r) { return r.second == entry.first; }))
            continue;
        const auto l = last_.find(key);
        const Totals before = l != last_.end() ? l->second : Totals{};
        other_.in += t.in >= before.in ? t.in - before.in : t.in;
        other_.out += t.out >= before.out ? t.out - before.out : t.out;
    }
    series.push_back({kOther, other_.in, other_.out});

    // Replaced after the loop above has used the old totals, or each growth would be zero. The top
    // keys are stored too, so one that drops out later adds its growth since the last reading, not
    // the bytes its own series already showed.
    last_ = totals;
    // Samples at least 60 s apart within a 3600 s window make 61 at most. Sampling follows the
    // ranking, so the first reading is ranked by its totals and not against itself.
    if (samples_.empty() || now - samples_.back().first >= kSampleEvery) {
        std::map<std::string, uint64_t> sample;
        for (const auto& [key, t] : totals)
            sample[key] = t.in + t.out;
        samples_.emplace_back(now, std::move(sample));
    }
    return series;
}

std::vector<prometheus::MetricFamily>
ApplicationFamilies(const std::vector<ApplicationSeries>& series) {
    if (series.empty())
        return {};
    prometheus::MetricFamily f;
    f.name = "skyvane_application_bytes_total";
    f.help = "Bytes by application (its cgroups summed), the 20 busiest of the last hour and "
             "\"other\".";
    f.type = prometheus::MetricType::Counter;
    for (const auto& s : series) {
        for (const auto& [direction, value] : {std::pair{"in", s.bytesIn}, {"out", s.bytesOut}}) {
            prometheus::ClientMetric m;
            // The key comes from a cgroup path, which may hold bytes that are not UTF-8.
            m.label = {{"application", Utf8Label(s.application)}, {"direction", direction}};
            m.counter.value = double(value);
            f.metric.push_back(std::move(m));
        }
    }
    return {std::move(f)};
}

ApplicationCollector::ApplicationCollector(std::shared_ptr<ApplicationsSource> source,
                                           std::function<bool()> daemonAnswered)
    : source_(std::move(source)), daemonAnswered_(std::move(daemonAnswered)) {}

// Each call advances the ranking, which is why it is mutable behind this const interface. When the
// daemon gave no answer the family is left out rather than reported as zero, and the ranking stays
// untouched.
std::vector<prometheus::MetricFamily> ApplicationCollector::Collect() const {
    if (daemonAnswered_ && !daemonAnswered_())
        return {};
    const auto reading = source_->Read();
    if (!reading)
        return {};
    std::lock_guard lock(mutex_);
    return ApplicationFamilies(ranking_.Update(*reading, ApplicationRanking::Clock::now()));
}

// Parts are collected one after another in the order given, so a later part can rely on what an
// earlier one found out in the same scrape.
std::vector<prometheus::MetricFamily> CombinedCollector::Collect() const {
    std::vector<prometheus::MetricFamily> out;
    for (const auto& part : parts_) {
        auto families = part->Collect();
        std::move(families.begin(), families.end(), std::back_inserter(out));
    }
    return out;
}

} // namespace skv::exporter
