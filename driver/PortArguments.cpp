/*
 * Turns the address and port text of FTP data connections into numbers. Each parser first cuts its
 * text at the first NUL, then works on views into the caller's buffer, and results hold plain
 * values. The two extended forms are strict: the text is split at its own delimiter and the port
 * is checked digit by digit. The comma form is lenient and leaves range checks to its callers.
 */
#include "driver/PortArguments.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace skv::capture {

namespace {

constexpr size_t kPortArgumentCount = 6;

// Stops at the first character that is not a digit, so "12)" gives 12. A minus sign wraps: "-1"
// gives 0xFFFFFFFF.
uint32_t ReadNumber(std::string_view text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        value = value * 10 + uint32_t(text[pos++] - '0');
    return negative ? 0u - value : value;
}

// A port of 1 to 65535 written in at most five digits.
std::optional<uint32_t> ReadPort(std::string_view digits) {
    // Five digits reach at most 99999, so the sum below cannot overflow. "00021" is accepted as
    // 21, "000021" is not.
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > 0xFFFF)
        return std::nullopt;
    return value;
}

bool IsDelimiter(char c) {
    // Blanks and control characters are excluded, and so are bytes from 0x80 up, whether char is
    // signed or not.
    return c >= 33 && c <= 126 && !(c >= '0' && c <= '9');
}

// The fields between delimiters: "|a|b|c|" gives a, b, c. Nothing when the text does not
// start with a delimiter or has fewer than N closed fields.
template <size_t N> std::optional<std::array<std::string_view, N>> Fields(std::string_view text) {
    if (text.empty() || !IsDelimiter(text[0]))
        return std::nullopt;
    const char delimiter = text[0];
    std::array<std::string_view, N> fields;
    size_t pos = 1;
    for (auto& field : fields) {
        // After the last character pos equals the text's size, where find gives npos, so an
        // unclosed field fails. Text after the Nth closed field is ignored.
        const size_t end = text.find(delimiter, pos);
        if (end == std::string_view::npos)
            return std::nullopt;
        field = text.substr(pos, end - pos);
        pos = end + 1;
    }
    return fields;
}

} // namespace

std::optional<uint32_t> ParseExtendedPassive(std::string_view text) {
    // Without a NUL, find gives npos and the whole text is kept.
    text = text.substr(0, text.find('\0'));
    const auto fields = Fields<3>(text);
    // "|||6275|" splits into "", "" and "6275"; a filled first or second field is refused.
    if (!fields || !(*fields)[0].empty() || !(*fields)[1].empty())
        return std::nullopt;
    return ReadPort((*fields)[2]);
}

std::optional<ExtendedPortArguments> ParseExtendedPort(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    const auto fields = Fields<3>(text);
    if (!fields)
        return std::nullopt;
    const auto& [family, address, port] = *fields;
    ExtendedPortArguments result;
    const auto portValue = ReadPort(port);
    // The longest IPv6 text form (with an embedded IPv4 address) has 45 characters.
    if (!portValue || address.empty() || address.size() > 45)
        return std::nullopt;
    result.port = *portValue;
    // inet_pton wants a terminated text; a copy on the stack, since the receive path does not
    // allocate for it.
    std::array<char, 46> copy{};
    // At most 45 characters go into 46 zeroed bytes, so a terminator always remains.
    std::memcpy(copy.data(), address.data(), address.size());
    if (family == "1") {
        in_addr a{};
        if (inet_pton(AF_INET, copy.data(), &a) != 1)
            return std::nullopt;
        result.address = ntohl(a.s_addr);
    } else if (family == "2") {
        in6_addr a{};
        if (inet_pton(AF_INET6, copy.data(), &a) != 1)
            return std::nullopt;
        result.ipv6 = true;
        // These bytes stay in network order, unlike the IPv4 address above.
        std::memcpy(result.address6.data(), &a, result.address6.size());
    } else {
        return std::nullopt;
    }
    return result;
}

std::optional<PortArguments> ParsePortArguments(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::array<uint32_t, kPortArgumentCount> p{};
    size_t count = 0;
    p[count++] = ReadNumber(text, 0);
    // A comma counts only with a character after it: "1,2,3,4,5," has five numbers and fails,
    // while "1,,3,4,5,6" passes with 0 second.
    for (size_t i = 0; i < text.size() && count < kPortArgumentCount; ++i)
        if (text[i] == ',' && i + 1 < text.size())
            p[count++] = ReadNumber(text, i + 1);
    if (count != kPortArgumentCount)
        return std::nullopt;
    PortArguments result;
    result.address = (((p[0] * 256 | p[1]) * 256 | p[2]) * 256) | p[3];
    // 24 and 131 give 6144 | 131 = 6275. A part above 255 spills into its neighbour's bits, so the
    // port can exceed 65535.
    result.port = p[4] * 256 | p[5];
    return result;
}

} // namespace skv::capture
