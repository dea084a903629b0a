// The Applications window over the engine: its rows, the line that says why nothing shows, and
// a size at which its texts fit.
#include "program/engine/ApplicationList.h"
#include "program/forms/Applications.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include "tests/program/engine/EngineFixture.h"
#include "tests/support/WidgetTestApp.h"

#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTreeView>
#include <fstream>

namespace skv::test {
namespace {

capture::ApplicationEntry Cgroup(uint64_t id, const char* path, uint64_t in, uint64_t out) {
    capture::ApplicationEntry e;
    e.cgroupId = id;
    e.path = path;
    e.bytesIn = in;
    e.bytesOut = out;
    return e;
}

class ApplicationsWindowTest : public TEngineTest {
protected:
    void SetUp() override {
        WidgetApp(); // before the engine's core application
        TEngineTest::SetUp();
        Source.AddRow(2, "eth0");
        Driver.AddAdapter(7, "eth0", 1);
    }
    void TearDown() override {
        // The window goes first because its Engine callback reads Manager through this fixture.
        Window.reset();
        TEngineTest::TearDown();
    }
    TfrmApplications& Open() {
        TApplicationsEnv env;
        // Manager is looked up on each call, not captured once, so a window that is already open
        // sees the engine that a later Create puts there.
        env.Engine = [this] { return Manager.get(); };
        env.Periods = [](const QString& key) {
            return key == QLatin1String("firefox") ? TAppPeriodTotals{912'000'000, 7'400'000'000}
                                                   : TAppPeriodTotals{4'000'000, 96'000'000};
        };
        env.DesktopDirs = {QString::fromStdString((Dir / "applications").string())};
        // A second Open destroys the window of the first, and the reference returned earlier is
        // then no longer valid.
        Window = std::make_unique<TfrmApplications>(std::move(env));
        return *Window;
    }
    // Two reads a second apart, 1 MB/s for the first application.
    void Feed(std::vector<std::tuple<uint64_t, const char*, uint64_t, uint64_t>> apps) {
        capture::ApplicationsPage page;
        page.source = capture::ApplicationSource::Kernel;
        page.daemonStart = 134'000'000'000'000'000ull; // after the program's start
        // The counters are running totals, so the second read reports twice the first. An
        // application fed with 1'048'576 bytes in goes from 1'048'576 to 2'097'152, and the
        // difference over the 10'000'000 time units between the snapshots (one second) is its
        // rate.
        for (int step = 1; step <= 2; ++step) {
            page.snapshotTime = page.daemonStart + uint64_t(step) * 10'000'000ull;
            // The page is used for both steps; without this the second read would list each
            // application twice.
            page.entries.clear();
            for (auto [id, path, in, out] : apps)
                page.entries.push_back(Cgroup(id, path, in * uint64_t(step), out * uint64_t(step)));
            // The page must be in place before the ticks run, as they bring on the read that picks
            // it up.
            Driver.Applications = page;
            Ticks(TCountManager::ApplicationReadTicks);
        }
    }
    std::unique_ptr<TfrmApplications> Window;
};

TEST_F(ApplicationsWindowTest, WithoutAnEngineOrASourceTheWindowSaysWhy) {
    ASSERT_TRUE(Create(false));
    TfrmApplications& w = Open();
    EXPECT_EQ(w.lblState->text(), LoadStr(sAppEngineOff));
    // The window stays open while the engine is replaced, so the next text also shows that it asks
    // for the engine anew.
    Manager.reset();
    ASSERT_TRUE(Create(true, &Driver)); // the daemon does not know command 42
    Ticks(1);
    w.RefreshNow();
    EXPECT_EQ(w.lblState->text(), LoadStr(sAppNotCounted));
    EXPECT_EQ(w.Model().rowCount(), 0);
}

TEST_F(ApplicationsWindowTest, ListsApplicationsAndOpensWhereEveryTextFits) {
    std::filesystem::create_directories(Dir / "applications");
    std::ofstream(Dir / "applications/firefox-esr.desktop")
        << "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=/usr/bin/firefox-esr\n"
           "StartupWMClass=firefox\nIcon=firefox-esr\n";
    ASSERT_TRUE(Create(true, &Driver));
    // One entry for each shape of path: a desktop scope, a Flatpak scope, a system service, a
    // container scope, and id 0 with an empty path. None is merged or dropped, hence the five rows
    // below.
    Feed(
        {{11, "user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4711.scope",
          1'048'576, 65'536},
         {12,
          "user.slice/user-1000.slice/user@1000.service/app.slice/"
          "app-flatpak-org.signal.Signal-2020.scope",
          40'960, 12'288},
         {13, "system.slice/apt-daily.service", 524'288, 4'096},
         {14, "system.slice/docker-0123456789abcdef.scope", 8'192, 163'840},
         {0, "", 512, 512}});
    TfrmApplications& w = Open();
    w.RefreshNow();
    // The window is not shown yet, so isVisible() would be false whatever the label's state;
    // isVisibleTo asks whether the label would appear along with the window.
    EXPECT_FALSE(w.lblState->isVisibleTo(&w));
    ASSERT_EQ(w.Model().rowCount(), 5);
    // The busiest application first; its desktop entry names it.
    EXPECT_EQ(w.tvApps->model()->index(0, 0).data().toString(), QStringLiteral("Firefox ESR"));

    w.show();
    // Lets the pending layout and resize events run, so that the section widths measured below are
    // those of the shown window.
    QCoreApplication::processEvents();
    const QHeaderView* header = w.tvApps->header();
    const QFontMetrics fm(header->font());
    int sections = 0;
    for (int c = 0; c < TApplicationModel::colCount; ++c) {
        const QString caption = w.Model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        // Measured in the header's own font. Strictly wider, because a section also needs some
        // room around its caption.
        EXPECT_GT(header->sectionSize(c), fm.horizontalAdvance(caption)) << c;
        sections += header->sectionSize(c);
    }
    // Sections wider in sum than the viewport would call for a horizontal scroll bar, which the
    // next check rules out as well.
    EXPECT_LE(sections, w.tvApps->viewport()->width()) << "window " << w.width();
    EXPECT_FALSE(w.tvApps->horizontalScrollBar()->isVisible());
    const QImage picture = w.grab().toImage();
    // Leaves a picture in the build directory for a look by eye; the test fails if it cannot be
    // written there.
    EXPECT_TRUE(picture.save(QStringLiteral(SKV_BINARY_DIR "/applications.png")));
}

} // namespace
} // namespace skv::test
