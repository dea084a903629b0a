// A notification condition of a diagram and the "|"-separated text in which a diagram keeps
// its list of conditions.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace skv {

// Delivery ways, as stored.
enum TNtfWay : int {
    nwSound = 0,
    nwMessageBox = 1,
    nwEMail = 2,
    nwNetSend = 3, // WinPopup & NET SEND
    nwPager = 4,   // ICQ pager
    nwEventLog = 5,
    nwExecute = 6,
};

// Measured values, as stored.
enum TCndParam : int16_t {
    cpTotal = 0, // received and sent
    cpReceived = 1,
    cpSent = 2,
    cpAverageSpeed = 3,
    cpMaxSpeed = 4,
};

// Condition kinds, as stored.
enum TCndKind : int16_t {
    ckBetween = 0,
    ckLess = 1,
    ckMore = 2,
    ckEqual = 3,
    ckLessDuring = 4,
    ckMoreDuring = 5,
};

class TCondition {
public:
    TCondition();
    TCondition(const TCondition&) = delete;
    TCondition& operator=(const TCondition&) = delete;

    int Way = nwMessageBox;
    QString WayParam;
    int16_t Param = cpTotal;
    int16_t Kind = ckMore;
    int64_t Value1 = 1048576;
    int64_t Value2 = 2097152;
    bool Once = true;
    bool Enabled = true;
    int Units = 2;
    // Monotonic milliseconds since which a DURING condition holds; -1 while it does not.
    int64_t DuringSince = -1;
    // The running delivery's ticket, 0 when none runs. Main thread only.
    uint64_t Delivery = 0;

    // Names this condition in posted messages, together with its diagram's identifier. Unique
    // in the process and never reused, so a message for a removed condition finds nothing.
    uint64_t Number() const { return FNumber; }

    // Copies every member except `Delivery` and the number.
    void Assign(const TCondition& other);
    void ResetDuring() { DuringSince = -1; }

private:
    uint64_t FNumber;
};

using TConditionList = std::vector<std::shared_ptr<TCondition>>;

// The stored form: nine fields per condition, each followed by "|".
QString ConditionsToText(const TConditionList& list);
TConditionList ConditionsFromText(const QString& text);

} // namespace skv
