/*
 * Runs the refresh of diagrams against a recording tray and a recording window, then compares the
 * calls they received. TrayWork sends icon pictures and tips to DisplayEnv().Tray, or opens and
 * repaints a window, depending on the diagram's kind; RemoveIcons takes them away again.
 * Manager->RefreshDiagrams and RedrawAll reach the same work through the display set on the
 * diagram list, so the fixture connects that display, the tray and the window opener before a test
 * starts. Calls pile up until a test takes or clears them, so the checks depend on their order.
 */
#include "program/diagrams/DiagramWindow.h"
#include "program/display/TrayHost.h"
#include "program/display/TrayPictures.h"
#include "program/display/TrayWork.h"
#include "tests/program/engine/EngineFixture.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

// Keeps every tray call; an identifier can be made to fail.
class TRecordingTray : public TTrayHost {
public:
    struct TCall {
        std::string Op; // "add", "modify", "tip", "delete"
        int32_t Id;
        QString Tip;
        QImage Picture;
    };
    std::vector<TCall> Calls;
    // Add and Modify answer false for this identifier but still record the call, so a test can see
    // that the attempt was made. -1 refuses nothing.
    int32_t Refuse = -1;

    bool Add(int32_t id, const QImage& picture, const QString& tip) override {
        Calls.push_back({"add", id, tip, picture});
        return id != Refuse;
    }
    bool Modify(int32_t id, const QImage& picture, const QString& tip) override {
        Calls.push_back({"modify", id, tip, picture});
        return id != Refuse;
    }
    bool ModifyTip(int32_t id, const QString& tip) override {
        Calls.push_back({"tip", id, tip, {}});
        return true;
    }
    bool Delete(int32_t id) override {
        Calls.push_back({"delete", id, {}, {}});
        return true;
    }
    std::vector<std::string> Ops() const {
        std::vector<std::string> ops;
        for (const TCall& c : Calls)
            ops.push_back(c.Op + " " + std::to_string(c.Id));
        return ops;
    }
    // Empties the list as well, so the next check sees just the calls made after this one.
    std::vector<std::string> Take() {
        std::vector<std::string> ops = Ops();
        Calls.clear();
        return ops;
    }
};

// A window that records what the refresh asks of it.
class TRecordingWindow : public TDiagramWindow {
public:
    std::vector<std::string> Log;
    void ApplyStayOnTop(bool) override {}
    void ApplyBorders(bool) override {}
    void ApplyTransparency(int) override {}
    void ApplyClickThrough(bool) override {}
    void Invalidate() override { Log.push_back("invalidate"); }
    void RepaintNow() override { Log.push_back("repaint"); }
    void CloseByProgram() override { Log.push_back("close"); }
};

using TOps = std::vector<std::string>;

class TrayWorkTest : public test::TEngineTest {
protected:
    void SetUp() override {
        // The base prepares the engine that the rest of this method works on, so it must run
        // first.
        TEngineTest::SetUp();
        Source.AddRow(2, "eth0");
        ASSERT_NE(Create(), nullptr);
        // The refresh reaches the tray and windows through the list's display.
        Manager->DiagramList->Display = &TrayDisplay;
        DisplayEnv().Tray = &Tray;
        // Storing the window in the diagram is part of opening it: a later refresh finds it there
        // and does not open a second one.
        DisplayEnv().OpenWindow = [this](TDiagram& d) {
            Opened.push_back(d.Name.toStdString());
            d.Window = &Window;
        };
    }
    void TearDown() override {
        // The environment is global and points at members of this fixture, so it is emptied before
        // they are destroyed.
        DisplayEnv() = TDisplayEnv{};
        TEngineTest::TearDown();
    }
    TTrayDisplay TrayDisplay;
    TDiagram& Add(int32_t kindId, const QString& name, int icons = 1) {
        TDiagram& d = AddDiagram();
        // The diagram stores the index of its kind, not the identifier that the tests pass.
        d.DiagramType = IndexOfTypeId(kindId);
        d.IconsCount = icons;
        d.Name = name;
        return d;
    }

    TRecordingTray Tray;
    TRecordingWindow Window;
    std::vector<std::string> Opened;
};

TEST_F(TrayWorkTest, TrayGraphPlacesItsIconsFromTheLastOnXpAndFromTheFirstBefore) {
    TDiagram& d = Add(dtGraph, QStringLiteral("Net"), 3);
    const int32_t base = d.BaseIconId;
    auto id = [base](int i) { return "add " + std::to_string(base + i); };
    TrayWork(d, TTrayCall::Add, false);
    EXPECT_EQ(Tray.Ops(), (TOps{id(2), id(1), id(0)}));
    for (const auto& c : Tray.Calls) {
        EXPECT_EQ(c.Picture.size(), QSize(16, 16));
        EXPECT_EQ(c.Tip, d.Hint);
    }
    EXPECT_TRUE(d.Hint.startsWith(QStringLiteral("Name: Net")));
    Tray.Calls.clear();

    SetOsProfile(TOsProfile::Win2000());
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_EQ(Tray.Take(),
              (TOps{"modify " + std::to_string(base), "modify " + std::to_string(base + 1),
                    "modify " + std::to_string(base + 2)}));

    // An icon the tray refuses ends the refresh of the diagram for this interval.
    SetOsProfile(TOsProfile::Linux());
    // Icons go from the last to the first here, so the refusal hits the second of three. The call
    // for the first icon, base itself, must then not appear.
    Tray.Refuse = base + 1;
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_EQ(Tray.Take(),
              (TOps{"modify " + std::to_string(base + 2), "modify " + std::to_string(base + 1)}));
}

TEST_F(TrayWorkTest, IdleSingleIconCostsNoCallAndTipsGoOnlyWhenChanged) {
    TDiagram& d = Add(dtIcon, QStringLiteral("Lights"));
    const std::string id = std::to_string(d.IconIds[0]);
    TrayWork(d, TTrayCall::Add, false);
    EXPECT_EQ(Tray.Take(), (TOps{"add " + id}));
    EXPECT_EQ(d.LastIconState, 0);

    // Nothing changed: not even a tip.
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_TRUE(Tray.Take().empty());

    // The totals (so the tip) changed, the lights did not.
    d.Recv += 5000;
    // The received total is part of the hint, but no sample was added, so the lights stay as they
    // are and the tip goes out alone.
    TrayWork(d, TTrayCall::Modify, false);
    ASSERT_EQ(Tray.Ops(), (TOps{"tip " + id}));
    EXPECT_EQ(Tray.Calls[0].Tip, d.Hint);
    Tray.Calls.clear();

    // Received traffic lights the received light: a new picture.
    d.History.AddSample(5000, 0);
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_EQ(Tray.Take(), (TOps{"modify " + id}));
    EXPECT_EQ(d.LastIconState, 1);
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_TRUE(Tray.Take().empty());

    // Adding draws whatever the state.
    TrayWork(d, TTrayCall::Add, false);
    EXPECT_EQ(Tray.Take(), (TOps{"add " + id}));

    // A picture the tray did not take is offered again at the next interval.
    d.History.AddSample(0, 5000);
    // LastIconState may change only once the tray has accepted the picture. If it were stored
    // after the refused call, the second Modify would find nothing new and the old lights would
    // stay.
    Tray.Refuse = d.IconIds[0];
    TrayWork(d, TTrayCall::Modify, false);
    Tray.Refuse = -1;
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_EQ(Tray.Take(), (TOps{"modify " + id, "modify " + id}));
    // Both lights are on: the received sample added earlier still counts beside the new sent one.
    EXPECT_EQ(d.LastIconState, 3);
}

TEST_F(TrayWorkTest, WiFiIsAlwaysRedrawnAndDisabledDiagramsAreLeftAlone) {
    TDiagram& wifi = Add(dtWiFi, QStringLiteral("Air"));
    wifi.WiFiSignal = 50;
    const std::string id = std::to_string(wifi.IconIds[0]);
    // The signal is the same both times, and a picture is still sent twice; the comparison that
    // spares the single icon is not made here.
    TrayWork(wifi, TTrayCall::Modify, false);
    TrayWork(wifi, TTrayCall::Modify, false);
    EXPECT_EQ(Tray.Take(), (TOps{"modify " + id, "modify " + id}));

    TDiagram& off = Add(dtGraph, QStringLiteral("Off"));
    off.Enabled = false;
    TrayWork(off, TTrayCall::Add, false);
    TDiagram& hidden = Add(dtInvisible, QStringLiteral("Stats"));
    TrayWork(hidden, TTrayCall::Add, false);
    EXPECT_TRUE(Tray.Take().empty());
    // A disabled diagram is left before its hint is built.
    EXPECT_TRUE(off.Hint.isEmpty());
}

TEST_F(TrayWorkTest, LongTipsAreCutWithoutSplittingACharacter) {
    TDiagram& d = Add(dtIcon, QString(130, QLatin1Char('n')));
    TrayWork(d, TTrayCall::Add, false);
    ASSERT_EQ(Tray.Calls.size(), 1u);
    EXPECT_EQ(Tray.Calls[0].Tip, d.Hint.left(MaxTrayTip));
    EXPECT_GT(d.Hint.size(), MaxTrayTip);

    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xB6"); // two UTF-16 units
    // The character's first unit is the last one that fits. Cutting exactly at the limit would
    // leave half a pair, so the tip ends one unit earlier.
    const QString hint = QString(MaxTrayTip - 1, QLatin1Char('x')) + emoji;
    EXPECT_EQ(TrayTip(hint), QString(MaxTrayTip - 1, QLatin1Char('x')));
    EXPECT_EQ(TrayTip(QStringLiteral("short")), QStringLiteral("short"));
}

TEST(TrayIconImageTest, WhiteIsTransparentOnlyOnTheOldProfile) {
    QImage picture(2, 1, QImage::Format_ARGB32);
    picture.setPixel(0, 0, qRgb(255, 255, 255));
    picture.setPixel(1, 0, qRgba(10, 20, 30, 0));
    const QImage modern = TrayIconImage(picture, TOsProfile::Linux());
    EXPECT_EQ(modern.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(qAlpha(modern.pixel(1, 0)), 0); // the art's own transparency stays
    const QImage old = TrayIconImage(picture, TOsProfile::Win98());
    // The old profile treats opaque white as see-through, so white in a picture disappears there.
    EXPECT_EQ(qAlpha(old.pixel(0, 0)), 0);
}

TEST_F(TrayWorkTest, WindowDiagramsOpenTheirWindowAndRepaintNowOrLater) {
    TDiagram& d = Add(dtWindow, QStringLiteral("Win"));
    d.ScalingMode = 0;
    d.ScalingValue = 0;
    TrayWork(d, TTrayCall::Modify, false);
    EXPECT_EQ(Opened, (std::vector<std::string>{"Win"}));
    EXPECT_EQ(d.Window, &Window);
    EXPECT_EQ(d.DisplayScale, 4); // a fixed scale of 0 reads as 4
    // With the last argument true the window is just invalidated, to paint later; false, as above,
    // repaints it at once.
    TrayWork(d, TTrayCall::Modify, true);
    EXPECT_EQ(Window.Log, (std::vector<std::string>{"repaint", "invalidate"}));
    EXPECT_EQ(Opened.size(), 1u);
    EXPECT_TRUE(Tray.Calls.empty());
}

TEST_F(TrayWorkTest, RemovingIconsDeletesAllTenOrClosesTheWindow) {
    TDiagram& tray = Add(dtGraph, QStringLiteral("Tray"), 2);
    RemoveIcons(tray);
    TOps expected;
    // Ten identifiers are deleted from the base upwards although the diagram uses two, so icons
    // added under a larger count would go as well.
    for (int i = 0; i < 10; ++i)
        expected.push_back("delete " + std::to_string(tray.BaseIconId + i));
    EXPECT_EQ(Tray.Take(), expected);

    TDiagram& win = Add(dtWinTxt, QStringLiteral("Text"));
    win.Window = &Window;
    RemoveIcons(win);
    EXPECT_EQ(win.Window, nullptr);
    EXPECT_EQ(Window.Log, (std::vector<std::string>{"close"}));
    EXPECT_TRUE(Tray.Calls.empty());
}

TEST_F(TrayWorkTest, CountManagerRefreshesOneOrAllAndRedrawsAfterSettings) {
    TDiagram& graph = Add(dtGraph, QStringLiteral("Graph"));
    TDiagram& win = Add(dtWindow, QStringLiteral("Window"));
    TDiagram& off = Add(dtIcon, QStringLiteral("Off"));
    off.Enabled = false;
    Add(dtInvisible, QStringLiteral("Stats"));

    // The start: windows opened, tray icons added.
    Manager->RefreshDiagrams(false, nullptr);
    EXPECT_EQ(Opened, (std::vector<std::string>{"Window"}));
    EXPECT_EQ(Tray.Take(), (TOps{"add " + std::to_string(graph.BaseIconId)}));
    EXPECT_EQ(Window.Log, (std::vector<std::string>{"repaint"}));

    // One diagram's interval: its icons modified.
    Manager->RefreshDiagrams(true, &graph);
    Manager->RefreshDiagrams(true, &off);
    EXPECT_EQ(Tray.Take(), (TOps{"modify " + std::to_string(graph.BaseIconId)}));

    // After a change of the display settings: tray modified, windows invalidated.
    Window.Log.clear();
    Manager->RedrawAll();
    EXPECT_EQ(Tray.Take(), (TOps{"modify " + std::to_string(graph.BaseIconId)}));
    EXPECT_EQ(Window.Log, (std::vector<std::string>{"invalidate"}));
    EXPECT_EQ(win.Window, &Window);
    // The window belongs to the fixture, so the diagram lets go of it before the engine is torn
    // down.
    win.Window = nullptr;
}

} // namespace
} // namespace skv
