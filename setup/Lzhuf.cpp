#include "setup/Lzhuf.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace skv::setup {

namespace {

// The adaptive Huffman tree. Nodes 0..kTable-1 live in one array ordered by frequency (the
// sibling property); children of a node are always the pair son, son + 1, so a node's branch bit
// is its index's lowest bit. Leaves are referred to as kTable + symbol.
constexpr int kTable = kLzSymbols * 2 - 1; // 627 nodes
constexpr int kRoot = kTable - 1;
constexpr unsigned kMaxFreq = 0x8000; // the tree is halved when the root reaches this

class THuffTree {
public:
    THuffTree() {
        for (int i = 0; i < kLzSymbols; ++i) {
            Freq[i] = 1;
            Son[i] = i + kTable;
            Parent[i + kTable] = i;
        }
        for (int i = 0, j = kLzSymbols; j <= kRoot; i += 2, ++j) {
            Freq[j] = Freq[i] + Freq[i + 1];
            Son[j] = i;
            Parent[i] = Parent[i + 1] = j;
        }
        Freq[kTable] = 0xFFFF; // stops the search for a swap partner
        Parent[kRoot] = 0;
    }

    // Bits from the root down to the symbol's leaf, left-aligned in 32 bits. Parent[kTable + s]
    // is the leaf's own slot in the node array; each slot's lowest bit is its branch.
    void CodeOf(int symbol, uint32_t& code, int& length) const {
        code = 0;
        length = 0;
        for (int k = Parent[symbol + kTable]; k != kRoot; k = Parent[k]) {
            code >>= 1;
            if (k & 1)
                code |= 0x80000000u;
            ++length;
        }
    }

    int Root() const { return kRoot; }
    int SonOf(int node) const { return Son[node]; }

    void Update(int symbol) {
        if (Freq[kRoot] == kMaxFreq)
            Rebuild();
        int c = Parent[symbol + kTable];
        do {
            const unsigned k = ++Freq[c];
            int l = c + 1;
            if (k > Freq[l]) {
                // Move the node behind the last node of lower frequency, keeping the order.
                while (k > Freq[++l]) {
                }
                --l;
                Freq[c] = Freq[l];
                Freq[l] = k;
                const int i = Son[c];
                Parent[i] = l;
                if (i < kTable)
                    Parent[i + 1] = l;
                const int j = Son[l];
                Son[l] = i;
                Parent[j] = c;
                if (j < kTable)
                    Parent[j + 1] = c;
                Son[c] = j;
                c = l;
            }
            c = Parent[c];
        } while (c != 0);
    }

private:
    // Halves every leaf frequency and builds the tree again from the leaves.
    void Rebuild() {
        int j = 0;
        for (int i = 0; i < kTable; ++i)
            if (Son[i] >= kTable) {
                Freq[j] = (Freq[i] + 1) / 2;
                Son[j] = Son[i];
                ++j;
            }
        for (int i = 0, n = kLzSymbols; n < kTable; i += 2, ++n) {
            const unsigned f = Freq[i] + Freq[i + 1];
            int k = n - 1;
            while (f < Freq[k])
                --k;
            ++k;
            std::memmove(&Freq[k + 1], &Freq[k], sizeof(Freq[0]) * size_t(n - k));
            std::memmove(&Son[k + 1], &Son[k], sizeof(Son[0]) * size_t(n - k));
            Freq[k] = f;
            Son[k] = i;
        }
        for (int i = 0; i < kTable; ++i) {
            const int k = Son[i];
            Parent[k] = i;
            if (k < kTable)
                Parent[k + 1] = i;
        }
    }

    std::array<unsigned, kTable + 1> Freq{};
    std::array<int, kTable + kLzSymbols> Parent{};
    std::array<int, kTable> Son{};
};

// The fixed code of a position's upper 6 bits: a canonical code with one 3-bit word, three 4-bit,
// eight 5-bit, twelve 6-bit, twenty-four 7-bit and sixteen 8-bit words, given to the values 0..63
// in order.
struct TPositionCode {
    std::array<uint8_t, 64> Code{}; // right-aligned
    std::array<uint8_t, 64> Length{};
    TPositionCode() {
        constexpr int kCounts[][2] = {{3, 1}, {4, 3}, {5, 8}, {6, 12}, {7, 24}, {8, 16}};
        unsigned code = 0;
        int value = 0, prevLength = 3;
        for (const auto& [length, count] : kCounts) {
            code <<= (length - prevLength);
            prevLength = length;
            for (int n = 0; n < count; ++n, ++value, ++code) {
                Code[size_t(value)] = uint8_t(code);
                Length[size_t(value)] = uint8_t(length);
            }
        }
    }
};

const TPositionCode& PositionCode() {
    static const TPositionCode table;
    return table;
}

class TBitWriter {
public:
    explicit TBitWriter(std::vector<uint8_t>& out) : FOut(out) {}
    // The upper `length` bits of `bits`.
    void PutLeft(uint32_t bits, int length) {
        for (int i = 0; i < length; ++i)
            PutBit((bits >> (31 - i)) & 1u);
    }
    void PutRight(uint32_t bits, int length) {
        for (int i = length - 1; i >= 0; --i)
            PutBit((bits >> i) & 1u);
    }
    void Flush() {
        if (FCount > 0)
            FOut.push_back(uint8_t(FByte << (8 - FCount)));
        FByte = 0;
        FCount = 0;
    }

private:
    void PutBit(unsigned bit) {
        FByte = (FByte << 1) | bit;
        if (++FCount == 8) {
            FOut.push_back(uint8_t(FByte));
            FByte = 0;
            FCount = 0;
        }
    }
    std::vector<uint8_t>& FOut;
    unsigned FByte = 0;
    int FCount = 0;
};

class TBitReader {
public:
    explicit TBitReader(std::span<const uint8_t> in) : FIn(in) {}
    // -1 when the stream is used up.
    int GetBit() {
        if (FPos >= FIn.size() * 8)
            return -1;
        const int bit = (FIn[FPos / 8] >> (7 - FPos % 8)) & 1;
        ++FPos;
        return bit;
    }
    // Only zero bits are left, and fewer than eight of them: the stream ends here.
    bool AtPaddedEnd() const {
        if ((FPos + 7) / 8 != FIn.size())
            return false;
        const unsigned rest = 8 - FPos % 8;
        return FPos % 8 == 0 || (FIn.back() & ((1u << rest) - 1)) == 0;
    }

private:
    std::span<const uint8_t> FIn;
    size_t FPos = 0;
};

constexpr int kRingStart = kLzRing - kLzLookAhead; // where the first byte lands in the ring
constexpr int kMaxDistance = kRingStart;
constexpr int kHashBits = 15;
constexpr int kMaxChain = 96; // candidates tried per position; compression only, not the format

unsigned Hash3(const uint8_t* p) {
    return ((unsigned(p[0]) << 10) ^ (unsigned(p[1]) << 5) ^ p[2]) & ((1u << kHashBits) - 1);
}

} // namespace

std::vector<uint8_t> LzhufCompress(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    if (data.empty())
        return out;
    // The history as the decoder sees it: the ring's spaces followed by the data.
    std::vector<uint8_t> text(size_t(kRingStart) + data.size(), ' ');
    std::copy(data.begin(), data.end(), text.begin() + kRingStart);
    const size_t total = text.size();

    std::vector<int64_t> head(size_t(1) << kHashBits, -1);
    std::vector<int64_t> prev(kLzRing, -1); // chain links, by position in a window-sized ring
    auto insert = [&](size_t pos) {
        if (pos + 3 > total)
            return;
        const unsigned h = Hash3(&text[pos]);
        prev[pos % kLzRing] = head[h];
        head[h] = int64_t(pos);
    };
    for (size_t pos = 0; pos < size_t(kRingStart); ++pos)
        insert(pos);

    THuffTree tree;
    TBitWriter bits(out);
    const TPositionCode& pc = PositionCode();
    auto putSymbol = [&](int symbol) {
        uint32_t code = 0;
        int length = 0;
        tree.CodeOf(symbol, code, length);
        bits.PutLeft(code, length);
        tree.Update(symbol);
    };

    size_t pos = kRingStart;
    while (pos < total) {
        const size_t avail = std::min<size_t>(kLzLookAhead, total - pos);
        size_t bestLen = 0, bestDist = 0;
        if (avail >= 3) {
            int64_t cand = head[Hash3(&text[pos])];
            for (int tries = 0; cand >= 0 && tries < kMaxChain; ++tries) {
                const size_t dist = pos - size_t(cand);
                if (dist == 0 || dist > size_t(kMaxDistance))
                    break;
                size_t len = 0;
                while (len < avail && text[size_t(cand) + len] == text[pos + len])
                    ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = dist;
                    if (len == avail)
                        break;
                }
                const int64_t next = prev[size_t(cand) % kLzRing];
                if (next >= cand)
                    break; // the link was overwritten by a newer position
                cand = next;
            }
        }
        if (bestLen > size_t(kLzThreshold)) {
            putSymbol(255 - kLzThreshold + int(bestLen));
            const unsigned p = unsigned(bestDist - 1);
            bits.PutRight(pc.Code[p >> 6], pc.Length[p >> 6]);
            bits.PutRight(p & 0x3F, 6);
        } else {
            bestLen = 1;
            putSymbol(text[pos]);
        }
        for (size_t i = 0; i < bestLen; ++i)
            insert(pos + i);
        pos += bestLen;
    }
    bits.Flush();
    return out;
}

TLzResult LzhufDecompress(std::span<const uint8_t> stream, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (size == 0)
        return stream.empty() ? TLzResult::Ok : TLzResult::Overlong;
    // The stream cannot make more than 60 bytes from 10 bits; a claim beyond that is not
    // believed, so no memory is taken for it up front.
    out.reserve(std::min(size, stream.size() * 48 + 64));
    std::array<uint8_t, kLzRing> ring;
    ring.fill(' ');
    int r = kRingStart;
    THuffTree tree;
    TBitReader bits(stream);
    const TPositionCode& pc = PositionCode();
    bool overlong = false;

    while (out.size() < size) {
        int node = tree.SonOf(tree.Root());
        while (node < kTable) {
            const int bit = bits.GetBit();
            if (bit < 0)
                return TLzResult::Truncated;
            node = tree.SonOf(node + bit);
        }
        const int symbol = node - kTable;
        tree.Update(symbol);
        if (symbol < 256) {
            out.push_back(uint8_t(symbol));
            ring[size_t(r)] = uint8_t(symbol);
            r = (r + 1) & (kLzRing - 1);
            continue;
        }
        // The upper position bits: read until the bits so far are a word of the fixed code.
        unsigned code = 0;
        int length = 0, upper = -1;
        while (upper < 0) {
            const int bit = bits.GetBit();
            if (bit < 0)
                return TLzResult::Truncated;
            code = (code << 1) | unsigned(bit);
            ++length;
            for (int v = 0; v < 64; ++v)
                if (pc.Length[size_t(v)] == length && pc.Code[size_t(v)] == code) {
                    upper = v;
                    break;
                }
        }
        unsigned lower = 0;
        for (int i = 0; i < 6; ++i) {
            const int bit = bits.GetBit();
            if (bit < 0)
                return TLzResult::Truncated;
            lower = (lower << 1) | unsigned(bit);
        }
        const int position = (upper << 6) | int(lower);
        const int from = (r - position - 1) & (kLzRing - 1);
        const int length2 = symbol - 255 + kLzThreshold;
        if (size - out.size() < size_t(length2))
            overlong = true;
        for (int k = 0; k < length2 && out.size() < size; ++k) {
            const uint8_t c = ring[size_t((from + k) & (kLzRing - 1))];
            out.push_back(c);
            ring[size_t(r)] = c;
            r = (r + 1) & (kLzRing - 1);
        }
    }
    return overlong || !bits.AtPaddedEnd() ? TLzResult::Overlong : TLzResult::Ok;
}

} // namespace skv::setup
