// LZHUF: LZSS over a 4096-byte ring (initially spaces) with a 60-byte look-ahead and matches of
// 3 bytes and more, coded with an adaptive Huffman tree of 314 symbols (256 bytes and 58 match
// lengths) and a fixed code for the upper 6 bits of a match position (its lower 6 bits follow
// plainly). The stream carries no length of its own: the reader is told how many bytes to make.
//
// Bit order: most significant bit of each byte first; the last byte is padded with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace skv::setup {

inline constexpr int kLzRing = 4096;    // ring buffer size
inline constexpr int kLzLookAhead = 60; // longest match
inline constexpr int kLzThreshold = 2;  // a match must be longer than this
inline constexpr int kLzSymbols = 256 - kLzThreshold + kLzLookAhead; // 314

std::vector<uint8_t> LzhufCompress(std::span<const uint8_t> data);

enum class TLzResult {
    Ok,
    Truncated, // the stream ended before `size` bytes were made
    Overlong,  // the stream holds more than `size` bytes (its last match runs past them, or
               // whole bytes or set bits follow the last symbol)
};

// Makes exactly `size` bytes from `stream` into `out` (replacing its content). Never writes more
// than `size` bytes, whatever the stream says; a stream that does not end with them is Overlong.
TLzResult LzhufDecompress(std::span<const uint8_t> stream, size_t size, std::vector<uint8_t>& out);

} // namespace skv::setup
