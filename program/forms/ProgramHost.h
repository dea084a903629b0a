// What the start-up sequence and the main window ask of the program around them. The program's
// wiring (the app) implements it; tests record it.
#pragma once

#include "program/foundation/StartState.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>

namespace skv {

// What the start-up sequence asks of the rest of the program. Parts that do not exist yet
// keep the neutral defaults.
class TStartupHost {
public:
    virtual ~TStartupHost() = default;

    // A string-table entry, "%s" filled from `args`.
    virtual QString Text(int index, const QStringList& args = {}) = 0;
    virtual void ShowWarning(const QString& caption, const QString& text) = 0;
    virtual bool LoadLanguage(const std::filesystem::path& /*folder*/, const QString& /*file*/) {
        return false;
    }

    // Setup and removal.
    virtual bool IsSetupMode() { return false; }
    virtual void RunSetup(const TProductInfo&) {}
    // Asks the user and closes a running instance; false ends the program.
    virtual bool ConfirmUninstall(const TProductInfo&) { return false; }
    virtual void RunUninstall(const TProductInfo&) {}
    // "/suicide": removes the program's own files.
    virtual void RemoveProgram() = 0;

    virtual void ShowSplash() {}
    virtual void InitApplication() {}

    // The count manager: false when it cannot be created (it has shown its own message).
    virtual bool CreateCountManager(bool /*useDriver*/) { return true; }
    virtual bool CountManagerDriverMode() { return false; }
    // A termination signal arrived during start-up (signals still pending are taken in first);
    // start-up then ends in order instead of going on.
    virtual bool TerminationRequested() { return false; }

    // The main window: the receiver of the program's messages.
    virtual QObject* CreateMainWindow() = 0;
    virtual void CreateStatistics() {}
    virtual void TranslateMainWindow() {}
    virtual int RunMessageLoop() = 0;

    // Closing, in the main window's order.
    virtual void SaveAll() {} // colour schemes and diagram list
    virtual void MarkDiagramListClosing() {}
    virtual void FinishStatistics() {}
    virtual void DestroyCountManager() {}
    // A tray double click or a second start: show the main window.
    virtual void ShowMainWindow() {}
    virtual void CloseSplash() {}

    // Exit.
    virtual void RequestReboot() {}
};

} // namespace skv
