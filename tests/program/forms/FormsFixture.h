// Diagram windows under test: a QApplication (headless), an engine over an in-memory adapter,
// and a main window host that records what the windows ask of it.
#pragma once

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/forms/DiagWin.h"
#include "program/forms/DiagWinHost.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StartState.h"
#include "tests/program/engine/EngineFixture.h"
#include "tests/support/WidgetTestApp.h"

#include <QApplication>

namespace skv::test {

class TTestHost : public TDiagWinHost {
public:
    explicit TTestHost(TReceiver& main) : FMain(main) {}
    QObject* MainWindow() const override { return &FMain; }
    void BringMainForward() override { Log.push_back("main forward"); }
    bool MainExiting() const override { return Exiting; }
    void DiagramClosedByUser(TDiagram& d) override {
        Log.push_back("closed by user");
        TDiagWinHost::DiagramClosedByUser(d);
    }
    void BringDialogsForward() override { Log.push_back("dialogs forward"); }
    void ShowHelp() override { Log.push_back("help"); }
    bool AskYesNo(const QString& text) override {
        Log.push_back("ask: " + text.toStdString());
        return Yes;
    }
    bool ConfirmClickThrough(bool& alwaysShow) override {
        Log.push_back("confirm click-through");
        alwaysShow = AlwaysShow;
        return ConfirmOk;
    }

    std::vector<std::string> Log;
    bool Exiting = false;
    bool Yes = true;
    bool ConfirmOk = true;
    bool AlwaysShow = true;

private:
    TReceiver& FMain;
};

class TFormsTest : public TEngineTest {
protected:
    void SetUp() override {
        WidgetApp();
        TEngineTest::SetUp();
        Source.AddRow(2, "eth0");
        ASSERT_NE(Create(), nullptr);
        SetDiagWinHost(&Host);
    }
    void TearDown() override {
        while (!TDiagWin::Windows().empty())
            delete TDiagWin::Windows().front();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetDiagWinHost(nullptr);
        TEngineTest::TearDown();
    }

    // For tests that make a main window: a fresh start, shown at once, no hot key.
    static void PlainMainWindowStart() {
        StartState() = TStartState{};
        DataRec().StayOnTopShortCut = 0;
        DataRec().HideOnStart = false;
    }

    // An enabled window diagram with a stored rectangle.
    TDiagram& AddWindowDiagram(const QString& name, QRect r = {100, 100, 200, 70},
                               int32_t kindId = dtWindow) {
        TDiagram& d = AddDiagram();
        d.DiagramType = IndexOfTypeId(kindId);
        d.Name = name;
        d.WindowX = r.x();
        d.WindowY = r.y();
        d.WindowW = r.width();
        d.WindowH = r.height();
        return d;
    }
    TDiagWin* Open(TDiagram& d) {
        TDiagWin* w = TDiagWin::OpenFor(d);
        QCoreApplication::processEvents();
        return w;
    }
    // What the windows posted to the main window, as (message, wParam).
    std::vector<std::pair<int, int64_t>> Posted() {
        std::vector<std::pair<int, int64_t>> out;
        for (const TPosted& p : Window.Take())
            out.emplace_back(p.Message, p.WParam);
        return out;
    }

    TTestHost Host{Window};
};

} // namespace skv::test
