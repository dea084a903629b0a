#!/usr/bin/env python3
"""Writes the SYN-flood capture of the capture benchmarks: connection openings from random
sources to the web port of one station, the station of the reference capture (02:00:00:00:00:01,
192.0.2.10), as a flood in promiscuous reach of the monitor would bring them.

usage: make_synflood_pcap.py OUT.pcap [--count N] [--seed S] [--rate FRAMES_PER_SECOND]

Sources are random addresses and ports; every fourth SYN comes from port 0, the kind of key
that once put a whole flood into one hash chain. Frames are padded to the 60 bytes of the
wire. The same arguments always give the same bytes."""
import argparse, random, struct

OWN_MAC = bytes.fromhex("020000000001")
GW_MAC = bytes.fromhex("020000000002")
OWN_IP = (192 << 24) | (0 << 16) | (2 << 8) | 10          # 192.0.2.10 (documentation range)
WEB_PORT = 80


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def syn(src, sport, seq, ident):
    tcp = struct.pack("!HHIIBBHHH", sport, WEB_PORT, seq, 0, 5 << 4, 0x02, 64240, 0, 0)
    pseudo = struct.pack("!IIBBH", src, OWN_IP, 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", csum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(tcp), ident & 0xFFFF, 0x4000, 64, 6, 0, src, OWN_IP)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    frame = OWN_MAC + GW_MAC + struct.pack("!H", 0x0800) + ip + tcp
    return frame + bytes(60 - len(frame))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=500_000)
    ap.add_argument("--seed", type=int, default=31337)
    ap.add_argument("--rate", type=int, default=100_000)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    step_us = max(1, 1_000_000 // a.rate)
    with open(a.out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(a.count):
            src = rng.getrandbits(32)
            sport = 0 if i % 4 == 3 else rng.randrange(1, 65536)
            fr = syn(src, sport, rng.getrandbits(32), i)
            t = i * step_us
            f.write(struct.pack("<IIII", 1_700_000_000 + t // 1_000_000, t % 1_000_000, len(fr), len(fr)))
            f.write(fr)
    print(f"{a.out}: {a.count} SYN frames to 192.0.2.10:{WEB_PORT}")


if __name__ == "__main__":
    main()
