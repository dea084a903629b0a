/*
 * Works out how much of a diagram's quota is used and which warning is due. Status finds the
 * current period, asks the use source for the traffic in it and projects that to the period's end.
 * Check builds on Status: it compares the levels reached with those marked in the state file,
 * records the new ones and answers one warning. QuotaJob turns such a warning into a notification
 * job, which DeliverQuotaWarning runs on its own thread.
 */
#include "program/quota/QuotaWatch.h"

#include "program/conditions/Condition.h"
#include "program/diagrams/Diagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/stats/StatEngine.h"
#include "program/stats/StatPeriod.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace skv {

namespace {

// A row dropped exactly at the period's start holds the traffic before it: the range starts
// just after (half a second, in days).
constexpr double kAfterStart = 0.5 / 86400.0;

QString When(const QDateTime& at) {
    return QLocale().toString(at.toLocalTime(), QLocale::ShortFormat);
}

// Rounded down, so that 99.9 shows as 99 and the text does not say 100 before the limit is
// reached.
QString Percent(const TQuotaProjection& p) {
    return QString::number(int(std::floor(p.Percent())));
}

// Status and Check dereference d.Quota without a test of their own; this check, made first in
// Status, is what allows it.
bool Usable(const TDiagram& d) {
    return d.Quota && d.Quota->Enabled && ValidateQuota(*d.Quota) == TQuotaError::None;
}

} // namespace

TQuotaUseSource StatStoreUse(TStatEngine& engine) {
    // The engine is captured by reference and must outlive the returned source. With the store
    // closed, or a diagram whose ID is not positive, only the diagram's own unwritten amounts are
    // counted.
    return [&engine](const TDiagram& d, const TQuotaPeriod& period, const QDateTime& now) {
        TQuotaUse use;
        if (d.ID > 0 && engine.IsOpen()) {
            StatTotals totals;
            engine.SumRange(d.ID, totals, DateTimeToDay(period.Start) + kAfterStart,
                            DateTimeToDay(now));
            use.In = totals.BytesIn;
            use.Out = totals.BytesOut;
        }
        // What the diagram counted since its last row.
        use.In += d.StatBytesIn;
        use.Out += d.StatBytesOut;
        return use;
    };
}

QString QuotaBody(const TQuotaStatus& s) {
    const TQuotaProjection& p = s.Projection;
    QString text = LoadStrF(sQuotaUsed, {FormatBytes(buAuto, p.Used), FormatBytes(buAuto, p.Limit),
                                         When(s.Period.Start)});
    text += u'\n' +
            LoadStrF(sQuotaProjection, {FormatBytes(buAuto, p.ProjectedEnd), When(s.Period.End)});
    text += u'\n' + (p.LimitReached ? LoadStrF(sQuotaReachedOn, {When(*p.LimitReached)})
                                    : LoadStr(sQuotaNotReached));
    return text;
}

QString QuotaShortText(const TQuotaStatus& s) {
    const TQuotaProjection& p = s.Projection;
    return Percent(p) + QStringLiteral(" % \u2192 ") + FormatBytes(buAuto, p.ProjectedEnd) +
           QStringLiteral(" / ") + FormatBytes(buAuto, p.Limit);
}

TNtfJob QuotaJob(const TQuotaWarning& w) {
    TNtfJob job;
    job.Way = w.Way;
    job.Text = w.Body;
    job.Summary = w.Summary;
    job.DiagramId = w.DiagramId;
    // The box of the message-box way is captioned with the summary unless the user chose one.
    job.WayParam = w.Way == nwMessageBox && w.WayParam.isEmpty() ? w.Summary : w.WayParam;
    return job;
}

void DeliverQuotaWarning(const TQuotaWarning& w, QObject* mainWindow) {
    auto* thread = new TExecNtf(QuotaJob(w), TNtfSettings::Current(), mainWindow);
    // Connected before the start, so that even a delivery that ends at once frees its thread
    // object.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

TQuotaWatch::TQuotaWatch(TQuotaStateFile& state, TQuotaUseSource use)
    : FState(state), FUse(std::move(use)) {}

std::optional<TQuotaStatus> TQuotaWatch::Status(const TDiagram& d, const QDateTime& now) const {
    if (!Usable(d) || !FUse)
        return std::nullopt;
    const TQuota& q = *d.Quota;
    TQuotaStatus s;
    s.Period = PeriodAt(q, now);
    const TQuotaUse use = FUse(d, s.Period, now);
    s.Projection = Project(q.Limit, QuotaAmount(q, use.In, use.Out), s.Period, now);
    return s;
}

std::optional<TQuotaWarning> TQuotaWatch::Check(const TDiagram& d, const QDateTime& now) {
    const std::optional<TQuotaStatus> s = Status(d, now);
    if (!s)
        return std::nullopt;
    const TQuota& q = *d.Quota;
    TQuotaMark mark = FState.Mark(d.ID);
    const int64_t start = s->Period.Start.toSecsSinceEpoch();
    // A mark from another period is dropped whole, so every level can be given again once the
    // period's start changes.
    if (mark.PeriodStart != start)
        mark = TQuotaMark{start, {}};

    // Both set operations below need ascending input: the mark is kept sorted, and LevelsReached
    // must answer in that order too. With 50 given and 50, 80 and 100 reached, fresh becomes 80
    // and 100.
    const std::vector<int> reached = LevelsReached(q, s->Projection.Used);
    std::vector<int> fresh;
    std::set_difference(reached.begin(), reached.end(), mark.Warned.begin(), mark.Warned.end(),
                        std::back_inserter(fresh));
    if (fresh.empty())
        return std::nullopt;

    // The union keeps levels already given that are no longer among those reached: 80 given, then
    // 50 and 90 reached, records 50, 80 and 90.
    std::vector<int> warned;
    std::set_union(mark.Warned.begin(), mark.Warned.end(), reached.begin(), reached.end(),
                   std::back_inserter(warned));
    mark.Warned = std::move(warned);
    // The mark changes in memory before the file is written, so a failed write does not make the
    // next check repeat the warning.
    FState.SetMark(d.ID, mark);

    TQuotaWarning w;
    w.DiagramId = d.ID;
    // The last fresh level is the highest: 80 and 100 together give one warning, for 100.
    w.Level = fresh.back();
    w.Status = *s;
    w.Way = q.Way;
    w.WayParam = q.WayParam;
    w.Summary = LoadStrF(sQuotaSummary, {d.Name, Percent(s->Projection)});
    w.Body = QuotaBody(*s);
    return w;
}

} // namespace skv
