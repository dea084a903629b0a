#include "driver/ControlIpv6.h"

#include "driver/ControlRecords.h"

namespace skv::capture {

namespace {

constexpr size_t kStreamInput = 8; // command, 3 bytes, 32-bit first index

void AppendWord(std::vector<uint8_t>& answer, uint32_t value) {
    const size_t at = answer.size();
    answer.resize(at + 4);
    PutLe32(answer.data() + at, value);
}

} // namespace

std::vector<uint8_t> ListConnections6(CaptureCore::Control& control, std::span<const uint8_t> in,
                                      uint32_t out) {
    if (in.size() < kStreamInput || out < kStreamEndSize)
        return {};
    const uint32_t first = GetLe32(in.data() + 4);
    auto counters = control.LockCounters();
    const auto& adapters = control.Adapters();
    if (adapters.empty())
        return {};

    std::vector<uint8_t> answer;
    uint32_t number = 0;
    uint32_t resume = 0;
    for (const auto& adapter : adapters) {
        if (out - answer.size() < kStreamAdapterReserve) {
            resume = number;
            break;
        }
        AppendWord(answer, adapter->id);
        bool full = false;
        for (const auto& entry : adapter->connections6) {
            // An all-zero remote address would read as the adapter's end marker.
            if (number < first || entry.key.remoteAddress6 == Ipv6Address{}) {
                ++number;
                continue;
            }
            if (answer.size() + kStream6RecordReserve >= out) {
                resume = number;
                full = true;
                break;
            }
            const size_t at = answer.size();
            answer.resize(at + kConnection6RecordSize);
            EncodeConnection6Record(entry, std::span<uint8_t, kConnection6RecordSize>(
                                               answer.data() + at, kConnection6RecordSize));
            ++number;
        }
        answer.resize(answer.size() + kStreamAdapterEndSize, 0);
        if (full)
            break;
    }
    AppendWord(answer, 0);
    AppendWord(answer, resume);
    return answer;
}

std::vector<uint8_t> AddRule6(CaptureCore::Control& control, std::span<const uint8_t> in,
                              uint32_t out) {
    if (in.size() < kRule6Input || out < 4)
        return {};
    FilterRule rule = DecodeFilterRule(in.subspan<1, kFilterRuleSize>());
    DecodeFilterRule6(in.subspan<1 + kFilterRuleSize, kFilterRule6Size>(), rule);
    std::vector<uint8_t> answer(4);
    PutLe32(answer.data(), control.LockCounters().AddRule(rule));
    return answer;
}

} // namespace skv::capture
