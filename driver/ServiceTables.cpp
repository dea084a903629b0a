/*
 * Maps TCP and UDP port pairs to a service class and a payload's opening word to its place in the
 * keyword table.
 */
#include "driver/ServiceTables.h"

namespace skv::capture {

namespace {

uint8_t TcpLookup(uint32_t port) {
    for (const auto& e : TcpPortTable)
        if (e.port == port)
            return e.serviceClass;
    return service::Any;
}

uint8_t UdpLookup(uint32_t port) {
    for (const auto& e : UdpPortRangeTable) {
        // A high of 0 marks a single port rather than a range.
        const bool hit = e.high == 0 ? port == e.low : (port >= e.low && port <= e.high);
        if (hit)
            return e.serviceClass;
    }
    return service::Any;
}

// A side without a class yields to the other, and two different classes give Any. The order of the
// ports does not matter.
uint8_t Combine(uint8_t a, uint8_t b) {
    if (a == service::Any)
        return b;
    if (b == service::Any || a == b)
        return a;
    return service::Any;
}

} // namespace

PayloadWord UpperCaseWord(PayloadWord word) {
    for (auto& b : word)
        if (b >= 'a' && b <= 'z')
            b = uint8_t(b - 0x20);
    return word;
}

std::optional<size_t> KeywordClass(PayloadWord word) {
    const PayloadWord upper = UpperCaseWord(word);
    // Returns the table position, not a service class. Only the input is upper-cased, so table
    // words must be upper case to match.
    for (size_t i = 0; i < KeywordTable.size(); ++i)
        if (KeywordTable[i].word == upper)
            return i;
    return std::nullopt;
}

uint8_t TcpPortClass(uint32_t sourcePort, uint32_t destinationPort) {
    return Combine(TcpLookup(sourcePort), TcpLookup(destinationPort));
}

uint8_t UdpPortClass(uint32_t sourcePort, uint32_t destinationPort) {
    return Combine(UdpLookup(sourcePort), UdpLookup(destinationPort));
}

} // namespace skv::capture
