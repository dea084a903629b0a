// The argument of an FTP "PORT" command or "227" passive reply: six decimal numbers
// separated by commas, h1,h2,h3,h4,p1,p2.
#pragma once

#include "driver/CaptureTypes.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace skv::capture {

struct PortArguments {
    uint32_t address = 0; // host order
    uint32_t port = 0;
    bool operator==(const PortArguments&) const = default;
};

// The text ends at its first NUL or at its end. Each number is read like atoi (leading
// blanks, an optional sign, digits; no digits is 0) in wrapping 32-bit arithmetic; the parts
// are combined without range checks. Fails unless six numbers were found.
std::optional<PortArguments> ParsePortArguments(std::string_view text);

// The argument of an extended passive reply, "229 ... (|||port|)": the text after the "(".
// The delimiter is the first character (a printable one other than a digit); three of them,
// a port of 1 to 65535 and the fourth must follow. Fails otherwise.
std::optional<uint32_t> ParseExtendedPassive(std::string_view text);

// The argument of an extended port command, "EPRT |1|192.0.2.1|6275|" or
// "EPRT |2|2001:db8::1|6275|": the text after "EPRT ". The address must be a whole IPv4
// (family 1) or IPv6 (family 2) address in text form and the port 1 to 65535.
struct ExtendedPortArguments {
    bool ipv6 = false;
    uint32_t address = 0; // family 1, host order
    Ipv6Address address6{};
    uint32_t port = 0;
    bool operator==(const ExtendedPortArguments&) const = default;
};
std::optional<ExtendedPortArguments> ParseExtendedPort(std::string_view text);

} // namespace skv::capture
