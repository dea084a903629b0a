// The main window's side of notifications: starts one delivery thread per fired condition
// (at most one per condition), writes event-log records on its own thread and learns when
// a delivery is over. Lives on the user-interface thread.
#pragma once

#include "program/conditions/Condition.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/NtfSettings.h"
#include "program/platform/PostedEvents.h"

#include <QObject>
#include <functional>
#include <set>

namespace skv {

class TNotifier : public QObject {
    Q_OBJECT
public:
    // Finds a condition by its diagram's identifier and its number; nullptr when either is
    // gone. Called on the user-interface thread only.
    using TFinder = std::function<TCondition*(int32_t diagramId, uint64_t number)>;
    using TSettingsSource = std::function<TNtfSettings()>;

    TNotifier(QObject* mainWindow, TFinder finder,
              TSettingsSource settings = &TNtfSettings::Current, QObject* parent = nullptr);
    // Waits for running delivery threads; they are bounded by their time-outs.
    ~TNotifier() override;

    // WM_NOTIFY_CONDITION: starts the delivery for the condition the event names, unless the
    // condition is gone or a delivery of it still runs. `ownerDiagramId` is the diagram
    // whose window owns a message box (0: the main window). True when a delivery started.
    bool NotifyCondition(const TPostedEvent& event, int32_t ownerDiagramId = 0);

    // WM_WRITE_EVENTLOG: the record goes to the system log (not on the 9x profile).
    bool WriteEventLog(const TPostedEvent& event);

    // The main window closed the box of a TNotifyBoxEvent.
    void MessageBoxClosed(const TNotifyBoxEvent& event);

    // Delivery threads that have not finished yet.
    int RunningThreads() const { return int(FThreads.size()); }

signals:
    // A delivery is over (its thread finished and its box, if any, closed).
    void DeliveryEnded(qint32 diagramId, quint64 conditionNumber);

private:
    QObject* FMainWindow;
    TFinder FFinder;
    TSettingsSource FSettings;
    uint64_t FLastTicket = 0;
    std::set<TExecNtf*> FThreads;

    void ThreadFinished(TExecNtf* thread);
    void EndDelivery(int32_t diagramId, uint64_t number, uint64_t ticket);
};

} // namespace skv
