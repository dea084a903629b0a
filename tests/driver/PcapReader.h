// Reads a classic little-endian pcap file (as the benchmarks' generators write it) into
// frames the way the daemon's ring hands them over: at most the snap length captured, the
// wire length counted.
#pragma once

#include "driver/CaptureTypes.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace skv::capture::test {

struct PcapFrame {
    size_t offset;     // into PcapCapture::bytes
    uint32_t captured; // at most kMaxInspectedBytes
    uint32_t length;   // on the wire
};

struct PcapCapture {
    std::vector<uint8_t> bytes;
    std::vector<PcapFrame> frames;
    const uint8_t* Data(const PcapFrame& f) const { return bytes.data() + f.offset; }
};

inline bool ReadPcapFile(const std::string& path, PcapCapture& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    std::vector<uint8_t> file(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file.data()), std::streamsize(file.size()));
    if (file.size() < 24 || GetLe32(file.data()) != 0xA1B2C3D4)
        return false;
    for (size_t at = 24; at + 16 <= file.size();) {
        const uint32_t captured = GetLe32(file.data() + at + 8);
        const uint32_t length = GetLe32(file.data() + at + 12);
        at += 16;
        if (captured > file.size() - at)
            return false;
        const uint32_t kept = std::min(captured, kMaxInspectedBytes);
        out.frames.push_back({out.bytes.size(), kept, length});
        out.bytes.insert(out.bytes.end(), file.begin() + long(at), file.begin() + long(at + kept));
        at += captured;
    }
    return !out.frames.empty();
}

} // namespace skv::capture::test
