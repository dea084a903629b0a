// The keyed hash of connection keys. A peer chooses the addresses and ports it sends from, so
// the table position of a connection must not be something it can predict: SipHash-1-3 with
// a key drawn afresh at every start spreads any set of keys evenly, and without the key a peer
// cannot aim many keys at one place.
#pragma once

#include <cstdint>
#include <span>

namespace skv::capture {

struct HashKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    bool operator==(const HashKey&) const = default;
};

// A key from the system's random source; a new one for every capture core.
HashKey RandomHashKey();

// SipHash-1-3 of the 16 bytes m0 (little-endian) followed by m1 (little-endian).
uint64_t SipHash13(const HashKey& key, uint64_t m0, uint64_t m1);
// SipHash-1-3 of the words in order, each little-endian (8 bytes a word); for two words the
// same as the call above.
uint64_t SipHash13(const HashKey& key, std::span<const uint64_t> words);

} // namespace skv::capture
