// Recognises the encrypted transports of today's web by their first bytes: TLS handshake
// records (versions 1.0 to 1.3, any length) and QUIC packets, and gives the service class a
// connection or datagram that carries them belongs to.
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/FrameView.h"

#include <array>
#include <cstdint>

namespace skv::capture {

// Ports whose encrypted traffic names its service: TLS straight from the first byte (or
// after a plain-text upgrade such as STARTTLS), and QUIC.
struct SecurePortEntry {
    uint16_t port;
    uint8_t serviceClass;
};

// TCP ports: searched in order for an exact match, combined over both ports like the port
// table (a zero lookup yields to the other side, two different classes cancel out).
inline constexpr std::array<SecurePortEntry, 12> TlsPortTable{{
    {443, service::Https},
    {8443, service::Https},
    {853, service::Domain}, // DNS over TLS
    {465, service::Smtp},   // submission over TLS
    {587, service::Smtp},   // submission, upgraded with STARTTLS
    {993, service::Imap},
    {995, service::Pop3},
    {563, service::Nntp},
    {989, service::Ftp},
    {990, service::Ftp},
    {322, service::Rtsp},
    {994, service::Irc},
}};

// UDP ports where a short-header QUIC packet (which names no version) is taken as QUIC.
inline constexpr std::array<SecurePortEntry, 3> QuicPortTable{{
    {443, service::Https}, {8443, service::Https}, {853, service::Domain}, // DNS over QUIC
}};

// The fields of a TLS record header that starts a ClientHello or ServerHello.
//
//   OFFSET  SIZE  MEANING
//        0     1  content type 0x16 (handshake)
//        1     2  record version 0x0300..0x0304 (TLS 1.3 writes 0x0301 or 0x0303 here)
//        3     2  record length, 1 .. 2^14 + 2048
//        5     1  handshake type: 1 ClientHello, 2 ServerHello
//        6     3  handshake length, at least 38 (version, random, session and suite)
//        9     2  hello version, major byte 0x03
//
// The record may be longer than the segment (a hello split over segments); only the bytes
// present are checked, and at least the first six must be.
bool StartsTlsHello(FrameView payload);

// QUIC long header (RFC 8999/9000, 9369):
//
//   OFFSET  SIZE  MEANING
//        0     1  0x80 long form; 0x40 fixed bit (set unless the peers negotiated greasing)
//        1     4  version: 1, 0x6B3343CF (version 2), 0xFF0000xx (drafts), 0 (negotiation)
//        5     1  destination connection identifier length, at most 20
//        6     n  destination connection identifier
//      6+n     1  source connection identifier length, at most 20
//      7+n     m  source connection identifier, within the datagram
bool IsQuicLongHeader(FrameView payload);

// A short-header (1-RTT) packet: form bit clear, fixed bit set, room for the smallest
// protected packet (one header byte, four packet-number bytes and a 16-byte sample).
bool IsQuicShortHeader(FrameView payload);

// The class a TCP connection gets when its payload starts with a TLS hello: the TLS port
// class of its ports; failing that, encrypted web when the hello is the connection's first
// payload (plainText false), and nothing (Any) after a plain-text exchange that named no
// service, since an upgraded protocol is not web.
uint8_t TlsConnectionClass(uint32_t sourcePort, uint32_t destinationPort, bool plainText);

// The class of a UDP payload that is QUIC: a long header anywhere (DNS over QUIC on port
// 853, encrypted web elsewhere); a short header on a QUIC port. Any otherwise.
uint8_t QuicDatagramClass(FrameView payload, uint32_t sourcePort, uint32_t destinationPort);

} // namespace skv::capture
