/*
 * Turns control requests and replies into datagrams and back, and picks the socket path. Both
 * headers are laid out byte by byte through Put32 and Get32, so neither the host's byte order nor
 * the buffer's alignment matters. For example, 0x0102 travels as 02 01 00 00.
 */
#include "driver/linux/ControlWire.h"

#include <algorithm>
#include <cstdlib>

namespace skv::zetox {

namespace {

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

std::vector<uint8_t> EncodeRequest(uint32_t code, uint32_t outputLength,
                                   std::span<const uint8_t> input) {
    std::vector<uint8_t> datagram(kRequestHeaderSize + input.size());
    Put32(datagram.data(), code);
    Put32(datagram.data() + 4, outputLength);
    std::copy(input.begin(), input.end(), datagram.begin() + kRequestHeaderSize);
    return datagram;
}

std::optional<WireRequest> DecodeRequest(std::span<const uint8_t> datagram) {
    if (datagram.size() < kRequestHeaderSize)
        return std::nullopt;
    WireRequest request;
    request.code = Get32(datagram.data());
    // The cap is applied while decoding, so a request for 0xFFFFFFFF bytes reads as 1048576 and
    // later code never sees the larger number.
    request.outputLength = std::min(Get32(datagram.data() + 4), kMaxOutputLength);
    request.input = datagram.subspan(kRequestHeaderSize);
    return request;
}

std::vector<uint8_t> EncodeReply(uint32_t status, std::span<const uint8_t> answer) {
    // A failing status drops the answer, whatever the caller passed: the datagram is then just the
    // 4 header bytes.
    std::vector<uint8_t> datagram(kReplyHeaderSize + (status == 0 ? answer.size() : 0));
    Put32(datagram.data(), status);
    if (status == 0)
        std::copy(answer.begin(), answer.end(), datagram.begin() + kReplyHeaderSize);
    return datagram;
}

std::string ControlPath() {
    const char* env = std::getenv(kControlPathVariable);
    return env != nullptr && *env != '\0' ? env : kDefaultControlPath;
}

} // namespace skv::zetox
