#!/usr/bin/env bash
# What counting traffic per cgroup costs the kernel per frame: the counting programs
# (driver/linux/bpf/AppCounts.bpf.c) built twice, with per-CPU counters (what zetoxd loads) and
# with one shared copy and atomic additions, each attached to the cgroup v2 root in turn while
# FLOWS parallel TCP streams from one cgroup cross a veth pair for SECONDS. The kernel's own
# program statistics (kernel.bpf_stats_enabled) give the runs and the time spent in them.
#
# usage: app_counting_cost.sh BUILD_DIR [SECONDS] [FLOWS]
#   BUILD_DIR holds driver/linux/bpf/vmlinux.h (any build with SKV_BPF on).
# Needs root, clang, bpftool and python3; without them it says so and does nothing. Frames only
# travel between the two namespaces the script makes.
set -euo pipefail
build=$1
seconds=${2:-5}
flows=${3:-2}
src=$(cd "$(dirname "$0")/.." && pwd)/driver/linux/bpf/AppCounts.bpf.c
vmlinux=$build/driver/linux/bpf

if [ "$(id -u)" -ne 0 ]; then echo "app_counting_cost: needs root; skipped"; exit 0; fi
for t in clang bpftool python3; do
  command -v "$t" >/dev/null || { echo "app_counting_cost: $t missing; skipped"; exit 0; }
done
[ -f "$vmlinux/vmlinux.h" ] || { echo "app_counting_cost: no $vmlinux/vmlinux.h"; exit 1; }

a=skvcost-a$$
b=skvcost-b$$
work=$(mktemp -d)
cg=""
pins=/sys/fs/bpf/skvcost$$
stats_before=$(cat /proc/sys/kernel/bpf_stats_enabled)
sink=""
cleanup() {
  if [ -n "$sink" ]; then kill "$sink" 2>/dev/null || true; wait "$sink" 2>/dev/null || true; fi
  echo "$stats_before" > /proc/sys/kernel/bpf_stats_enabled
  if [ -n "$cg" ]; then
    for d in ingress egress; do
      [ -e "$pins/count_$d" ] && bpftool cgroup detach "$cg" "$d" pinned "$pins/count_$d" 2>/dev/null || true
    done
    rmdir "$cg/skvcost$$" 2>/dev/null || true
    umount "$cg" 2>/dev/null || true
    rmdir "$cg" 2>/dev/null || true
  fi
  rm -rf "$pins"
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

mountpoint -q /sys/fs/bpf || mount -t bpf bpf /sys/fs/bpf
cg=$(mktemp -d /tmp/skvcost-cg.XXXXXX)
mount -t cgroup2 none "$cg"
mkdir "$cg/skvcost$$"

for ns in "$a" "$b"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n "$a" link add v0 type veth peer name v1 netns "$b"
# Frames as on the wire: one skb per frame, as zetoxd's capture counts them.
ip netns exec "$a" ethtool -K v0 tso off gso off gro off >/dev/null
ip netns exec "$b" ethtool -K v1 tso off gso off gro off >/dev/null
ip -n "$a" addr add 10.91.0.1/24 dev v0; ip -n "$a" link set v0 up
ip -n "$b" addr add 10.91.0.2/24 dev v1; ip -n "$b" link set v1 up

cat > "$work/sink.py" <<'PY'
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.91.0.2", 5001)); s.listen(16)
def drain(c):
    while c.recv(1 << 20): pass
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
PY
cat > "$work/source.py" <<'PY'
import socket, sys, time
end = time.time() + float(sys.argv[1]); c = socket.create_connection(("10.91.0.2", 5001))
block = b"x" * 65536
while time.time() < end: c.sendall(block)
PY

ip netns exec "$b" python3 "$work/sink.py" & sink=$!
sleep 0.5

# One variant: load, attach to the root, stream, read the statistics, detach.
run() {
  local name=$1; shift
  clang -g -O2 -target bpf -D__TARGET_ARCH_x86 -I"$vmlinux" "$@" -c "$src" -o "$work/$name.o"
  rm -rf "$pins"
  bpftool prog loadall "$work/$name.o" "$pins" type cgroup/skb
  for d in ingress egress; do bpftool cgroup attach "$cg" "$d" pinned "$pins/count_$d" multi; done
  echo 1 > /proc/sys/kernel/bpf_stats_enabled
  local pids=()
  for _ in $(seq "$flows"); do
    ip netns exec "$a" sh -c "echo \$\$ > $cg/skvcost$$/cgroup.procs; exec python3 $work/source.py $seconds" &
    pids+=($!)
  done
  wait "${pids[@]}"
  echo 0 > /proc/sys/kernel/bpf_stats_enabled
  local cnt=0 ns=0
  for d in ingress egress; do
    read -r c t < <(bpftool prog show pinned "$pins/count_$d" --json |
      python3 -c 'import json,sys; p=json.load(sys.stdin); print(p.get("run_cnt",0), p.get("run_time_ns",0))')
    cnt=$((cnt + c)); ns=$((ns + t))
    bpftool cgroup detach "$cg" "$d" pinned "$pins/count_$d"
  done
  printf '%-10s runs %10d  time %12d ns  per run %6.1f ns\n' "$name" "$cnt" "$ns" \
    "$(python3 -c "print($ns / max($cnt, 1))")"
}

echo "app_counting_cost: $flows flows for $seconds s each, $(nproc) CPUs"
run per-cpu
run shared -DCOUNT_SHARED
run per-cpu
run shared -DCOUNT_SHARED
