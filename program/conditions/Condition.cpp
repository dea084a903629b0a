/*
 * Turns a list of notification conditions into one flat text and back, and numbers each new
 * condition. Reading takes nine fields at a time in the order in which writing emits them, so a
 * change to one function needs the same change in the other. The number, the running delivery and
 * the DURING clock are not stored; a condition that is read back starts with fresh ones.
 */
#include "program/conditions/Condition.h"

#include <atomic>
#include <limits>

namespace skv {

namespace {

constexpr int FieldCount = 9;
const QChar Separator = u'|';

std::atomic<uint64_t> gNextNumber{1};

// The way's parameter is free text; "|" and "%" are written as %7C and %25 so that the text can
// never end its field early. Any other "%" reads as itself.
QString EscapeParam(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'%')
            out += QStringLiteral("%25");
        else if (c == Separator)
            out += QStringLiteral("%7C");
        else
            out += c;
    }
    return out;
}

QString UnescapeParam(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Near the end this view holds fewer than three characters and matches neither code, so a
        // lone "%" is copied as it is. Decoded output is not scanned again: "%257C" gives "%7C",
        // not "|".
        const QStringView rest = QStringView(text).mid(i, 3);
        if (rest.compare(u"%7C", Qt::CaseInsensitive) == 0) {
            out += Separator;
            i += 2;
        } else if (rest == u"%25") {
            out += u'%';
            i += 2;
        } else {
            out += text.at(i);
        }
    }
    return out;
}

template <typename T> T NumberOr(const QString& field, T fallback) {
    bool ok = false;
    const qlonglong n = field.trimmed().toLongLong(&ok);
    // The range is checked on the 64-bit number before the cast, so 40000 in an int16_t field
    // gives the fallback and not a wrapped negative value.
    if (!ok || n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return fallback;
    return static_cast<T>(n);
}

QString Flag(bool b) {
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

TCondition::TCondition() : FNumber(gNextNumber.fetch_add(1)) {}

void TCondition::Assign(const TCondition& other) {
    Way = other.Way;
    WayParam = other.WayParam;
    Param = other.Param;
    Kind = other.Kind;
    Value1 = other.Value1;
    Value2 = other.Value2;
    Once = other.Once;
    Enabled = other.Enabled;
    Units = other.Units;
    DuringSince = other.DuringSince;
}

QString ConditionsToText(const TConditionList& list) {
    QString text;
    for (const auto& c : list) {
        if (!c)
            continue;
        const QString fields[FieldCount] = {
            QString::number(c->Way),
            EscapeParam(c->WayParam),
            QString::number(c->Param),
            QString::number(c->Kind),
            QString::number(c->Value1),
            QString::number(c->Value2),
            Flag(c->Once),
            Flag(c->Enabled),
            QString::number(c->Units),
        };
        for (const QString& f : fields) {
            text += f;
            text += Separator;
        }
    }
    return text;
}

TConditionList ConditionsFromText(const QString& text) {
    TConditionList list;
    QString rest = text.trimmed();
    while (!rest.isEmpty()) {
        QString fields[FieldCount];
        qsizetype pos = 0;
        int taken = 0;
        for (; taken < FieldCount && pos < rest.size(); ++taken) {
            const qsizetype end = rest.indexOf(Separator, pos);
            // An unterminated ninth field still raises the count to nine, so the last condition is
            // kept.
            if (end < 0) {
                // The text's last field may lack its terminator.
                fields[taken++] = rest.mid(pos);
                pos = rest.size();
                break;
            }
            fields[taken] = rest.mid(pos, end - pos);
            pos = end + 1;
        }
        if (taken < FieldCount)
            break; // a truncated last condition
        // Trimming here lets spaces or line breaks stand between two conditions.
        rest = rest.mid(pos).trimmed();

        auto c = std::make_shared<TCondition>();
        c->Way = NumberOr<int>(fields[0], 1);
        c->WayParam = UnescapeParam(fields[1]);
        c->Param = NumberOr<int16_t>(fields[2], -1);
        c->Kind = NumberOr<int16_t>(fields[3], -1);
        c->Value1 = NumberOr<int64_t>(fields[4], -1);
        c->Value2 = NumberOr<int64_t>(fields[5], -1);
        c->Once = fields[6] == u"1";
        c->Enabled = fields[7] == u"1";
        c->Units = NumberOr<uint8_t>(fields[8], 0);
        c->DuringSince = -1;
        // A missing, unreadable or out-of-range number became -1 above. Such a condition is
        // dropped alone: its nine fields are already consumed, so reading goes on with the next
        // one.
        if (c->Param < 0 || c->Kind < 0)
            continue;
        list.push_back(std::move(c));
    }
    return list;
}

} // namespace skv
