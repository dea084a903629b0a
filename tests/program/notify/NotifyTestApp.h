// Shared pieces of the notification tests: the application object, a receiver that keeps
// what was posted to it, and waiting on the event loop with a deadline.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace skv::test {

// The one QCoreApplication of the test binary (C locale, so texts are fixed).
void EnsureApp();

struct TCaught {
    int Type = 0;
    int64_t WParam = 0;
    int64_t LParam = 0;
    QString Text;
    // Message boxes only.
    QString Caption;
    bool Beep = false;
    int32_t DiagramId = 0;
    uint64_t ConditionNumber = 0;
    uint64_t Ticket = 0;
    int32_t OwnerDiagramId = 0;
};

// Stands in for the main window.
class TEventCatcher : public QObject {
public:
    std::vector<TCaught> Events;
    int Count(int type) const;
    const TCaught* Last(int type) const;

protected:
    bool event(QEvent* e) override;
};

// Runs the event loop until `done` holds or `timeoutMs` passes; gives `done()`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

} // namespace skv::test
