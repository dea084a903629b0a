#!/usr/bin/python3
"""Fetches a metrics page and parses it with prometheus_client's own parsers.

usage: scrape_metrics.py URL openmetrics|classic

Asks for the format by its Accept header, parses the answer with the matching parser (the
OpenMetrics one is strict: a page it does not take fails the run) and prints one line per
sample: NAME<TAB>LABELS<TAB>VALUE, the labels as sorted name=value pairs joined by commas.
The first line is the answer's Content-Type. Exit status 1 when the page cannot be fetched or
parsed.
"""
import sys
import urllib.request

from prometheus_client.openmetrics.parser import text_string_to_metric_families as parse_open
from prometheus_client.parser import text_string_to_metric_families as parse_classic

ACCEPT = {
    # What Prometheus 2.x sends.
    "openmetrics": "application/openmetrics-text;version=1.0.0,"
                   "application/openmetrics-text;version=0.0.1;q=0.75,"
                   "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
    "classic": "text/plain;version=0.0.4;q=1,*/*;q=0.1",
}


def main():
    url, kind = sys.argv[1], sys.argv[2]
    request = urllib.request.Request(url, headers={"Accept": ACCEPT[kind]})
    with urllib.request.urlopen(request, timeout=10) as answer:
        content_type = answer.headers.get("Content-Type", "")
        text = answer.read().decode("utf-8")
    parse = parse_open if kind == "openmetrics" else parse_classic
    print(content_type)
    for family in parse(text):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}\t{labels}\t{sample.value!r}")


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # one line for the test's message
        print(f"scrape failed: {error!r}", file=sys.stderr)
        sys.exit(1)
