// The driver counters of the diagrams: every enabled diagram's filter turned into rule records
// registered with the capture daemon, mirrored here in the daemon's table order, and the
// counts read once per tick and handed to the diagrams and their rules.
#pragma once

#include "program/engine/DriverLink.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/FilterRules.h"

namespace skv {

class TCountManager;
class TDiagram;
class TDriverClient;
class TUserFilter;
class TAdapter;
class TFilterSettings;

// One registered rule record and what the daemon counted for it on the last read.
struct TCounterInfo {
    int Index = -1; // position in the daemon's rule table; -1 while not registered
    std::array<uint8_t, 56> Record{};
    // The IPv6 part of a rule that tests IPv6 addresses (registered with command 41).
    std::optional<std::array<uint8_t, capture::kFilterRule6Size>> Record6;
    uint32_t PacketsIn = 0;
    uint32_t BytesIn = 0;
    uint32_t PacketsOut = 0;
    uint32_t BytesOut = 0;
    TDiagram* Diagram = nullptr;
    TUserFilter* Rule = nullptr; // the advanced filter's rule it was built from
};

class TCounterList final : public TDriverCounters {
public:
    TCounterList(TCountManager& manager, TDriverClient& driver);
    ~TCounterList() override;

    // TDriverCounters
    void RefreshCounters() override;
    TDriverCounts TakeDiagramCounts(TDiagram& diagram) override;
    void RemoveDiagram(TDiagram& diagram) override;
    bool AddDiagram(TDiagram& diagram) override;
    int RecordsNeeded(const TDiagram& diagram, TFilterSettings& filter) const override;
    int FreeRecords(int32_t exceptId) const override;

    void ResetValues();
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    const TCounterInfo& Items(int index) const { return *FItems.at(index); }
    const std::array<uint32_t, 4>& Totals() const { return FTotals; }

private:
    struct TPendingRecord {
        capture::FilterRule Rule;
        TUserFilter* UserRule = nullptr;
    };
    // The records a diagram's filter becomes, in registration order.
    void Build(const TDiagram& diagram, TFilterSettings& filter,
               std::vector<TPendingRecord>& out) const;
    bool Add(std::unique_ptr<TCounterInfo> counter);

    TCountManager& FManager;
    TDriverClient& FDriver;
    std::vector<std::unique_ptr<TCounterInfo>> FItems;
    std::array<uint32_t, 4> FTotals{};
    std::vector<std::array<uint32_t, 4>> FReply;
};

} // namespace skv
