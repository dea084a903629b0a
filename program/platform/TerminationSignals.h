// Process signals and the service manager. SIGTERM and SIGINT become a Qt signal on the main
// thread through a self-pipe; the handler itself only writes one byte.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace skv {

class TTerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for SIGTERM and SIGINT; the previous ones come back on destruction.
    explicit TTerminationSignals(QObject* parent = nullptr);
    ~TTerminationSignals() override;

signals:
    void Requested(int signalNumber);

private:
    void Drain();
    std::unique_ptr<QSocketNotifier> FNotifier;
};

// Tells a service manager that waits for it (NOTIFY_SOCKET) about the program's state,
// for example "READY=1" once the message loop runs and "STOPPING=1" when closing.
// Does nothing when no one waits.
void NotifyServiceManager(const char* state);

} // namespace skv
