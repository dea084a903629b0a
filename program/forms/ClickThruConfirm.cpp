/*
 * Builds the warning dialog and keeps a count, shared by all its instances, of how many are
 * visible. Showing, hiding and destroying a dialog all go through SetShowing, which touches the
 * count only when that dialog's own flag changes. ClickThruConfirmShowing just reads the count.
 */
#include "program/forms/ClickThruConfirm.h"

#include "program/forms/LanguageWindows.h"
#include "program/foundation/StringTable.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace skv {

namespace {

// A count, not a flag: with two dialogs visible, hiding one leaves 1 and the warning still counts
// as showing. It has no locking, so it belongs to the GUI thread.
int gShowing = 0;
constexpr int StrWarnParts[] = {289, 290, 291};
constexpr int WarnIconSize = 32;

} // namespace

QString ClickThruWarningText() {
    QStringList parts;
    for (int index : StrWarnParts)
        parts << LoadStr(index);
    return parts.join(QStringLiteral("\n\n"));
}

bool ClickThruConfirmShowing() {
    return gShowing > 0;
}

TfrmClickThruConfirm::TfrmClickThruConfirm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmClickThruConfirm"));
    setWindowTitle(QStringLiteral("Warning"));
    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("imgWarn"));
    image->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(WarnIconSize, WarnIconSize));
    image->setAlignment(Qt::AlignTop);
    lblWarn = new QLabel(ClickThruWarningText(), this);
    lblWarn->setObjectName(QStringLiteral("lblWarn"));
    lblWarn->setWordWrap(true);
    cbWarn = new QCheckBox(QStringLiteral("Always &show this dialog"), this);
    cbWarn->setObjectName(QStringLiteral("cbWarn"));
    cbWarn->setChecked(true);
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(image);
    top->addWidget(lblWarn, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cbWarn);
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    ApplyLanguage(this);
    // The label's text is composed from the string table, so it follows the language too.
    lblWarn->setText(ClickThruWarningText());
}

TfrmClickThruConfirm::~TfrmClickThruConfirm() {
    // Covers a dialog destroyed while visible: once this destructor is done, a hide event from the
    // base class no longer reaches the override here.
    SetShowing(false);
}

void TfrmClickThruConfirm::SetShowing(bool on) {
    // Repeating a state changes nothing, so hiding a dialog and then destroying it subtracts 1,
    // not 2.
    if (on != FShowing)
        gShowing += on ? 1 : -1;
    FShowing = on;
}

void TfrmClickThruConfirm::showEvent(QShowEvent* e) {
    SetShowing(true);
    QDialog::showEvent(e);
}

void TfrmClickThruConfirm::hideEvent(QHideEvent* e) {
    SetShowing(false);
    QDialog::hideEvent(e);
}

} // namespace skv
