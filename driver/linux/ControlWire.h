// Framing of the control socket: one SOCK_SEQPACKET datagram per request and one per reply,
// integers little-endian.
//   request: u32 control code, u32 output length, then the input bytes;
//   reply:   u32 call status (0, or an errno value and no data), then the answer bytes.
// A notification event travels with its request as an SCM_RIGHTS descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skv::zetox {

inline constexpr const char* kDefaultControlPath = "/run/zetox/control";
inline constexpr const char* kControlPathVariable = "SKV_ZETOX_SOCKET";
inline constexpr uint32_t kMaxOutputLength = 1u << 20; // the daemon caps longer ones
inline constexpr size_t kMaxInputLength = 64 * 1024;
inline constexpr size_t kRequestHeaderSize = 8;
inline constexpr size_t kReplyHeaderSize = 4;
inline constexpr size_t kMaxRequestSize = kRequestHeaderSize + kMaxInputLength;
inline constexpr size_t kMaxReplySize = kReplyHeaderSize + kMaxOutputLength;

struct WireRequest {
    uint32_t code = 0;
    uint32_t outputLength = 0; // already capped
    std::span<const uint8_t> input;
};

std::vector<uint8_t> EncodeRequest(uint32_t code, uint32_t outputLength,
                                   std::span<const uint8_t> input);
// None when the datagram is shorter than the header. The input is a view into the datagram.
std::optional<WireRequest> DecodeRequest(std::span<const uint8_t> datagram);

std::vector<uint8_t> EncodeReply(uint32_t status, std::span<const uint8_t> answer);

// The control path the program uses: SKV_ZETOX_SOCKET when set, else the default.
std::string ControlPath();

} // namespace skv::zetox
