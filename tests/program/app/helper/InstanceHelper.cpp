// A stand-in first instance for the two-process tests.
//   first: claims the instance like the program does, prints "listening", then prints the
//          first message it receives as "received <message> <wParam> <lParam>" and ends.
//   hung:  holds the instance lock and a listening socket that never accepts, prints
//          "listening" and waits to be killed.
#include "program/platform/PostedEvents.h"
#include "program/platform/SingleInstance.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class TPrinter : public QObject {
public:
    bool event(QEvent* e) override {
        if (auto* m = dynamic_cast<skv::TPostedEvent*>(e)) {
            std::printf("received %d %lld %lld\n", m->Message, static_cast<long long>(m->WParam),
                        static_cast<long long>(m->LParam));
            std::fflush(stdout);
            QCoreApplication::quit();
            return true;
        }
        return QObject::event(e);
    }
};

int First(QCoreApplication& app) {
    skv::TInstanceGuard guard;
    if (guard.Claim(std::chrono::milliseconds(1000)) != skv::TInstanceState::First ||
        !guard.Server()) {
        std::printf("not-first\n");
        return 3;
    }
    TPrinter printer;
    guard.Server()->SetReceiver(&printer);
    std::printf("listening\n");
    std::fflush(stdout);
    return app.exec();
}

int Hung() {
    skv::TProcessLock lock;
    if (lock.TryAcquire(skv::TInstanceGuard::LockFile()) != skv::TProcessLock::TResult::Acquired)
        return 3;
    const auto path = skv::TInstanceGuard::SocketFile();
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        return 4;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "first") == 0)
        return First(app);
    if (argc == 2 && std::strcmp(argv[1], "hung") == 0)
        return Hung();
    return 2;
}
