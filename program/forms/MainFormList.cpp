/*
 * Builds the diagram list page and carries out what the user does there: create, edit, remove,
 * reorder, enable and disable. FEnv.List holds the diagrams; the tree shows them, with each row
 * storing a diagram's ID and each diagram pointing back to its row through ListItem, and both
 * links must be renewed together. Changes go to the list first, then to the rows, the program's
 * tray icon and the statistics viewer, and finally restart a timer that saves everything. Dialogs
 * and message boxes run the event loop, so a diagram is looked up again after one closes.
 */
#include "program/forms/MainForm.h"
#include "program/forms/MainFormParts.h"

#include "program/forms/BrowseFolder.h"
#include "program/forms/DialogHooks.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/CountManager.h"
#include "program/filters/FilterSettings.h"
#include "program/forms/AboutBox.h"
#include "program/forms/Help.h"
#include "program/forms/HotKey.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/PropRules.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/forms/TrayIcon.h"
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

QWidget* TMainForm::BuildDiagramsPage() {
    auto* page = Named(new QWidget, "tsDiagrams");
    auto* layout = new QHBoxLayout(page);
    lvDiagrams = Named(new QTreeWidget(page), "lvDiagrams");
    // No decoration and no indentation, so a row's picture starts at its left edge;
    // lvDiagramsClick relies on that when it measures the distance to the state box.
    lvDiagrams->setRootIsDecorated(false);
    lvDiagrams->setIndentation(0);
    lvDiagrams->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvDiagrams->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvDiagrams->setSelectionMode(QAbstractItemView::SingleSelection);
    // Matches the 36 by 16 picture drawn by RowIcon; a smaller size would scale the state box away
    // from the clickable strip.
    lvDiagrams->setIconSize(QSize(36, 16));
    lvDiagrams->header()->setSectionsClickable(false);
    lvDiagrams->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Parameter"), QStringLiteral("Interval")});
    const int widths[] = {180, 190, 47};
    for (int c = 0; c < 3; ++c) {
        lvDiagrams->setColumnWidth(c, widths[c]);
        SetColumnTag(lvDiagrams, c, c + 1);
    }
    lvDiagrams->setContextMenuPolicy(Qt::CustomContextMenu);
    // Mouse events go to the viewport, not to the tree itself, so the filter has to sit there to
    // see clicks on the state box.
    lvDiagrams->viewport()->installEventFilter(this);
    layout->addWidget(lvDiagrams, 1);

    auto* side = new QVBoxLayout;
    btnNew = Named(new QPushButton(QStringLiteral("&New"), page), "btnNew");
    btnProperties = Named(new QPushButton(QStringLiteral("&Properties"), page), "btnProperties");
    btnRemove = Named(new QPushButton(QStringLiteral("&Remove"), page), "btnRemove");
    btnRefresh = Named(new QPushButton(QStringLiteral("Refresh &Icons"), page), "btnRefresh");
    btnUp = Named(new QToolButton(page), "btnUp");
    btnUp->setArrowType(Qt::UpArrow);
    btnDown = Named(new QToolButton(page), "btnDown");
    btnDown->setArrowType(Qt::DownArrow);
    btnUp->setEnabled(false);
    btnDown->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(btnNew), static_cast<QWidget*>(btnProperties),
                       static_cast<QWidget*>(btnRemove), static_cast<QWidget*>(btnRefresh)})
        side->addWidget(w);
    auto* arrows = new QHBoxLayout;
    arrows->addWidget(btnUp);
    arrows->addWidget(btnDown);
    side->addLayout(arrows);
    side->addStretch();
    layout->addLayout(side);

    pmDiagList = Named(new QMenu(this), "pmDiagList");
    auto add = [this](const char* name, const char* caption) {
        QAction* a = pmDiagList->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    QAction* aNew = add("pmiDLNew", "&New diagram...");
    QAction* aProps = add("pmiDLProperties", "Diagram &Properties...");
    QFont bold = aProps->font();
    bold.setBold(true);
    aProps->setFont(bold);
    QAction* aStats = add("miDStats", "View &statistics...");
    QAction* aRemove = add("pmiDLRemove", "&Remove diagram");
    pmDiagList->addSeparator();
    QAction* aHelp = add("pmiHelp", "&Help contents");
    aHelp->setShortcut(QKeySequence(Qt::Key_F1));
    connect(aHelp, &QAction::triggered, this, [] { ShowHelpTopic(kHelpContents); });
    // QMenu hides the tool tips of its actions by default; the hint set below for disabled entries
    // depends on this.
    pmDiagList->setToolTipsVisible(true);

    connect(aNew, &QAction::triggered, this, [this] { NewDiagram(); });
    connect(aProps, &QAction::triggered, this, [this] { EditDiagram(); });
    connect(aRemove, &QAction::triggered, this, [this] { btnRemoveClick(); });
    // The message carries the ID and not the pointer, because the diagram may be removed before
    // the posted message is handled.
    connect(aStats, &QAction::triggered, this, [this] {
        if (TDiagram* d = SelectedDiagram(); d && !FInPropertiesDialog)
            PostMessage(this, WM_SHOW_STATISTICS, d->ID);
    });
    // The entries are brought up to date each time the menu opens, since the selection may have
    // changed in between. The first action is pmiDLNew, so an entry inserted above it would break
    // the at(0) lookup.
    connect(pmDiagList, &QMenu::aboutToShow, this, [this, aProps, aStats, aRemove, aHelp] {
        const bool selected = SelectedDiagram() != nullptr;
        aProps->setEnabled(selected && HasPropertiesDialog());
        aStats->setEnabled(selected);
        aRemove->setEnabled(selected);
        pmDiagList->actions().at(0)->setEnabled(HasPropertiesDialog());
        const QString noRow = selected ? QString() : QStringLiteral("Select a diagram first");
        for (QAction* a : {aProps, aStats, aRemove})
            a->setToolTip(noRow);
        ReflectDialogHelp(aHelp);
    });
    connect(lvDiagrams, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The row under the pointer is selected before the menu pops up, because aboutToShow reads
        // the selection to enable the entries. A click below the last row clears the selection,
        // which leaves the entries that need a diagram disabled.
        lvDiagrams->setCurrentItem(lvDiagrams->itemAt(at));
        if (!lvDiagrams->itemAt(at))
            lvDiagrams->clearSelection();
        pmDiagList->popup(lvDiagrams->viewport()->mapToGlobal(at));
    });
    connect(lvDiagrams, &QTreeWidget::itemSelectionChanged, this, &TMainForm::lvDiagramsSelectItem);
    connect(lvDiagrams, &QTreeWidget::itemDoubleClicked, this, [this] { EditDiagram(); });
    connect(btnNew, &QPushButton::clicked, this, [this] { NewDiagram(); });
    connect(btnProperties, &QPushButton::clicked, this, [this] { EditDiagram(); });
    connect(btnRemove, &QPushButton::clicked, this, &TMainForm::btnRemoveClick);
    connect(btnRefresh, &QPushButton::clicked, this, [this] { RefreshDiagramIcons(false); });
    connect(btnUp, &QToolButton::clicked, this, &TMainForm::btnUpClick);
    connect(btnDown, &QToolButton::clicked, this, &TMainForm::btnDownClick);

    if (!HasPropertiesDialog()) {
        const QString why = QStringLiteral("The diagram properties dialog is not available.");
        btnNew->setToolTip(why);
        btnProperties->setToolTip(why);
    }
    return page;
}

// ---- the diagram list ------------------------------------------------------------------------

TDiagram* TMainForm::DiagramOfRow(QTreeWidgetItem* row) const {
    if (!row || !FEnv.List)
        return nullptr;
    return FEnv.List->FindById(row->data(0, kDiagramIdRole).toInt());
}

TDiagram* TMainForm::SelectedDiagram() const {
    const auto rows = lvDiagrams->selectedItems();
    return rows.isEmpty() ? nullptr : DiagramOfRow(rows.front());
}

// Redraws the picture from the kind stored in the row, so kKindImageRole must be written before
// this is called, as UpdateRow does.
void TMainForm::SetRowState(QTreeWidgetItem* row, bool enabled) {
    row->setData(0, kStateRole, enabled ? 1 : 0);
    row->setIcon(0, RowIcon(enabled, row->data(0, kKindImageRole).toInt()));
}

// Copies the diagram's current values into its row and does nothing while ListItem is null.
// ListItem must point to a live item, so whoever rebuilds or reorders rows sets it first.
void TMainForm::UpdateRow(TDiagram& d) {
    auto* row = static_cast<QTreeWidgetItem*>(d.ListItem);
    if (!row)
        return;
    row->setText(0, d.Name);
    row->setText(1, d.ParameterDisplayName());
    row->setText(2, d.Type().HasInterval ? d.IntervalCaption : QStringLiteral("-"));
    row->setData(0, kDiagramIdRole, d.ID);
    row->setData(0, kKindImageRole, d.Type().ImageIndex);
    SetRowState(row, d.Enabled);
    FitColumns();
}

// Widens columns to fit their content but never narrows them, which keeps a width the user has
// chosen. With column 2 at 47 pixels, a wanted 60 sets it to 60, and a later wanted 50 leaves it
// at 60.
void TMainForm::FitColumns() {
    for (int c = 0; c < lvDiagrams->columnCount(); ++c) {
        // The tree view hides the item view's public column hint.
        const QAbstractItemView* view = lvDiagrams;
        const int wanted =
            std::max(lvDiagrams->header()->sectionSizeHint(c), view->sizeHintForColumn(c));
        if (lvDiagrams->columnWidth(c) < wanted)
            lvDiagrams->setColumnWidth(c, wanted);
    }
}

// Rebuilds the rows from the list. clear() deletes the old items, so the ListItem pointers are
// stale until the loop replaces them; the selection is lost too, and callers that need one call
// SelectRow afterwards.
void TMainForm::FillDiagramList() {
    lvDiagrams->clear();
    if (!FEnv.List)
        return;
    for (int i = 0; i < FEnv.List->Count(); ++i) {
        TDiagram& d = FEnv.List->Items(i);
        auto* row = new QTreeWidgetItem(lvDiagrams);
        d.ListItem = row;
        UpdateRow(d);
    }
    UpdateButtons();
}

// An index outside the list, such as -1 for an empty one, gives a null row and ends in no
// selection.
void TMainForm::SelectRow(int index) {
    QTreeWidgetItem* row = lvDiagrams->topLevelItem(index);
    lvDiagrams->setCurrentItem(row);
    if (row) {
        row->setSelected(true);
        lvDiagrams->scrollToItem(row);
    } else {
        lvDiagrams->clearSelection();
    }
    UpdateButtons();
}

// value(0) yields null when nothing is selected, and the index is then -1. With three rows, row 0
// can only move down and row 2 only up, since 2 < 3 - 1 is false.
void TMainForm::UpdateButtons() {
    QTreeWidgetItem* row = lvDiagrams->selectedItems().value(0);
    const int index = row ? lvDiagrams->indexOfTopLevelItem(row) : -1;
    btnProperties->setEnabled(row && HasPropertiesDialog());
    btnRemove->setEnabled(row != nullptr);
    btnUp->setEnabled(row && index > 0);
    btnDown->setEnabled(row && index < lvDiagrams->topLevelItemCount() - 1);
    btnNew->setEnabled(HasPropertiesDialog());
}

void TMainForm::lvDiagramsSelectItem() {
    UpdateButtons();
}

void TMainForm::lvDiagramsClick(const QPoint& pos) {
    QTreeWidgetItem* row = lvDiagrams->itemAt(pos);
    if (!row)
        return;
    // The row's rectangle moves with horizontal scrolling, so the distance is taken from its left
    // edge and not from the viewport's. A click 8 pixels in hits the state box and toggles; one 20
    // pixels in falls on the kind's picture and does not.
    const QRect rect = lvDiagrams->visualItemRect(row);
    if (pos.x() - rect.left() >= kToggleWidth)
        return;
    TDiagram* d = DiagramOfRow(row);
    if (!d)
        return;
    if (d->Enabled) {
        // No exit question here: the user is working in the list, not closing a diagram window.
        DisableFromList(*d, false);
        SetRowState(row, false);
    } else {
        EnableFromList(*d);
        SetRowState(row, true);
    }
    RestartSaveTimer();
}

bool TMainForm::AnyEnabled() const {
    return FEnv.List && FEnv.List->AnyEnabled();
}

bool TMainForm::AnyTrayEnabled() const {
    return FEnv.List && FEnv.List->AnyTrayEnabled();
}

// The viewer is optional: without the callback, or when it returns null, the message is dropped.
void TMainForm::PostToStatViewer(int message, int64_t wParam) {
    if (QObject* viewer = FEnv.StatViewer ? FEnv.StatViewer() : nullptr)
        PostMessage(viewer, message, wParam);
}

void TMainForm::EnableFromList(TDiagram& diagram) {
    if (!FEnv.List)
        return;
    FEnv.List->EnableDiagram(&diagram, false);
    // The program's own tray icon stands in only while no enabled diagram has one, so it goes as
    // soon as a tray diagram is there. DisableFromList does the reverse.
    if (AnyTrayEnabled())
        RemoveProgramIcon();
    PostToStatViewer(WM_ENABLED_CHANGED);
}

void TMainForm::DisableFromList(TDiagram& diagram, bool askToExit) {
    if (!FEnv.List)
        return;
    FEnv.List->DisableDiagram(&diagram, false);
    // With the window parked and the last diagram disabled, nothing would be left on screen to
    // reach the program by, so the main window comes back before the user is asked about exiting.
    if (!AnyEnabled() && Parked()) {
        ShowMainWindow();
        if (askToExit && Box(QMessageBox::Question, LoadStrF(sExitQuestion, {Product()}),
                             QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            // The answer is recorded so that FormCloseQuery does not ask again. The close is
            // posted, not called, so that the current call chain, which still uses the diagram,
            // can return first.
            FExitConfirmed = true;
            PostMessage(this, WM_CLOSE_MAIN);
            return;
        }
    }
    if (!AnyTrayEnabled()) {
        AddProgramIcon();
        if (!FInTray)
            activateWindow();
    }
    PostToStatViewer(WM_ENABLED_CHANGED);
}

void TMainForm::DiagramClosedByUser(TDiagram& diagram) {
    if (!FEnv.List || !FEnv.List->Contains(&diagram))
        return;
    auto* row = static_cast<QTreeWidgetItem*>(diagram.ListItem);
    // The ID is taken beforehand because the exit question runs the event loop and the diagram may
    // be gone afterwards; the reference could then no longer be read.
    const int32_t id = diagram.ID;
    DisableFromList(diagram, true);
    if (row && FEnv.List->FindById(id))
        SetRowState(row, false);
    RestartSaveTimer();
}

void TMainForm::NewDiagram() {
    if (!FEnv.List || !HasPropertiesDialog())
        return;
    // The event loop runs while the dialog is open, so a second request can arrive; it brings the
    // open dialog forward instead of starting another.
    if (FInPropertiesDialog) {
        EnsureDialogsVisible();
        return;
    }
    auto fresh = std::make_unique<TDiagram>(FEnv.List);
    fresh->Name = NewDiagramName(*FEnv.List);
    fresh->Owner = FEnv.List;
    // The diagram gets its ID before the dialog opens but joins the list only on OK. After a
    // cancel, the unique_ptr destroys it.
    fresh->ID = FEnv.List->NewId(fresh.get());
    TPropertiesResult result;
    FInPropertiesDialog = true;
    const bool ok = FEnv.EditProperties(*fresh, nullptr, result);
    FInPropertiesDialog = false;
    if (ok) {
        TDiagram& added = FEnv.List->Add(std::move(fresh));
        FEnv.List->MakeUniqueName(added);
        if (added.Enabled) {
            added.Enabled = false; // enabling starts it
            EnableFromList(added);
        }
        if (FEnv.Stats)
            FEnv.Stats->EnsureTables();
        // The new diagram has no row yet, so the list is refilled; it was added at the end, which
        // makes the last row the one to select.
        FillDiagramList();
        SelectRow(lvDiagrams->topLevelItemCount() - 1);
        lvDiagrams->setFocus();
        RestartSaveTimer();
    }
    PostToStatViewer(WM_REFRESHDATA_VIEWER);
    if (Parked() && !AnyDialogOpen())
        HideToTray();
}

void TMainForm::EditDiagram() {
    TDiagram* d = SelectedDiagram();
    if (!d || !HasPropertiesDialog())
        return;
    if (FInPropertiesDialog) {
        EnsureDialogsVisible();
        return;
    }
    TDiagram copy(FEnv.List);
    copy.Assign(*d);
    // The copy keeps the ID so that it stands for the same diagram while it is edited.
    copy.ID = d->ID;
    // Copies: a cancelled dialog must leave the diagram's own conditions untouched.
    copy.Conditions = CopyConditions(d->Conditions);
    TPropertiesResult result;
    FInPropertiesDialog = true;
    const int32_t id = d->ID;
    const bool ok = FEnv.EditProperties(copy, d, result);
    FInPropertiesDialog = false;
    // The diagram may have gone while the dialog was open.
    d = FEnv.List->FindById(id);
    if (ok && d)
        ApplyDiagramChange(*d, copy, result);
    if (Parked())
        HideToTray();
    lvDiagrams->setFocus();
}

// Carries the edited copy over into the live diagram. A restart disables it before Assign and
// enables it again at the end, so the counters do not run while the rules change; without one, an
// enabled diagram is only refreshed. A diagram with two rules whose copy has no FilterSettings
// gives dropsRules, and so restarts even if r asks for nothing.
void TMainForm::ApplyDiagramChange(TDiagram& d, TDiagram& edited, const TPropertiesResult& r) {
    // Taking the copy over keeps the rules both have (the counters write into them); a rule
    // that would go must first leave the counters, which only a restart does.
    const bool dropsRules = d.FilterSettings && d.FilterSettings->RuleCount() > 0 &&
                            (!edited.FilterSettings ||
                             !edited.FilterSettings->RulesMissingFrom(*d.FilterSettings).empty());
    const bool restart = r.Restart || r.FiltersChanged || dropsRules;
    if (restart && d.Enabled)
        FEnv.List->DisableDiagram(&d, true);
    // The copy has no row of its own, so the link is kept across Assign; otherwise UpdateRow could
    // not find the row.
    void* row = d.ListItem;
    d.Assign(edited);
    d.ListItem = row;
    d.Conditions = edited.Conditions;
    // The removed rules' statistics go only now that the change is applied (the restart
    // above has flushed what they still owed).
    if (FEnv.Stats)
        for (int64_t id : r.DeletedRules)
            FEnv.Stats->DeleteRuleTable(id);
    FEnv.List->MakeUniqueName(d);
    UpdateRow(d);
    if (!restart) {
        if (FEnv.RefreshDiagrams && d.Enabled)
            FEnv.RefreshDiagrams(true, &d);
    } else if (d.Enabled) {
        FEnv.List->EnableDiagram(&d, true);
    }
    // The edit may have added or removed the last tray diagram, so the icon is decided afresh.
    if (AnyTrayEnabled())
        RemoveProgramIcon();
    else
        AddProgramIcon();
    if (FEnv.Stats)
        FEnv.Stats->EnsureTables();
    if (r.FiltersChanged)
        PostToStatViewer(WM_REFRESHDATA_VIEWER);
    RestartSaveTimer();
}

void TMainForm::btnRemoveClick() {
    TDiagram* d = SelectedDiagram();
    if (!d)
        return;
    QString question = LoadStr(sDeleteDiagram);
    if (FEnv.Stats && FEnv.Stats->HasStatistics(*d))
        question += kCrLf + kCrLf + LoadStr(sDeleteStatsWarning);
    if (Box(QMessageBox::Question, question, QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    d = SelectedDiagram(); // the box ran the event loop
    if (!d)
        return;
    // Row and index are read while the diagram still exists, since d is not used again after
    // Remove. It is disabled before its tables are deleted so that it does not keep counting into
    // them.
    auto* row = static_cast<QTreeWidgetItem*>(d->ListItem);
    const int index = lvDiagrams->indexOfTopLevelItem(row);
    if (d->Enabled)
        FEnv.List->DisableDiagram(d, false);
    if (FEnv.Stats)
        FEnv.Stats->DeleteDiagramTables(*d);
    FEnv.List->Remove(d);
    delete row;
    if (!AnyTrayEnabled())
        AddProgramIcon();
    // The row that moves up takes the selection, or the new last row. Removing index 3 of four
    // gives min(3, 2) = 2; removing the only row gives min(0, -1) = -1, which clears the
    // selection.
    SelectRow(std::min(index, lvDiagrams->topLevelItemCount() - 1));
    PostToStatViewer(WM_REFRESHDATA_VIEWER);
    RestartSaveTimer();
}

// Swaps two diagrams in the list and leaves the row items in place, exchanging their content
// instead. ListItem must be set before UpdateRow, which writes through it. Selecting the target
// row keeps the moved diagram selected, so repeated clicks carry it further.
void TMainForm::ExchangeRows(int from, int to) {
    if (!FEnv.List || !FEnv.List->Exchange(from, to))
        return;
    // Rows follow their diagrams: refill both from the list.
    for (int i : {from, to}) {
        TDiagram& d = FEnv.List->Items(i);
        d.ListItem = lvDiagrams->topLevelItem(i);
        UpdateRow(d);
    }
    SelectRow(to);
    RestartSaveTimer();
}

void TMainForm::btnUpClick() {
    // Without a selection the index is -1 and the click does nothing.
    const int index = lvDiagrams->indexOfTopLevelItem(lvDiagrams->selectedItems().value(0));
    if (index > 0)
        ExchangeRows(index, index - 1);
}

void TMainForm::btnDownClick() {
    const int index = lvDiagrams->indexOfTopLevelItem(lvDiagrams->selectedItems().value(0));
    if (index >= 0 && index < lvDiagrams->topLevelItemCount() - 1)
        ExchangeRows(index, index + 1);
}

// Each change starts the delay over, so a burst of clicks leads to one save after the last of
// them.
void TMainForm::RestartSaveTimer() {
    FSaveList.stop();
    FSaveList.start();
}

void TMainForm::tmSaveListTimer() {
    // Stopped first so that one change is saved once and the timer stays idle until
    // RestartSaveTimer runs again.
    FSaveList.stop();
    FHost.SaveAll();
}

} // namespace skv
