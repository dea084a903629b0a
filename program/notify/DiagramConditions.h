// Conditions as the rest of the program meets them: on a diagram, found through the diagram
// list by identifier and number.
#pragma once

#include "program/conditions/ConditionCheck.h"

#include <QObject>

namespace skv {

class TDiagram;
class TDiagramList;

// The diagram's running totals and the average and maximum of its sample history.
TMeasures MeasuresOf(const TDiagram& diagram);

TMetResult IsMet(const TDiagram& diagram, TCondition* condition);
QString ConditionText(const TDiagram& diagram, const TCondition& condition);
QString AchievedText(const TDiagram& diagram, const TCondition& condition, int64_t value);

// WM_CHECK_CONDITIONS for one diagram; see CheckConditions(TConditionSubject).
int CheckConditions(TDiagram& diagram, QObject* mainWindow);

// The condition a notification names; nullptr when its diagram or the condition is gone.
TCondition* FindCondition(const TDiagramList& list, int32_t diagramId, uint64_t number);

// The diagram whose window owns a message box: with "AlwaysOnTop" the first enabled diagram
// of a window kind that has its window; 0 (the main window) otherwise or when there is none.
int32_t MessageBoxOwner(const TDiagramList& list, bool alwaysOnTop);

} // namespace skv
