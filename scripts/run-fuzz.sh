#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for the given number of seconds each,
# starting from its seed corpus (copied, so the repository's seeds stay as committed).
set -euo pipefail
dir=$1; secs=${2:-60}
status=0
for t in "$dir"/fuzz/*/fuzz_*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  name=$(basename "$t")
  src="fuzz/$(basename "$(dirname "$t")")/corpus"
  work=$(mktemp -d)
  cp -r "$src"/. "$work"/ 2>/dev/null || true
  echo "== $name: ${secs}s from $src"
  if ! "$t" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" 2>&1 | tail -4; then
    status=1
  fi
  ls "$work"/crash-* "$work"/leak-* 2>/dev/null && status=1
  rm -rf "$work"
done
exit $status
