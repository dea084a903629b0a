/*
 * Tests a diagram's measured values against its conditions and builds the texts that describe
 * them. CheckConditions walks the list, IsMet picks the value and the comparison, and a condition
 * that is met is posted with its finished text. DURING conditions keep their start time between
 * calls, so their result depends on repeated checks. Comparisons use raw bytes or bytes per
 * second, except that equality is judged in the condition's unit.
 */
#include "program/conditions/ConditionCheck.h"

#include "program/foundation/Formatting.h"
#include "program/foundation/StringTable.h"
#include "program/platform/Clock.h"
#include "program/platform/PostedEvents.h"

#include <QDateTime>
#include <QLocale>

namespace skv {

namespace {

// String-table entries.
constexpr int StrDiagram = 33;
// Kinds, parameters and speed units are looked up by adding their number to a first entry, so the
// table must keep the order of the enums: ckMore, 2, reads entry 16.
constexpr int StrFirstKind = 14;
constexpr int StrFirstParam = 20;
constexpr int StrWhenIs = 149;
constexpr int StrWhenBetween = 150;
constexpr int StrWhenLessDuring = 151;
constexpr int StrWhenMoreDuring = 152;
constexpr int StrIsValue = 153;
constexpr int StrIsBetween = 154;
constexpr int StrIsLessDuring = 155;
constexpr int StrIsMoreDuring = 156;
constexpr int StrFirstSpeedUnit = 123; // "bps", "kbps", "mbps", "gbps"

constexpr int UnitCount = 4;

// num / den to the nearest integer, halves to the even neighbour (den > 0).
__int128 DivRoundHalfEven(__int128 num, __int128 den) {
    __int128 q = num / den;
    __int128 r = num % den;
    // Division truncates toward zero, so a negative remainder is shifted up and the quotient
    // lowered to get the floor. The rounding below then works for both signs: 2500 / 1000 gives 2
    // and 3500 / 1000 gives 4.
    if (r < 0) {
        r += den;
        --q;
    }
    if (2 * r > den || (2 * r == den && q % 2 != 0))
        ++q;
    return q;
}

__int128 UnitDivisor(int units) {
    return static_cast<__int128>(1) << (10 * units);
}

// A DURING condition: the clock starts when the test first holds and fires once it has held
// for `Value2` seconds (rounded to whole seconds); firing restarts it.
bool HeldFor(TCondition& c, bool holds) {
    // One check that fails discards all the time held so far.
    if (!holds) {
        c.ResetDuring();
        return false;
    }
    const int64_t now = Clock().MonotonicMs();
    // The first check that holds only starts the clock, so even a `Value2` of 0 needs a second
    // check to fire.
    if (c.DuringSince < 0) {
        c.DuringSince = now;
        return false;
    }
    // With `Value2` = 5, 4500 ms rounds to the even 4 and does not fire yet, while 4501 ms rounds
    // to 5 and does.
    const auto elapsed = DivRoundHalfEven(now - c.DuringSince, 1000);
    if (elapsed >= c.Value2) {
        c.ResetDuring();
        return true;
    }
    return false;
}

bool IsSpeed(int param) {
    return param == cpAverageSpeed || param == cpMaxSpeed;
}

QString KindText(int kind) {
    return LoadStr(StrFirstKind + kind).toLower();
}

QString LocalDateTime() {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock().Now().time_since_epoch())
            .count());
    const QLocale locale;
    // The long time format without its time-zone part.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    QString format;
    bool quoted = false;
    for (QChar ch : timeFormat) {
        // Quoted parts of a format are literal text, so a "t" inside them must stay; outside
        // quotes it stands for the time zone.
        if (ch == u'\'')
            quoted = !quoted;
        if (quoted || ch != u't')
            format += ch;
    }
    // simplified() drops the space that the removed zone leaves at the end.
    return locale.toString(now.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(now.time(), format.simplified());
}

} // namespace

int64_t MeasuredValue(const TMeasures& m, int param) {
    switch (param) {
    case cpTotal:
        return m.Recv + m.Sent;
    case cpReceived:
        return m.Recv;
    case cpSent:
        return m.Sent;
    case cpAverageSpeed:
        return m.Average;
    case cpMaxSpeed:
        return m.Max;
    default:
        return 0;
    }
}

bool EqualInUnits(int64_t value, int64_t threshold, int units) {
    if (units == 0)
        return value == threshold;
    if (units < 1 || units >= UnitCount)
        return false;
    // Both sides become hundredths of the unit, in 128 bits so that the factor 100 cannot
    // overflow. In MB, a threshold of 1048576 gives 100; a value of 1050000 also rounds to 100 and
    // is equal, while 1055000 rounds to 101 and is not.
    const __int128 div = UnitDivisor(units);
    return DivRoundHalfEven(static_cast<__int128>(value) * 100, div) ==
           DivRoundHalfEven(static_cast<__int128>(threshold) * 100, div);
}

TMetResult IsMet(const TMeasures& measures, TCondition* c) {
    if (!c || !c->Enabled)
        return {};
    const int64_t v = MeasuredValue(measures, c->Param);
    switch (c->Kind) {
    case ckBetween:
        // Both bounds count as inside, while the less and more tests are strict. With `Value1`
        // above `Value2` no value matches.
        return {c->Value1 <= v && v <= c->Value2, v};
    case ckLess:
        return {v < c->Value1, v};
    case ckMore:
        return {v > c->Value1, v};
    case ckEqual:
        return {EqualInUnits(v, c->Value1, c->Units), v};
    case ckLessDuring:
        return {HeldFor(*c, v < c->Value1), v};
    case ckMoreDuring:
        return {HeldFor(*c, v > c->Value1), v};
    default:
        c->ResetDuring();
        return {false, v};
    }
}

QString FormatConditionValue(int param, int units, int64_t value) {
    if (units < 0 || units >= UnitCount)
        units = -1; // the formatters' own choice
    // FormatBytes gets its unit one higher than the condition stores it: 0 to 3 become 1 to 4, and
    // an unknown unit is passed as -1.
    if (!IsSpeed(param))
        return FormatBytes(units + 1 > 0 ? units + 1 : -1, value);
    // Speeds in bits per second, in the chosen unit.
    if (value == 0)
        return QStringLiteral("0");
    if (units < 0)
        return FormatSpeed(value);
    // Speed units step by 1024 on bits: 131072 bytes per second are 1048576 bits, which unit 2
    // shows as 1 with two decimals.
    const __int128 bits = static_cast<__int128>(value) * 8;
    const QLocale locale;
    const QString number =
        units == 0
            ? locale.toString(static_cast<qlonglong>(bits))
            : locale.toString(static_cast<double>(bits) / static_cast<double>(UnitDivisor(units)),
                              'f', 2);
    return number + u' ' + LoadStr(StrFirstSpeedUnit + units);
}

QString ParamText(int param) {
    // An unknown number would otherwise load an unrelated table entry.
    if (param < cpTotal || param > cpMaxSpeed)
        return {};
    return LoadStr(StrFirstParam + param);
}

QString ConditionText(const TCondition& c) {
    const QString name = ParamText(c.Param);
    const auto value = [&](int64_t v) { return FormatConditionValue(c.Param, c.Units, v); };
    switch (c.Kind) {
    case ckBetween:
        return LoadStrF(StrWhenBetween, {name, value(c.Value1), value(c.Value2)});
    case ckLess:
    case ckMore:
    case ckEqual:
        return LoadStrF(StrWhenIs, {name, KindText(c.Kind), value(c.Value1)});
    case ckLessDuring:
    case ckMoreDuring:
        return LoadStrF(c.Kind == ckLessDuring ? StrWhenLessDuring : StrWhenMoreDuring,
                        {name, value(c.Value1), QString::number(c.Value2)});
    default:
        return {};
    }
}

QString AchievedText(const TCondition& c, int64_t current) {
    const QString name = ParamText(c.Param);
    const auto value = [&](int64_t v) { return FormatConditionValue(c.Param, c.Units, v); };
    switch (c.Kind) {
    case ckBetween:
        return LoadStrF(StrIsBetween, {name, value(current), value(c.Value1), value(c.Value2)});
    case ckLess:
    case ckMore:
    case ckEqual:
        return LoadStrF(StrIsValue, {name, value(current), KindText(c.Kind), value(c.Value1)});
    case ckLessDuring:
    case ckMoreDuring:
        // The DURING texts give the threshold and the seconds; the current value is not shown.
        return LoadStrF(c.Kind == ckLessDuring ? StrIsLessDuring : StrIsMoreDuring,
                        {name, value(c.Value1), QString::number(c.Value2)});
    default:
        return {};
    }
}

QString NotificationText(const QString& diagramName, const TCondition& c, int64_t value) {
    QString text = LocalDateTime() + QStringLiteral("\r\n") + LoadStr(StrDiagram) +
                   QStringLiteral(" '") + diagramName + QStringLiteral("': ") +
                   AchievedText(c, value);
    if (c.Way == nwEventLog && !c.WayParam.isEmpty())
        text += QStringLiteral("\r\n") + c.WayParam;
    return text;
}

int CheckConditions(const TConditionSubject& subject, QObject* mainWindow) {
    if (!subject.Conditions)
        return 0;
    int fired = 0;
    for (const auto& c : *subject.Conditions) {
        const TMetResult r = IsMet(subject.Measures, c.get());
        if (!r.Met)
            continue;
        // Switching off at firing, before the delivery starts, keeps the next check from firing
        // again. Without `Once` a plain comparison fires at each check where it holds, and a
        // DURING one after its time has run anew.
        if (c->Once) {
            c->Enabled = false;
            c->ResetDuring();
        }
        // The text is built now, so it keeps the time and value of the firing however late the
        // message is handled.
        PostMessage(mainWindow, WM_NOTIFY_CONDITION, subject.DiagramId,
                    static_cast<int64_t>(c->Number()), NotificationText(subject.Name, *c, r.Value));
        ++fired;
    }
    return fired;
}

} // namespace skv
