#!/usr/bin/env bash
# zetoxd's cost per frame with and without traffic per application: bench/daemon_replay.sh run
# in turn with no cgroup2 mount the daemon can see (it logs that counting is off and loads no
# programs) and with one (it attaches the counting programs to the cgroup v2 root), RUNS times
# each, alternating. A cgroup2 mount under /sys is not seen there: `ip netns exec` gives the
# daemon a /sys of its namespace; this script mounts its own under /tmp for the "with" runs.
#
# usage: daemon_replay_apps.sh ZETOXD PCAP [FRAMES] [RATE] [RUNS]
set -euo pipefail
zetoxd=$1
pcap=$2
frames=${3:-381340}
rate=${4:-100000}
runs=${5:-2}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "daemon_replay_apps: needs root; skipped"; exit 0; fi

cg=""
cleanup() {
  if [ -n "$cg" ]; then umount "$cg" 2>/dev/null || true; rmdir "$cg" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap "exit 1" INT TERM
for run in $(seq "$runs"); do
  echo "== run $run: without traffic per application"
  "$here/daemon_replay.sh" "$zetoxd" "$pcap" "$frames" "$rate" | tail -n 2
  cg=$(mktemp -d /tmp/skvreplay-cg.XXXXXX)
  mount -t cgroup2 none "$cg"
  echo "== run $run: with traffic per application (cgroup2 at $cg)"
  "$here/daemon_replay.sh" "$zetoxd" "$pcap" "$frames" "$rate" | tail -n 2
  umount "$cg"; rmdir "$cg"; cg=""
done
