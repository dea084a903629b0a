#!/usr/bin/env bash
# Replays a capture (the reference capture, or the SYN flood of make_synflood_pcap.py) onto a
# veth pair at fixed rates and reports, for each rate, what zetoxd counted, its CPU time in all
# and per frame sent, the frames the kernel dropped from its ring, and the daemon's peak
# resident memory so far.
#
# usage: daemon_replay.sh ZETOXD PCAP [PACKETS_PER_RATE] [RATES...]
#   RATES are packets per second; "max" replays as fast as tcpreplay can.
# Needs root (network namespaces) and tcpreplay; without them it says so and does nothing.
# Frames only ever travel between the two namespaces the script makes: nothing leaves the
# machine.
# The daemon runs promiscuous, so every frame of the capture is classified and counted,
# whichever station it names. "totals" is what the daemon counted: frames between two other
# stations never reach its totals.
set -euo pipefail
zetoxd=$1
pcap=$2
per=${3:-100000}
shift $(( $# < 3 ? $# : 3 ))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(10000 50000 100000 200000 max)

if [ "$(id -u)" -ne 0 ]; then echo "daemon_replay: needs root; skipped"; exit 0; fi
if ! command -v tcpreplay >/dev/null; then echo "daemon_replay: tcpreplay missing; skipped"; exit 0; fi

mon=skvbench-m$$
gen=skvbench-g$$
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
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

printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\SKV]\r\n"Promiscuous"=dword:00000001\r\n' \
  > "$work/hklm.reg"
ip netns exec "$mon" "$zetoxd" --control "$work/control" --machine-dir "$work" --foreground \
  2> "$work/log" &
pid=$!
for _ in $(seq 100); do grep -q "ready:" "$work/log" && break; sleep 0.1; done
grep -q "ready:" "$work/log" || { echo "daemon_replay: zetoxd did not start"; cat "$work/log"; exit 1; }

# Peak resident memory of the daemon, in MB.
peak_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' /proc/"$pid"/status; }
# CPU time of every thread of the daemon, in nanoseconds.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# The ring's packets and drops since it was opened.
ring() {
  kill -USR1 "$pid"
  sleep 0.3
  grep "statistics bv0:" "$work/log" | tail -1 | sed -E 's/.*: ([0-9]+) packets, ([0-9]+) dropped/\1 \2/'
}
# Frames counted since the last call (the totals, read and reset).
counted() {
  python3 - "$work/control" <<'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.send(struct.pack("<II", 0x50000034, 16) + bytes([6]))
status, pin, bin_, pout, bout = struct.unpack("<5I", s.recv(64))
print(pin + pout)
EOF
}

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

echo "zetoxd replay: $(basename "$pcap"), $per frames per rate, 12 rules"
printf "%-10s %10s %10s %10s %10s %10s %8s %9s %8s\n" "rate/s" "sent" "achieved" "totals" "ring drop" \
  "cpu ms" "cpu %" "ns/frame" "peak MB"
counted >/dev/null
read -r _ drops_before < <(ring)
for rate in "${rates[@]}"; do
  if [ "$rate" = max ]; then speed=(--topspeed); else speed=(--pps="$rate"); fi
  cpu_before=$(cpu_ns)
  out=$(ip netns exec "$gen" tcpreplay -i bv1 "${speed[@]}" --limit="$per" "$pcap" 2>&1)
  sleep 0.5 # the ring hands a block over within 10 ms; leave the daemon time to finish
  cpu_after=$(cpu_ns)
  sent=$(sed -nE 's/.*Actual: ([0-9]+) packets.*/\1/p' <<<"$out")
  seconds=$(sed -nE 's/.*Actual: [0-9]+ packets \([0-9]+ bytes\) sent in ([0-9.]+) seconds.*/\1/p' <<<"$out")
  achieved=$(sed -nE 's/.*Rated: [0-9.]+ Bps, [0-9.]+ Mbps, ([0-9.]+) pps.*/\1/p' <<<"$out")
  read -r _ drops < <(ring)
  cpu_ms=$(( (cpu_after - cpu_before) / 1000000 ))
  share=$(awk -v c="$cpu_ms" -v s="$seconds" 'BEGIN { if (s > 0) printf "%.1f", c / (s * 10); else print "-" }')
  per_frame=$(awk -v c="$(( cpu_after - cpu_before ))" -v n="${sent:-0}" 'BEGIN { if (n > 0) printf "%.0f", c / n; else print "-" }')
  printf "%-10s %10s %10.0f %10s %10s %10s %8s %9s %8s\n" "$rate" "$sent" "${achieved:-0}" "$(counted)" \
    "$(( drops - drops_before ))" "$cpu_ms" "$share" "$per_frame" "$(peak_mb)"
  drops_before=$drops
done
