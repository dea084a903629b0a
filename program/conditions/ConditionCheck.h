// Evaluation of notification conditions and the texts that describe them. Runs on the
// user-interface thread; a condition that fires is posted to the main window, which starts
// its delivery.
#pragma once

#include "program/conditions/Condition.h"

#include <QObject>
#include <QString>
#include <cstdint>

namespace skv {

// The values of a diagram that conditions measure.
struct TMeasures {
    int64_t Recv = 0;    // running total received, bytes
    int64_t Sent = 0;    // running total sent, bytes
    int64_t Average = 0; // of the sample history, bytes per second
    int64_t Max = 0;     // of the sample history, bytes per second
};

// The measured value a `Param` names; 0 for an unknown one.
int64_t MeasuredValue(const TMeasures& measures, int param);

struct TMetResult {
    bool Met = false;
    int64_t Value = 0; // the measured value
};

// Evaluates one condition; a DURING condition's clock (the process clock) starts, runs or
// resets here. A missing or disabled condition is not met.
TMetResult IsMet(const TMeasures& measures, TCondition* condition);

// Equality to two decimals in the unit `units` (0 bytes, 1 KB, 2 MB, 3 GB).
bool EqualInUnits(int64_t value, int64_t threshold, int units);

// A threshold or a measured value as the condition texts show it: totals in byte units,
// speeds in bit units, always in the unit the condition was set up in.
QString FormatConditionValue(int param, int units, int64_t value);

// The name of a measured value ("Received data"); empty for an unknown one.
QString ParamText(int param);

QString ConditionText(const TCondition& condition);
QString AchievedText(const TCondition& condition, int64_t value);

// The notification: local date and time, line break, "Diagram '<name>': " and what has been
// reached; for the event log the condition's additional text follows on a line of its own.
QString NotificationText(const QString& diagramName, const TCondition& condition, int64_t value);

// Whatever CheckConditions needs from a diagram.
struct TConditionSubject {
    int32_t DiagramId = 0;
    QString Name;
    TMeasures Measures;
    TConditionList* Conditions = nullptr;
};

// Evaluates every condition in list order. A condition that fires is disabled when it fires
// only once, and WM_NOTIFY_CONDITION goes to `mainWindow` with wParam = the diagram's
// identifier, lParam = the condition's number and the notification text. Gives the number
// of conditions that fired.
int CheckConditions(const TConditionSubject& subject, QObject* mainWindow);

} // namespace skv
