#include "driver/PortArguments.h"

#include <array>

namespace skv::capture {

namespace {

constexpr size_t kPortArgumentCount = 6;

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

} // namespace

std::optional<PortArguments> ParsePortArguments(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::array<uint32_t, kPortArgumentCount> p{};
    size_t count = 0;
    p[count++] = ReadNumber(text, 0);
    for (size_t i = 0; i < text.size() && count < kPortArgumentCount; ++i)
        if (text[i] == ',' && i + 1 < text.size())
            p[count++] = ReadNumber(text, i + 1);
    if (count != kPortArgumentCount)
        return std::nullopt;
    PortArguments result;
    result.address = (((p[0] * 256 | p[1]) * 256 | p[2]) * 256) | p[3];
    result.port = p[4] * 256 | p[5];
    return result;
}

} // namespace skv::capture
