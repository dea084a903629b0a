// Whole window pictures compared with reviewed golden pictures. After a deliberate change to
// the drawing, run the test binary with SKV_UPDATE_GOLDEN=1, look at the new pictures in
// tests/program/display/golden/ and commit them with the change.
#include "program/diagrams/DiagramTypes.h"
#include "program/display/DrawDiagram.h"
#include "program/foundation/Settings.h"
#include "tests/program/display/DrawTestSupport.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

using namespace test;

class DrawGoldenTest : public DrawTest {
protected:
    // Two minutes of traffic in saw teeth with some unevenness, far less sent than received.
    static std::unique_ptr<TDiagram> Fixture(int32_t kind) {
        auto d = NewDiagram(kind, 120);
        d->Name = QStringLiteral("eth0");
        d->IntervalCaption = QStringLiteral("1 Second");
        std::vector<TSample> rates;
        for (int i = 0; i < 121; ++i)
            rates.push_back({1000 + (i % 40) * 120 + ((i * 7919) % 13) * 50, 300 + (i % 25) * 30});
        AddRates(*d, rates);
        d->Recv = 987654;
        d->Sent = 123456;
        return d;
    }
};

TEST_F(DrawGoldenTest, DiagramWindowNewestOnTheRight) {
    auto d = Fixture(dtWindow);
    ExpectGolden(RenderWindowDiagram(*d, {220, 80}), "window-rtl");
}

TEST_F(DrawGoldenTest, FramedDiagramWindowNewestOnTheLeftWithoutAverage) {
    DataRec().RightToLeft = false;
    auto d = Fixture(dtWindow);
    d->ShowFrame = true;
    d->ShowAverage = false;
    ExpectGolden(RenderWindowDiagram(*d, {260, 100}), "window-ltr-frame");
}

TEST_F(DrawGoldenTest, FramedGraphOfSentTrafficOnAFixedScale) {
    auto d = Fixture(dtWinGr);
    d->ShowFrame = true;
    d->ShowInput = false;
    d->ScalingMode = 1;
    d->ScalingValue = 1500;
    ExpectGolden(RenderWindowDiagram(*d, {240, 60}), "graph-sent-fixed");
}

TEST_F(DrawGoldenTest, StatisticsWindowWithAMissingAdapter) {
    auto d = Fixture(dtWinTxt);
    d->ShowFrame = true;
    d->AdapterMissing = true;
    ExpectGolden(RenderWindowDiagram(*d, {130, 64}), "text-missing");
}

} // namespace
} // namespace skv
