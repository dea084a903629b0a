// The time to draw each diagram kind at its default size from a full history, as the refresh of
// one interval does it: window kinds repaint their picture (columns and painting; the text size
// search only after a layout change, measured apart), tray kinds compute their figures and draw
// their 16x16 pictures.
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/display/Canvas.h"
#include "program/display/DrawDiagram.h"
#include "program/display/TrayPictures.h"
#include "program/platform/OsProfile.h"
#include "tools/render/SampleTraffic.h"

#include <QGuiApplication>
#include <QLocale>
#include <benchmark/benchmark.h>
#include <memory>

namespace skv {
namespace {

// The one GUI application of the run (fonts need it), made on first use.
void EnsureApp() {
    static int argc = 1;
    static char name[] = "bench_drawing";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    LoadDrawingFont();
    RegisterDiagramTypes(QSize(1920, 1080));
    RegisterIntervals();
}

// A diagram of a kind with the defaults of a new diagram, its length as the properties dialog
// offers it, and a full history.
std::unique_ptr<TDiagram> Prepared(int32_t kind, int icons = 1) {
    EnsureApp();
    auto d = std::make_unique<TDiagram>();
    d->DiagramType = IndexOfTypeId(kind);
    d->IconsCount = icons;
    d->SetDiagramLength(80 * icons);
    d->NormaliseLength();
    render::ApplyDefaultColors(*d);
    render::FillSampleTraffic(*d, TDataManager::RingSize);
    return d;
}

void WindowRepaint(benchmark::State& state, int32_t kind) {
    auto d = Prepared(kind);
    const QSize size = d->Type().MinSize;
    QImage image(size, QImage::Format_RGB32);
    TDiagramInfo info;
    info.Diagram = d.get();
    LayoutDiagramInfo(info, {0, 0, size.width(), size.height()}, size.height());
    RefreshSpeeds(*d);
    d->DisplayScale = static_cast<int32_t>(GetScale(*d).Scale);
    TCanvas canvas(image);
    PaintDiagramWindow(info, canvas); // the text size search of the first paint
    for (auto _ : state) {
        d->History.Fill(*d, d->DiagramLength);
        PaintDiagramWindow(info, canvas);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetLabel(QStringLiteral("%1x%2, %3 samples")
                       .arg(size.width())
                       .arg(size.height())
                       .arg(d->DiagramLength)
                       .toStdString());
}

void WindowAfterLayout(benchmark::State& state, int32_t kind) {
    auto d = Prepared(kind);
    const QSize size = d->Type().MinSize;
    for (auto _ : state) {
        QImage image = RenderWindowDiagram(*d, size); // layout, figures, text search, paint
        benchmark::DoNotOptimize(image.constBits());
    }
}

void TrayRefresh(benchmark::State& state, int32_t kind, int icons) {
    auto d = Prepared(kind, icons);
    d->ShowFrame = true;
    d->WiFiSignal = 70;
    for (auto _ : state) {
        std::vector<QImage> pictures = RenderTrayDiagram(*d, OsProfile());
        benchmark::DoNotOptimize(pictures.data());
    }
    state.SetLabel(
        QStringLiteral("%1 icon(s), %2 samples").arg(icons).arg(d->DiagramLength).toStdString());
}

BENCHMARK_CAPTURE(WindowRepaint, dtWindow, dtWindow);
BENCHMARK_CAPTURE(WindowRepaint, dtWinGr, dtWinGr);
BENCHMARK_CAPTURE(WindowRepaint, dtWinTxt, dtWinTxt);
BENCHMARK_CAPTURE(WindowAfterLayout, dtWindow, dtWindow);
BENCHMARK_CAPTURE(WindowAfterLayout, dtWinGr, dtWinGr);
BENCHMARK_CAPTURE(WindowAfterLayout, dtWinTxt, dtWinTxt);
BENCHMARK_CAPTURE(TrayRefresh, dtGraph_1, dtGraph, 1);
BENCHMARK_CAPTURE(TrayRefresh, dtGraph_8, dtGraph, 8);
BENCHMARK_CAPTURE(TrayRefresh, dtIcon, dtIcon, 1);
BENCHMARK_CAPTURE(TrayRefresh, dtWiFi, dtWiFi, 1);

} // namespace
} // namespace skv
