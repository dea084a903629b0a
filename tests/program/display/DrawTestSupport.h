// Shared by the drawing and tray picture tests: the one GUI application (fonts need it), the
// packaged font, diagrams with known colours and histories, readable pixel maps and golden
// pictures.
#pragma once

#include "program/diagrams/DataManager.h"
#include "program/diagrams/Diagram.h"
#include "program/display/Canvas.h"

#include <QImage>
#include <QLocale>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QGuiApplication;

namespace skv::test {

// Made by the test environment before the first test, deleted after the last one.
QGuiApplication* GuiApp();

// Colours of the default scheme.
constexpr TColor InC = 0xFFFF00;
constexpr TColor OutC = 0x00FFFF;
constexpr TColor AvgC = 0x00FF00;
constexpr TColor FrameC = 0xC0C0C0;
constexpr TColor BackC = 0x800000;
constexpr TColor RedC = 0x0000FF;

// The wall-clock time of the newest sample in the fixtures: 2024-03-05 14:37:21.4 local time.
constexpr double FixtureDay = 45356.0 + (14 * 3600 + 37 * 60 + 21.4) / 86400.0;

// A diagram of a kind (by identifier) with the default colours, interval 5 (one second).
std::unique_ptr<TDiagram> NewDiagram(int32_t kindId, int length);
// Adds rates (bytes per second, oldest first); the newest is stamped `lastAdd`.
void AddRates(TDiagram& diagram, const std::vector<TSample>& rates, double lastAdd = FixtureDay);

// One character per pixel: the palette's key for its colour, '.' for a transparent pixel,
// '?' for any other colour.
using TPalette = std::vector<std::pair<char, TColor>>;
std::vector<std::string> PixelMap(const QImage& image, const TPalette& palette);
int CountPixels(const QImage& image, TColor color, const TRect& area);
int CountPixels(const QImage& image, TColor color);

// Compares with tests/program/display/golden/<name>.png. A mismatch writes <name>.actual.png
// and <name>.diff.png (differing pixels red) under the build folder's golden-failures/.
// With SKV_UPDATE_GOLDEN=1 in the environment the golden picture is written instead.
void ExpectGolden(const QImage& actual, const char* name);

// Known settings, tables, locale (United States English) and font for every drawing test.
class DrawTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    QLocale FSavedLocale;
};

} // namespace skv::test
