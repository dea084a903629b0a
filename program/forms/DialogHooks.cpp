/*
 * Keeps two replaceable callbacks, one for message boxes and one for help, and routes the dialogs'
 * requests through them. An empty callback means a real box, or no help at all. The callbacks are
 * plain statics without a lock.
 */
#include "program/forms/DialogHooks.h"

#include "program/foundation/StartState.h"

namespace skv {

namespace {

// A static inside a function is built on first use, so a hook can be set at any point of start-up.
TDialogBox& BoxHook() {
    static TDialogBox hook;
    return hook;
}

TDialogHelp& HelpHook() {
    static TDialogHelp hook;
    return hook;
}

} // namespace

void SetDialogBox(TDialogBox box) {
    BoxHook() = std::move(box);
}

QMessageBox::StandardButton DialogBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                      QMessageBox::StandardButtons buttons) {
    // The replacement gets no owner and its answer is returned as it is.
    if (BoxHook())
        return BoxHook()(icon, text, buttons);
    QMessageBox box(icon, QString::fromLatin1(kProductName), text, buttons, owner);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Does not go through the box hook, so a replaced DialogBox has no effect here.
QMessageBox* ShowNotice(const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromLatin1(kProductName), text,
                                QMessageBox::Ok);
    // A message box is application-modal unless told otherwise.
    box->setWindowModality(Qt::NonModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->show();
    return box;
}

void SetDialogHelp(TDialogHelp help) {
    HelpHook() = std::move(help);
}

bool HasDialogHelp() {
    return static_cast<bool>(HelpHook());
}

QString DialogHelpMissing() {
    return HasDialogHelp() ? QString() : QStringLiteral("The help pages are not installed");
}

void DialogHelp(const QString& topic, int context) {
    if (HelpHook())
        HelpHook()(topic, context);
}

} // namespace skv
