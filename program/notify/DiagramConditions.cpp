/*
 * Joins diagrams to the condition code, which knows only measures and subjects. A diagram is
 * reduced to its four numbers by MeasuresOf, and the checks and texts are passed on from there.
 * The lookups go the other way, from plain numbers back to a live condition or window.
 */
#include "program/notify/DiagramConditions.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"

namespace skv {

TMeasures MeasuresOf(const TDiagram& diagram) {
    TMeasures m;
    m.Recv = diagram.Recv;
    m.Sent = diagram.Sent;
    m.Average = diagram.History.Average(diagram);
    m.Max = diagram.History.Max(diagram);
    return m;
}

TMetResult IsMet(const TDiagram& diagram, TCondition* condition) {
    return IsMet(MeasuresOf(diagram), condition);
}

QString ConditionText(const TDiagram&, const TCondition& condition) {
    return ConditionText(condition);
}

QString AchievedText(const TDiagram&, const TCondition& condition, int64_t value) {
    return AchievedText(condition, value);
}

int CheckConditions(TDiagram& diagram, QObject* mainWindow) {
    if (diagram.Conditions.empty())
        return 0;
    // The subject points at the diagram's own condition list, so the diagram must stay alive and
    // in place until the check returns.
    const TConditionSubject subject{diagram.ID, diagram.Name, MeasuresOf(diagram),
                                    &diagram.Conditions};
    return CheckConditions(subject, mainWindow);
}

TCondition* FindCondition(const TDiagramList& list, int32_t diagramId, uint64_t number) {
    const TDiagram* diagram = list.FindById(diagramId);
    if (!diagram)
        return nullptr;
    // The list keeps ownership: the returned pointer is good only while the condition stays in its
    // diagram.
    for (const auto& c : diagram->Conditions)
        if (c && c->Number() == number)
            return c.get();
    return nullptr;
}

int32_t MessageBoxOwner(const TDiagramList& list, bool alwaysOnTop) {
    if (!alwaysOnTop)
        return 0;
    for (int i = 0; i < list.Count(); ++i) {
        const TDiagram& d = list.Items(i);
        if (d.Enabled && d.IsWindow() && d.Window)
            return d.ID;
    }
    return 0;
}

} // namespace skv
