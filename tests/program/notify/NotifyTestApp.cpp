#include "tests/program/notify/NotifyTestApp.h"

#include "program/notify/ExecNtf.h"
#include "program/platform/PostedEvents.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLocale>
#include <QTimer>

#include <gtest/gtest.h>

namespace skv::test {
namespace {

// Set only when EnsureApp made the application, so an instance created elsewhere is not deleted
// here.
QCoreApplication* gCreated = nullptr;

class TAppEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete gCreated;
        gCreated = nullptr;
    }
};

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and calls its TearDown after the last test, so the application goes before static objects do.
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TAppEnvironment);

} // namespace

void EnsureApp() {
    // QCoreApplication keeps references to argc and argv, so they must outlive it; hence the
    // statics.
    static int argc = 1;
    static char name[] = "test_notify";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        gCreated = new QCoreApplication(argc, argv);
    QLocale::setDefault(QLocale::c());
}

int TEventCatcher::Count(int type) const {
    int n = 0;
    for (const auto& e : Events)
        n += e.Type == type;
    return n;
}

// Searches from the newest record back. The pointer leads into Events and may dangle once another
// event is caught.
const TCaught* TEventCatcher::Last(int type) const {
    for (auto it = Events.rbegin(); it != Events.rend(); ++it)
        if (it->Type == type)
            return &*it;
    return nullptr;
}

bool TEventCatcher::event(QEvent* e) {
    if (auto* box = dynamic_cast<TNotifyBoxEvent*>(e)) {
        TCaught c;
        c.Type = box->type();
        c.Text = box->Text;
        c.Caption = box->Caption;
        c.Beep = box->Beep;
        c.DiagramId = box->DiagramId;
        c.ConditionNumber = box->ConditionNumber;
        c.Ticket = box->Ticket;
        c.OwnerDiagramId = box->OwnerDiagramId;
        Events.push_back(c);
        return true;
    }
    if (auto* posted = dynamic_cast<TPostedEvent*>(e)) {
        TCaught c;
        // Type holds the message number here, not the Qt event type as it does for boxes.
        c.Type = posted->Message;
        c.WParam = posted->WParam;
        c.LParam = posted->LParam;
        c.Text = posted->Text;
        Events.push_back(c);
        return true;
    }
    return QObject::event(e);
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    // An already true condition returns without touching the event dispatcher.
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Checked whenever the loop has handled what arrived and is about to wait again.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &loop, [&] {
                         if (done())
                             loop.quit();
                     });
    deadline.start(timeoutMs);
    loop.exec();
    // Asked once more, because the loop may have ended through the deadline.
    return done();
}

} // namespace skv::test
