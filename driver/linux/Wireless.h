// What the daemon can tell about a Wi-Fi interface: whether it is one, the signal of the
// access point it is associated with and that access point's address. Read from nl80211,
// or from the older wireless extensions where nl80211 is missing. Every query is bounded
// by a time budget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skv::zetox {

struct WirelessStatus {
    bool wireless = false;
    std::optional<int32_t> signal;               // dBm, while associated
    std::optional<std::array<uint8_t, 6>> bssid; // while associated
};

class WirelessSource {
public:
    virtual ~WirelessSource() = default;
    // None when the answer did not come within the budget.
    virtual std::optional<WirelessStatus> Query(int ifindex, const std::string& name,
                                                std::chrono::milliseconds budget) = 0;
};

class SystemWireless final : public WirelessSource {
public:
    std::optional<WirelessStatus> Query(int ifindex, const std::string& name,
                                        std::chrono::milliseconds budget) override;
};

// One station of an nl80211 station dump: the generic-netlink payload (after the genl
// header) of one message.
struct StationInfo {
    std::array<uint8_t, 6> address{};
    std::optional<int32_t> signal;
};
std::optional<StationInfo> ParseStationAttributes(std::span<const uint8_t> attributes);

// The signal level ("level" column, dBm) of an interface in /proc/net/wireless.
std::optional<int32_t> ParseProcWirelessLevel(std::string_view text, std::string_view name);

// Waits for one datagram on fd until the deadline: its length, or -1 with errno set
// (ETIMEDOUT when the deadline passed).
long ReceiveBefore(int fd, std::span<uint8_t> buffer,
                   std::chrono::steady_clock::time_point deadline);

} // namespace skv::zetox
