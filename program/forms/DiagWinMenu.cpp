// The popup menu of a diagram window.
#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/display/ApplicationRows.h"
#include "program/engine/CountManager.h"
#include "program/forms/CtrlForm.h"
#include "program/forms/DiagWin.h"
#include "program/forms/DiagWinHost.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QActionGroup>
#include <QMenu>
#include <QPointer>
#include <QToolTip>

namespace skv {

namespace {

constexpr int StrResetQuestion = 135;
// Steps 0 to 9 give None and 10 to 90 percent, so a fully invisible window is not offered.
constexpr int TransparencyStep = 10;
constexpr int TransparencySteps = 9;

// The object name is the key by which MenuPopup and the click handlers find the item again, so a
// name changed here must change there too.
QAction* AddItem(QMenu* menu, const char* name, const QString& caption) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

QAction* AddCheckItem(QMenu* menu, const char* name, const QString& caption) {
    QAction* a = AddItem(menu, name, caption);
    a->setCheckable(true);
    return a;
}

QMenu* AddSubmenu(QMenu* menu, const char* name, const QString& caption) {
    QMenu* sub = menu->addMenu(caption);
    sub->setObjectName(QString::fromLatin1(name));
    return sub;
}

// The engine's broadcasts reach every diagram window; without an engine the setting still
// changes and this window follows it.
TCountManager* Engine() {
    return CountManager();
}

} // namespace

// Runs once, from the constructor of a window that is not a preview. Check marks and availability
// are left to MenuPopup, which runs before each opening. The connections have the window as
// receiver or context and end with it.
void TDiagWin::BuildMenu() {
    pmDWindow = new QMenu(this);
    pmDWindow->setObjectName(QStringLiteral("pmDWindow"));
    // Qt menus hide the tooltips of their items by default; here they explain why an item is
    // disabled.
    pmDWindow->setToolTipsVisible(true);
    connect(pmDWindow, &QMenu::aboutToShow, this, &TDiagWin::MenuPopup);

    QMenu* view = AddSubmenu(pmDWindow, "View1", QStringLiteral("&View"));
    connect(AddCheckItem(view, "pmiStayOnTop", QStringLiteral("Stay on &top")), &QAction::triggered,
            this, &TDiagWin::pmiStayOnTopClick);
    connect(AddCheckItem(view, "pmiShowBorders", QStringLiteral("Show &borders")),
            &QAction::triggered, this, &TDiagWin::pmiShowBordersClick);
    QMenu* transp = AddSubmenu(view, "pmiTransp", QStringLiteral("Trans&parency"));
    auto* transpGroup = new QActionGroup(transp);
    for (int step = 0; step <= TransparencySteps; ++step) {
        const int percent = step * TransparencyStep;
        // Step 3 is named N301 and captioned 30 %. The "01" is appended separately because "%101"
        // in one string would be read as placeholder %10 followed by a 1.
        const QString name = step == 0 ? QStringLiteral("N01")
                                       : QStringLiteral("N%1").arg(step) + QStringLiteral("01");
        const QString caption =
            step == 0 ? QStringLiteral("&None") : QStringLiteral("&%1 %").arg(percent);
        QAction* a = AddCheckItem(transp, name.toLatin1().constData(), caption);
        a->setData(percent);
        // The group is exclusive, so choosing one percentage unchecks the one before.
        transpGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, percent] { TransparencyClick(percent); });
    }
    connect(AddCheckItem(view, "miClickThru", QStringLiteral("Click-thro&ugh mode")),
            &QAction::triggered, this, &TDiagWin::miClickThruClick);
    view->addSeparator();
    connect(AddCheckItem(view, "miInput", QStringLiteral("&Input")), &QAction::triggered, this,
            &TDiagWin::miInputClick);
    connect(AddCheckItem(view, "miOutput", QStringLiteral("&Output")), &QAction::triggered, this,
            &TDiagWin::miOutputClick);
    // Left empty here; MenuPopup fills it from the engine's schemes.
    AddSubmenu(view, "miColorScheme", QStringLiteral("&Color scheme"));
    pmDWindow->addSeparator();

    connect(AddItem(pmDWindow, "pmiDWNew", QStringLiteral("&New diagram...")), &QAction::triggered,
            this, [this] { PostToMain(WM_NEW_DIAGRAM); });
    QAction* properties =
        AddItem(pmDWindow, "pmiDWProperties", QStringLiteral("Diagram &Properties..."));
    connect(properties, &QAction::triggered, this, &TDiagWin::OpenProperties);
    // Marks the same action that a double click on the window performs.
    pmDWindow->setDefaultAction(properties);
    connect(AddItem(pmDWindow, "pmiReset", QStringLiteral("&Reset counters")), &QAction::triggered,
            this, &TDiagWin::pmiResetClick);
    connect(AddItem(pmDWindow, "pmiDWHide", QStringLiteral("&Hide Diagram")), &QAction::triggered,
            this, &TDiagWin::pmiDWHideClick);
    pmDWindow->addSeparator();
    // The one item that brings the main window forward before posting.
    connect(AddItem(pmDWindow, "pmiDWSettings", QStringLiteral("&Settings...")),
            &QAction::triggered, this, [this] { PostToMain(WM_SHOW_SETTINGS, 0, true); });
    // The diagram is looked up at the click, as closing clears it; 0 is sent without one.
    connect(AddItem(pmDWindow, "miStats", QStringLiteral("View s&tatistics...")),
            &QAction::triggered, this,
            [this] { PostToMain(WM_SHOW_STATISTICS, Diagram ? Diagram->ID : 0); });
    connect(AddItem(pmDWindow, "miConnections", QStringLiteral("Active &connections...")),
            &QAction::triggered, this, [this] { PostToMain(WM_SHOW_CONNECTIONS); });
    connect(AddItem(pmDWindow, "miApplications", QStringLiteral("A&pplications...")),
            &QAction::triggered, this, [this] { PostToMain(WM_SHOW_APPLICATIONS); });
    connect(AddItem(pmDWindow, "Help1", QStringLiteral("&Help contents")), &QAction::triggered,
            this, [this] {
                // The host is asked for at the click, not when the menu is built, because it can
                // be replaced in between.
                if (TDiagWinHost* host = Host())
                    host->ShowHelp();
            });
    connect(AddItem(pmDWindow, "pmiDWAbout", QStringLiteral("&About Skyvane...")),
            &QAction::triggered, this, [this] { PostToMain(WM_SHOW_ABOUT); });
    pmDWindow->addSeparator();
    connect(AddItem(pmDWindow, "pmiDWExit", QStringLiteral("E&xit")), &QAction::triggered, this,
            [this] {
                if (TDiagWinHost* host = Host())
                    host->CloseMainWindow();
            });
}

// popup() returns at once and the choice arrives later through the items' signals. A preview has
// no menu and ignores the call.
void TDiagWin::PopupMenu(QPoint at) {
    if (pmDWindow)
        pmDWindow->popup(at);
}

// The items follow the settings and the diagram each time the menu opens.
void TDiagWin::MenuPopup() {
    QToolTip::hideText();
    const TDataRec& rec = DataRec();
    // The result is used without a null test, so each name asked for below has to exist in
    // BuildMenu.
    auto item = [this](const char* name) { return findChild<QAction*>(QString::fromLatin1(name)); };
    item("pmiStayOnTop")->setChecked(rec.AlwaysOnTop);
    item("pmiShowBorders")->setChecked(rec.ShowBorders);
    item("miClickThru")->setChecked(rec.ClickThru);
    item("miClickThru")->setVisible(OsProfile().IsXPPlus);
    QMenu* transp = findChild<QMenu*>(QStringLiteral("pmiTransp"));
    transp->menuAction()->setVisible(OsProfile().Is2000Plus);
    // A setting between the steps, such as 25, leaves every percentage unchecked.
    for (QAction* a : transp->actions())
        a->setChecked(a->data().toInt() == rec.Transparency);
    if (Diagram) {
        item("miInput")->setChecked(Diagram->ShowInput);
        item("miOutput")->setChecked(Diagram->ShowOutput);
    }
    const TCountManager* engine = Engine();
    // The null test comes first because this also runs without an engine. If any of the conditions
    // fails, the item is disabled and its tooltip gives the reason.
    const bool connections = engine && engine->DriverMode && engine->GetSocketProcessing();
    item("miConnections")->setEnabled(connections);
    item("miConnections")
        ->setToolTip(connections
                         ? QString()
                         : QStringLiteral("Needs the Sievra® engine with socket processing"));
    // The text doubles as the state: empty means available, anything else is the reason shown.
    const QString applicationsWhyNot = ApplicationsUnavailableText(engine);
    item("miApplications")->setEnabled(applicationsWhyNot.isEmpty());
    item("miApplications")->setToolTip(applicationsWhyNot);

    QMenu* schemes = findChild<QMenu*>(QStringLiteral("miColorScheme"));
    // Rebuilt at each opening, so the list matches the engine's current schemes. Without an
    // engine, schemes or a diagram the submenu stays empty.
    schemes->clear();
    if (!engine || !engine->ColorSchemes || !Diagram)
        return;
    auto* group = new QActionGroup(schemes);
    for (int i = 0; i < engine->ColorSchemes->Count(); ++i) {
        const QString name = engine->ColorSchemes->Items(i).Name;
        QAction* a = schemes->addAction(name);
        a->setCheckable(true);
        a->setChecked(name == Diagram->ColorScheme);
        group->addAction(a);
        // Holds the name and not the index, which could point to another scheme if the list
        // changes.
        connect(a, &QAction::triggered, this, [this, name] { SchemeClick(name); });
    }
}

// The new value comes from the settings, not from the check mark, which Qt has already flipped.
// With an engine the change is left to it; otherwise it is stored and applied here.
void TDiagWin::pmiStayOnTopClick() {
    const bool on = !DataRec().AlwaysOnTop;
    if (TCountManager* engine = Engine()) {
        engine->SetStayOnTop(on, false);
        return;
    }
    DataRec().AlwaysOnTop = on;
    ApplyStayOnTop(on);
}

void TDiagWin::pmiShowBordersClick() {
    const bool on = !DataRec().ShowBorders;
    if (TCountManager* engine = Engine()) {
        engine->SetShowBorders(on);
        return;
    }
    DataRec().ShowBorders = on;
    ApplyBorders(on);
}

void TDiagWin::TransparencyClick(int percent) {
    if (TCountManager* engine = Engine()) {
        engine->SetTransparency(percent);
        return;
    }
    DataRec().Transparency = static_cast<int16_t>(percent);
    ApplyTransparency(percent);
}

namespace {

// Used both to switch the mode and to take it back when the warning is declined.
void SetClickThrough(TDiagWin& w, bool on) {
    if (TCountManager* engine = Engine()) {
        engine->SetClickThrough(on);
        return;
    }
    DataRec().ClickThru = on;
    w.ApplyClickThrough(on);
}

} // namespace

// The mode is switched on first and the warning shown afterwards, so declining has to switch it
// off again. The warning appears only when switching on, with the setting enabled and a host
// present.
void TDiagWin::miClickThruClick() {
    const bool on = !DataRec().ClickThru;
    // The modal warning runs its own event loop, in which this window can be deleted; self turns
    // null then.
    QPointer<TDiagWin> self(this);
    SetClickThrough(*this, on);
    TDiagWinHost* host = Host();
    if (!on || !DataRec().ConfirmClickThru || !host)
        return;
    bool alwaysShow = true;
    const bool ok = host->ConfirmClickThrough(alwaysShow);
    if (!ok && self)
        SetClickThrough(*self, false);
    // Touches only the settings, so it works even if the window is gone. The box counts after a
    // cancel as well.
    DataRec().ConfirmClickThru = alwaysShow;
}

// At least one direction stays visible: with only input shown, switching it off turns output on.
void TDiagWin::miInputClick() {
    if (!Diagram)
        return;
    Diagram->ShowInput = !Diagram->ShowInput;
    if (!Diagram->ShowInput && !Diagram->ShowOutput) {
        Diagram->ShowOutput = true;
        // Set by hand, since MenuPopup updates the marks only when the menu opens.
        findChild<QAction*>(QStringLiteral("miOutput"))->setChecked(true);
    }
    Invalidate();
}

// The mirror of miInputClick: switching off output as the last direction brings input back.
void TDiagWin::miOutputClick() {
    if (!Diagram)
        return;
    Diagram->ShowOutput = !Diagram->ShowOutput;
    if (!Diagram->ShowInput && !Diagram->ShowOutput) {
        Diagram->ShowInput = true;
        findChild<QAction*>(QStringLiteral("miInput"))->setChecked(true);
    }
    Invalidate();
}

void TDiagWin::SchemeClick(const QString& name) {
    if (!Diagram)
        return;
    Diagram->SetColorScheme(name);
    // The square keeps a drawn picture in the old colours, which Invalidate on this window does
    // not renew.
    if (CtrlForm)
        CtrlForm->ColorsChanged();
    Invalidate();
}

void TDiagWin::pmiResetClick() {
    TDiagWinHost* host = Host();
    if (!Diagram || !host)
        return;
    QPointer<TDiagWin> self(this);
    const bool yes = host->AskYesNo(LoadStr(StrResetQuestion));
    // The window may have gone while the question was open. self is tested first, since Diagram is
    // a member; a null Diagram means closed but not yet deleted.
    if (!yes || !self || !Diagram)
        return;
    Diagram->ResetTotals();
    Invalidate();
}

// CloseReason stays crUser, so unless the session or program is ending, an accepted close also
// reports the diagram to the host as closed by the user.
void TDiagWin::pmiDWHideClick() {
    HideRequested = true;
    close();
}

} // namespace skv
