#include "driver/KeyedHash.h"

#include <chrono>
#include <exception>
#include <random>

namespace skv::capture {

namespace {

constexpr uint64_t Rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    void Round() {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
    // One compression round per message word.
    void Absorb(uint64_t m) {
        v3 ^= m;
        Round();
        v0 ^= m;
    }
};

} // namespace

uint64_t SipHash13(const HashKey& key, uint64_t m0, uint64_t m1) {
    const uint64_t words[] = {m0, m1};
    return SipHash13(key, words);
}

uint64_t SipHash13(const HashKey& key, std::span<const uint64_t> words) {
    SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
               0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
    for (const uint64_t m : words)
        s.Absorb(m);
    // The last block carries only the message length (a whole number of words) in its top
    // byte.
    s.Absorb(uint64_t(uint8_t(words.size() * 8)) << 56);
    s.v2 ^= 0xFF;
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey RandomHashKey() {
    HashKey key;
    try {
        std::random_device source;
        auto word = [&] { return uint64_t(source()) << 32 | uint64_t(source()); };
        key.k0 = word();
        key.k1 = word();
    } catch (const std::exception&) {
        // No system random source: the clock and where this process was loaded still make
        // the key differ from start to start, which is all a peer must not know.
        const auto now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto place = uint64_t(reinterpret_cast<uintptr_t>(&key));
        key.k0 = SipHash13({now, place}, 0x736b76, now);
        key.k1 = SipHash13({place, now}, 0x7a65746f78, place);
    }
    return key;
}

} // namespace skv::capture
