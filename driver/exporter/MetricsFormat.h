// The two text formats a scraper can ask for: OpenMetrics (the default) and the classic
// Prometheus text, chosen by the request's Accept header. prometheus-cpp writes the classic
// one; the OpenMetrics text of the families this exporter makes (counters, gauges, untyped
// values) is written here.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

namespace skv::exporter {

enum class MetricsFormat { OpenMetrics, Classic };

inline constexpr const char* kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The format for an Accept header (null or empty: none was sent). OpenMetrics unless the
// header prefers the classic text (text/plain) by its quality values; a header that accepts
// neither gets OpenMetrics too, as scrapers expect an answer rather than 406.
MetricsFormat ChooseFormat(const char* accept);

// OpenMetrics text of the counter, gauge and untyped families (others are left out), "# EOF"
// last. Counter families are named without
// "_total" and their samples with it, whichever way the family's name was given, so both
// formats give the same series names.
std::string SerializeOpenMetrics(const std::vector<prometheus::MetricFamily>& families);

// A label value or help text escaped for the OpenMetrics text (backslash, quote, newline).
std::string EscapeOpenMetrics(std::string_view text);

} // namespace skv::exporter
