// The program's settings window and hub: the diagram list with its operations, the program
// settings on three more pages, the 200 ms tick (through the start-up's window core), the
// message map, the program's tray icon, the stay-on-top hot key and the closing order.
#pragma once

#include "program/forms/MessageMap.h"
#include "program/forms/StartupMainWindow.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace skv {

class TCountManager;
class TDiagram;
class TDiagramList;
class TMainStatStore;
class TNotifier;
class TProgramTray;
class TStartupHost;
class TStayOnTopHotKey;

// What the properties dialog reports besides OK.
struct TPropertiesResult {
    bool Restart = false;
    bool FiltersChanged = false;
    std::vector<int64_t> DeletedRules; // statistics identifiers of deleted filter rules
};

// Everything the window reaches outside the shell. Missing pieces are neutral.
struct TMainFormEnv {
    TCountManager* Manager = nullptr;
    TDiagramList* List = nullptr;
    TMainStatStore* Stats = nullptr;
    // A box captioned "Skyvane"; answers the button pressed. Unset: a real message box.
    std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString&,
                                              QMessageBox::StandardButtons)>
        Box;
    // The properties dialog on `copy` (of `original`, or none for a new diagram); true on OK.
    // Unset: New and Properties are disabled.
    std::function<bool(TDiagram& copy, TDiagram* original, TPropertiesResult& result)>
        EditProperties;
    // The open dialogs in the order they are brought forward (the about box comes first).
    std::function<QList<QWidget*>()> Dialogs;
    std::function<void(bool modify, TDiagram* diagram)> RefreshDiagrams;
    std::function<void()> RedrawAll;
    std::function<void()> RemoveDiagramDisplays; // every tray icon and diagram window
    std::function<QObject*()> StatViewer;
    std::function<void(TDiagram* diagram)> ShowStatistics;
    std::function<void()> CloseStatistics;
    std::function<void()> ShowConnections;
    std::function<void()> CloseConnections;
    std::function<void()> ShowApplications;
    // Switches the engine; answers the switch's progress code.
    std::function<QString(bool driverMode)> SetDriverMode;
    // The capture daemon answers on its socket now.
    std::function<bool()> DriverReachable;
    std::function<void()> NetConfigChanged;
    // "/INTL": writes the translators' template when the about box opens.
    std::function<void()> WriteLanguageTemplate;
    bool UseTray = true;
    QString HotKeyDisplay; // empty: the session's display
};

class TMainForm : public QWidget, public TMessageTarget {
    Q_OBJECT
public:
    TMainForm(TStartupHost& host, TMainFormEnv env, QWidget* parent = nullptr);
    ~TMainForm() override;

    // A start in the tray runs the first show's work without mapping the window.
    void setVisible(bool visible) override;

    TStartupMainWindow& Core() { return FCore; }
    void SetStatStore(TMainStatStore* stats) { FEnv.Stats = stats; }

    // Operations other parts use.
    void ShowMainWindow();
    void HideToTray();
    void FillDiagramList();
    void EnableFromList(TDiagram& diagram);
    void DisableFromList(TDiagram& diagram, bool askToExit);
    // The user closed a diagram's window: the diagram stops and its row shows it off.
    void DiagramClosedByUser(TDiagram& diagram);
    void NewDiagram();
    void EditDiagram();
    void ApplyDiagramChange(TDiagram& diagram, TDiagram& edited, const TPropertiesResult& r);
    bool ApplySettings();
    bool EnsureDialogsVisible(QWidget* except = nullptr);
    bool AnyDialogOpen() const;
    void LoadControls();
    void RebuildChoiceLists();
    // A language file was applied: the tables and lists built from the string table follow.
    void LanguageChanged();
    void AddProgramIcon();
    void RemoveProgramIcon();
    void RefreshDiagramIcons(bool afterRestart);
    bool RegisterStayOnTopHotKey();
    void ShowAbout();
    // The close question, then the closing order; false when the user kept the program.
    bool RequestClose();
    void RestartSaveTimer();

    // Event handlers of the controls.
    void btnOkClick();
    void btnRemoveClick();
    void btnUpClick();
    void btnDownClick();
    void cbEngineChange();
    void lvDiagramsClick(const QPoint& pos);
    void lvDiagramsSelectItem();
    void tmSaveListTimer();

    // State.
    bool Busy() const { return FBusy; }
    bool InTray() const { return FInTray; }
    // Hidden to the tray by OK, the minimise handler or a start in the tray; the window keeps
    // its place and is really hidden (a window moved off-screen is pulled back by the window
    // manager and shows as a strip at the screen's edge).
    bool Parked() const { return FParked; }
    bool DisplayChanged() const { return FDisplayChanged; }
    bool ExitConfirmed() const { return FExitConfirmed; }
    bool ClosingDown() const { return FClosingDown; }
    bool MainIconShown() const;
    int32_t ClickedIconId() const { return FClickedIconId; }
    TProgramTray& Tray() const { return *FTray; }
    QTimer& SaveListTimer() { return FSaveList; }
    TDiagram* SelectedDiagram() const;
    TDiagram* DiagramOfRow(QTreeWidgetItem* row) const;

    // The message map's handlers.
    void OnActivate(bool active) override;
    void OnQueryEndSession() override;
    void OnSysColorChange() override;
    void OnHotKey() override;
    void OnRefreshData(const TPostedEvent& event) override;
    void OnDiagramTick(TDiagram& diagram) override;
    void OnTrayCallback(int32_t iconId, int mouseMessage) override;
    void OnSaveTick() override;
    void OnNewDiagram() override;
    void OnDiagramProperties(TDiagram& diagram) override;
    void OnShowSettings() override;
    void OnShowAbout() override;
    void OnCheckConditions(TDiagram& diagram) override;
    void OnNotifyCondition(const TPostedEvent& event) override;
    void OnWriteEventLog(const TPostedEvent& event) override;
    void OnCloseMain() override;
    void OnTrayMenu() override;
    void OnShowStatistics(TDiagram* diagram) override;
    void OnShowConnections() override;
    void OnShowApplications() override;
    void OnNetConfigChanged() override;
    void OnSwitchEngine(bool driverMode) override;
    void OnTrayMenuClosed() override {}

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void FormCreate();
    void FormShow();
    bool FormCloseQuery();
    void FormClose();
    void BuildWindow();
    QWidget* BuildDiagramsPage();
    QWidget* BuildSettingsPage();
    QWidget* BuildAdvancedPage();
    QWidget* BuildStatsPage();
    void PageChanged(int page);
    void UpdateRow(TDiagram& diagram);
    // Widens each list column that is narrower than its heading or its texts.
    void FitColumns();
    void SetRowState(QTreeWidgetItem* row, bool enabled);
    void SelectRow(int index);
    void UpdateButtons();
    void EnableStatControls(bool on);
    void EnableConnectionsButton(bool driverMode);
    // Follows whether the engine can count per application (it learns so from the daemon).
    void EnableApplicationsButton();
    void ExchangeRows(int from, int to);
    void PostToStatViewer(int message, int64_t wParam = 0);
    bool ApplyStatFolder();
    bool StatFolderFailed();
    void EngineCannotStart();
    void Inform(const QString& text);
    QMessageBox::StandardButton Box(QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons);
    void BringDiagramWindows(bool withoutActivating);
    bool HasPropertiesDialog() const { return static_cast<bool>(FEnv.EditProperties); }
    bool AnyEnabled() const;
    bool AnyTrayEnabled() const;
    void ShowNotifyBox(QEvent* e);

    TStartupHost& FHost;
    TMainFormEnv FEnv;
    TStartupMainWindow FCore;
    std::unique_ptr<TProgramTray> FTray;
    std::unique_ptr<TStayOnTopHotKey> FHotKey;
    std::unique_ptr<TNotifier> FNotifier;
    QTimer FSaveList;
    QTimer FHideTimer;
    QPointer<QWidget> FAbout;

    bool FBusy = true;
    bool FInTray = false;
    bool FParked = false;
    bool FDisplayChanged = false;
    bool FExitConfirmed = false;
    bool FClosingDown = false;
    bool FShownOnce = false;
    bool FInPropertiesDialog = false;
    bool FLongTips = true;
    int32_t FClickedIconId = 0;

public:
    // The controls, named as the language files address them.
    QWidget* pnlMain = nullptr;
    QLabel* iDList = nullptr;
    QLabel* iSettings = nullptr;
    QLabel* lbCaption = nullptr;
    QLabel* lblMain = nullptr;
    QTabWidget* pcMain = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnHelp = nullptr;
    QTreeWidget* lvDiagrams = nullptr;
    QPushButton* btnNew = nullptr;
    QPushButton* btnProperties = nullptr;
    QPushButton* btnRemove = nullptr;
    QPushButton* btnRefresh = nullptr;
    QToolButton* btnUp = nullptr;
    QToolButton* btnDown = nullptr;
    QComboBox* cbLang = nullptr;
    QCheckBox* cbStartUp = nullptr;
    QCheckBox* cbHideOnStart = nullptr;
    QCheckBox* cbDisplaySplash = nullptr;
    QCheckBox* cbCloseConfirm = nullptr;
    QComboBox* cbDirection = nullptr;
    QComboBox* cbShowIn = nullptr;
    QComboBox* cbSpeedIn = nullptr;
    QComboBox* cbUnits = nullptr;
    QComboBox* cbResetPeriod = nullptr;
    QLineEdit* edtAllAdapters = nullptr;
    QCheckBox* cbAlwaysOnTop = nullptr;
    QKeySequenceEdit* hkHotKey = nullptr;
    QComboBox* cbEngine = nullptr;
    QCheckBox* cbKeepStatistics = nullptr;
    QLineEdit* edtStatPath = nullptr;
    QToolButton* sbSetPath = nullptr;
    QLabel* lblStatPeriod = nullptr;
    QComboBox* cbStatPeriod = nullptr;
    QPushButton* btnStats = nullptr;
    QPushButton* btnConnlist = nullptr;
    QPushButton* btnApplications = nullptr;
    QCheckBox* cbSockets = nullptr;
    QMenu* pmDiagList = nullptr;
};

// "New Diagram N" with the smallest N from 1 up that no diagram is named (exact comparison).
QString NewDiagramName(const TDiagramList& list);

// The statistics folder as typed: trimmed, and ending in "/" when not empty.
QString NormaliseStatFolder(const QString& text);

// Creates `folder` with its parents and writes and deletes a test file in it under a name that
// exists nowhere yet. False when the folder cannot be created or written.
bool FolderWritable(const QString& folder);

// The statistics and reset period lists: text and value.
struct TChoice {
    QString Text;
    int32_t Value;
};
std::vector<TChoice> StatPeriodChoices();
std::vector<TChoice> ResetPeriodChoices();
// The item shown for a stored value.
int StatPeriodIndex(int32_t statPeriod);
int ResetPeriodIndex(int32_t resetPeriodId);

} // namespace skv
