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
  log="$dir/fuzz-logs/$name.log"
  mkdir -p "$dir/fuzz-logs"
  if ! "$t" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" > "$log" 2>&1; then
    status=1
  fi
  tail -4 "$log"
  # Every kind of finding counts (crashes, leaks, memory blow-ups, hangs) and is kept beside
  # the log, since the working corpus goes.
  for a in "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* "$work"/slow-unit-*; do
    [ -e "$a" ] || continue
    mkdir -p "$dir/findings/$name"
    cp "$a" "$dir/findings/$name/"
    echo "finding: $dir/findings/$name/$(basename "$a")"
    status=1
  done
  rm -rf "$work"
done
exit $status
