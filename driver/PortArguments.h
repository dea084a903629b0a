// The argument of an FTP "PORT" command or "227" passive reply: six decimal numbers
// separated by commas, h1,h2,h3,h4,p1,p2.
#pragma once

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

} // namespace skv::capture
