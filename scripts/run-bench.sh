#!/usr/bin/env bash
# Writes the reference capture (deterministic) and runs every benchmark of a bench build.
set -euo pipefail
dir=$1
ref=${SKV_REFERENCE_PCAP:-$dir/reference.pcap}
if [ ! -f "$ref" ]; then
  gen=$(dirname "$0")/../../shared/bench/make_reference_pcap.py
  [ -f "$gen" ] || gen=$(dirname "$0")/../bench/make_reference_pcap.py
  python3 "$gen" "$ref" >/dev/null
fi
export SKV_REFERENCE_PCAP=$ref
for b in "$dir"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
# The capture daemon replaying the reference capture on a veth pair (root and tcpreplay only).
if [ -x "$dir/driver/linux/zetoxd" ]; then
  "$(dirname "$0")/../bench/daemon_replay.sh" "$dir/driver/linux/zetoxd" "$ref"
fi
