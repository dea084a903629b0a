#!/usr/bin/env bash
# Writes the reference capture and the SYN flood (both deterministic) and runs every
# benchmark of a bench build.
set -euo pipefail
dir=$1
ref=${SKV_REFERENCE_PCAP:-$dir/reference.pcap}
if [ ! -f "$ref" ]; then
  gen=$(dirname "$0")/../../shared/bench/make_reference_pcap.py
  [ -f "$gen" ] || gen=$(dirname "$0")/../bench/make_reference_pcap.py
  python3 "$gen" "$ref" >/dev/null
fi
flood=${SKV_SYNFLOOD_PCAP:-$dir/synflood.pcap}
[ -f "$flood" ] || python3 "$(dirname "$0")/../bench/make_synflood_pcap.py" "$flood" >/dev/null
export SKV_REFERENCE_PCAP=$ref SKV_SYNFLOOD_PCAP=$flood
for b in "$dir"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
# The capture daemon replaying the captures on a veth pair with skv_loadgen, side by side
# with tcpdump (root only): the reference capture at several rates, then the whole SYN flood
# and the whole reference capture at 100,000 frames/s, each to a fresh daemon.
if [ -x "$dir/driver/linux/zetoxd" ]; then
  replay=$(dirname "$0")/../bench/daemon_replay.sh
  "$replay" "$dir/driver/linux/zetoxd" "$ref"
  "$replay" "$dir/driver/linux/zetoxd" "$flood" 500000 100000
  "$replay" "$dir/driver/linux/zetoxd" "$ref" 500000 100000
fi
