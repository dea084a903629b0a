// The fixed tables that give a frame its service class: well-known TCP ports, UDP port
// ranges, and the four-byte payload keywords with the two secure-sockets signatures.
#pragma once

#include "driver/CaptureTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace skv::capture {

struct TcpPortEntry {
    uint16_t port;
    uint8_t serviceClass;
};

// Searched in this order for an exact match; the first hit gives the class.
inline constexpr std::array<TcpPortEntry, 19> TcpPortTable{{
    {80, service::Http},     {8080, service::Http},   {554, service::Rtsp},
    {7070, service::Rtsp},   {7071, service::Rtsp},   {9090, service::Rtsp},
    {20, service::Ftp},      {21, service::Ftp},      {110, service::Pop3},
    {25, service::Smtp},     {119, service::Nntp},    {143, service::Imap},
    {194, service::Irc},     {1755, service::Mms},    {137, service::Netbios},
    {138, service::Netbios}, {139, service::Netbios}, {445, service::Netbios},
    {53, service::Domain},
}};

// high = 0 names the single port low; otherwise low..high inclusive.
struct UdpPortRange {
    uint16_t low;
    uint16_t high;
    uint8_t serviceClass;
};

inline constexpr std::array<UdpPortRange, 9> UdpPortRangeTable{{
    {7070, 0, service::Rtsp},
    {6770, 6999, service::Rtsp},
    {1755, 0, service::Mms},
    {5005, 0, service::Mms},
    {137, 0, service::Netbios},
    {138, 0, service::Netbios},
    {139, 0, service::Netbios},
    {445, 0, service::Netbios},
    {53, 0, service::Domain},
}};

using PayloadWord = std::array<uint8_t, 4>;

struct KeywordEntry {
    PayloadWord word;
    uint8_t serviceClass;
};

constexpr KeywordEntry Keyword(const char (&text)[5], uint8_t serviceClass) {
    return {{uint8_t(text[0]), uint8_t(text[1]), uint8_t(text[2]), uint8_t(text[3])}, serviceClass};
}

// Compared with the upper-cased first four payload bytes; the first equal entry wins.
// "IHAV" appears twice on purpose: the table keeps its historical order and size.
inline constexpr std::array<KeywordEntry, 37> KeywordTable{{
    Keyword("GET ", service::Http),
    Keyword("PUT ", service::Http),
    Keyword("DESC", service::Rtsp),
    Keyword("PLAY", service::Rtsp),
    Keyword("SETU", service::Rtsp),
    Keyword("SET_", service::Rtsp),
    Keyword("PORT", service::Ftp),
    Keyword("PASV", service::Ftp),
    Keyword("LPSV", service::Ftp),
    Keyword("TYPE", service::Ftp),
    Keyword("CWD ", service::Ftp),
    Keyword("PWD ", service::Ftp),
    Keyword("SITE", service::Ftp),
    Keyword("SYST", service::Ftp),
    Keyword("OPTS", service::Ftp),
    Keyword("LPRT", service::Ftp),
    Keyword("+OK ", service::Pop3),
    Keyword("-ERR", service::Pop3),
    Keyword("HELO", service::Smtp),
    Keyword("MAIL", service::Smtp),
    Keyword("RCPT", service::Smtp),
    Keyword("DATA", service::Smtp),
    Keyword("SEND", service::Smtp),
    Keyword("ARTI", service::Nntp),
    Keyword("BODY", service::Nntp),
    Keyword("GROU", service::Nntp),
    Keyword("IHAV", service::Nntp),
    Keyword("LAST", service::Nntp),
    Keyword("NEWS", service::Nntp),
    Keyword("IHAV", service::Nntp),
    Keyword("NEXT", service::Nntp),
    Keyword("* OK", service::Imap),
    Keyword("* NO", service::Imap),
    Keyword("* BA", service::Imap),
    Keyword("* FL", service::Imap),
    // A secure-sockets 3.0 handshake record shorter than 256 bytes.
    KeywordEntry{{0x16, 0x03, 0x00, 0x00}, service::Https},
    // A version-2 format client hello of 76 bytes announcing version 3.
    KeywordEntry{{0x80, 0x4C, 0x01, 0x03}, service::Https},
}};

// 'a'..'z' become 'A'..'Z'; every other byte, 0x80 and above included, stays.
PayloadWord UpperCaseWord(PayloadWord word);

// Index of the first keyword equal to the upper-cased word, or none.
std::optional<size_t> KeywordClass(PayloadWord word);

// Class of a TCP or UDP port pair: a zero lookup yields to the other side, two different
// classes cancel out to 0.
uint8_t TcpPortClass(uint32_t sourcePort, uint32_t destinationPort);
uint8_t UdpPortClass(uint32_t sourcePort, uint32_t destinationPort);

} // namespace skv::capture
