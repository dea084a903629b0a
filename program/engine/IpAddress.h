// An IPv4 or IPv6 address as one value: 16 bytes in network order, IPv4 as the v4-mapped
// address ::ffff:a.b.c.d, so that the connection list, the socket owners and the name cache
// key both families alike.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <cstring>

namespace skv {

struct TIpAddress {
    std::array<uint8_t, 16> Bytes{};

    static TIpAddress FromV4(uint32_t hostOrder) {
        TIpAddress a;
        a.Bytes[10] = a.Bytes[11] = 0xFF;
        for (int i = 0; i < 4; ++i)
            a.Bytes[size_t(12 + i)] = uint8_t(hostOrder >> (24 - 8 * i));
        return a;
    }
    static TIpAddress FromV6(const uint8_t* networkOrder) {
        TIpAddress a;
        std::memcpy(a.Bytes.data(), networkOrder, 16);
        return a;
    }
    bool IsV4() const {
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(Bytes.data(), kMapped, sizeof kMapped) == 0;
    }
    // The IPv4 number in host order (meaningful when IsV4).
    uint32_t V4() const {
        return uint32_t(Bytes[12]) << 24 | uint32_t(Bytes[13]) << 16 | uint32_t(Bytes[14]) << 8 |
               Bytes[15];
    }
    uint64_t Half(int i) const {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k)
            v = v << 8 | Bytes[size_t(i * 8 + k)];
        return v;
    }
    friend bool operator==(const TIpAddress&, const TIpAddress&) = default;
    friend auto operator<=>(const TIpAddress&, const TIpAddress&) = default;
};

struct TIpAddressHash {
    size_t operator()(const TIpAddress& a) const {
        uint64_t h = a.Half(0) * 0x9E3779B97F4A7C15ull ^ a.Half(1);
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        return size_t(h ^ (h >> 29));
    }
};

// The usual text: dotted for IPv4 (and v4-mapped), RFC 5952 for IPv6 ("2001:db8::1").
QString IpAddressText(const TIpAddress& address);

} // namespace skv
