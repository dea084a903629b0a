// The main window's place as the receiver of the program's messages and the owner of the
// closing order, until the settings window takes it over: a second start's
// tray double click, the once-a-minute save, the close request, and the end of the session or
// a termination signal, which close the program in order without asking.
#pragma once

#include "program/forms/ProgramHost.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>

#include <functional>

class QSessionManager;

namespace skv {

class TPostedEvent;
class TTerminationSignals;

class TStartupMainWindow : public QObject {
    Q_OBJECT
public:
    explicit TStartupMainWindow(TStartupHost& host, QObject* parent = nullptr);
    ~TStartupMainWindow() override;

    // While busy (the main window's first show) the engine's tick waits.
    void SetBusy(bool busy) { FBusy = busy; }
    bool Busy() const { return FBusy; }
    // Runs first when closing starts: the main window takes down what it shows.
    void SetBeforeClose(std::function<void()> step) { FBeforeClose = std::move(step); }

    // Termination signals, the session's save request and the application's quit all end in
    // the closing order below.
    void AttachToSession();

    // Saves what the session end must not lose, without closing.
    void SaveForSessionEnd();
    // The closing order: with `endSession` the settings and diagrams are saved first and the
    // diagram list is told that the program is ending; then the diagrams, the statistics and
    // the settings are saved, the count manager goes and the message loop ends. Runs once.
    void Close(bool endSession);
    bool Closed() const { return FClosed; }

    // A handler another part of the program installs for one of its messages (the refresh
    // of a diagram after its interval, ...); it runs instead of the stand-in's own handling.
    using TMessageHandler = std::function<void(const TPostedEvent&)>;
    void SetMessageHandler(int message, TMessageHandler handler);

protected:
    bool event(QEvent* e) override;

private:
    void SplashTick();

    TStartupHost& FHost;
    bool FClosed = false;
    bool FBusy = false;
    std::function<void()> FBeforeClose;
    QTimer FSplashTimer;
    int FSplashTicks = 0;
    TTerminationSignals* FSignals = nullptr;
    std::map<int, TMessageHandler> FHandlers;
};

} // namespace skv
