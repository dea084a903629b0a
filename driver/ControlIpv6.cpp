/*
 * Decodes the two parts of an IPv6 rule into one FilterRule and adds it under the counters lock.
 */
#include "driver/ControlIpv6.h"

#include "driver/ControlRecords.h"

namespace skv::capture {

std::vector<uint8_t> AddRule6(CaptureCore::Control& control, std::span<const uint8_t> in,
                              uint32_t out) {
    // Checked first, so no rule is added whose index cannot be returned.
    if (in.size() < kRule6Input || out < 4)
        return {};
    FilterRule rule = DecodeFilterRule(in.subspan<1, kFilterRuleSize>());
    DecodeFilterRule6(in.subspan<1 + kFilterRuleSize, kFilterRule6Size>(), rule);
    std::vector<uint8_t> answer(4);
    PutLe32(answer.data(), control.LockCounters().AddRule(rule));
    return answer;
}

} // namespace skv::capture
