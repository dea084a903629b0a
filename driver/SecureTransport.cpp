/*
 * Recognises TLS hellos and QUIC packets from their first bytes and picks a service class for
 * them. For TCP the work is split: StartsTlsHello checks the payload, and TlsConnectionClass,
 * which sees no payload, relies on the caller having done so. QuicDatagramClass does both steps
 * for UDP. Ports are looked up on both sides, so either direction of a connection gets the same
 * class.
 */
#include "driver/SecureTransport.h"

namespace skv::capture {

namespace {

constexpr uint8_t kTlsHandshake = 0x16;
constexpr uint8_t kTlsMajor = 0x03;
constexpr uint8_t kTlsHighestMinor = 0x04;
constexpr uint32_t kTlsMaxRecord = (1u << 14) + 2048;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
// Two version bytes, 32 random, one session length, two for the suite and one for compression make
// 38.
constexpr uint32_t kMinHelloLength = 38;
constexpr size_t kTlsRecordHeader = 5;

constexpr uint8_t kQuicLongForm = 0x80;
constexpr uint8_t kQuicFixedBit = 0x40;
constexpr uint32_t kQuicVersion1 = 0x00000001;
constexpr uint32_t kQuicVersion2 = 0x6B3343CF;
constexpr uint32_t kQuicDraftMask = 0xFFFFFF00;
constexpr uint32_t kQuicDraftPrefix = 0xFF000000;
constexpr uint32_t kQuicNegotiation = 0;
constexpr uint8_t kQuicMaxConnectionId = 20;
constexpr size_t kQuicMinShortPacket = 1 + 4 + 16;

template <size_t N> uint8_t PortLookup(const std::array<SecurePortEntry, N>& table, uint32_t port) {
    for (const auto& e : table)
        if (e.port == port)
            return e.serviceClass;
    return service::Any;
}

// Ports 443 and 50000 give Https, as do 443 and 8443; 443 and 853 disagree and give Any.
template <size_t N>
uint8_t PortPairClass(const std::array<SecurePortEntry, N>& table, uint32_t a, uint32_t b) {
    const uint8_t x = PortLookup(table, a);
    const uint8_t y = PortLookup(table, b);
    if (x == service::Any)
        return y;
    if (y == service::Any || x == y)
        return x;
    return service::Any;
}

bool KnownQuicVersion(uint32_t version) {
    // The mask drops the draft number: 0xFF00001D becomes 0xFF000000.
    return version == kQuicVersion1 || version == kQuicVersion2 ||
           (version & kQuicDraftMask) == kQuicDraftPrefix || version == kQuicNegotiation;
}

} // namespace

bool StartsTlsHello(FrameView p) {
    // The sixth byte, the handshake type, is read unconditionally below.
    if (p.Size() < kTlsRecordHeader + 1)
        return false;
    if (p.U8(0) != kTlsHandshake || p.U8(1) != kTlsMajor || p.U8(2) > kTlsHighestMinor)
        return false;
    const uint32_t recordLength = p.Be16(3);
    if (recordLength == 0 || recordLength > kTlsMaxRecord)
        return false;
    const uint8_t type = p.U8(5);
    if (type != kClientHello && type != kServerHello)
        return false;
    // A shorter segment skips this check. The length is three big-endian bytes, so 00 00 26 is 38
    // and just passes.
    if (p.Size() >= 9) {
        const uint32_t helloLength = uint32_t(p.U8(6)) << 16 | p.Be16(7);
        if (helloLength < kMinHelloLength)
            return false;
    }
    return p.Size() < 10 || p.U8(9) == kTlsMajor;
}

bool IsQuicLongHeader(FrameView p) {
    // Seven bytes are the first byte, the version and two length bytes with both identifiers
    // empty.
    if (p.Size() < 7 || (p.U8(0) & kQuicLongForm) == 0)
        return false;
    const uint32_t version = p.Be32(1);
    if (!KnownQuicVersion(version))
        return false;
    // Version negotiation leaves the fixed bit to chance; every other long packet sets it.
    if (version != kQuicNegotiation && (p.U8(0) & kQuicFixedBit) == 0)
        return false;
    const size_t dcil = p.U8(5);
    // This bound must come before the next read: it ensures that the second length byte at 6 +
    // dcil is present. Two 8-byte identifiers need 7 + 8 + 8 = 23 bytes in all.
    if (dcil > kQuicMaxConnectionId || 7 + dcil > p.Size())
        return false;
    const size_t scil = p.U8(6 + dcil);
    return scil <= kQuicMaxConnectionId && 7 + dcil + scil <= p.Size();
}

bool IsQuicShortHeader(FrameView p) {
    return p.Size() >= kQuicMinShortPacket &&
           (p.U8(0) & (kQuicLongForm | kQuicFixedBit)) == kQuicFixedBit;
}

uint8_t TlsConnectionClass(uint32_t sourcePort, uint32_t destinationPort, bool plainText) {
    const uint8_t byPort = PortPairClass(TlsPortTable, sourcePort, destinationPort);
    if (byPort != service::Any)
        return byPort;
    return plainText ? service::Any : service::Https;
}

uint8_t QuicDatagramClass(FrameView payload, uint32_t sourcePort, uint32_t destinationPort) {
    const uint8_t byPort = PortPairClass(QuicPortTable, sourcePort, destinationPort);
    // Ports that cancel out, such as 443 with 853, still give Https here.
    if (IsQuicLongHeader(payload))
        return byPort == service::Domain ? service::Domain : service::Https;
    // So few fixed bits would match much other UDP traffic, so a known port is required too.
    if (byPort != service::Any && IsQuicShortHeader(payload))
        return byPort;
    return service::Any;
}

} // namespace skv::capture
