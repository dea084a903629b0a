#include "program/foundation/Formatting.h"

#include "program/foundation/Settings.h"

#include <QLocale>
#include <gtest/gtest.h>
#include <limits>

namespace skv {
namespace {

constexpr int64_t KB = 1024;
constexpr int64_t MB = KB * KB;
constexpr int64_t Max64 = std::numeric_limits<int64_t>::max();

class FormattingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Saved = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        DataRec() = TDataRec{};
    }
    void TearDown() override {
        QLocale::setDefault(Saved);
        DataRec() = TDataRec{};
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
    const Case cases[] = {
        {0, 0, 0, "0", 1},
        {0, 0, 1024, "1,024", 1}, // bytes carry no unit
        {0, 0, 1025, "1.00 KB", 2},
        {0, 0, MB, "1,024.00 KB", 2},
        {0, 0, MB + KB - 1, "1,025.00 KB", 2}, // the unit test divides as integers
        {0, 0, MB + KB, "1.00 MB", 3},
        {0, 0, 5 * MB * MB, "5.00 TB", 5},
        {0, 0, Max64, "8.00 EB", 7},
        {0, 0, -5, "-5", 1},
        {0, 3, MB, "1.00 MB", 3},        // the "ShowValuesIn" setting
        {0, 9, 2048, "2.00 KB", 2},      // a setting out of range means automatic
        {1, 0, 1234567, "1,234,567", 1}, // an explicit unit wins over the setting
        {4, 3, 1536 * MB, "1.50 GB", 4},
        {7, 0, 12345, "0.00 EB", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        DataRec().ShowValuesIn = static_cast<int16_t>(c.Setting);
        int chosen = 0;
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
    EXPECT_EQ(FormatBytes(6, nullptr, &unit, Max64), "8,192.00");
    EXPECT_EQ(unit, "PB");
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
    const Case cases[] = {
        {2048, 100, "2.00 KB", "0.10 KB", 2}, {10, 5000, "0.01 KB", "4.88 KB", 2},
        {1024, 1024, "1,024", "1,024", 1},    {0, 0, "0", "0", 1},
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

TEST_F(FormattingTest, SeparatorsFollowTheLocale) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FormatBytes(0, 1024), "1.024");
    EXPECT_EQ(FormatBytes(0, 1234567), "1,18 MB");
    EXPECT_EQ(FormatSpeed(129), "1,01 kbps");
}

TEST_F(FormattingTest, TheSystemLocaleWritesNumbersAsItsOwnAndANewDefaultIsFollowed) {
    QLocale::setDefault(QLocale::system());
    const QLocale system = QLocale::system();
    for (int64_t v : {int64_t(7), int64_t(1023), int64_t(987654), int64_t(1234567890123)})
        EXPECT_EQ(FormatBytes(buBytes, v), system.toString(qlonglong(v))) << v;
    QString unit;
    EXPECT_EQ(FormatBytes(buKB, nullptr, &unit, 123456789), system.toString(120563.27, 'f', 2));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FormatBytes(buBytes, 1234567), "1.234.567");
    QLocale::setDefault(QLocale::system());
    EXPECT_EQ(FormatBytes(buBytes, 1234567), system.toString(qlonglong(1234567)));
}

} // namespace
} // namespace skv
