/*
 * Builds the common parts of small dialogs. MakeDialogFrame lays out header and grid, the caller
 * fills the grid, AddDialogButtonRow closes the column, and ResizeToFit comes last because it
 * measures the finished layout.
 */
#include "program/forms/DialogFrame.h"

#include "program/forms/ColorSchemeDialogs.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace skv {

TDialogFrame MakeDialogFrame(QDialog* dialog, const char* name, const QString& title) {
    dialog->setObjectName(QString::fromLatin1(name));
    dialog->setWindowTitle(title);
    TDialogFrame frame;
    frame.Outer = new QVBoxLayout(dialog);
    frame.Outer->setContentsMargins(0, 0, 0, 8);
    frame.Outer->addWidget(DialogHeader(dialog, title, QString()));
    frame.Grid = new QGridLayout;
    frame.Grid->setContentsMargins(12, 6, 12, 0);
    // Stretch 1 hands spare height to the grid, so header and button row keep theirs.
    frame.Outer->addLayout(frame.Grid, 1);
    return frame;
}

// The given size is a lower limit: 520 by 330 with a minimum hint of 400 by 360 opens at 520 by
// 360. Wrapped labels may then raise the height again for the final width.
void ResizeToFit(QWidget* window, int width, int height) {
    QSize size = QSize(width, height).expandedTo(window->minimumSizeHint());
    if (QLayout* layout = window->layout(); layout && layout->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
    window->resize(size);
}

QPushButton* MakeDialogButton(QWidget* parent, const char* name, const QString& text,
                              bool isDefault) {
    auto* button = Named<QPushButton>(parent, name);
    button->setText(text);
    // Push buttons inside a QDialog are auto-default unless told otherwise, and a focused one
    // would take Enter from the default button.
    if (isDefault)
        button->setDefault(true);
    else
        button->setAutoDefault(false);
    return button;
}

void AddDialogButtonRow(QVBoxLayout* outer, std::initializer_list<QWidget*> left,
                        std::initializer_list<QWidget*> right) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 0, 12, 0);
    for (QWidget* w : left)
        row->addWidget(w);
    row->addStretch();
    for (QWidget* w : right)
        row->addWidget(w);
    outer->addLayout(row);
}

} // namespace skv
