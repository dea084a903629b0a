// Quotas at run time: what a diagram's quota has used in its period (the statistics store's
// rows plus what the diagram counted since its last row), where that is heading, and the
// warnings due, each given once per period.
#pragma once

#include "program/conditions/Quota.h"
#include "program/notify/ExecNtf.h"
#include "program/quota/QuotaState.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace skv {

class TDiagram;
class TStatEngine;

struct TQuotaUse {
    int64_t In = 0;
    int64_t Out = 0;
};

// The traffic a diagram counted in [period start, now]. The program's source reads the
// statistics store (TStatEngine::SumRange, as the statistics viewer does) and adds the
// diagram's amounts not yet written as a row.
using TQuotaUseSource =
    std::function<TQuotaUse(const TDiagram&, const TQuotaPeriod&, const QDateTime& now)>;
TQuotaUseSource StatStoreUse(TStatEngine& engine);

struct TQuotaStatus {
    TQuotaPeriod Period;
    TQuotaProjection Projection;
};

// A warning that is due: its level and the texts of the notification.
struct TQuotaWarning {
    int32_t DiagramId = 0;
    int Level = 0;
    TQuotaStatus Status;
    int Way = kWayDesktop;
    QString WayParam;
    QString Summary; // the desktop notification's summary, the message box's caption
    QString Body;
};

// "%1 of %2 used since %3." and the projection, one sentence a line.
QString QuotaBody(const TQuotaStatus& status);
// "42 %" and the projection in one short line, for hints, lists and the text band.
QString QuotaShortText(const TQuotaStatus& status);

// The delivery of a warning: its way, the body as the text, the summary for the desktop way and
// as the box's caption.
TNtfJob QuotaJob(const TQuotaWarning& warning);
// Starts the delivery on a thread of its own that frees itself when done.
void DeliverQuotaWarning(const TQuotaWarning& warning, QObject* mainWindow);

class TQuotaWatch {
public:
    TQuotaWatch(TQuotaStateFile& state, TQuotaUseSource use);

    // The quota's state now; none when the diagram has no enabled, valid quota.
    std::optional<TQuotaStatus> Status(const TDiagram& diagram, const QDateTime& now) const;

    // The warning due now, if any: the highest level reached that was not yet given in this
    // period (lower levels reached at the same time are given with it). The given levels are
    // recorded in the state file before the warning is answered; when the file cannot be
    // written the warning is still given (a repeat after a crash is better than silence).
    std::optional<TQuotaWarning> Check(const TDiagram& diagram, const QDateTime& now);

private:
    TQuotaStateFile& FState;
    TQuotaUseSource FUse;
};

} // namespace skv
