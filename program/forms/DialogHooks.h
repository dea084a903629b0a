// Message boxes and help requests of the diagram dialogs, replaceable as a whole (tests answer
// the boxes; the help viewer installs itself when it exists).
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace skv {

using TDialogBox = std::function<QMessageBox::StandardButton(
    QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons)>;
using TDialogHelp = std::function<void(const QString& topic, int context)>;

// Unset: a real box captioned "Skyvane" over `owner`.
void SetDialogBox(TDialogBox box);
QMessageBox::StandardButton DialogBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                      QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A notice captioned "Skyvane" that blocks nothing: the program and its diagram windows go on
// while it is open, and it stays above always-on-top diagram windows so it can be read. It
// frees itself when closed.
QMessageBox* ShowNotice(const QString& text);

// Topic "Contents", "DiagProp" and the like; context 0 for the whole topic.
void SetDialogHelp(TDialogHelp help);
// False when no help viewer is installed.
bool HasDialogHelp();
// Why help cannot be shown now, or empty when it can.
QString DialogHelpMissing();
// Enables a help button or menu entry, or disables it with a tooltip that says why.
template <class T> void ReflectDialogHelp(T* control) {
    const QString why = DialogHelpMissing();
    control->setEnabled(why.isEmpty());
    control->setToolTip(why);
}
void DialogHelp(const QString& topic, int context = 0);

} // namespace skv
