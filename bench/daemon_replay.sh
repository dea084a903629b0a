#!/usr/bin/env bash
# Replays a capture (the reference capture, or the SYN flood of make_synflood_pcap.py) onto a
# veth pair at fixed rates with skv_loadgen, and measures what watching that link costs the
# whole machine: for each rate the same replay runs three times, with nothing capturing, with
# a fresh zetoxd, and with tcpdump (-s 96 -w /dev/null). The cost per frame is the machine's
# busy CPU time during the replay (every CPU, user, system and interrupts, from /proc/stat)
# minus that of the replay with nothing capturing, over the frames sent: so the kernel's work
# for the capture (the copy into the ring, waking the reader) counts as well as the process.
# Each row also gives the capturing process's own CPU time, the frames the kernel dropped from
# its ring, what zetoxd counted, and zetoxd's peak resident memory.
#
# usage: daemon_replay.sh ZETOXD PCAP [PACKETS_PER_RATE] [RATES...]
#   RATES are frames per second; "max" replays as fast as the kernel takes them.
# Environment:
#   LOADGEN       the skv_loadgen binary (default: found beside ZETOXD's build folder, or on
#                 the PATH)
#   ZETOXD_ENV    variables for the daemon's environment, "NAME=value NAME=value"
#   ZETOXD_ARGS   further command-line arguments for the daemon
#   HIVE_VALUES   further machine values, as lines of the hive ('"Name"=dword:00000001')
#   CAPTURES      which captures to compare (default "none zetoxd tcpdump"; "none" is
#                 always measured, as the baseline)
#   SETTLE        seconds to wait after each replay before reading the counters (default 0.5)
# Needs root (network namespaces); without it, or without tcpdump for its rows, it says so.
# Frames only ever travel between the two namespaces the script makes: nothing leaves the
# machine. The figures are only as good as the machine is quiet: other processes' CPU time
# during a replay lands in its row.
set -euo pipefail
zetoxd=$1
pcap=$2
per=${3:-100000}
shift $(( $# < 3 ? $# : 3 ))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(10000 50000 100000 200000 1000000 max)
captures=${CAPTURES:-none zetoxd tcpdump}
settle=${SETTLE:-0.5}

if [ "$(id -u)" -ne 0 ]; then echo "daemon_replay: needs root; skipped"; exit 0; fi
loadgen=${LOADGEN:-}
if [ -z "$loadgen" ]; then
  build=$(cd "$(dirname "$zetoxd")/../.." && pwd)
  for candidate in "$build/bench/skv_loadgen" "$build/tests/driver/linux/skv_loadgen" \
    "$(command -v skv_loadgen || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then loadgen=$candidate; break; fi
  done
fi
if [ -z "$loadgen" ]; then echo "daemon_replay: skv_loadgen not found (set LOADGEN)"; exit 1; fi
if [[ " $captures " == *" tcpdump "* ]] && ! command -v tcpdump >/dev/null; then
  echo "daemon_replay: tcpdump missing; its rows are left out"
  captures=${captures//tcpdump/}
fi

mon=skvbench-m$$
gen=skvbench-g$$
work=$(mktemp -d)
pid=""
stop_capture() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
cleanup() {
  stop_capture
  ip netns del "$mon" 2>/dev/null || true
  ip netns del "$gen" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for ns in "$mon" "$gen"; do
  ip netns add "$ns"
  ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6;
                            echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'
  ip -n "$ns" link set lo up
done
# The monitored end carries the capture's own station address.
ip -n "$mon" link add bv0 address 02:00:00:00:00:01 type veth peer name bv1 netns "$gen"
ip -n "$mon" link set bv0 up
ip -n "$gen" link set bv1 up

{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]\r\n"Promiscuous"=dword:00000001\r\n'
  if [ -n "${HIVE_VALUES:-}" ]; then printf '%s\r\n' "$HIVE_VALUES"; fi
} > "$work/hklm.reg"

# Busy CPU time of the whole machine so far, in USER_HZ ticks: user, nice, system, irq,
# softirq and steal of every CPU.
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
# Idle time of the whole machine so far (idle and waiting for I/O), in USER_HZ ticks.
idle_ticks() { awk '/^cpu / { print $5 + $6; exit }' /proc/stat; }
tick_ns=$(( 1000000000 / $(getconf CLK_TCK) ))
# CPU time of every thread of the capturing process, in nanoseconds.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# Peak resident memory of the capturing process, in MB.
peak_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' /proc/"$pid"/status; }

start_zetoxd() {
  local environment=()
  read -r -a environment <<<"${ZETOXD_ENV:-}"
  local arguments=()
  read -r -a arguments <<<"${ZETOXD_ARGS:-}"
  rm -f "$work/log"
  ip netns exec "$mon" env ${environment[@]+"${environment[@]}"} "$zetoxd" \
    --control "$work/control" --machine-dir "$work" --foreground \
    ${arguments[@]+"${arguments[@]}"} 2> "$work/log" &
  pid=$!
  for _ in $(seq 100); do grep -q "ready:" "$work/log" 2>/dev/null && break; sleep 0.1; done
  grep -q "ready:" "$work/log" || { echo "daemon_replay: zetoxd did not start"; cat "$work/log"; exit 1; }
  # One rule per service class, each its own group, as a program with a diagram per service.
  python3 - "$work/control" <<'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
for service in range(1, 13):
    rule = bytearray(56)
    rule[4], rule[5], rule[46] = 0x0F, 0x1F, service
    struct.pack_into("<I", rule, 52, service)
    s.send(struct.pack("<II", 0x50000034, 4) + bytes([2]) + bytes(rule))
    s.recv(64)
EOF
}
# The daemon's ring: frames dropped since it was opened.
zetoxd_drops() {
  kill -USR1 "$pid"
  sleep 0.3
  grep "statistics bv0:" "$work/log" | tail -1 | sed -E 's/.*: ([0-9]+) packets, ([0-9]+) dropped/\2/'
}
# Frames the daemon counted (its totals, read and reset).
zetoxd_counted() {
  python3 - "$work/control" <<'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.send(struct.pack("<II", 0x50000034, 16) + bytes([6]))
status, pin, bin_, pout, bout = struct.unpack("<5I", s.recv(64))
print(pin + pout)
EOF
}
start_tcpdump() {
  ip netns exec "$mon" tcpdump -i bv0 -s 96 -w /dev/null -n 2> "$work/log" &
  pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/log" 2>/dev/null && break; sleep 0.1; done
}
# Stops tcpdump; its report of the frames the kernel dropped is then in the log.
stop_tcpdump() {
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}
tcpdump_drops() { sed -nE 's/^([0-9]+) packets? dropped by kernel.*/\1/p' "$work/log" | tail -1; }

echo "zetoxd replay: $(basename "$pcap"), $per frames per rate, 12 rules, skv_loadgen"
printf "%-9s %-8s %9s %9s %9s %9s %9s %9s %11s %8s\n" "rate/s" "capture" "sent" "achieved" \
  "counted" "drops" "own ms" "own ns/f" "machine ns/f" "peak MB"
for rate in "${rates[@]}"; do
  if [ "$rate" = max ]; then speed=0; else speed=$rate; fi
  baseline=""
  for capture in none $captures; do
    [ "$capture" = none ] && [ -n "$baseline" ] && continue
    counted="-" drops="-" own_ms="-" own_ns="-" peak="-"
    case $capture in
      zetoxd) start_zetoxd; zetoxd_counted >/dev/null ;;
      tcpdump) start_tcpdump ;;
    esac
    own_before=0
    [ -n "$pid" ] && own_before=$(cpu_ns)
    ticks_before=$(machine_ticks)
    idle_before=$(idle_ticks)
    out=$(ip netns exec "$gen" "$loadgen" --interface bv1 --rate "$speed" --count "$per" "$pcap")
    sleep "$settle" # the ring hands a block over within 10 ms; leave the reader time to finish
    ticks_after=$(machine_ticks)
    idle=$(( $(idle_ticks) - idle_before ))
    sent=$(sed -nE 's/^sent ([0-9]+) frames.*/\1/p' <<<"$out")
    achieved=$(sed -nE 's/^sent [0-9]+ frames in [0-9.]+ s: ([0-9]+) frames\/s.*/\1/p' <<<"$out")
    busy_ns=$(( (ticks_after - ticks_before) * tick_ns ))
    if [ -n "$pid" ]; then
      own=$(( $(cpu_ns) - own_before ))
      own_ms=$(( own / 1000000 ))
      own_ns=$(awk -v c="$own" -v n="$sent" 'BEGIN { printf "%.0f", c / n }')
      peak=$(peak_mb)
    fi
    case $capture in
      zetoxd) counted=$(zetoxd_counted); drops=$(zetoxd_drops); stop_capture ;;
      tcpdump) stop_tcpdump; drops=$(tcpdump_drops) ;;
      none)
        baseline=$busy_ns
        idle_share=$(( 100 * idle / (idle + ticks_after - ticks_before + 1) ))
        if [ "$idle_share" -lt 20 ]; then
          busy_warning="the machine was $idle_share % idle during a replay with no capture: its busy time is mostly other processes', so the machine figures are not the captures' cost"
        fi ;;
    esac
    machine=$(awk -v b="$busy_ns" -v z="$baseline" -v n="$sent" \
      'BEGIN { printf "%.0f", (b - z) / n }')
    [ "$capture" = none ] && machine="($(( busy_ns / sent )))"
    printf "%-9s %-8s %9s %9s %9s %9s %9s %9s %11s %8s\n" "$rate" "$capture" "$sent" \
      "$achieved" "$counted" "${drops:--}" "$own_ms" "$own_ns" "$machine" "$peak"
  done
done
[ -z "${busy_warning:-}" ] || echo "warning: $busy_warning"
echo "machine ns/f: busy CPU of the whole machine per frame sent, minus the replay with no"
echo "capture (whose own figure, in brackets, is the generator's and the link's cost)"
