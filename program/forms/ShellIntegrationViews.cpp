/*
 * Stores the column widths of item views in the user's settings and carries a list's selection and
 * scroll position across a refill. A width is filed under the window's name, the list's name and
 * the column's tag, so SetColumnTag has to run before widths are saved or loaded, and a column may
 * change its place without losing its width. SaveViewPosition is called before the rows are
 * replaced and RestoreViewPosition once the new rows are in the model.
 */
#include "program/forms/ShellIntegrationViews.h"

#include "program/foundation/Settings.h"
#include "program/platform/Hive.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>
#include <QTreeView>

#include <algorithm>

namespace skv {

namespace {

const QString kFormsKey = QString::fromLatin1(SettingsKey) + QStringLiteral("\\Forms");
// A stored width beyond this is not a width the program wrote.
constexpr int64_t kMaxColumnWidth = 0xFFFF;

// The result ends in a dot and the tag follows it, as in frmStatView.lvFilters.3. Both object
// names must be set and stay the same between runs, or stored widths are not found again.
QString Prefix(QAbstractItemView* list) {
    return list->window()->objectName() + u'.' + list->objectName() + u'.';
}

int Tag(QAbstractItemView* list, int section) {
    // A column that was given no tag yields an invalid variant, which reads as 0, the value for
    // untagged.
    return list->model()->headerData(section, Qt::Horizontal, ColumnTagRole).toInt();
}

int RowCount(QAbstractItemView* list) {
    // A view without a model counts as empty, so the position functions return before they touch
    // the model. In a tree, rows below the root level are not counted.
    return list->model() ? list->model()->rowCount(list->rootIndex()) : 0;
}

QModelIndex Row(QAbstractItemView* list, int row) {
    return list->model()->index(row, 0, list->rootIndex());
}

} // namespace

QHeaderView* ColumnHeader(QAbstractItemView* list) {
    if (auto* tree = qobject_cast<QTreeView*>(list))
        return tree->header();
    if (auto* table = qobject_cast<QTableView*>(list))
        return table->horizontalHeader();
    return nullptr;
}

void SetColumnTag(QAbstractItemView* list, int column, int tag) {
    if (list && list->model())
        list->model()->setHeaderData(column, Qt::Horizontal, tag, ColumnTagRole);
}

void SaveColumnWidths(QAbstractItemView* list) {
    QHeaderView* header = list ? ColumnHeader(list) : nullptr;
    if (!header || !list->model())
        return;
    const QString prefix = Prefix(list);
    for (int section = 0; section < header->count(); ++section)
        if (int tag = Tag(list, section); tag != 0)
            RegWriteDWord(THiveRoot::CurrentUser, kFormsKey, prefix + QString::number(tag),
                          uint32_t(header->sectionSize(section)));
}

void LoadColumnWidths(QAbstractItemView* list) {
    QHeaderView* header = list ? ColumnHeader(list) : nullptr;
    if (!header || !list->model())
        return;
    const QString prefix = Prefix(list);
    // The stored names drive the loop, not the columns, so a column without a stored value is not
    // resized.
    for (const std::string& stored :
         Hive(THiveRoot::CurrentUser).ValueNames(kFormsKey.toStdString())) {
        const QString name = QString::fromStdString(stored);
        if (!name.startsWith(prefix, Qt::CaseInsensitive))
            continue;
        const QString rest = name.mid(prefix.size());
        for (int section = 0; section < header->count(); ++section) {
            int tag = Tag(list, section);
            if (tag == 0 || QString::number(tag) != rest)
                continue;
            int64_t width = RegReadDWord(THiveRoot::CurrentUser, kFormsKey, name);
            // The range is checked before the value is narrowed to int.
            if (width >= 0 && width <= kMaxColumnWidth)
                header->resizeSection(section, int(width));
            break;
        }
    }
}

TViewPosition SaveViewPosition(QAbstractItemView* list) {
    TViewPosition pos;
    const int rows = RowCount(list);
    if (rows == 0)
        return pos;
    if (const auto* selection = list->selectionModel()) {
        const auto selected = selection->selectedRows();
        if (!selected.isEmpty())
            pos.Selected = selected.front().row();
    }
    pos.HScroll = list->horizontalScrollBar()->value();
    const QModelIndex top = list->indexAt(QPoint(0, 0));
    // With no item at the top left corner, row 0 serves as the top row.
    const int topRow = top.isValid() ? top.row() : 0;
    const int rowHeight = std::max(1, list->visualRect(Row(list, topRow)).height());
    const int perPage = std::max(1, list->viewport()->height() / rowHeight);
    // With top row 10, a viewport 200 high and rows of 20, ten rows fit and the last visible one
    // is 19. In a short list this can pass the end; RestoreViewPosition clamps it.
    pos.LastVisible = topRow + perPage - 1;
    return pos;
}

void RestoreViewPosition(QAbstractItemView* list, const TViewPosition& position) {
    const int rows = RowCount(list);
    if (rows == 0)
        return;
    // A refilled list lays its rows out later; scrolling needs them laid out now.
    list->doItemsLayout();
    // Selecting scrolls to the selected row, so the saved scroll positions come after it.
    const int selected = position.Selected >= 0 && position.Selected < rows ? position.Selected : 0;
    if (auto* selection = list->selectionModel()) {
        selection->setCurrentIndex(Row(list, selected),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    list->horizontalScrollBar()->setValue(position.HScroll);
    // The early return on an empty list guarantees rows >= 1, which the clamp needs for valid
    // bounds.
    const int last = std::clamp(position.LastVisible, 0, rows - 1);
    list->scrollTo(Row(list, last), QAbstractItemView::EnsureVisible);
}

} // namespace skv
