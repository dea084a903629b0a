// LZHUF both ways: round trips over a table of inputs, and fixed streams worked out by hand
// from the method (initial tree, fixed position code), so that a change on both sides at once
// cannot pass unnoticed.
#include "setup/Lzhuf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace skv::setup {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> Random(size_t n, uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng() % unsigned(alphabet));
    return v;
}

struct TRoundTrip {
    const char* Name;
    std::vector<uint8_t> Data;
};

TEST(Lzhuf, RoundTripsEveryKindOfInput) {
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < 200000; ++i) {
        const std::string line = "line " + std::to_string(i % 977) + " of the sample list\r\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // Long runs force the tree to be halved (the root reaches its limit) many times.
    std::vector<uint8_t> runs;
    for (int i = 0; i < 64; ++i)
        runs.insert(runs.end(), size_t(1000 + i * 37), uint8_t(i * 7));
    const std::vector<TRoundTrip> cases = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"one space (the ring's fill)", Bytes(" ")},
        {"three spaces", Bytes("   ")},
        {"short text", Bytes("abcabcabcabcabc")},
        {"run of zeros", std::vector<uint8_t>(100000, 0)},
        {"runs", runs},
        {"every byte value",
         [] {
             std::vector<uint8_t> v;
             for (int r = 0; r < 4; ++r)
                 for (int b = 0; b < 256; ++b)
                     v.push_back(uint8_t(b));
             return v;
         }()},
        {"random", Random(70000, 1)},
        {"small alphabet", Random(70000, 2, 4)},
        {"text", text},
        {"1 MB mixed",
         [] {
             std::vector<uint8_t> v = Random(1 << 20, 3, 16);
             for (size_t i = 0; i < v.size(); i += 4096)
                 std::fill(v.begin() + long(i), v.begin() + long(std::min(v.size(), i + 900)),
                           uint8_t(i / 4096));
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> packed = LzhufCompress(c.Data);
        std::vector<uint8_t> back;
        ASSERT_EQ(LzhufDecompress(packed, c.Data.size(), back), TLzResult::Ok);
        EXPECT_TRUE(back == c.Data);
    }
}

TEST(Lzhuf, CompressesRepetitiveData) {
    const std::vector<uint8_t> zeros(100000, 0);
    EXPECT_LT(LzhufCompress(zeros).size(), zeros.size() / 30);
}

// In the initial tree leaf s sits at node s and node n's parent is 314 + n / 2, so a code is
// the lowest bits of the node numbers on the way up, read from the root down.
// "A" (65): nodes 65, 346, 487, 557, 592, 610, 619, 623, 625 -> bits up 1,0,1,1,0,0,1,1,1,
// root-down 111001101: bytes 11100110 1(0000000) = E6 80.
TEST(Lzhuf, SingleLiteralMatchesTheHandWorkedStream) {
    const std::vector<uint8_t> expected = {0xE6, 0x80};
    EXPECT_EQ(LzhufCompress(Bytes("A")), expected);
    std::vector<uint8_t> out;
    ASSERT_EQ(LzhufDecompress(expected, 1, out), TLzResult::Ok);
    EXPECT_EQ(out, Bytes("A"));
}

// The tree adapts after each symbol: the first "A" raises leaf 65 to frequency 2, which moves it
// past every other leaf of frequency 1 into node 313 (its old place goes to symbol 313); no
// internal node overtakes its right neighbour (3 < 4, 7 < 8, 11 < 16, 27 < 32, 59 < 64,
// 123 < 128, 187 < 314). The second "A" is then nodes 313, 470, 549, 588, 608, 618, 623, 625:
// bits up 1,0,1,0,0,0,1,1, root-down 11000101. "AA" = 111001101 11000101 -> E6 E2 80.
TEST(Lzhuf, AdaptedTreeMatchesTheHandWorkedStream) {
    const std::vector<uint8_t> expected = {0xE6, 0xE2, 0x80};
    EXPECT_EQ(LzhufCompress(Bytes("AA")), expected);
    std::vector<uint8_t> out;
    ASSERT_EQ(LzhufDecompress(expected, 2, out), TLzResult::Ok);
    EXPECT_EQ(out, Bytes("AA"));
}

// Symbol 256 (a match of 3): nodes 256, 442, 535, 581, 604, 616, 622, 625 -> root-down
// 10001100; position 0 (the byte just before, a space of the ring): upper code 000, lower bits
// 000000. Bits 10001100 000000000 -> 8C 00 00.
TEST(Lzhuf, MatchIntoTheInitialRingMatchesTheHandWorkedStream) {
    const std::vector<uint8_t> stream = {0x8C, 0x00, 0x00};
    std::vector<uint8_t> out;
    ASSERT_EQ(LzhufDecompress(stream, 3, out), TLzResult::Ok);
    EXPECT_EQ(out, Bytes("   "));
}

// Position 64 (upper bits 1: code 0010) after the same match symbol: 10001100 0010 000000,
// still a run of ring spaces; then the fixed code's last word (upper 63 = 11111111).
TEST(Lzhuf, PositionCodeWordsDecodeAsDefined) {
    std::vector<uint8_t> out;
    ASSERT_EQ(LzhufDecompress(std::vector<uint8_t>{0x8C, 0x20, 0x00}, 3, out), TLzResult::Ok);
    EXPECT_EQ(out, Bytes("   "));
    // 10001100 11111111 000000: upper 63, lower 0 -> 4032 bytes back, a space as well.
    ASSERT_EQ(LzhufDecompress(std::vector<uint8_t>{0x8C, 0xFF, 0x00}, 3, out), TLzResult::Ok);
    EXPECT_EQ(out, Bytes("   "));
}

TEST(Lzhuf, OutputIsBoundedByTheGivenSize) {
    const std::vector<uint8_t> data(5000, 'x');
    const std::vector<uint8_t> packed = LzhufCompress(data);
    std::vector<uint8_t> out;
    // A header that claims fewer bytes never gets more than that, and the stream's rest makes
    // it a damaged one; so does anything but zero padding after the last symbol.
    EXPECT_EQ(LzhufDecompress(packed, 10, out), TLzResult::Overlong);
    EXPECT_LE(out.size(), 10u);
    EXPECT_EQ(LzhufDecompress(packed, data.size() - 1, out), TLzResult::Overlong);
    EXPECT_EQ(LzhufDecompress(packed, data.size(), out), TLzResult::Ok);
    EXPECT_EQ(LzhufDecompress(std::vector<uint8_t>{0xE6, 0x80, 0x00}, 1, out), TLzResult::Overlong);
    EXPECT_EQ(LzhufDecompress(std::vector<uint8_t>{0xE6, 0x81}, 1, out), TLzResult::Overlong);
    EXPECT_EQ(LzhufDecompress(std::vector<uint8_t>{0xE6}, 0, out), TLzResult::Overlong);
    // One that claims more than the stream holds is a damaged stream.
    EXPECT_EQ(LzhufDecompress(packed, 1000000, out), TLzResult::Truncated);
    EXPECT_LE(out.size(), 1000000u);
    EXPECT_EQ(LzhufDecompress({}, 1, out), TLzResult::Truncated);
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + long(packed.size() / 2));
    EXPECT_EQ(LzhufDecompress(cut, data.size(), out), TLzResult::Truncated);
}

} // namespace
} // namespace skv::setup
