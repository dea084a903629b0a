// Remembered column widths of the program's lists (under "Forms" in the settings key) and the
// in-memory view position a list keeps across a refill.
#pragma once

#include <Qt>

class QAbstractItemView;
class QHeaderView;

namespace skv {

// The header role that holds a column's tag; columns with tag 0 are never stored.
constexpr int ColumnTagRole = Qt::UserRole + 0x0C01;
void SetColumnTag(QAbstractItemView* list, int column, int tag);

// The column header of a tree or table view; null for other views.
QHeaderView* ColumnHeader(QAbstractItemView* list);

// One DWORD per tagged column, named <window name>.<list name>.<tag>.
void SaveColumnWidths(QAbstractItemView* list);
// Sets the width of every tagged column that has a stored value; other columns, and stored
// values of tags no column has any more, are left alone.
void LoadColumnWidths(QAbstractItemView* list);

struct TViewPosition {
    int Selected = 0;    // the selected row, 0 when none
    int HScroll = 0;     // horizontal scroll position
    int LastVisible = 0; // top row + fully visible rows - 1; 0 for an empty list
    bool operator==(const TViewPosition&) const = default;
};

TViewPosition SaveViewPosition(QAbstractItemView* list);
// Scrolls back, makes the saved last row (clamped to the list) visible and selects the saved
// row, or row 0 when the list no longer has it. An empty list is left alone.
void RestoreViewPosition(QAbstractItemView* list, const TViewPosition& position);

} // namespace skv
