// A name resolver for fuzz targets that answers every name the same way each time: some names
// are unknown, a few "time out", the others have one to three addresses; services likewise.
#pragma once

#include "program/filters/FilterResolver.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace skv::fuzz {

// Ends the run with a crash report when a property of the fuzzed code does not hold.
inline void Check(bool ok) {
    if (!ok)
        std::abort();
}

inline uint32_t Hash(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

class THashResolver final : public TNameResolver {
public:
    THostLookup LookupHost(const std::string& name) override {
        const uint32_t h = Hash(name);
        THostLookup r;
        if (h % 5 == 0)
            return r;
        if (h % 7 == 0) {
            r.Status = TLookupStatus::TimedOut;
            return r;
        }
        r.Status = TLookupStatus::Found;
        for (uint32_t i = 0; i <= h % 3; ++i)
            r.Addresses.push_back(h * (i + 1));
        return r;
    }
    int LookupService(const std::string& name) override {
        const uint32_t h = Hash(name);
        return h % 3 == 0 ? 0 : static_cast<int>(h % 70000);
    }
};

} // namespace skv::fuzz
