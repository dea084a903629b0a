/*
 * Checks the texts made from byte amounts, transfer rates and plain counts, mostly with tables of
 * input and expected text. The results depend on state shared by the whole process: the default
 * QLocale, the settings in DataRec() and the unit style. The fixture therefore puts all three into
 * a known state before each test and resets them afterwards, and a test changes them only before
 * the calls they should affect. The last tests compare with QLocale's own output instead of fixed
 * texts.
 */
#include "program/foundation/Formatting.h"

#include "program/foundation/Settings.h"

#include <QLocale>
#include <gtest/gtest.h>
#include <limits>
#include <tuple>

namespace skv {
namespace {

// Typed as 64-bit so that products such as 5 * MB * MB, which is 5 times 2^40, do not overflow an
// int.
constexpr int64_t KB = 1024;
constexpr int64_t MB = KB * KB;
constexpr int64_t Max64 = std::numeric_limits<int64_t>::max();

class FormattingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A default-constructed QLocale is the current default, kept here so that TearDown can put
        // it back even after a failed check.
        Saved = QLocale();
        // Fixes the comma for groups and the point for decimals, which the expected texts rely on.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        DataRec() = TDataRec{};
        SetUnitStyle(TUnitStyle::Classic);
    }
    void TearDown() override {
        QLocale::setDefault(Saved);
        DataRec() = TDataRec{};
        SetUnitStyle(TUnitStyle::Classic);
    }
    QLocale Saved;
};

TEST_F(FormattingTest, FormatBytesPicksTheUnitAt1024) {
    struct Case {
        int Unit;
        int Setting;
        int64_t Value;
        const char* Text;
        int Chosen;
    };
    // The unit moves up only while the integer quotient exceeds 1024. MB + KB - 1 divided by KB
    // gives 1024, so it stays in KB although it rounds to 1,025.00; one byte more gives 1025 and
    // moves on to MB. Units count from 1 for bytes to 7 for EB, and 0 means automatic.
    const Case cases[] = {
        {0, 0, 0, "0", 1},
        {0, 0, 1024, "1,024 bytes", 1}, // small amounts too carry their unit
        {0, 0, 1025, "1.00 KB", 2},
        {0, 0, MB, "1,024.00 KB", 2},
        {0, 0, MB + KB - 1, "1,025.00 KB", 2}, // the unit test divides as integers
        {0, 0, MB + KB, "1.00 MB", 3},
        {0, 0, 5 * MB * MB, "5.00 TB", 5},
        {0, 0, Max64, "8.00 EB", 7},
        {0, 0, -5, "-5 bytes", 1},
        {0, 3, MB, "1.00 MB", 3},              // the "ShowValuesIn" setting
        {0, 9, 2048, "2.00 KB", 2},            // a setting out of range means automatic
        {1, 0, 1234567, "1,234,567 bytes", 1}, // an explicit unit wins over the setting
        {4, 3, 1536 * MB, "1.50 GB", 4},
        {7, 0, 12345, "0.00 EB", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        DataRec().ShowValuesIn = static_cast<int16_t>(c.Setting);
        int chosen = 0;
        // With a null unit pointer the unit name becomes part of the returned text; the next test
        // passes a string and gets the bare number.
        EXPECT_EQ(FormatBytes(c.Unit, &chosen, nullptr, c.Value), c.Text);
        EXPECT_EQ(chosen, c.Chosen);
    }
}

TEST_F(FormattingTest, FormatBytesHandsTheUnitTextBackSeparately) {
    QString unit = "unset";
    EXPECT_EQ(FormatBytes(0, nullptr, &unit, 2048), "2.00");
    EXPECT_EQ(unit, "KB");
    EXPECT_EQ(FormatBytes(0, nullptr, &unit, 999), "999");
    EXPECT_EQ(unit, "bytes");
    // Max64 is just under 2^63, and 2^63 / 2^50 is 8192. The explicit unit holds even though EB
    // would fit better.
    EXPECT_EQ(FormatBytes(6, nullptr, &unit, Max64), "8,192.00");
    EXPECT_EQ(unit, "PB");
    // Reset first, because for zero the string is left as the caller set it. Callers need to give
    // it a sensible value beforehand.
    unit = "unset";
    EXPECT_EQ(FormatBytes(0, nullptr, &unit, 0), "0");
    EXPECT_EQ(unit, "unset"); // zero has no unit
}

TEST_F(FormattingTest, FormatBytePairReadsBothValuesInTheLargersUnit) {
    struct Case {
        int64_t Received, Sent;
        const char* ReceivedText;
        const char* SentText;
        int Unit;
    };
    // The larger value picks the unit for both: 5000 bytes calls for KB, so 10 bytes reads 10 /
    // 1024, rounded to 0.01 KB. A zero still comes out bare, without a unit name.
    const Case cases[] = {
        {2048, 100, "2.00 KB", "0.10 KB", 2},
        {10, 5000, "0.01 KB", "4.88 KB", 2},
        {1024, 1024, "1,024 bytes", "1,024 bytes", 1},
        {0, 0, "0", "0", 1},
        {3 * MB, 0, "3.00 MB", "0", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Received);
        const TBytePair p = FormatBytePair(c.Received, c.Sent);
        EXPECT_EQ(p.Received, c.ReceivedText);
        EXPECT_EQ(p.Sent, c.SentText);
        EXPECT_EQ(p.Unit, c.Unit);
    }
    QString unit;
    const TBytePair bare = FormatBytePair(100, 2048, &unit);
    EXPECT_EQ(bare.Received, "0.10");
    EXPECT_EQ(bare.Sent, "2.00");
    EXPECT_EQ(unit, "KB");
}

TEST_F(FormattingTest, FormatSpeedShowsBitsPerSecondIn1024Steps) {
    struct Case {
        int Setting;
        int64_t BytesPerSecond;
        const char* Text;
    };
    // Bytes are turned into bits first: 128 bytes are 1,024 bits and stay in bps, while 129 are
    // 1,032 bits and become 1.01 kbps. There is no unit above gbps, so Max64 gives about 2^66 /
    // 2^30 = 68,719,476,736.
    const Case cases[] = {
        {0, 0, "0"},
        {0, 128, "1,024 bps"},
        {0, 129, "1.01 kbps"},
        {0, 128 * KB, "1,024.00 kbps"},
        {0, 128 * KB + 128, "1.00 mbps"},
        {0, 128 * MB + 128 * KB, "1.00 gbps"},
        {0, Max64, "68,719,476,736.00 gbps"}, // eight times the largest amount still fits
        {3, 128 * KB, "1.00 mbps"},
        {1, 128 * KB, "1,048,576 bps"},
        {5, 129, "1.01 kbps"}, // out of range: automatic
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.BytesPerSecond);
        DataRec().ShowSpeedIn = static_cast<int16_t>(c.Setting);
        EXPECT_EQ(FormatSpeed(c.BytesPerSecond), c.Text);
    }
}

// Both unit styles over the same figures: sizes stay 1024-based (IEC names in SI mode), rates
// turn 1000-based, and the "Show ... in" settings pick the unit in either.
TEST_F(FormattingTest, UnitStylesWriteSizesAndRatesInTheirOwnUnits) {
    struct Case {
        TUnitStyle Style;
        int Setting; // ShowValuesIn or ShowSpeedIn
        bool Speed;
        int64_t Value; // bytes, or bytes per second
        const char* Text;
    };
    constexpr auto C = TUnitStyle::Classic;
    constexpr auto S = TUnitStyle::SiIec;
    // 125000 bytes per second are 1,000,000 bits: 976.56 kbps in steps of 1024, but 1.00 Mbit/s in
    // steps of 1000. SI rates move up on reaching 1000, whereas the classic ones must pass 1024.
    // Near the limit the rounded figure decides, so that no automatic rate reads 1,000.00.
    const Case cases[] = {
        {C, 0, false, 999, "999 bytes"},
        {S, 0, false, 999, "999 B"},
        {S, 0, false, 1025, "1.00 KiB"},
        {S, 0, false, 1536 * MB, "1.50 GiB"},
        {S, 0, false, Max64, "8.00 EiB"},
        {S, 3, false, MB, "1.00 MiB"},
        {S, 0, false, 0, "0"},
        {C, 0, true, 125000, "976.56 kbps"},
        {S, 0, true, 124, "992 bit/s"},
        {S, 0, true, 125, "1.00 kbit/s"},
        {S, 0, true, 124999, "999.99 kbit/s"},
        {S, 0, true, 124999375, "1.00 Gbit/s"}, // 999.995 Mbit/s would read 1,000.00 Mbit/s
        {S, 0, true, 125000, "1.00 Mbit/s"},
        {S, 0, true, 12345678, "98.77 Mbit/s"},
        {S, 0, true, 125000000, "1.00 Gbit/s"},
        {S, 0, true, Max64, "73,786,976,294.84 Gbit/s"},
        {S, 2, true, 125000, "1,000.00 kbit/s"},
        {S, 1, true, 125000, "1,000,000 bit/s"},
        {S, 0, true, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        SetUnitStyle(c.Style);
        // The setting of the other kind is cleared each time, so nothing carries over from the
        // case before.
        DataRec().ShowValuesIn = c.Speed ? 0 : int16_t(c.Setting);
        DataRec().ShowSpeedIn = c.Speed ? int16_t(c.Setting) : 0;
        EXPECT_EQ(c.Speed ? FormatSpeed(c.Value) : FormatBytes(buAuto, c.Value), c.Text);
    }
    // The scale's units: 1024-based lowercase, or SI.
    const std::tuple<TUnitStyle, double, double, const char*> scale[] = {
        {C, 1024, 1, "b"},       {C, 1025, 1024, "kb"},    {C, 3 * 1048576.0, 1048576, "mb"},
        {S, 999, 1, "bit/s"},    {S, 1000, 1e3, "kbit/s"}, {S, 4e6, 1e6, "Mbit/s"},
        {S, 2e9, 1e9, "Gbit/s"},
    };
    for (const auto& [style, bits, size, text] : scale) {
        SetUnitStyle(style);
        // The argument is already in bits, not bytes, and Bits in the result is the size of one
        // unit. The limits match those of the rates above: 1024 is still "b" and 1025 is "kb".
        const TRateUnit unit = ScaleRateUnit(bits);
        EXPECT_EQ(unit.Bits, size) << bits;
        EXPECT_EQ(unit.Text, text) << bits;
    }
    SetUnitStyle(TUnitStyle::Classic);
}

TEST_F(FormattingTest, SeparatorsFollowTheLocale) {
    // German swaps the two signs. The switch comes after the fixture has set English, so the signs
    // must be taken from the default in force at the time of the call.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FormatBytes(0, 1024), "1.024 bytes");
    EXPECT_EQ(FormatBytes(0, 1234567), "1,18 MB");
    EXPECT_EQ(FormatSpeed(129), "1,01 kbps");
}

TEST_F(FormattingTest, TheSystemLocaleWritesNumbersAsItsOwnAndANewDefaultIsFollowed) {
    // The system's signs vary from machine to machine, so the expected texts are computed from
    // QLocale::system() rather than written out.
    QLocale::setDefault(QLocale::system());
    const QLocale system = QLocale::system();
    for (int64_t v : {int64_t(7), int64_t(1023), int64_t(987654), int64_t(1234567890123)})
        EXPECT_EQ(FormatCount(v), system.toString(qlonglong(v))) << v;
    QString unit;
    // 123456789 / 1024 is 120563.2705, which is given here already rounded to two decimals.
    EXPECT_EQ(FormatBytes(buKB, nullptr, &unit, 123456789), system.toString(120563.27, 'f', 2));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FormatCount(1234567), "1.234.567");
    // Switching to German and back catches signs that are remembered from an earlier default.
    QLocale::setDefault(QLocale::system());
    EXPECT_EQ(FormatCount(1234567), system.toString(qlonglong(1234567)));
}

// Numbers are written by hand where the locale's signs allow it; the texts must still be the
// locale's own, for every length, sign, rounding case and grouping rule.
TEST_F(FormattingTest, NumbersWrittenByHandReadAsTheLocaleWritesThem) {
    struct Case {
        QLocale Locale;
        bool ByHand; // the locale uses ASCII digits and groups by threes
    };
    // Same language and country as the first case, differing only in its number options, so those
    // have to be respected as well.
    QLocale omitting(QLocale::English, QLocale::UnitedStates);
    omitting.setNumberOptions(QLocale::OmitGroupSeparator);
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), true},
        {QLocale(QLocale::German, QLocale::Germany), true},
        {QLocale(QLocale::French, QLocale::France), true}, // narrow no-break space
        {QLocale(QLocale::German, QLocale::Switzerland), true},
        {QLocale(QLocale::Spanish, QLocale::Spain), true}, // groups from five digits on
        {QLocale::c(), true},
        {omitting, true},
        {QLocale(QLocale::Hindi, QLocale::India), false},  // groups by twos
        {QLocale(QLocale::Arabic, QLocale::Egypt), false}, // other digits
    };
    // The lengths fall on both sides of each group boundary, and 1000 against 12345 shows the
    // Spanish rule. -Max64 - 1 is the smallest 64-bit value, whose positive counterpart does not
    // fit the type.
    const int64_t wholes[] = {0,      7,       -7,        999,   1000,       -1234,        12345,
                              123456, 1234567, -98765432, Max64, -Max64 - 1, 1099511627776};
    // Several values sit at rounding limits in KB: 128 is exactly 0.125, 10239 is 9.999 and rounds
    // up to a longer number, and 1023999 rounds up to 1000 and so gains a group separator.
    const int64_t scaled[] = {
        1, 128, 1152, 1535, 10239, 1023999, 5 * MB + 5243, 123456789, 9007199254740991, Max64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Locale.name().toStdString());
        QLocale::setDefault(c.Locale);
        // Created after setDefault, so it is the locale under test; moved above that line it would
        // still be the previous one.
        const QLocale locale;
        // Needed because the comparisons below would also pass if the formatter merely handed the
        // number to QLocale; this shows which way was taken.
        EXPECT_EQ(NumbersWrittenByHand(), c.ByHand);
        for (int64_t v : wholes)
            EXPECT_EQ(FormatCount(v), locale.toString(qlonglong(v))) << v;
        for (int unit : {buKB, buMB, buGB, buEB})
            for (int64_t v : scaled) {
                // Receiving the unit separately leaves only the number to compare, since QLocale
                // knows nothing of the unit names.
                QString unitText;
                // Each unit is 2^10 times the one before: buKB, numbered 2, shifts by 10 and buEB,
                // numbered 7, by 60. The shifted 1 must be 64-bit for the larger units.
                const double divisor = double(int64_t(1) << (10 * (unit - 1)));
                EXPECT_EQ(FormatBytes(unit, nullptr, &unitText, v),
                          locale.toString(double(v) / divisor, 'f', 2))
                    << v << " in unit " << unit;
            }
    }
}

} // namespace
} // namespace skv
