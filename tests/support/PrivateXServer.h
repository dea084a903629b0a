// A private X server for tests that need one (global key grabs): Xvfb on a display number it
// picks itself. No display when Xvfb is not installed; tests then skip.
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace skv {

class TPrivateXServer {
public:
    TPrivateXServer() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        FProcess.setProgram(xvfb);
        FProcess.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        FProcess.start();
        // The server writes its display number once it accepts clients.
        if (!FProcess.waitForStarted(5000))
            return;
        while (!FProcess.canReadLine() && FProcess.waitForReadyRead(5000)) {
        }
        const QByteArray line = FProcess.readLine().trimmed();
        if (!line.isEmpty())
            Display = QStringLiteral(":") + QString::fromLatin1(line);
    }
    ~TPrivateXServer() {
        FProcess.terminate();
        FProcess.waitForFinished(5000);
    }
    QString Display;

private:
    QProcess FProcess;
};

} // namespace skv
