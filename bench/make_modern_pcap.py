#!/usr/bin/env python3
"""Writes a reference capture of today's traffic and the class every frame must get.

usage: make_modern_pcap.py OUT.pcap [--rounds N] [--seed S]

Beside OUT.pcap it writes OUT.pcap.truth: one line per frame, "class protocol scenario",
where class is the service class the capture core must count the frame under (0 none,
255 not detected) and protocol its protocol bit (1 ICMP, 2 TCP, 4 UDP, 0 other).

Each round holds, over IPv4 and IPv6: TLS 1.0, 1.2 and 1.3 handshakes of real sizes (a
post-quantum ClientHello split over two segments among them) to web ports, DNS over TLS,
IMAP over TLS, mail upgraded with STARTTLS, an upgrade on a port that names nothing, QUIC
version 1, version 2 and draft packets with the short-header packets that follow, DNS over
QUIC, plain web, mail and DNS, FTP with EPSV and EPRT and the data connections they
announce, RTSP with its media datagrams, ICMPv6 and IPv6 extension header chains (within
and beyond the walk's bound, fragments, authentication, ESP). Scenarios follow one another
in time, so the truth depends on no interleaving. The same arguments always give the same
bytes."""
import argparse, ipaddress, random, struct

OWN_MAC = bytes.fromhex("020000000001")
GW_MAC = bytes.fromhex("020000000002")
OWN_IP4 = int(ipaddress.IPv4Address("192.0.2.10"))
OWN_IP6 = ipaddress.IPv6Address("2001:db8::10").packed

ANY, HTTP, HTTPS, FTP, POP3, SMTP, NNTP, NETBIOS, DOMAIN, RTSP, IMAP = range(11)
NOT_DETECTED = 255
P_ICMP, P_TCP, P_UDP, P_OTHER = 1, 2, 4, 0

# Rounds that carry FTP and RTSP: each registers announced flows that stay while the
# control connection is remembered, and the shared list holds 256.
FLOW_ROUNDS = 40


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload, ident=0):
    hdr = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(payload), ident & 0xFFFF, 0x4000, 64, proto, 0, src, dst)
    return hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:] + payload


def ext_option(next_header, units=0):
    """A hop-by-hop, routing or destination options header of 8 * (units + 1) bytes."""
    body = bytes([next_header, units]) + b"\x01" + bytes([8 * (units + 1) - 4]) + bytes(8 * (units + 1) - 4)
    return body


def ipv6(src, dst, proto, payload, ext=()):
    """ext: the extension headers as (number, bytes-builder(next)) in order."""
    chain = b""
    nh = proto
    for number, build in reversed(ext):
        chain = build(nh) + chain
        nh = number
    body = chain + payload
    return struct.pack("!IHBB", 0x60000000, len(body), nh, 64) + src + dst + body


def eth(dst, src, etype, payload):
    return dst + src + struct.pack("!H", etype) + payload


def tcp(sport, dport, seq, ack, flags, payload=b""):
    return struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0) + payload


def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


# ---- TLS and QUIC of real sizes -------------------------------------------------------

def tls_record(content_type, version, body):
    return struct.pack("!BHH", content_type, version, len(body)) + body


def handshake(kind, body):
    return struct.pack("!B", kind) + len(body).to_bytes(3, "big") + body


def extension(kind, data):
    return struct.pack("!HH", kind, len(data)) + data


def client_hello(rng, hello_version, record_version, key_share_bytes, host=b"www.example.test"):
    sni = extension(0, struct.pack("!HBH", len(host) + 3, 0, len(host)) + host)
    groups = extension(10, struct.pack("!H", 8) + bytes.fromhex("11ec001d00170018"))
    algs = extension(13, struct.pack("!H", 16) + bytes.fromhex("0403080404010503080505010806 0601".replace(" ", "")))
    alpn = extension(16, struct.pack("!H", 12) + b"\x02h2\x08http/1.1")
    exts = sni + groups + algs + alpn
    if key_share_bytes:
        versions = extension(43, b"\x04\x03\x04\x03\x03")
        share = struct.pack("!HH", 0x11EC if key_share_bytes > 100 else 0x001D, key_share_bytes) + rng.randbytes(key_share_bytes)
        exts += versions + extension(51, struct.pack("!H", len(share)) + share)
    suites = bytes.fromhex("130113021303c02bc02fc02cc030cca9cca8c013c014009c009d002f0035")
    body = struct.pack("!H", hello_version) + rng.randbytes(32) + b"\x20" + rng.randbytes(32) + \
        struct.pack("!H", len(suites)) + suites + b"\x01\x00" + struct.pack("!H", len(exts)) + exts
    return tls_record(0x16, record_version, handshake(1, body))


def server_flight(rng, tls13):
    if tls13:
        exts = extension(43, b"\x03\x04") + extension(51, struct.pack("!HH", 0x001D, 32) + rng.randbytes(32))
        body = b"\x03\x03" + rng.randbytes(32) + b"\x20" + rng.randbytes(32) + b"\x13\x01\x00" + struct.pack("!H", len(exts)) + exts
        return tls_record(0x16, 0x0303, handshake(2, body)) + tls_record(0x14, 0x0303, b"\x01") + \
            tls_record(0x17, 0x0303, rng.randbytes(1100))
    body = b"\x03\x03" + rng.randbytes(32) + b"\x20" + rng.randbytes(32) + b"\xc0\x2f\x00\x00\x05\xff\x01\x00\x01\x00"
    return tls_record(0x16, 0x0303, handshake(2, body) + handshake(11, rng.randbytes(1200)))


def app_data(rng, n):
    return tls_record(0x17, 0x0303, rng.randbytes(n))


def quic_long(rng, version, kind_bits, size, dcid_len=8, scid_len=8):
    first = 0xC0 | kind_bits | 0x03
    head = struct.pack("!BI", first, version) + bytes([dcid_len]) + rng.randbytes(dcid_len) + \
        bytes([scid_len]) + rng.randbytes(scid_len)
    rest = size - len(head)
    return head + b"\x00" + struct.pack("!H", 0x4000 | (rest - 3)) + rng.randbytes(rest - 3)


def quic_short(rng, size):
    return bytes([0x40 | rng.randrange(0x00, 0x20)]) + rng.randbytes(size - 1)


# ---- The capture and its truth ----------------------------------------------------------

class Writer:
    def __init__(self):
        self.frames = []  # (time_us, frame, class, protocol, scenario)
        self.t = 0

    def add(self, frame, cls, proto, name):
        self.t += 150
        self.frames.append((self.t, frame, cls, proto, name))


class Host:
    """One side of a conversation: the IP family, its address and link address."""
    def __init__(self, family, addr, mac):
        self.family, self.addr, self.mac = family, addr, mac


def ip_packet(src, dst, proto, payload, ext=()):
    if src.family == 4:
        return eth(dst.mac, src.mac, 0x0800, ipv4(src.addr, dst.addr, proto, payload))
    return eth(dst.mac, src.mac, 0x86DD, ipv6(src.addr, dst.addr, proto, payload, ext))


def tcp_connection(w, name, client, server, cport, sport, payloads, port_class, settle_at=None,
                   settled=None, ext=()):
    """payloads: [(from_client, bytes)]; frames before payload index settle_at count as
    port_class, from it on as settled. The first payload ends the handshake in the tracker:
    an announced flow, a keyword or a TLS hello settles the class there; each later one is
    one of the eight inspections, and the ninth without result is "not detected"."""
    cs, ss = 1000, 5000
    final = settled if settled is not None else port_class
    before = port_class

    def seg(from_client, flags, pl, cls):
        nonlocal cs, ss
        if from_client:
            w.add(ip_packet(client, server, 6, tcp(cport, sport, cs, ss, flags, pl), ext), cls, P_TCP, name)
            cs += len(pl)
        else:
            w.add(ip_packet(server, client, 6, tcp(sport, cport, ss, cs, flags, pl), ext), cls, P_TCP, name)
            ss += len(pl)

    seg(True, 0x02, b"", before)
    seg(False, 0x12, b"", before)
    seg(True, 0x10, b"", before)
    for i, (from_client, pl) in enumerate(payloads):
        cls = final if settle_at is not None and i >= settle_at else before
        seg(from_client, 0x18, pl, cls)
    seg(True, 0x11, b"", final)
    seg(False, 0x11, b"", final)
    seg(True, 0x10, b"", final)


def datagram(w, name, src, dst, sport, dport, payload, cls, ext=()):
    w.add(ip_packet(src, dst, 17, udp(sport, dport, payload), ext), cls, P_UDP, name)


def round_frames(w, rng, r):
    me4 = Host(4, OWN_IP4, OWN_MAC)
    me6 = Host(6, OWN_IP6, OWN_MAC)
    k = [0]

    def remote4():
        k[0] += 1
        return Host(4, (198 << 24) | (51 << 16) | ((r % 200) << 8) | (k[0] % 250 + 1), GW_MAC)

    def remote6():
        k[0] += 1
        return Host(6, ipaddress.IPv6Address("2001:db8:%x:%x::1" % (r + 1, k[0])).packed, GW_MAC)

    def port():
        k[0] += 1
        return 20000 + (r * 64 + k[0]) % 40000

    def tls_web(name, me, server, sport, hello, tls13=True, settled=HTTPS, ext=()):
        flight = server_flight(rng, tls13)
        pls = [(True, hello), (False, flight[:1400])]
        if len(flight) > 1400:
            pls.append((False, flight[1400:]))
        pls += [(True, tls_record(0x14, 0x0303, b"\x01") + app_data(rng, 52)), (True, app_data(rng, 90))]
        pls += [(False, app_data(rng, rng.choice([1200, 1400, 300]))) for _ in range(rng.choice([2, 6, 12]))]
        tcp_connection(w, name, me, server, port(), sport, pls, ANY, 0, settled, ext)

    # TLS 1.3 from a browser to 443, a post-quantum hello split over two segments, TLS 1.2
    # to 8443, TLS 1.0 straight to a port that names nothing.
    tls_web("tls13-443", me4, remote4(), 443, client_hello(rng, 0x0303, 0x0301, 32))
    pq = client_hello(rng, 0x0303, 0x0301, 1216)
    server = remote4()
    flight = server_flight(rng, True)
    tcp_connection(w, "tls13-pq-split", me4, server, port(), 443,
                   [(True, pq[:1400]), (True, pq[1400:]), (False, flight[:1400]), (False, flight[1400:]),
                    (True, app_data(rng, 80))], ANY, 0, HTTPS)
    tls_web("tls12-8443", me4, remote4(), 8443, client_hello(rng, 0x0303, 0x0301, 0), tls13=False)
    tls_web("tls10-9443", me4, remote4(), 9443, client_hello(rng, 0x0301, 0x0301, 0), tls13=False)
    tls_web("dns-over-tls", me4, remote4(), 853, client_hello(rng, 0x0303, 0x0301, 32), settled=DOMAIN)
    tls_web("imaps", me4, remote4(), 993, client_hello(rng, 0x0303, 0x0303, 32), settled=IMAP)

    # Mail upgraded with STARTTLS keeps mail's class.
    starttls = [(False, b"220 mail.test ESMTP\r\n"), (True, b"EHLO client.test\r\n"),
                (False, b"250-mail.test\r\n250 STARTTLS\r\n"), (True, b"STARTTLS\r\n"),
                (False, b"220 2.0.0 Ready to start TLS\r\n"),
                (True, client_hello(rng, 0x0303, 0x0301, 32)), (False, server_flight(rng, True)[:1400]),
                (True, app_data(rng, 60)), (False, app_data(rng, 40))]
    tcp_connection(w, "starttls-587", me4, remote4(), port(), 587, starttls, ANY, 5, SMTP)
    tcp_connection(w, "starttls-25", me4, remote4(), port(), 25, starttls, SMTP)
    # An upgrade on a port that names nothing stays unknown until inspection gives up.
    xmpp = [(True, b"<?xml version='1.0'?><stream:stream to='chat.test'>"),
            (False, b"<?xml version='1.0'?><stream:stream from='chat.test' id='1'>"),
            (True, b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"),
            (False, b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"),
            (True, client_hello(rng, 0x0303, 0x0301, 32)), (False, server_flight(rng, True)[:1400]),
            (True, app_data(rng, 70)), (False, app_data(rng, 70)), (True, app_data(rng, 70)),
            (False, app_data(rng, 70)), (True, app_data(rng, 70))]
    tcp_connection(w, "starttls-unknown-port", me4, remote4(), port(), 5222, xmpp, ANY, 9, NOT_DETECTED)
    tcp_connection(w, "http-80", me4, remote4(), port(), 80,
                   [(True, b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), (False, b"HTTP/1.1 200 OK\r\n\r\n" + bytes(900))], HTTP)

    # QUIC: version 1 and 2 on 443 with their short-header packets, a draft on another port
    # (long headers only are known there), DNS over QUIC, and datagrams on 443 that are not
    # QUIC.
    for name, version, me, server in (("quic-v1", 0x00000001, me4, remote4()),
                                      ("quic-v2", 0x6B3343CF, me4, remote4()),
                                      ("quic-v1-ipv6", 0x00000001, me6, remote6())):
        cp = port()
        datagram(w, name, me, server, cp, 443, quic_long(rng, version, 0x00, 1252), HTTPS)
        datagram(w, name, server, me, 443, cp, quic_long(rng, version, 0x00, 1200, 8, 8), HTTPS)
        datagram(w, name, me, server, cp, 443, quic_long(rng, version, 0x20, 90, 8, 8), HTTPS)
        for i in range(rng.choice([4, 10, 30])):
            datagram(w, name, server, me, 443, cp, quic_short(rng, rng.choice([1200, 1350, 40])), HTTPS)
            if i % 3 == 0:
                datagram(w, name, me, server, cp, 443, quic_short(rng, 33), HTTPS)
    cp, server = port(), remote4()
    datagram(w, "quic-draft29-4433", me4, server, cp, 4433, quic_long(rng, 0xFF00001D, 0x00, 1252), HTTPS)
    datagram(w, "quic-draft29-4433", server, me4, 4433, cp, quic_long(rng, 0xFF00001D, 0x00, 1200), HTTPS)
    datagram(w, "quic-draft29-4433", server, me4, 4433, cp, quic_short(rng, 900), ANY)
    cp, server = port(), remote4()
    datagram(w, "dns-over-quic", me4, server, cp, 853, quic_long(rng, 0x00000001, 0x00, 1252), DOMAIN)
    datagram(w, "dns-over-quic", server, me4, 853, cp, quic_short(rng, 120), DOMAIN)
    cp, server = port(), remote4()
    datagram(w, "udp-443-not-quic", me4, server, cp, 443, bytes(30), ANY)
    datagram(w, "udp-443-not-quic", me4, server, cp, 443, b"\x40" + bytes(9), ANY)
    datagram(w, "udp-443-not-quic", me4, server, cp, 443, b"\xc3\x00\x00\x00\x07" + bytes(40), ANY)
    cp, server = port(), remote4()
    datagram(w, "dns", me4, server, cp, 53, b"\x12\x34\x01\x00\x00\x01" + bytes(6) + b"\x03www\x04test\x00\x00\x1c\x00\x01", DOMAIN)

    # IPv6: web, mail, name resolution, extension header chains.
    hop = (0, lambda nh: ext_option(nh))
    dest = (60, lambda nh: ext_option(nh, 1))
    route = (43, lambda nh: bytes([nh, 0, 0, 0]) + bytes(4))
    auth = (51, lambda nh: bytes([nh, 4, 0, 0]) + bytes(20))
    tls_web("ipv6-tls13-443", me6, remote6(), 443, client_hello(rng, 0x0303, 0x0301, 32))
    tls_web("ipv6-tls13-443-ext", me6, remote6(), 443, client_hello(rng, 0x0303, 0x0301, 32), ext=(hop, dest))
    tcp_connection(w, "ipv6-http-ext", me6, remote6(), port(), 80,
                   [(True, b"GET / HTTP/1.1\r\n\r\n"), (False, b"HTTP/1.1 200 OK\r\n\r\n")], HTTP, ext=(hop, route, dest))
    tcp_connection(w, "ipv6-http-auth", me6, remote6(), port(), 80,
                   [(True, b"GET / HTTP/1.1\r\n\r\n")], HTTP, ext=(auth,))
    tcp_connection(w, "ipv6-smtp", me6, remote6(), port(), 25,
                   [(False, b"220 mx.test ESMTP\r\n"), (True, b"HELO c\r\n"), (True, b"MAIL FROM:<a@b>\r\n")], SMTP)
    tcp_connection(w, "ipv6-imap", me6, remote6(), port(), 143, [(False, b"* OK IMAP4rev1\r\n")], IMAP)
    tcp_connection(w, "ipv6-keyword-8000", me6, remote6(), port(), 8000,
                   [(True, b"GET /k HTTP/1.1\r\n\r\n"), (False, b"HTTP/1.1 200 OK\r\n\r\n")], ANY, 0, HTTP)
    cp, server = port(), remote6()
    query = b"\xab\xcd\x01\x00\x00\x01" + bytes(6) + b"\x03www\x04test\x00\x00\x1c\x00\x01"
    datagram(w, "ipv6-dns", me6, server, cp, 53, query, DOMAIN)
    datagram(w, "ipv6-dns", server, me6, 53, cp, query + bytes(28), DOMAIN)
    # A fragmented answer: the first fragment shows its ports, a later one is read as the
    # IPv4 path reads fragments (its first bytes taken as ports).
    first = (44, lambda nh: bytes([nh, 0]) + struct.pack("!H", 0x0001) + b"\x00\x00\x12\x34")
    later = (44, lambda nh: bytes([nh, 0]) + struct.pack("!H", 185 << 3) + b"\x00\x00\x12\x34")
    datagram(w, "ipv6-dns-fragments", server, me6, 53, cp, query + bytes(1400), DOMAIN, ext=(first,))
    w.add(ip_packet(server, me6, 17, b"xx" * 300, (later,)), ANY, P_UDP, "ipv6-dns-fragments")
    # ICMPv6 echo and a multicast listener report behind a hop-by-hop header.
    server = remote6()
    w.add(ip_packet(me6, server, 58, b"\x80\x00\x00\x00\x00\x01\x00\x01" + bytes(56)), ANY, P_ICMP, "icmpv6")
    w.add(ip_packet(me6, server, 58, b"\x8f\x00\x00\x00" + bytes(24), (hop,)), ANY, P_ICMP, "icmpv6")
    # Nine extension headers: beyond the walk's bound the protocol is unknown. ESP hides it.
    nine = tuple((60, lambda nh: ext_option(nh)) for _ in range(9))
    w.add(ip_packet(me6, server, 6, tcp(port(), 80, 1, 0, 0x02), nine), ANY, P_OTHER, "ipv6-nine-headers")
    w.add(ip_packet(me6, server, 50, rng.randbytes(120)), ANY, P_OTHER, "ipv6-esp")

    if r < FLOW_ROUNDS:
        # FTP over IPv4 and IPv6 with EPSV, and EPRT over IPv6: the data connections get
        # their class when their handshake ends.
        for name, me, server in (("ftp-epsv", me4, remote4()), ("ipv6-ftp-epsv", me6, remote6())):
            dp = 40000 + (r * 7 + k[0]) % 20000
            tcp_connection(w, name, me, server, port(), 21,
                           [(False, b"220 ftp.test\r\n"), (True, b"EPSV\r\n"),
                            (False, b"229 Entering Extended Passive Mode (|||%d|)\r\n" % dp)], FTP)
            tcp_connection(w, name + "-data", me, server, port(), dp,
                           [(False, rng.randbytes(1400)) for _ in range(5)], ANY, 0, FTP)
        server = remote6()
        dp = port()
        text = ipaddress.IPv6Address(OWN_IP6).compressed
        tcp_connection(w, "ipv6-ftp-eprt", me6, server, port(), 21,
                       [(False, b"220 ftp.test\r\n"), (True, b"EPRT |2|%s|%d|\r\n" % (text.encode(), dp)),
                        (False, b"200 EPRT command successful\r\n")], FTP)
        tcp_connection(w, "ipv6-ftp-eprt-data", server, me6, 2020, dp,
                       [(True, rng.randbytes(1400)) for _ in range(4)], ANY, 0, FTP)
        # RTSP over IPv6 announces every datagram between the two hosts as streaming.
        server = remote6()
        tcp_connection(w, "ipv6-rtsp", me6, server, port(), 554,
                       [(True, b"DESCRIBE rtsp://media.test/a RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
                        (False, b"RTSP/1.0 200 OK\r\n")], RTSP)
        for _ in range(rng.choice([5, 20])):
            datagram(w, "ipv6-rtsp-media", server, me6, 51000, 52000, rng.randbytes(1200), RTSP)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=40)
    ap.add_argument("--seed", type=int, default=2026)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    w = Writer()
    for r in range(a.rounds):
        round_frames(w, rng, r)
    with open(a.out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, fr, _, _, _ in w.frames:
            f.write(struct.pack("<IIII", 1_700_000_000 + t // 1_000_000, t % 1_000_000, len(fr), len(fr)))
            f.write(fr)
    with open(a.out + ".truth", "w") as f:
        for _, _, cls, proto, name in w.frames:
            f.write("%d %d %s\n" % (cls, proto, name))
    print(f"{a.out}: {len(w.frames)} frames in {a.rounds} rounds")


if __name__ == "__main__":
    main()
