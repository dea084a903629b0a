// LZHUF throughput on a megabyte shaped like a program file: runs of zeros, repeated code-like
// sequences and noise. The compression ratio is reported as a counter.
#include "setup/Lzhuf.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

std::vector<uint8_t> ProgramLike(size_t size) {
    std::mt19937 rng(7);
    std::vector<uint8_t> v;
    v.reserve(size);
    std::vector<uint8_t> phrase(48);
    while (v.size() < size) {
        switch (rng() % 4) {
        case 0: // padding
            v.insert(v.end(), 64 + rng() % 512, 0);
            break;
        case 1: // a repeated sequence with small changes
            for (auto& b : phrase)
                if (rng() % 8 == 0)
                    b = uint8_t(rng());
            for (int r = 0; r < 4; ++r)
                v.insert(v.end(), phrase.begin(), phrase.end());
            break;
        default: // noise from a small alphabet
            for (int i = 0; i < 256; ++i)
                v.push_back(uint8_t(rng() % 40 + 0x40));
        }
    }
    v.resize(size);
    return v;
}

const std::vector<uint8_t>& Input() {
    static const std::vector<uint8_t> data = ProgramLike(1 << 20);
    return data;
}

void BM_LzhufCompress(benchmark::State& state) {
    size_t packed = 0;
    for (auto _ : state) {
        auto out = skv::setup::LzhufCompress(Input());
        packed = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * Input().size()));
    state.counters["ratio"] = double(packed) / double(Input().size());
}
BENCHMARK(BM_LzhufCompress)->Unit(benchmark::kMillisecond);

void BM_LzhufDecompress(benchmark::State& state) {
    const auto packed = skv::setup::LzhufCompress(Input());
    std::vector<uint8_t> out;
    for (auto _ : state) {
        skv::setup::LzhufDecompress(packed, Input().size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * Input().size()));
}
BENCHMARK(BM_LzhufDecompress)->Unit(benchmark::kMillisecond);

} // namespace
