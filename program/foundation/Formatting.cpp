#include "program/foundation/Formatting.h"

#include "program/foundation/Settings.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <QLocale>
#include <atomic>
#include <cmath>
#include <limits>

namespace skv {

namespace {

constexpr int MaxByteUnit = buEB;
constexpr int MaxSpeedUnit = 4;

// String-table entries of the unit names, by unit: Skyvane's own, then SI and IEC.
constexpr int ByteUnitText[] = {0, 26, 120, 121, 122, 187, 188, 189};
constexpr int IecByteUnitText[] = {0,
                                   sIecBytes,
                                   sIecBytes + 1,
                                   sIecBytes + 2,
                                   sIecBytes + 3,
                                   sIecBytes + 4,
                                   sIecBytes + 5,
                                   sIecBytes + 6};
constexpr int SpeedUnitText[] = {0, 123, 124, 125, 126};
constexpr int SiSpeedUnitText[] = {0, sSiBitsPerSecond, sSiBitsPerSecond + 1, sSiBitsPerSecond + 2,
                                   sSiBitsPerSecond + 3};
// Scale labels: bits, kilobits, megabits, gigabits.
constexpr int ScaleUnitText[] = {275, 276, 277, 278};

std::atomic<int> gUnitStyle{int(TUnitStyle::Classic)};

bool Si() {
    return gUnitStyle.load(std::memory_order_relaxed) == int(TUnitStyle::SiIec);
}

QString ByteUnitName(int unit) {
    if (Si())
        return LoadStr(IecByteUnitText[unit]);
    return unit == buBytes ? LoadStr(ByteUnitText[unit]).toLower() : LoadStr(ByteUnitText[unit]);
}

// 1000^(unit - 1) for unit 1..4.
int64_t DecimalDivisor(int unit) {
    int64_t d = 1;
    for (int u = 1; u < unit; ++u)
        d *= 1000;
    return d;
}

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

// Whole numbers of every length from 1 to 18 digits with both signs, then 0 and the extremes:
// the probes two ways of writing numbers must write alike. False as soon as `same` is.
template <class F> bool AllWholeProbes(F&& same) {
    qlonglong whole = 0;
    for (int digits = 1; digits <= 18; ++digits) {
        whole = whole * 10 + digits % 10;
        if (!same(whole) || !same(-whole))
            return false;
    }
    return same(qlonglong(0)) && same(std::numeric_limits<qlonglong>::max()) &&
           same(std::numeric_limits<qlonglong>::min());
}

// Numbers written by hand with the locale's own signs: asking the locale for every number
// costs more than the rest of a list's row. The writer is used only once it wrote probes of
// every length, sign and rounding case exactly as the locale does; a locale with other
// digits or other grouping keeps being asked.
class TDigitWriter {
public:
    bool Learn(const QLocale& locale) {
        FUsable = false;
        if (locale.zeroDigit() != QStringLiteral("0"))
            return false;
        FGroup = locale.groupSeparator();
        FPoint = locale.decimalPoint();
        FMinus = locale.negativeSign();
        FGroups = !(locale.numberOptions() & QLocale::OmitGroupSeparator);
        if (FGroup.size() > kMaxSign || FPoint.size() > kMaxSign || FMinus.size() > kMaxSign)
            return false;
        // Some locales want at least two digits left of a group sign.
        for (int least : {1, 2}) {
            FLeast = least;
            if (SameAs(locale))
                return FUsable = true;
        }
        return false;
    }
    bool Usable() const { return FUsable; }

    // The number, then " " and `unitText` when that is not empty, in one allocation.
    QString Whole(int64_t value, const QString& unitText = QString()) const {
        const bool negative = value < 0;
        const uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
        TText text;
        WriteWhole(text, magnitude);
        if (negative)
            text.Prepend(FMinus);
        return text.String(unitText);
    }

    // magnitude / 2^shift with two decimals, half rounded up as the locale rounds it.
    // magnitude < 2^53 (exact as a double) and 1 <= shift <= 60.
    QString Hundredths(uint64_t magnitude, int shift, const QString& unitText = QString()) const {
        const unsigned __int128 scaled =
            (static_cast<unsigned __int128>(magnitude) * 100 + (uint64_t(1) << (shift - 1))) >>
            shift;
        const auto hundredths = uint64_t(scaled);
        TText text;
        text.Prepend(char16_t(u'0' + hundredths % 10));
        text.Prepend(char16_t(u'0' + hundredths / 10 % 10));
        text.Prepend(FPoint);
        WriteWhole(text, hundredths / 100);
        return text.String(unitText);
    }

    static constexpr uint64_t kExactLimit = uint64_t(1) << 53;

private:
    static constexpr qsizetype kMaxSign = 4;

    // Filled from the end: digits come out lowest first.
    class TText {
    public:
        void Prepend(char16_t c) { FBuffer[--FStart] = c; }
        void Prepend(const QString& s) {
            for (qsizetype i = s.size(); i-- > 0;)
                Prepend(s[i].unicode());
        }
        QString String(const QString& unitText) const {
            const qsizetype length = kSize - FStart;
            const qsizetype tail = unitText.isEmpty() ? 0 : 1 + unitText.size();
            QString text(length + tail, Qt::Uninitialized);
            QChar* out = text.data();
            std::copy(FBuffer + FStart, FBuffer + kSize, reinterpret_cast<char16_t*>(out));
            if (tail) {
                out[length] = u' ';
                std::copy(unitText.cbegin(), unitText.cend(), out + length + 1);
            }
            return text;
        }

    private:
        // 20 digits, 6 group signs, a decimal sign, two decimals, a minus; each sign at most
        // kMaxSign long.
        static constexpr qsizetype kSize = 20 + 2 + 8 * kMaxSign;
        char16_t FBuffer[kSize];
        qsizetype FStart = kSize;
    };

    void WriteWhole(TText& text, uint64_t value) const {
        int digits = 1;
        for (uint64_t v = value; v >= 10; v /= 10)
            ++digits;
        for (int written = 0;; ++written) {
            if (FGroups && written > 0 && written % 3 == 0 && digits - written >= FLeast)
                text.Prepend(FGroup);
            text.Prepend(char16_t(u'0' + value % 10));
            value /= 10;
            if (value == 0)
                break;
        }
    }

    bool SameAs(const QLocale& locale) const {
        if (!AllWholeProbes([&](qlonglong v) { return Whole(v) == locale.toString(v); }))
            return false;
        // Every length of the whole part, with fractions that are exact halves of a
        // hundredth, that round up, and that carry into the whole part.
        for (int shift : {10, 20, 30}) {
            const uint64_t one = uint64_t(1) << shift;
            uint64_t part = 0;
            for (int digits = 1; digits <= 15; ++digits) {
                part = part * 10 + uint64_t(9 - digits % 10);
                for (uint64_t whole2 : {part, uint64_t(9) * (part / 9 + 1)})
                    for (uint64_t fraction :
                         {uint64_t(0), one / 8, 3 * one / 8, one / 2, one - 1, one / 200})
                        if (whole2 < kExactLimit / one) {
                            const uint64_t m = whole2 * one + fraction;
                            if (Hundredths(m, shift) !=
                                locale.toString(double(m) / double(one), 'f', 2))
                                return false;
                        }
            }
        }
        return true;
    }

    bool FUsable = false;
    QString FGroup, FPoint, FMinus;
    bool FGroups = true;
    int FLeast = 1;
};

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
            FWriter.Learn(FLocale);
        }
        return FLocale;
    }
    // Valid after Get().
    const TDigitWriter& Writer() const { return FWriter; }

private:
    static bool SameNumbers(const QLocale& a, const QLocale& b) {
        // Each whole probe also with a fraction, whole and with two decimals.
        return AllWholeProbes([&](qlonglong v) {
            if (a.toString(v) != b.toString(v))
                return false;
            const double d = double(v) + 0.375;
            for (int decimals : {0, 2})
                if (a.toString(d, 'f', decimals) != b.toString(d, 'f', decimals))
                    return false;
            return true;
        });
    }

    bool FChecked = false;
    QLocale FDefault;
    QLocale FLocale;
    TDigitWriter FWriter;
};

TNumberLocale& NumberLocale() {
    static thread_local TNumberLocale numberLocale;
    return numberLocale;
}

// "number unit" in one allocation; the number alone without a unit text.
QString Suffixed(const QString& number, const QString& unitText) {
    if (unitText.isEmpty())
        return number;
    QString text;
    text.reserve(number.size() + 1 + unitText.size());
    text += number;
    text += u' ';
    text += unitText;
    return text;
}

// The number in `unit`; then " " and `unitText` when that is not empty.
QString Number(__int128 value, int unit, const QString& unitText = QString()) {
    TNumberLocale& numberLocale = NumberLocale();
    const QLocale& locale = numberLocale.Get();
    const TDigitWriter& writer = numberLocale.Writer();
    if (unit == 1 && value >= std::numeric_limits<qlonglong>::min() &&
        value <= std::numeric_limits<qlonglong>::max())
        return writer.Usable() ? writer.Whole(int64_t(value), unitText)
                               : Suffixed(locale.toString(static_cast<qlonglong>(value)), unitText);
    if (unit > 1 && writer.Usable() && value >= 0 && value < __int128(TDigitWriter::kExactLimit))
        return writer.Hundredths(uint64_t(value), 10 * (unit - 1), unitText);
    return Suffixed(locale.toString(static_cast<double>(value) / static_cast<double>(Divisor(unit)),
                                    'f', unit == 1 ? 0 : 2),
                    unitText);
}

// A 1000-based figure: whole in unit 1, else hundredths rounded half up.
QString DecimalNumber(__int128 value, int unit, const QString& unitText) {
    if (unit == 1)
        return Number(value, 1, unitText);
    const __int128 d = DecimalDivisor(unit);
    const bool negative = value < 0;
    const __int128 magnitude = negative ? -value : value;
    const __int128 hundredths = (magnitude * 100 + d / 2) / d;
    const double shown = double(hundredths) / 100.0 * (negative ? -1 : 1);
    return Suffixed(NumberLocale().Get().toString(shown, 'f', 2), unitText);
}

// The smallest 1000-based unit in which the value reads below 1000 once rounded.
int DecimalAutoUnit(__int128 value, int maxUnit) {
    const __int128 magnitude = value < 0 ? -value : value;
    if (magnitude < 1000)
        return 1;
    for (int u = 2; u < maxUnit; ++u) {
        const __int128 d = DecimalDivisor(u);
        if ((magnitude * 100 + d / 2) / d < 100000)
            return u;
    }
    return maxUnit;
}

} // namespace

TUnitStyle UnitStyle() {
    return TUnitStyle(gUnitStyle.load(std::memory_order_relaxed));
}

void SetUnitStyle(TUnitStyle style) {
    gUnitStyle.store(int(style), std::memory_order_relaxed);
}

QString FormatCount(int64_t value) {
    return Number(value, 1);
}

TRateUnit ScaleRateUnit(double bitsPerSecond) {
    const double b = std::abs(bitsPerSecond);
    if (Si()) {
        for (int u = 4; u > 1; --u)
            if (b >= double(DecimalDivisor(u)))
                return {double(DecimalDivisor(u)), LoadStr(SiSpeedUnitText[u])};
        return {1, LoadStr(SiSpeedUnitText[1])};
    }
    if (b >= 1073741824.0)
        return {1073741824.0, LoadStr(ScaleUnitText[3])};
    if (b >= 1048576.0)
        return {1048576.0, LoadStr(ScaleUnitText[2])};
    if (b > 1024.0)
        return {1024.0, LoadStr(ScaleUnitText[1])};
    return {1, LoadStr(ScaleUnitText[0])};
}

QString FormatBytes(int unit, int* chosenUnit, QString* unitText, int64_t value) {
    if (unit == buAuto)
        unit = DataRec().ShowValuesIn;
    if (unit < buBytes || unit > MaxByteUnit)
        unit = AutoUnit(value, MaxByteUnit);
    if (chosenUnit)
        *chosenUnit = unit;
    if (value == 0)
        return QStringLiteral("0");
    if (unitText) {
        *unitText = ByteUnitName(unit);
        return Number(value, unit);
    }
    return Number(value, unit, ByteUnitName(unit));
}

bool NumbersWrittenByHand() {
    NumberLocale().Get();
    return NumberLocale().Writer().Usable();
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
    const bool si = Si();
    if (unit < 1 || unit > MaxSpeedUnit)
        unit = si ? DecimalAutoUnit(bits, MaxSpeedUnit) : AutoUnit(bits, MaxSpeedUnit);
    if (bits == 0)
        return QStringLiteral("0");
    if (si)
        return DecimalNumber(bits, unit, LoadStr(SiSpeedUnitText[unit]));
    return Number(bits, unit, LoadStr(SpeedUnitText[unit]));
}

} // namespace skv
