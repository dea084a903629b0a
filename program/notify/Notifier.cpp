/*
 * Turns a fired condition into one delivery thread and follows it until the delivery is over.
 * NotifyCondition writes a fresh ticket into the condition's Delivery, and a nonzero Delivery
 * blocks a second start. EndDelivery clears it, called from ThreadFinished when no box was posted
 * and otherwise from MessageBoxClosed. FThreads holds each started thread until its finished
 * signal has been handled here.
 */
#include "program/notify/Notifier.h"

#include "program/notify/EventLog.h"

namespace skv {

TNotifier::TNotifier(QObject* mainWindow, TFinder finder, TSettingsSource settings, QObject* parent)
    : QObject(parent), FMainWindow(mainWindow), FFinder(std::move(finder)),
      FSettings(std::move(settings)) {}

TNotifier::~TNotifier() {
    // Disconnecting first keeps a late finished signal away from a notifier that is being
    // destroyed. The wait must come before the delete, since destroying a running QThread aborts
    // the program.
    for (TExecNtf* thread : FThreads) {
        thread->disconnect(this);
        thread->wait();
        delete thread;
    }
}

bool TNotifier::NotifyCondition(const TPostedEvent& event, int32_t ownerDiagramId) {
    const auto diagramId = static_cast<int32_t>(event.WParam);
    const auto number = static_cast<uint64_t>(event.LParam);
    TCondition* condition = FFinder ? FFinder(diagramId, number) : nullptr;
    if (!condition || condition->Delivery != 0)
        return false;
    TNtfJob job;
    job.Way = condition->Way;
    job.Text = event.Text;
    job.WayParam = condition->WayParam;
    job.DiagramId = diagramId;
    job.ConditionNumber = number;
    // Counting before use makes the first ticket 1, distinct from the 0 that marks an idle
    // condition.
    job.Ticket = ++FLastTicket;
    job.OwnerDiagramId = condition->Way == nwMessageBox ? ownerDiagramId : 0;

    auto* thread = new TExecNtf(job, FSettings(), FMainWindow);
    // Queued: the thread finishes on its own thread, the bookkeeping happens on ours.
    connect(thread, &QThread::finished, this, [this, thread] { ThreadFinished(thread); });
    FThreads.insert(thread);
    condition->Delivery = job.Ticket;
    thread->start();
    return true;
}

bool TNotifier::WriteEventLog(const TPostedEvent& event) {
    const TNtfSettings settings = FSettings();
    if (settings.Is9x)
        return false;
    return skv::WriteEventLog(event.Text, settings.EventLogPath);
}

void TNotifier::MessageBoxClosed(const TNotifyBoxEvent& event) {
    EndDelivery(event.DiagramId, event.ConditionNumber, event.Ticket);
}

void TNotifier::ThreadFinished(TExecNtf* thread) {
    if (FThreads.erase(thread) == 0)
        return;
    const TNtfJob& job = thread->Job();
    // A delivery that put up a box lasts until the box is closed.
    if (!thread->Outcome().BoxPosted)
        EndDelivery(job.DiagramId, job.ConditionNumber, job.Ticket);
    thread->deleteLater();
}

void TNotifier::EndDelivery(int32_t diagramId, uint64_t number, uint64_t ticket) {
    // The condition is looked up afresh: it may have been removed meanwhile, and then
    // nothing is touched.
    TCondition* condition = FFinder ? FFinder(diagramId, number) : nullptr;
    // Only the delivery that set the ticket may clear it: if Delivery is 5 and ticket 4 ends, the
    // 5 stays. The signal goes out in either case.
    if (condition && condition->Delivery == ticket)
        condition->Delivery = 0;
    emit DeliveryEnded(diagramId, number);
}

} // namespace skv
