// skv-render OUTDIR: draws every diagram kind from a made-up history into PNG files, so that the
// pictures can be looked at without running the program. Window kinds come at two sizes (the
// larger one framed, the smaller one also enlarged four times); tray kinds come as the row of icons
// the tray shows, at their own size and enlarged eight times.
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/display/Canvas.h"
#include "program/display/DrawDiagram.h"
#include "program/display/TrayPictures.h"
#include "program/platform/OsProfile.h"
#include "tools/render/SampleTraffic.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <cstdio>
#include <memory>
#include <vector>

namespace skv::render {
namespace {

constexpr int Enlarge = 8;      // tray icons
constexpr int SmallEnlarge = 4; // the smallest windows
constexpr int HistorySamples = TDataManager::RingSize;

struct TWindowCase {
    const char* Name;
    int32_t Kind;
    QSize Small;
    QSize Large;
};

constexpr TWindowCase WindowCases[] = {
    {"window", dtWindow, {200, 70}, {420, 160}},
    {"window-graph", dtWinGr, {200, 45}, {420, 120}},
    {"window-text", dtWinTxt, {85, 47}, {220, 110}},
};

QString gOutDir;
// Files that could not be written; main turns a count above zero into exit status 1.
int gFailures = 0;

// A failed write is reported and counted but does not stop the run, so the remaining pictures are
// still attempted. Written paths go to stdout, errors to stderr.
void Save(const QImage& image, const QString& name) {
    const QString path = QDir(gOutDir).filePath(name + QStringLiteral(".png"));
    if (image.save(path)) {
        std::printf("%s\n", qPrintable(path));
    } else {
        std::fprintf(stderr, "skv-render: cannot write %s\n", qPrintable(path));
        ++gFailures;
    }
}

// Each call builds a fresh diagram, so settings changed for one picture cannot leak into another.
// The interval must be set before the fill, which scales its byte counts by it.
std::unique_ptr<TDiagram> NewDiagram(int32_t kind, int length) {
    auto d = std::make_unique<TDiagram>();
    d->DiagramType = IndexOfTypeId(kind);
    d->Name = QStringLiteral("eth0");
    d->SetTimeInterval(5);
    d->SetDiagramLength(length);
    ApplyDefaultColors(*d);
    FillSampleTraffic(*d, HistorySamples);
    return d;
}

// The icons side by side as the tray shows them, and the same enlarged.
void SaveStrip(const std::vector<QImage>& icons, const QString& name) {
    QImage strip(TrayIconSize * static_cast<int>(icons.size()), TrayIconSize,
                 QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so the transparent parts of icons would otherwise blend
    // with garbage.
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    for (size_t i = 0; i < icons.size(); ++i)
        painter.drawImage(static_cast<int>(i) * TrayIconSize, 0, icons[i]);
    painter.end();
    Save(strip, name);
    // The fast transformation repeats pixels without smoothing, so each one becomes a sharp 8 by 8
    // block.
    Save(strip.scaled(strip.size() * Enlarge, Qt::IgnoreAspectRatio, Qt::FastTransformation),
         name + QStringLiteral("-x8"));
}

// A table row yields three files. The first gives window-200x70, window-200x70-x4 (800 by 280
// pixels) and window-420x160-frame.
void RenderWindows() {
    for (const TWindowCase& c : WindowCases) {
        auto d = NewDiagram(c.Kind, 300);
        const QImage small = RenderWindowDiagram(*d, c.Small);
        const QString smallName =
            QStringLiteral("%1-%2x%3").arg(c.Name).arg(c.Small.width()).arg(c.Small.height());
        Save(small, smallName);
        Save(small.scaled(small.size() * SmallEnlarge, Qt::IgnoreAspectRatio,
                          Qt::FastTransformation),
             smallName + QStringLiteral("-x4"));
        // Set only after the small picture is drawn, since both sizes share one diagram and only
        // the large one is meant to force the frame on.
        d->ShowFrame = true;
        Save(RenderWindowDiagram(*d, c.Large), QStringLiteral("%1-%2x%3-frame")
                                                   .arg(c.Name)
                                                   .arg(c.Large.width())
                                                   .arg(c.Large.height()));
    }
    auto missing = NewDiagram(dtWindow, 300);
    missing->AdapterMissing = true;
    Save(RenderWindowDiagram(*missing, {260, 90}), QStringLiteral("window-missing-adapter"));
}

void RenderTrayGraphs() {
    struct TCase {
        const char* Name;
        int Icons;
        bool Frame;
        bool Missing;
    };
    const TCase cases[] = {
        {"tray-graph-1", 1, true, false},
        {"tray-graph-4", 4, true, false},
        {"tray-graph-4-noframe", 4, false, false},
        {"tray-graph-3-missing", 3, true, true},
    };
    for (const TCase& c : cases) {
        // The length grows with the strip at 32 per icon, so four icons get 128.
        auto d = NewDiagram(dtGraph, 32 * c.Icons);
        d->IconsCount = c.Icons;
        d->ShowFrame = c.Frame;
        d->AdapterMissing = c.Missing;
        SaveStrip(RenderTrayDiagram(*d, OsProfile()), QString::fromLatin1(c.Name));
    }
}

void RenderSingleIcons() {
    // States none, received, sent, both, then both with the adapter missing.
    const int64_t last[][2] = {{0, 0}, {5000, 0}, {0, 5000}, {5000, 5000}, {5000, 5000}};
    for (bool modern : {true, false}) {
        TOsProfile profile = modern ? TOsProfile::Linux() : TOsProfile::Win98();
        std::vector<QImage> icons;
        for (size_t i = 0; i < std::size(last); ++i) {
            auto d = NewDiagram(dtIcon, 1);
            // Added after the generated history, so this pair is the newest sample and sets the
            // state shown; {5000, 0} stands for receiving only. The diagram's totals do not
            // include it.
            d->History.AddSample(last[i][0], last[i][1]);
            // Only the last row, index 4, is marked missing; it repeats the traffic of row 3 so
            // that the two icons differ in this flag alone.
            d->AdapterMissing = i == std::size(last) - 1;
            for (QImage& icon : RenderTrayDiagram(*d, profile))
                icons.push_back(icon);
        }
        SaveStrip(icons, modern ? QStringLiteral("tray-icon-states")
                                : QStringLiteral("tray-icon-states-older"));
    }
    std::vector<QImage> wifiIcons;
    for (int signal : {-1, 20, 35, 50, 65, 80, 95, 95}) {
        auto d = NewDiagram(dtWiFi, 1);
        d->WiFiSignal = signal;
        // The number of icons collected so far serves as the pass index, which holds only while
        // each render returns one icon. The eighth pass, the second 95, then shows a strong signal
        // with the adapter missing.
        d->AdapterMissing = wifiIcons.size() == 7;
        for (QImage& icon : RenderTrayDiagram(*d, OsProfile()))
            wifiIcons.push_back(icon);
    }
    SaveStrip(wifiIcons, QStringLiteral("tray-wifi-signals"));
}

} // namespace
} // namespace skv::render

int main(int argc, char** argv) {
    using namespace skv;
    if (argc != 2) {
        std::fprintf(stderr, "usage: skv-render OUTDIR\n");
        return 2;
    }
    // Qt chooses its platform plugin when the application object is constructed, so this must come
    // first. Offscreen needs no display; a value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The same pictures on every machine: one locale, the packaged font.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // A missing font is only a warning: the pictures are still drawn and the exit status is
    // unaffected.
    if (!LoadDrawingFont())
        std::fprintf(stderr, "skv-render: the font %s is missing; text falls back\n",
                     DrawingFontFamily);
    // Both registrations precede the first NewDiagram call, which looks up a type by its id and
    // sets an interval.
    RegisterDiagramTypes(QSize(1920, 1080));
    RegisterIntervals();
    render::gOutDir = QString::fromLocal8Bit(argv[1]);
    // An existing directory counts as success, so the tool can be run again into the same place.
    if (!QDir().mkpath(render::gOutDir)) {
        std::fprintf(stderr, "skv-render: cannot create %s\n", argv[1]);
        return 1;
    }
    render::RenderWindows();
    render::RenderTrayGraphs();
    render::RenderSingleIcons();
    // Status 1 means at least one picture was not written, though the others may be there; wrong
    // usage gives 2.
    return render::gFailures == 0 ? 0 : 1;
}
