/*
 * Sets up the surroundings that the picture tests share and turns drawn images into something a
 * test can check. A global environment makes the GUI application and loads the font once, then
 * DrawTest resets settings, locale and registered tables around each test. Inside a test,
 * NewDiagram and AddRates prepare a diagram, and its picture goes to PixelMap, CountPixels or
 * ExpectGolden. Settings, locale, profile and clock are process-wide, so what one test changes
 * must be put back before the next.
 */
#include "tests/program/display/DrawTestSupport.h"

#include "program/diagrams/DiagramTypes.h"
#include "program/foundation/Settings.h"
#include "program/platform/Clock.h"
#include "program/platform/OsProfile.h"

#include <QDir>
#include <QGuiApplication>
#include <cstdlib>

namespace skv::test {
namespace {

// Stays null when an application already existed, so TearDown deletes only one made here.
QGuiApplication* gApp = nullptr;

class TGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static because QGuiApplication keeps references to argc and argv, which must stay valid
        // as long as the application lives.
        static int argc = 1;
        static char name[] = "test_diagrams";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            gApp = new QGuiApplication(argc, argv);
        // Loaded explicitly so that the pictures do not depend on the machine's font setup.
        ASSERT_TRUE(LoadDrawingFont(QString::fromLatin1(DrawingFontFile)))
            << "the packaged font " << DrawingFontFile << " is missing";
    }
    void TearDown() override {
        // Deleted last so that the leak checker sees the font caches released.
        delete gApp;
        gApp = nullptr;
    }
};

// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TGuiEnvironment);

QString GoldenPath(const char* name) {
    return QStringLiteral(SKV_SOURCE_DIR "/tests/program/display/golden/") +
           QString::fromLatin1(name) + QStringLiteral(".png");
}

} // namespace

QGuiApplication* GuiApp() {
    return gApp;
}

std::unique_ptr<TDiagram> NewDiagram(int32_t kindId, int length) {
    auto d = std::make_unique<TDiagram>();
    // DiagramType holds an index into the type table, not the identifier, hence the lookup.
    d->DiagramType = IndexOfTypeId(kindId);
    d->Name = QStringLiteral("eth0");
    d->SetTimeInterval(5);
    d->SetDiagramLength(length);
    d->InputColor = InC;
    d->OutputColor = OutC;
    d->AverageColor = AvgC;
    d->FrameColor = FrameC;
    d->BackgroundColor = BackC;
    return d;
}

// The manual clock stands still at lastAdd while the samples go in. It is a local object, so
// SetClock(nullptr) must run before the function returns, or the global pointer would dangle.
void AddRates(TDiagram& diagram, const std::vector<TSample>& rates, double lastAdd) {
    TManualClock clock;
    clock.SetNow(FromDateTime(lastAdd));
    SetClock(&clock);
    // Ticks are fifths of a second, so a rate becomes bytes per sample: 1000 bytes per second over
    // 10 ticks adds 2000. Widening to 64 bits first keeps the product from overflowing, and the
    // division drops fractions.
    const int ticks = diagram.EffectiveInterval();
    for (const TSample& s : rates)
        diagram.History.AddSample(int64_t{s.In} * ticks / 5, int64_t{s.Out} * ticks / 5);
    SetClock(nullptr);
}

std::vector<std::string> PixelMap(const QImage& image, const TPalette& palette) {
    std::vector<std::string> rows;
    for (int y = 0; y < image.height(); ++y) {
        std::string row;
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            char key = '?';
            if (qAlpha(p) == 0)
                key = '.';
            else
                for (const auto& [k, color] : palette)
                    if (FromRgb(p) == color) {
                        // The first matching entry wins, so a colour listed twice shows under its
                        // earlier key.
                        key = k;
                        break;
                    }
            row += key;
        }
        rows.push_back(row);
    }
    return rows;
}

// Right and Bottom are exclusive. The area is clipped to the image, so one lying wholly outside
// counts 0.
int CountPixels(const QImage& image, TColor color, const TRect& area) {
    int n = 0;
    for (int y = std::max(area.Top, 0); y < std::min(area.Bottom, image.height()); ++y)
        for (int x = std::max(area.Left, 0); x < std::min(area.Right, image.width()); ++x)
            if (FromRgb(image.pixel(x, y)) == color)
                ++n;
    return n;
}

int CountPixels(const QImage& image, TColor color) {
    return CountPixels(image, color, {0, 0, image.width(), image.height()});
}

void ExpectGolden(const QImage& actual, const char* name) {
    // Both pictures are brought to the same format, so that the comparison sees colours and not
    // differences in storage.
    const QImage got = actual.convertToFormat(QImage::Format_RGB32);
    if (qEnvironmentVariable("SKV_UPDATE_GOLDEN") == QLatin1String("1")) {
        ASSERT_TRUE(got.save(GoldenPath(name))) << "cannot write " << qPrintable(GoldenPath(name));
        return;
    }
    const QImage want = QImage(GoldenPath(name)).convertToFormat(QImage::Format_RGB32);
    // A file that cannot be loaded gives a null image, which has to stop the comparison here.
    ASSERT_FALSE(want.isNull()) << "no golden picture " << qPrintable(GoldenPath(name));
    bool same = want.size() == got.size();
    QImage diff = got.copy();
    // Pixels are compared only when the sizes agree, since want is read at the coordinates of got.
    // Otherwise the diff picture remains a plain copy of the actual one.
    if (same) {
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x) {
                const bool differs = got.pixel(x, y) != want.pixel(x, y);
                // The loop goes on after the first difference so that the diff picture covers the
                // whole image. Matching pixels are darkened to a third, 192 becoming 64, to let
                // the red ones stand out.
                same = same && !differs;
                const QColor c = QColor::fromRgb(got.pixel(x, y));
                diff.setPixel(x, y,
                              differs ? qRgb(255, 0, 0)
                                      : qRgb(c.red() / 3, c.green() / 3, c.blue() / 3));
            }
    }
    if (same)
        return;
    const QString dir = QStringLiteral(SKV_BINARY_DIR "/golden-failures");
    QDir().mkpath(dir);
    const QString base = dir + QLatin1Char('/') + QString::fromLatin1(name);
    got.save(base + QStringLiteral(".actual.png"));
    diff.save(base + QStringLiteral(".diff.png"));
    ADD_FAILURE() << "picture " << name << " differs from its golden picture (size " << got.width()
                  << "x" << got.height() << ", golden " << want.width() << "x" << want.height()
                  << "); see " << qPrintable(base) << ".actual.png and .diff.png";
}

void DrawTest::SetUp() {
    // Must come before setDefault, because QLocale() copies the current default.
    FSavedLocale = QLocale();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    DataRec() = TDataRec{};
    SetOsProfile(TOsProfile::Linux());
    RegisterDiagramTypes(QSize(1920, 1080));
    RegisterIntervals();
}

// Undoes what a test changed in the settings, such as the drawing direction. The locale returns to
// its saved value, but the profile is set to Linux whatever it was before.
void DrawTest::TearDown() {
    QLocale::setDefault(FSavedLocale);
    DataRec() = TDataRec{};
    SetOsProfile(TOsProfile::Linux());
}

} // namespace skv::test
