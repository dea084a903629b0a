// What a diagram window asks of the main window: the receiver of its messages, bringing the
// main window forward, the program's exit state, disabling a diagram the user closed, and the
// boxes it shows. Tests install their own host.
#pragma once

#include <QPointer>
#include <QString>

class QObject;

namespace skv {

class TDiagram;
class TCtrlForm;

class TDiagWinHost {
public:
    virtual ~TDiagWinHost() = default;

    // The receiver of the messages the window's menu posts.
    virtual QObject* MainWindow() const = 0;
    // Shows the main window in front before a message asks it for something.
    virtual void BringMainForward() {}
    // The program is exiting: windows close without asking.
    virtual bool MainExiting() const { return false; }
    // "Exit": the main window closes, which ends the program.
    virtual void CloseMainWindow();
    // The user closed a diagram's window: the diagram stops (its pending statistics are
    // written first) and the main window's list shows it unchecked.
    virtual void DiagramClosedByUser(TDiagram& diagram);
    // A press on a diagram window: the main window's open dialogs come forward.
    virtual void BringDialogsForward() {}
    // Help "Contents".
    virtual void ShowHelp();
    // A yes/no question box captioned "Skyvane"; true unless the answer is No.
    virtual bool AskYesNo(const QString& text);
    // The click-through warning, modal; true when it ends with OK. `alwaysShow` takes the
    // state of its check box.
    virtual bool ConfirmClickThrough(bool& alwaysShow);
};

// The host of the main window's stand-in: messages go to `main`.
class TMainWindowHost : public TDiagWinHost {
public:
    explicit TMainWindowHost(QObject* main) : FMain(main) {}
    QObject* MainWindow() const override { return FMain.data(); }
    void BringMainForward() override;
    bool MainExiting() const override { return Exiting; }

    bool Exiting = false;

private:
    QPointer<QObject> FMain;
};

// The host every diagram window uses; none until the program (or a test) sets one.
TDiagWinHost* DiagWinHost();
void SetDiagWinHost(TDiagWinHost* host);

} // namespace skv
