// The desktop's notification bubble: org.freedesktop.Notifications on the session bus.
#pragma once

#include <QString>

#include <cstdint>

namespace skv {

struct TDesktopResult {
    bool Ok = false;
    uint32_t Id = 0; // the server's number for the bubble
    QString Error;
};

// Shows one bubble from "Skyvane" with the summary and body; blocks until the server answers
// (a few seconds at most). Fails when there is no session bus or no notification server.
// Callable from any thread.
TDesktopResult ShowDesktopNotification(const QString& summary, const QString& body);

} // namespace skv
