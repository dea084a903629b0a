// The frame the small dialogs of the properties dialog share: a header strip over a grid of
// fields, and buttons named as language files address them.
#pragma once

#include <QString>

#include <initializer_list>

class QDialog;
class QGridLayout;
class QPushButton;
class QSize;
class QVBoxLayout;
class QWidget;

namespace skv {

// A child widget carrying its design name as objectName.
template <class W> W* Named(QWidget* parent, const char* name) {
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

struct TDialogFrame {
    QVBoxLayout* Outer = nullptr; // header, fields, then the caller's button row
    QGridLayout* Grid = nullptr;  // the fields
};

// Names and captions `dialog`, puts the header strip with `title` on top.
TDialogFrame MakeDialogFrame(QDialog* dialog, const char* name, const QString& title);

// A push button; only the default button answers Enter.
QPushButton* MakeDialogButton(QWidget* parent, const char* name, const QString& text,
                              bool isDefault = false);

// The row under a dialog's fields: `left` at the left edge, `right` at the right one.
// Resizes a window to its designed size, grown where its layout needs more room (wrapped texts
// at that width included), so that it opens with every text whole at any font size.
void ResizeToFit(QWidget* window, int width, int height);

void AddDialogButtonRow(QVBoxLayout* outer, std::initializer_list<QWidget*> left,
                        std::initializer_list<QWidget*> right);

} // namespace skv
