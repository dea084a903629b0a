// One notification on its way out: the delivery thread and what it does for each way.
#pragma once

#include "program/notify/NtfSettings.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>

namespace skv {

// What a delivery is given when it starts; it touches nothing else of the program.
struct TNtfJob {
    int Way = 1;
    QString Text;
    QString WayParam;
    int32_t DiagramId = 0;        // the condition's diagram
    uint64_t ConditionNumber = 0; // the condition (TCondition::Number)
    uint64_t Ticket = 0;          // this delivery
    int32_t OwnerDiagramId = 0;   // window that owns a message box: a diagram's, 0 the main one
    QString Summary;              // the desktop notification's summary line
};

// Posted to the main window when a message box is to be shown: the box of the message-box
// way, or the box that reports a failed e-mail. The delivery is over when the main window
// reports the box closed (TNotifier::MessageBoxClosed).
class TNotifyBoxEvent : public QEvent {
public:
    static QEvent::Type EventType();
    TNotifyBoxEvent(const TNtfJob& job, QString text, QString caption, bool beep);

    const int32_t DiagramId;
    const uint64_t ConditionNumber;
    const uint64_t Ticket;
    const int32_t OwnerDiagramId;
    const QString Text;
    const QString Caption;
    const bool Beep; // sound the warning before showing the box
};

// The box text after a failed e-mail or page.
QString MailFailureText(const QString& text);

struct TDeliveryOutcome {
    bool BoxPosted = false; // a TNotifyBoxEvent went to the main window
    bool Ok = false;
    QString Error;
};

// Runs one delivery on the calling thread. Message boxes and event-log records are posted to
// `mainWindow` (WM_WRITE_EVENTLOG carries the text); everything else happens here.
TDeliveryOutcome Deliver(const TNtfJob& job, const TNtfSettings& settings, QObject* mainWindow);

// The delivery thread.
class TExecNtf : public QThread {
    Q_OBJECT
public:
    TExecNtf(TNtfJob job, TNtfSettings settings, QObject* mainWindow);

    const TNtfJob& Job() const { return FJob; }
    // Valid once the thread has finished.
    const TDeliveryOutcome& Outcome() const { return FOutcome; }

protected:
    void run() override;

private:
    const TNtfJob FJob;
    const TNtfSettings FSettings;
    QObject* const FMainWindow;
    TDeliveryOutcome FOutcome;
};

} // namespace skv
