#include "program/foundation/Formatting.h"

#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"

#include <QLocale>
#include <limits>

namespace skv {

namespace {

constexpr int MaxByteUnit = buEB;
constexpr int MaxSpeedUnit = 4;

// String-table entries of the unit names, by unit.
constexpr int ByteUnitText[] = {0, 26, 120, 121, 122, 187, 188, 189};
constexpr int SpeedUnitText[] = {0, 123, 124, 125, 126};

// 1024^(unit - 1) as an exact integer for unit 1..7.
__int128 Divisor(int unit) {
    return static_cast<__int128>(1) << (10 * (unit - 1));
}

// The smallest unit in which the value reads at most 1024.
int AutoUnit(__int128 value, int maxUnit) {
    for (int u = 1; u < maxUnit; ++u)
        if (value / Divisor(u) <= 1024)
            return u;
    return maxUnit;
}

// The default locale for numbers. When that is the system locale every number written asks
// the system for its digits and separators, which costs more than the writing; a locale made
// from the same name formats alike from its own tables. It stands in only once probes of
// every length, whole and with decimals, came out the same, and it follows a new default.
class TNumberLocale {
public:
    const QLocale& Get() {
        const QLocale current;
        if (!FChecked || current != FDefault) {
            FChecked = true;
            FDefault = current;
            FLocale = current;
            if (current == QLocale::system()) {
                QLocale twin(current.name());
                twin.setNumberOptions(current.numberOptions());
                if (twin != current && SameNumbers(current, twin))
                    FLocale = twin;
            }
        }
        return FLocale;
    }

private:
    static bool SameNumbers(const QLocale& a, const QLocale& b) {
        qlonglong whole = 0;
        for (int digits = 1; digits <= 18; ++digits) {
            whole = whole * 10 + digits % 10;
            for (qlonglong v : {whole, -whole})
                if (a.toString(v) != b.toString(v))
                    return false;
            const double d = double(whole) + 0.375;
            for (int decimals : {0, 2})
                if (a.toString(d, 'f', decimals) != b.toString(d, 'f', decimals))
                    return false;
        }
        return a.toString(qlonglong(0)) == b.toString(qlonglong(0)) &&
               a.toString(std::numeric_limits<qlonglong>::max()) ==
                   b.toString(std::numeric_limits<qlonglong>::max()) &&
               a.toString(std::numeric_limits<qlonglong>::min()) ==
                   b.toString(std::numeric_limits<qlonglong>::min());
    }

    bool FChecked = false;
    QLocale FDefault;
    QLocale FLocale;
};

QString Number(__int128 value, int unit) {
    static thread_local TNumberLocale numberLocale;
    const QLocale& locale = numberLocale.Get();
    if (unit == 1 && value >= std::numeric_limits<qlonglong>::min() &&
        value <= std::numeric_limits<qlonglong>::max())
        return locale.toString(static_cast<qlonglong>(value));
    return locale.toString(static_cast<double>(value) / static_cast<double>(Divisor(unit)), 'f',
                           unit == 1 ? 0 : 2);
}

// "number unit" in one allocation: lists write thousands of these.
QString WithUnit(const QString& number, const QString& unit) {
    QString text;
    text.reserve(number.size() + 1 + unit.size());
    text += number;
    text += u' ';
    text += unit;
    return text;
}

} // namespace

QString FormatBytes(int unit, int* chosenUnit, QString* unitText, int64_t value) {
    if (unit == buAuto)
        unit = DataRec().ShowValuesIn;
    if (unit < buBytes || unit > MaxByteUnit)
        unit = AutoUnit(value, MaxByteUnit);
    if (chosenUnit)
        *chosenUnit = unit;
    if (value == 0)
        return QStringLiteral("0");
    const QString number = Number(value, unit);
    if (unitText) {
        *unitText =
            unit == buBytes ? LoadStr(ByteUnitText[unit]).toLower() : LoadStr(ByteUnitText[unit]);
        return number;
    }
    if (unit == buBytes)
        return number;
    return WithUnit(number, LoadStr(ByteUnitText[unit]));
}

TBytePair FormatBytePair(int64_t received, int64_t sent, QString* unitText) {
    TBytePair pair;
    // The larger value picks the unit (the sent one when both are equal).
    const bool receivedFirst = received > sent;
    QString& first = receivedFirst ? pair.Received : pair.Sent;
    QString& second = receivedFirst ? pair.Sent : pair.Received;
    first = FormatBytes(buAuto, &pair.Unit, unitText, receivedFirst ? received : sent);
    QString secondUnit;
    second = FormatBytes(pair.Unit, nullptr, unitText ? &secondUnit : nullptr,
                         receivedFirst ? sent : received);
    return pair;
}

QString FormatSpeed(int64_t bytesPerSecond) {
    const __int128 bits = static_cast<__int128>(bytesPerSecond) * 8;
    int unit = DataRec().ShowSpeedIn;
    if (unit < 1 || unit > MaxSpeedUnit)
        unit = AutoUnit(bits, MaxSpeedUnit);
    if (bits == 0)
        return QStringLiteral("0");
    return WithUnit(Number(bits, unit), LoadStr(SpeedUnitText[unit]));
}

} // namespace skv
