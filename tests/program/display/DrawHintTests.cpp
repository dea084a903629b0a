/*
 * Checks the tip text that BuildHint makes from a diagram's totals, speeds and adapter state.
 * Passing true asks for the long tip with one item per line, false for the short one-line tip.
 * Both tests start from the same sample diagram, switch its parts on or off and compare the
 * result.
 */
#include "program/display/Hint.h"

#include "program/diagrams/DiagramTypes.h"
#include "tests/program/display/DrawTestSupport.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

using namespace test;

class DrawHintTest : public DrawTest {
protected:
    // 1.50 KB received, 0.50 KB sent; average 1,024 bps, maximum 1.01 kbps.
    std::unique_ptr<TDiagram> Sample(const QString& name = QStringLiteral("Net")) {
        auto d = NewDiagram(dtGraph, 80);
        d->Name = name;
        d->Recv = 1536;
        d->Sent = 512;
        // Speeds are set in bytes per second and shown in bits: 128 * 8 = 1,024 bps, and 129 * 8 =
        // 1,032, which divided by 1024 rounds to 1.01 kbps.
        d->AverageSpeed = 128;
        d->MaxSpeed = 129;
        return d;
    }
};

TEST_F(DrawHintTest, LongTipsHaveOneLinePerItem) {
    auto d = Sample();
    EXPECT_EQ(BuildHint(*d, true), QStringLiteral("Name: Net\nInput: 1.50 KB\nOutput: 0.50 KB\n"
                                                  "Average: 1,024 bps\nMax: 1.01 kbps"));
    // A hidden direction loses its line, while the warning for a missing adapter comes last.
    d->ShowInput = false;
    d->AdapterMissing = true;
    d->AdapterIsWireless = true; // a tray graph has no signal: -1
    EXPECT_EQ(BuildHint(*d, true),
              QStringLiteral("Name: Net\nWi-Fi signal strength: -1%\nOutput: 0.50 KB\n"
                             "Average: 1,024 bps\nMax: 1.01 kbps\n"
                             "Warning! Selected adapter is not available."));
    auto wifi = NewDiagram(dtWiFi, 1);
    wifi->Name = QStringLiteral("Air");
    wifi->AdapterIsWireless = true;
    wifi->WiFiSignal = 67;
    EXPECT_TRUE(BuildHint(*wifi, true).contains(QStringLiteral("\nWi-Fi signal strength: 67%\n")));
}

TEST_F(DrawHintTest, ShortTipsCarryTheNameWhenItFits) {
    struct Case {
        bool In, Out, Average, Missing;
        QString Name;
        QString Tip;
    };
    const QString longName(60, QLatin1Char('n'));
    // The second case drops its name because 60 + 3 + 43 characters exceed 64. In the last case
    // the text alone has 67.
    const Case cases[] = {
        {true, true, true, false, QStringLiteral("Net"),
         QStringLiteral("Net - In/Out: 1.50 KB/0.50 KB; Average: 1,024 bps")},
        {true, true, true, false, longName,
         QStringLiteral("In/Out: 1.50 KB/0.50 KB; Average: 1,024 bps")},
        {true, false, false, false, QStringLiteral("Net"), QStringLiteral("Net - Input: 1.50 KB")},
        {false, true, true, false, QStringLiteral("Net"),
         QStringLiteral("Net - Output: 0.50 KB; Average: 1,024 bps")},
        // A missing adapter: the warning, the totals, and nothing else.
        {true, true, true, true, QStringLiteral("Net"),
         QStringLiteral("In/Out: Warning! Selected adapter is not available. 1.50 KB/0.50 KB")},
    };
    for (const Case& c : cases) {
        auto d = Sample(c.Name);
        d->ShowInput = c.In;
        d->ShowOutput = c.Out;
        d->ShowAverage = c.Average;
        d->AdapterMissing = c.Missing;
        EXPECT_EQ(BuildHint(*d, false), c.Tip);
    }
    // The limit counts the name, the separator and the text: 64 fits, 65 does not.
    auto d = Sample();
    d->ShowOutput = false;
    d->ShowAverage = false;
    const QString text = QStringLiteral("Input: 1.50 KB"); // 14 characters
    // 64 - 3 - 14 gives a name of 47 characters, so the whole tip is exactly at the limit.
    d->Name = QString(64 - 3 - text.size(), QLatin1Char('x'));
    EXPECT_TRUE(BuildHint(*d, false).startsWith(d->Name));
    d->Name += QLatin1Char('x');
    // One character more and the name is left out whole, together with its separator, not
    // shortened.
    EXPECT_EQ(BuildHint(*d, false), text);
}

} // namespace
} // namespace skv
