#include "program/app/WindowFactories.h"

#include "program/diagrams/ColorSchemes.h"
#include "program/filters/FilterSettings.h"
#include "program/forms/AboutBox.h"
#include "program/forms/ColorSchemeDialogs.h"
#include "program/forms/ConditionDialog.h"
#include "program/forms/Connections.h"
#include "program/forms/FilterDialogs.h"
#include "program/forms/InstallDialog.h"
#include "program/forms/LanguageTemplate.h"
#include "program/forms/MainForm.h"
#include "program/forms/PeriodDialog.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/PropDialog.h"
#include "program/forms/StatView.h"
#include "program/foundation/Trace.h"

namespace skv {

namespace {

// The host of a main window made only for the language template.
class TTemplateHost final : public TStartupHost {
public:
    QString Text(int, const QStringList&) override { return {}; }
    void ShowWarning(const QString&, const QString&) override {}
    void RemoveProgram() override {}
    QObject* CreateMainWindow() override { return nullptr; }
    int RunMessageLoop() override { return 0; }
};

} // namespace

bool WriteAboutTemplate() {
    RegisterShellWindowFactories();
    const bool ok = WriteLanguageTemplate(QStringLiteral("skv2_en.int"), DefaultTemplateSkipList());
    Trace(ok ? QStringLiteral("Language template written")
             : QStringLiteral("Language template not written"));
    return ok;
}

void RegisterShellWindowFactories() {
    RegisterWindowFactory(QStringLiteral("dlgAbout"), [] { return new TdlgAbout; });
    RegisterWindowFactory(QStringLiteral("MainForm"), []() -> QWidget* {
        static TTemplateHost host;
        TMainFormEnv env;
        env.UseTray = false;
        return new TMainForm(host, env);
    });
    RegisterWindowFactory(QStringLiteral("frmPeriod"), [] { return new TfrmPeriod; });
    RegisterWindowFactory(QStringLiteral("frmStatView"), []() -> QWidget* {
        return TfrmStatView::Instance() ? nullptr : new TfrmStatView(TStatViewEnv{});
    });
    // The dialogs of the properties dialog, so translators see their captions too.
    RegisterWindowFactory(QStringLiteral("dlgCondition"), [] { return new TdlgCondition; });
    RegisterWindowFactory(QStringLiteral("frmSMTP"), [] { return new TfrmSMTP; });
    RegisterWindowFactory(QStringLiteral("frmFilter"), [] { return new TfrmFilter(true); });
    RegisterWindowFactory(QStringLiteral("frmFilterList"), []() -> QWidget* {
        static TFilterSettings filter;
        return new TfrmFilterList(filter, TFilterListEnv{});
    });
    // Without lists: made only for its captions, it lists and refreshes nothing.
    RegisterWindowFactory(QStringLiteral("frmConnections"),
                          [] { return new TfrmConnections(TConnectionsEnv{}); });
    // The properties dialog with its colour scheme list and editor, and the setup wizard:
    // made without an engine, a stored scheme file or an installation, for their captions.
    RegisterWindowFactory(QStringLiteral("dlgProp"), [] { return new TdlgProp(nullptr); });
    RegisterWindowFactory(QStringLiteral("frmColorShList"), []() -> QWidget* {
        static TColorSchemes schemes(QStringLiteral("/nonexistent/skv-template/schemes.dat"));
        return new TfrmColorShList(schemes);
    });
    RegisterWindowFactory(QStringLiteral("frmColorSch"), []() -> QWidget* {
        static TColorSchemes schemes(QStringLiteral("/nonexistent/skv-template/schemes.dat"));
        return new TfrmColorSch(schemes.Items(0));
    });
    RegisterWindowFactory(QStringLiteral("dlgInstall"),
                          [] { return new TdlgInstall(TInstallDialogEnv{}); });
}

} // namespace skv
