// The diagram properties dialog: one diagram's name, kind, scale, interval and duration
// (General), colours and what is drawn (Appearance), adapter and filter (Filtering) and its
// notification conditions (Notifications), with a live preview. It edits a working copy only.
#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace skv {

class TCondition;
class TdlgCondition;
class TFilterSettings;
class TfrmFilterList;
class TfrmSMTP;
class TCountManager;
class TDiagram;
class TDiagWin;
struct TPropertiesResult;

class TdlgProp : public QDialog {
    Q_OBJECT
public:
    // `manager` may be missing: then there are no adapters and only the default scheme.
    explicit TdlgProp(TCountManager* manager, QWidget* parent = nullptr);
    ~TdlgProp() override;

    // The working copy; the caller assigns the diagram into it before the first show.
    TDiagram& WorkDiagram() { return *FWork; }
    // Takes a deep copy of `diagram` (filter and conditions included) as the working copy.
    void Edit(const TDiagram& diagram, TDiagram* edited);
    TDiagram* EditedDiagram = nullptr;
    bool NeedsRestart = false;
    bool FiltersChanged = false;
    int LastSimpleService = 0;
    // Opens the scheme list with a name and answers the name it hands back. Replaceable
    // (tests); by default the list dialog runs modally.
    std::function<QString(const QString& name)> ChooseScheme;
    // Run the filter list, the condition editor and the mail server dialog; true on OK.
    // Replaceable (tests); by default each runs modally.
    std::function<bool(TfrmFilterList& dialog)> RunFilterList;
    std::function<bool(TdlgCondition& dialog)> RunCondition;
    std::function<bool(TfrmSMTP& dialog)> RunSmtp;

    // The first activation: fills every control from the working copy (runs once; the first
    // show runs it too).
    void Activate();
    void ApplyChanges();
    void RefreshPreview();
    QString SelectedSchemeName() const;

    // Event handlers.
    void cbTypeChange();
    void cbIntervalChange(bool byUser);
    void edtIntervalChange();
    void cbDLengthChange(bool byUser);
    void cbScalingChange();
    void DirectionClicked(QCheckBox* clicked);
    void btnSchemeClick();
    void RemoveCondition();
    void AddCondition();
    void EditCondition();
    void btnNotifSetClick();
    // Opens the filter list on a copy of the working filter; `advanced` makes the copy
    // advanced first (the "Custom" service entry).
    void btnFilterClick(bool advanced);
    void ToggleCondition(int row);
    void FillConditions();

    // The controls, named as the language files address them.
    QLabel* lbCaption = nullptr;
    QLabel* lblProp = nullptr;
    QTabWidget* pcProperties = nullptr;
    QWidget* tsGeneral = nullptr;
    QWidget* tsAppearance = nullptr;
    QWidget* tsFiltering = nullptr;
    QWidget* tsNotifications = nullptr;
    QCheckBox* cbEnabled = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnHelp = nullptr;
    QLineEdit* edtName = nullptr;
    QComboBox* cbType = nullptr;
    QComboBox* cbScaling = nullptr;
    QSpinBox* edtScaling = nullptr;
    QComboBox* cbInterval = nullptr;
    QSpinBox* edtInterval = nullptr;
    QComboBox* cbDLength = nullptr;
    QComboBox* cbScheme = nullptr;
    QPushButton* btnScheme = nullptr;
    QSpinBox* edtIcons = nullptr;
    QLabel* lbDisplay = nullptr;
    QCheckBox* cbReceived = nullptr;
    QCheckBox* cbSent = nullptr;
    QCheckBox* cbShowAverage = nullptr;
    QCheckBox* cbFrame = nullptr;
    QWidget* pnlPreview = nullptr;
    QLabel* pbPreview = nullptr;
    QComboBox* cbParameters = nullptr;
    QCheckBox* cbGateway = nullptr;
    QComboBox* cbService = nullptr;
    QPushButton* btnFilter = nullptr;
    QTreeWidget* lvConditions = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnEdit = nullptr;
    QPushButton* btnRemove = nullptr;
    QPushButton* btnNotifSet = nullptr;
    QMenu* pmNotifs = nullptr;

    // The window preview while a window kind is shown.
    TDiagWin* PreviewWindow() const;

    // Closes and frees the window preview.
    void DiscardPreview();

    void accept() override;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildWindow();
    QWidget* BuildGeneral();
    QWidget* BuildAppearance();
    QWidget* BuildFiltering();
    QWidget* BuildNotifications();
    void FillAdapters();
    void ShowFilterState();
    bool AskAlreadyMet(TCondition& condition, QWidget* owner);
    void FillServices();
    void FillSchemes();
    void FillIntervals();
    void FillLengths(bool clearOnly);
    void SelectInterval(int32_t ticks);
    void SetTicks(int32_t ticks, const QString& caption);
    void EnableConditionButtons(bool any);
    void PageChanged(int page);
    void DrawPreview();
    void DrawTrayStrip();
    void DrawWindowPreview();
    void KindWarning();
    void Inform(const QString& text);
    bool DriverMode() const;
    int ChosenKind() const;

    TCountManager* FManager = nullptr;
    std::unique_ptr<TDiagram> FWork;
    std::unique_ptr<TDiagram> FPreviewDiagram;
    QPointer<TDiagWin> FPreviewWindow;
    bool FFirstShow = true;
    bool FActivated = false;
    bool FFilling = false;
    bool FConditionOpen = false;
    // Opening values.
    int FOpenKind = 0;
    QString FOpenParameter;
    int32_t FOpenIcons = 1;
    bool FOpenEnabled = true;
    int32_t FOpenLength = 0;
    int32_t FOpenIn = 0;
    int32_t FOpenOut = 0;
    int32_t FOpenBack = 0;
    QString FOpenFilter;
    // The scaling entry and value shown at opening: OK keeps the stored scaling while both
    // still show (the value shown may be a rounded or clamped form of the stored one).
    int FOpenScaleEntry = 0;
    int FOpenScaleShown = 0;
    QList<QWidget*> FSchemeControls;
    QList<QWidget*> FFilterControls;
    QHash<QWidget*, QLabel*> FLabels;
    QGridLayout* FGeneralGrid = nullptr;
    QGridLayout* FAppearanceGrid = nullptr;
};

// Runs the dialog on `copy` (a copy of `original`, or a new diagram when none) and, on OK,
// takes the edited settings, filter and conditions into `copy`; true on OK.
bool EditDiagramProperties(TCountManager* manager, TDiagram& copy, TDiagram* original,
                           TPropertiesResult& result, QWidget* parent = nullptr);

} // namespace skv
