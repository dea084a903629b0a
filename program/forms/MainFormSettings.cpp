/*
 * Builds the settings page and, on OK, carries the form's controls into the record behind
 * DataRec() and the objects reached through FEnv. btnOkClick calls ApplySettings first and redraws
 * or hides the window only when that succeeds. ApplySettings reads controls of several pages, such
 * as cbSockets from BuildStatsPage, and compares old values with new ones before overwriting them.
 * A language choice does not wait for OK: it takes effect at once and LanguageChanged rebuilds the
 * texts.
 */
#include "program/forms/MainForm.h"
#include "program/forms/MainFormParts.h"

#include "program/forms/BrowseFolder.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/CountManager.h"
#include "program/forms/AboutBox.h"
#include "program/forms/HotKey.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/LanguageList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/foundation/Trace.h"
#include "program/notify/DiagramConditions.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/Notifier.h"
#include "program/platform/Clock.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace skv {

using namespace mainform;

// Both combo boxes are created empty here, and no check box gets its saved state. The item data of
// cbLang must hold the string that ChangeLanguage takes.
QWidget* TMainForm::BuildSettingsPage() {
    auto* page = Named(new QWidget, "tsSettings");
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(SectionHeader(page, "lblLanguage", QStringLiteral("Language ")));
    cbLang = Named(new QComboBox(page), "cbLang");
    layout->addWidget(cbLang);
    layout->addLayout(SectionHeader(page, "lblProgram", QStringLiteral("Program ")));
    cbStartUp = Named(new QCheckBox(QStringLiteral("&Load at startup"), page), "cbStartUp");
    cbHideOnStart =
        Named(new QCheckBox(QStringLiteral("&Hide in system tray when the program starts"), page),
              "cbHideOnStart");
    cbDisplaySplash =
        Named(new QCheckBox(QStringLiteral("&Display splash screen"), page), "cbDisplaySplash");
    cbCloseConfirm =
        Named(new QCheckBox(QStringLiteral("Confirm &closing program"), page), "cbCloseConfirm");
    for (QWidget* w :
         {static_cast<QWidget*>(cbStartUp), static_cast<QWidget*>(cbHideOnStart),
          static_cast<QWidget*>(cbDisplaySplash), static_cast<QWidget*>(cbCloseConfirm)})
        layout->addWidget(w);
    layout->addLayout(SectionHeader(page, "lblUnitsSection", QStringLiteral("Units ")));
    cbUnits = Named(new QComboBox(page), "cbUnits");
    cbUnits->setToolTip(QStringLiteral("How figures are written in diagram windows, tray hints, "
                                       "the statistics viewer and the connections window"));
    layout->addWidget(cbUnits);
    layout->addStretch();
    // QComboBox::activated fires on a user's choice only, so filling the list or selecting an
    // entry from code changes no language.
    connect(cbLang, &QComboBox::activated, this, [this](int index) {
        QString current = DataRec().CurrentLanguage;
        if (ChangeLanguage(ProgramFolder(), cbLang->itemData(index).toString(), current)) {
            // Stored before the two calls below, so that whatever they run already finds the new
            // language in the record.
            DataRec().CurrentLanguage = current;
            ApplyLanguage();
            LanguageChanged();
        }
        DataRec().CurrentLanguage = current;
    });
    return page;
}

void TMainForm::LanguageChanged() {
    RetranslateTables();
    for (int i = 0; FEnv.List && i < FEnv.List->Count(); ++i) {
        TDiagram& d = FEnv.List->Items(i);
        // A negative position means the interval is not in the table; such a diagram keeps the
        // caption it has.
        if (const int position = IndexOfInterval(d.TimeInterval); position >= 0)
            d.IntervalCaption = GetInterval(position).Caption;
    }
    RebuildChoiceLists();
    FillDiagramList();
    // The page has not changed; calling the page handler again refreshes the current page in the
    // new language.
    PageChanged(pcMain->currentIndex());
    // Text panels and hints show interval captions and unit names.
    if (FEnv.RedrawAll)
        FEnv.RedrawAll();
}

// ---- OK and the settings ---------------------------------------------------------------------

void TMainForm::btnOkClick() {
    // After a refusal FDisplayChanged stays set. The record may already hold the new display
    // values, so the next OK would find no difference; the flag from the first attempt still
    // brings the redraw.
    if (!ApplySettings())
        return;
    if (FDisplayChanged) {
        FDisplayChanged = false;
        if (FEnv.RedrawAll)
            FEnv.RedrawAll();
        PostToStatViewer(WM_REFRESHDATA, 1);
    }
    // ApplySettings also returns true after it has asked for the program to close, and a closing
    // window must not be parked or hidden.
    if (FClosingDown)
        return;
    FParked = true;
    if (!EnsureDialogsVisible())
        HideToTray();
}

// Returns false when the window has to stay open: the statistics folder was not settled, or no
// diagram is enabled and the user declined to exit. Steps done before that keep their effect.
bool TMainForm::ApplySettings() {
    TDataRec& r = DataRec();
    // 1. The autostart entry.
    if (cbStartUp->isChecked() && (!r.AddToStartUp || !RunEntryExists()))
        AddRunEntry();
    else if (!cbStartUp->isChecked() && r.AddToStartUp)
        RemoveRunEntry();
    // Must follow the tests above, which need the old value. They also add the entry when the
    // setting was already on but the entry has disappeared.
    r.AddToStartUp = cbStartUp->isChecked();
    // 2.
    r.HideOnStart = cbHideOnStart->isChecked();
    r.ConfirmClose = cbCloseConfirm->isChecked();
    // 3. Display settings.
    const bool rightToLeft = cbDirection->currentIndex() == 1;
    // currentIndex() is -1 when nothing is selected; std::max turns that into 0, the first choice.
    const auto showIn = static_cast<int16_t>(std::max(0, cbShowIn->currentIndex()));
    const auto speedIn = static_cast<int16_t>(std::max(0, cbSpeedIn->currentIndex()));
    if (rightToLeft != r.RightToLeft || showIn != r.ShowValuesIn || speedIn != r.ShowSpeedIn)
        FDisplayChanged = true;
    const TUnitStyle units = cbUnits->currentIndex() == 1 ? TUnitStyle::SiIec : TUnitStyle::Classic;
    if (units != UnitStyle()) {
        SetUnitStyle(units);
        FDisplayChanged = true;
    }
    // The three display values are stored only now because the comparison above needs the old
    // ones.
    r.RightToLeft = rightToLeft;
    r.ShowValuesIn = showIn;
    r.ShowSpeedIn = speedIn;
    // 4. Socket processing.
    if (TCountManager* m = FEnv.Manager;
        m && m->DriverMode && cbSockets->isChecked() != m->SocketProcessingOn) {
        if (FEnv.CloseConnections)
            FEnv.CloseConnections();
        m->SetSocketProcessing(cbSockets->isChecked());
        // The button depends on SocketProcessingOn as well as on the engine, so it is refreshed
        // after the switch.
        EnableConnectionsButton(m->DriverMode);
    }
    // 5. Stay on top.
    if (cbAlwaysOnTop->isChecked() != r.AlwaysOnTop) {
        if (FEnv.Manager)
            FEnv.Manager->SetStayOnTop(cbAlwaysOnTop->isChecked(), false);
        else
            r.AlwaysOnTop = cbAlwaysOnTop->isChecked();
    }
    // 6. Hot key.
    // The editor showing the saved combination, or one the hot key cannot use, keeps the
    // saved one; only an emptied editor turns the hot key off.
    const QKeySequence typed = hkHotKey->keySequence();
    TShortCut hotKey = KeySequenceToShortCut(typed);
    // Example: with a combination saved and the editor emptied, typed differs from the saved one
    // and is empty, so hotKey stays 0 and the block below runs.
    if (typed == ShortCutToKeySequence(r.StayOnTopShortCut) || (hotKey == 0 && !typed.isEmpty()))
        hotKey = r.StayOnTopShortCut;
    if (hotKey != r.StayOnTopShortCut) {
        // The old key is released first, and the record gets the new one before registering, since
        // RegisterStayOnTopHotKey is passed no key. If registering fails, the record still keeps
        // the new combination.
        FHotKey->Unregister();
        r.StayOnTopShortCut = hotKey;
        if (!RegisterStayOnTopHotKey())
            Inform(LoadStr(sHotKeyFailed) + QLatin1Char(' ') + ShortCutToText(hotKey));
    }
    // 7.
    r.DisplaySplash = cbDisplaySplash->isChecked();
    // 8. Reset period.
    if (const int i = cbResetPeriod->currentIndex(); i >= 0) {
        // The combo box must list its entries in the order of ResetPeriodChoices(), as the index
        // is used for both.
        const int32_t value = ResetPeriodChoices()[i].Value;
        if (value != r.ResetPeriodId) {
            r.ResetPeriodId = value;
            // Only a changed period stores the current time as the last reset. Seventeen
            // significant digits let a double be read back exactly.
            WriteSetting(QStringLiteral("LastCounterReset"),
                         QString::number(ToDateTime(Clock().Now()), 'g', 17));
        }
    }
    // 8a. The interfaces "All adapters" counts.
    {
        QStringList chosen;
        // Blank parts are dropped: "eth0, ,wlan0" gives eth0 and wlan0. Empty text gives an empty
        // list, which is passed on too.
        for (const QString& name : edtAllAdapters->text().split(QLatin1Char(',')))
            if (!name.trimmed().isEmpty())
                chosen.append(name.trimmed());
        if (FEnv.Manager)
            FEnv.Manager->SetAllAdaptersChoice(chosen);
    }
    // 9. Statistics period and keeping.
    if (const int i = cbStatPeriod->currentIndex(); i >= 0) {
        const int32_t value = StatPeriodChoices()[i].Value;
        r.StatPeriod = value;
        if (FEnv.Stats)
            FEnv.Stats->SetPeriod(value);
    }
    r.KeepStatistics = cbKeepStatistics->isChecked();
    if (FEnv.Stats)
        FEnv.Stats->SetEnabled(r.KeepStatistics);
    // 10. Statistics folder.
    if (!ApplyStatFolder())
        return false;
    // 11.
    SaveSettings();
    // 12.
    if (AnyEnabled())
        return true;
    // The settings are already saved here, so answering No keeps them and only leaves the window
    // open.
    if (Box(QMessageBox::Question,
            LoadStr(sNoDiagrams) + kCrLf + LoadStrF(sExitQuestion, {Product()}),
            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return false;
    // Set before RequestClose, because the user has just answered the exit question.
    FExitConfirmed = true;
    RequestClose();
    return true;
}

} // namespace skv
