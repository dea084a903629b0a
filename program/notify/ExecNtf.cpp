/*
 * Carries out one notification according to its way and reports the result as a TDeliveryOutcome.
 * TExecNtf holds its own copies of the job and settings and calls Deliver on its thread, so later
 * changes to the originals do not reach it. Whatever needs the main window is posted to it as an
 * event; sounds, mail, network messages, programs and desktop bubbles are handled on the calling
 * thread.
 */
#include "program/notify/ExecNtf.h"

#include "program/conditions/Condition.h"
#include "program/conditions/Quota.h"
#include "program/foundation/StringTable.h"
#include "program/notify/DesktopNotification.h"
#include "program/notify/NetMessage.h"
#include "program/notify/SmtpMail.h"
#include "program/notify/Spawn.h"
#include "program/platform/PostedEvents.h"

namespace skv {

namespace {

constexpr int StrSmtpNotSet = 193;
constexpr int StrSmtpAdjust = 194;

// Ok and BoxPosted are independent: a box that reports a failure is posted with `ok` false, so the
// outcome can say both that the delivery failed and that a box is on its way.
TDeliveryOutcome PostBox(const TNtfJob& job, QObject* mainWindow, QString text, QString caption,
                         bool beep, bool ok, QString error = {}) {
    TDeliveryOutcome outcome;
    outcome.Ok = ok;
    outcome.Error = std::move(error);
    if (mainWindow) {
        // The event queue takes ownership of the event and deletes it once it is handled.
        QCoreApplication::postEvent(
            mainWindow, new TNotifyBoxEvent(job, std::move(text), std::move(caption), beep));
        outcome.BoxPosted = true;
    }
    return outcome;
}

TDeliveryOutcome Mail(const TNtfJob& job, const QString& recipient, const TNtfSettings& settings,
                      QObject* mainWindow) {
    const TMailResult sent = SendNotificationMail(recipient, job.Text, settings);
    if (sent.Ok)
        return {false, true, {}};
    // A failed mail turns into a box with the warning sound, still carrying the job's text so that
    // the notification is not lost.
    return PostBox(job, mainWindow, MailFailureText(job.Text), QStringLiteral("Skyvane"), true,
                   false, sent.Error);
}

TDeliveryOutcome Result(bool ok, QString error = {}) {
    return {false, ok, std::move(error)};
}

} // namespace

QEvent::Type TNotifyBoxEvent::EventType() {
    // The type number is registered once, on first use; the static keeps it the same for the
    // sender and the receiver.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

TNotifyBoxEvent::TNotifyBoxEvent(const TNtfJob& job, QString text, QString caption, bool beep)
    : QEvent(EventType()), DiagramId(job.DiagramId), ConditionNumber(job.ConditionNumber),
      Ticket(job.Ticket), OwnerDiagramId(job.OwnerDiagramId), Text(std::move(text)),
      Caption(std::move(caption)), Beep(beep) {}

QString MailFailureText(const QString& text) {
    return text + QStringLiteral("\r\n\r\n* ") + LoadStr(StrSmtpNotSet) + QStringLiteral("\r\n* ") +
           LoadStr(StrSmtpAdjust);
}

// Without a main window, the message-box way still returns Ok true but leaves BoxPosted false, so
// a caller that waits for the box to close must look at BoxPosted.
TDeliveryOutcome Deliver(const TNtfJob& job, const TNtfSettings& settings, QObject* mainWindow) {
    switch (job.Way) {
    case nwSound:
        return Result(PlaySoundFile(job.WayParam, settings));
    case nwMessageBox:
        return PostBox(job, mainWindow, job.Text, job.WayParam, false, true);
    case nwEMail:
        return Mail(job, job.WayParam.trimmed(), settings, mainWindow);
    // A page is a mail to the pager number at the pager domain: " 555 " is trimmed and becomes
    // "555@" plus the domain.
    case nwPager:
        return Mail(job, job.WayParam.trimmed() + u'@' + settings.PagerDomain, settings,
                    mainWindow);
    case nwNetSend: {
        const TNetResult sent = SendNetworkMessage(job.WayParam, job.Text, settings);
        return Result(sent.Ok, sent.Error);
    }
    // Ok tells only that the record was posted, not that it has been written to the log.
    case nwEventLog:
        return Result(PostMessage(mainWindow, WM_WRITE_EVENTLOG, 0, 0, job.Text));
    case nwExecute:
        return Result(StartProgram(job.WayParam));
    case kWayDesktop: {
        const QString summary = job.Summary.isEmpty() ? QStringLiteral("Skyvane") : job.Summary;
        const TDesktopResult shown = ShowDesktopNotification(summary, job.Text);
        if (shown.Ok)
            return Result(true);
        // Without a notification server the text still reaches the user, in a box.
        return PostBox(job, mainWindow, summary + QStringLiteral("\r\n\r\n") + job.Text,
                       QStringLiteral("Skyvane"), false, false, shown.Error);
    }
    default:
        return Result(false);
    }
}

TExecNtf::TExecNtf(TNtfJob job, TNtfSettings settings, QObject* mainWindow)
    : FJob(std::move(job)), FSettings(std::move(settings)), FMainWindow(mainWindow) {}

void TExecNtf::run() {
    // The outcome is written here without a lock, which is why other threads may read it only
    // after the thread has finished.
    FOutcome = Deliver(FJob, FSettings, FMainWindow);
}

} // namespace skv
