/*
 * Picks the text format for a scrape from its Accept header and writes metric families as
 * OpenMetrics text. ChooseFormat scores both candidate media types with Quality, which walks the
 * header's ranges and ranks them through Specificity. SerializeOpenMetrics goes family by family
 * and appends to one string, leaving numbers to AppendValue and label sets to AppendLabels. The
 * functions keep no state between calls.
 */
#include "driver/exporter/MetricsFormat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace skv::exporter {

namespace {

constexpr std::string_view kTotal = "_total";

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// How closely a media range names a type: 3 exactly, 2 its kind ("text/*"), 1 "*/*", 0 not.
int Specificity(const std::string& range, std::string_view type) {
    if (range == type)
        return 3;
    const auto slash = type.find('/');
    if (range.size() == slash + 2 && range.compare(0, slash + 1, type.substr(0, slash + 1)) == 0 &&
        range.back() == '*')
        return 2;
    return range == "*/*" ? 1 : 0;
}

// The quality the header gives a type: that of its most specific matching range.
double Quality(std::string_view accept, std::string_view type) {
    int best = 0;
    double quality = 0;
    while (!accept.empty()) {
        const auto comma = accept.find(',');
        const std::string_view item = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);

        const auto semicolon = item.find(';');
        const std::string range = Lower(Trim(item.substr(0, semicolon)));
        double q = 1;
        std::string_view params =
            semicolon == std::string_view::npos ? std::string_view{} : item.substr(semicolon + 1);
        while (!params.empty()) {
            const auto next = params.find(';');
            const std::string param = Lower(Trim(params.substr(0, next)));
            params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
            // Other parameters, such as version or charset, are passed over and do not affect the
            // match. A q that is no finite number counts as 0, so the range is refused rather than
            // fully accepted, and 1.5 is clamped to 1.
            if (param.rfind("q=", 0) == 0) {
                char* end = nullptr;
                const double v = std::strtod(param.c_str() + 2, &end);
                q = end != param.c_str() + 2 && std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0;
            }
        }
        const int s = Specificity(range, type);
        if (s > best || (s == best && s > 0 && q > quality)) {
            best = s;
            quality = q;
        }
    }
    return quality;
}

void AppendValue(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buffer[32];
    // Whole numbers (every count here) are written without exponent or fraction.
    if (v == std::floor(v) && std::fabs(v) < 9.2e18) {
        // The 9.2e18 bound keeps the cast in range, as int64_t ends near 9.22e18; larger whole
        // numbers take the %.17g path below.
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, int64_t(v));
        out.append(buffer, end);
        return;
    }
    // Seventeen significant digits let a reader recover the very same double, so 0.1 is written as
    // 0.10000000000000001.
    const int n = std::snprintf(buffer, sizeof buffer, "%.17g", v);
    out.append(buffer, size_t(std::max(n, 0)));
}

void AppendLabels(std::string& out, const std::vector<prometheus::ClientMetric::Label>& labels) {
    if (labels.empty())
        return;
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0)
            out += ',';
        out += labels[i].name;
        out += "=\"";
        out += EscapeOpenMetrics(labels[i].value);
        out += '"';
    }
    out += '}';
}

const char* TypeName(prometheus::MetricType type) {
    switch (type) {
    case prometheus::MetricType::Counter:
        return "counter";
    case prometheus::MetricType::Gauge:
        return "gauge";
    default:
        return "unknown";
    }
}

} // namespace

MetricsFormat ChooseFormat(const char* accept) {
    if (accept == nullptr || *accept == '\0')
        return MetricsFormat::OpenMetrics;
    const double open = Quality(accept, "application/openmetrics-text");
    const double classic = Quality(accept, "text/plain");
    return classic > open ? MetricsFormat::Classic : MetricsFormat::OpenMetrics;
}

std::string EscapeOpenMetrics(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string SerializeOpenMetrics(const std::vector<prometheus::MetricFamily>& families) {
    std::string out;
    for (const auto& family : families) {
        if (family.type == prometheus::MetricType::Summary ||
            family.type == prometheus::MetricType::Histogram)
            continue; // never made here
        const bool counter = family.type == prometheus::MetricType::Counter;
        std::string name = family.name;
        // Both "reads" and "reads_total" end up as the family "reads" with samples "reads_total".
        // A name that is only the suffix is kept whole, as cutting it would leave the family
        // nameless.
        if (counter && name.size() > kTotal.size() && name.ends_with(kTotal))
            name.resize(name.size() - kTotal.size());
        out += "# TYPE " + name + " " + TypeName(family.type) + "\n";
        if (!family.help.empty())
            out += "# HELP " + name + " " + EscapeOpenMetrics(family.help) + "\n";
        for (const auto& metric : family.metric) {
            out += name;
            if (counter)
                out += kTotal;
            AppendLabels(out, metric.label);
            out += ' ';
            switch (family.type) {
            case prometheus::MetricType::Counter:
                AppendValue(out, metric.counter.value);
                break;
            case prometheus::MetricType::Gauge:
                AppendValue(out, metric.gauge.value);
                break;
            default:
                AppendValue(out, metric.untyped.value);
                break;
            }
            out += '\n';
        }
    }
    // Scrapers use this closing line to tell a complete exposition from a truncated one, so it is
    // written even when there are no families.
    out += "# EOF\n";
    return out;
}

} // namespace skv::exporter
