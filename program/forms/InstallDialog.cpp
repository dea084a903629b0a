/*
 * Leads through an installation on a stack of pages: welcome, destination, ready, copying and
 * finish. The dialog gathers the choices, while the work is done by callbacks in FEnv; Install
 * calls the one that copies and acts on its outcome. ShowPage sets title and buttons for a page,
 * and btnNextClick decides what follows it. An unattended run presses the same Next handler from
 * FormShown, with Ask and Tell no longer waiting for a user. Texts are kept in FEnv.Texts, and
 * UpdateTexts writes them to the controls again after a language change.
 */
#include "program/forms/InstallDialog.h"

#include "program/forms/LanguageWindows.h"
#include "program/forms/MainFormParts.h"
#include "program/foundation/StartState.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace skv {

using mainform::Named;
using mainform::TGradientBox;

namespace {

constexpr int kWidth = 466;
constexpr int kHeight = 323;
const QString kNewLine = QStringLiteral("\n");

QLabel* WrappedLabel(QWidget* parent, const char* name) {
    auto* label = Named(new QLabel(parent), name);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Pages are added in the order of TPage, because Page and ShowPage cast between the enum and the
// stack index. A page inserted out of order would shift the ones after it.
TdlgInstall::TdlgInstall(TInstallDialogEnv env, QWidget* parent)
    : QDialog(parent), FEnv(std::move(env)) {
    setObjectName(QStringLiteral("dlgInstall"));
    setFixedSize(kWidth, kHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    auto* header = Named(new TGradientBox(this), "pnlHeader");
    header->setFixedHeight(48);
    auto* headerRow = new QHBoxLayout(header);
    lblWelcome = Named(new QLabel(header), "lblTitle");
    QFont bold = lblWelcome->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 2);
    lblWelcome->setFont(bold);
    headerRow->addWidget(lblWelcome);
    outer->addWidget(header);

    FPages = Named(new QStackedWidget(this), "pcPages");
    outer->addWidget(FPages, 1);

    // Welcome.
    auto* welcome = Named(new QWidget, "tsWelcome");
    auto* wl = new QVBoxLayout(welcome);
    lblWelcomeInfo = WrappedLabel(welcome, "lblWelcomeInfo");
    wl->addWidget(lblWelcomeInfo);
    auto* langRow = new QHBoxLayout;
    lblLanguage = Named(new QLabel(welcome), "lblLanguage");
    cbLanguage = Named(new QComboBox(welcome), "cbLanguage");
    // The file name travels as item data, which cbLanguageChange later passes to ChooseLanguage.
    for (const TLanguageItem& item : FEnv.Languages.Items)
        cbLanguage->addItem(item.DisplayName, item.FileName);
    // Set before the signal is connected, so preselecting a language does not run
    // cbLanguageChange. A negative Selected falls back to the first item.
    cbLanguage->setCurrentIndex(std::max(0, FEnv.Languages.Selected));
    lblLanguage->setBuddy(cbLanguage);
    langRow->addWidget(lblLanguage);
    langRow->addWidget(cbLanguage, 1);
    wl->addLayout(langRow);
    wl->addStretch(1);
    // The choice is offered only when there is one to make.
    const bool languages = FEnv.Languages.Items.size() > 1;
    lblLanguage->setVisible(languages);
    cbLanguage->setVisible(languages);
    connect(cbLanguage, &QComboBox::currentIndexChanged, this, &TdlgInstall::cbLanguageChange);
    FPages->addWidget(welcome);

    // Destination folder.
    auto* dest = Named(new QWidget, "tsDestination");
    auto* dl = new QVBoxLayout(dest);
    lblDestInfo = WrappedLabel(dest, "lblDestInfo");
    dl->addWidget(lblDestInfo);
    auto* folderRow = new QHBoxLayout;
    edFolder = Named(new QLineEdit(FEnv.Folder, dest), "edFolder");
    btnBrowse = Named(new QPushButton(QStringLiteral("B&rowse..."), dest), "btnBrowse");
    folderRow->addWidget(edFolder, 1);
    folderRow->addWidget(btnBrowse);
    dl->addLayout(folderRow);
    dl->addStretch(1);
    connect(btnBrowse, &QPushButton::clicked, this, [this] {
        if (!FEnv.BrowseFolder)
            return;
        const QString chosen =
            FEnv.BrowseFolder(FEnv.Texts.Text(TSetupText::BrowseTitle), edFolder->text());
        // An empty answer leaves the folder in the edit as it was.
        if (!chosen.isEmpty())
            edFolder->setText(chosen);
    });
    btnBrowse->setEnabled(bool(FEnv.BrowseFolder));
    FPages->addWidget(dest);

    // Ready.
    auto* ready = Named(new QWidget, "tsReady");
    auto* rl = new QVBoxLayout(ready);
    lblReadyInfo = WrappedLabel(ready, "lblReadyInfo");
    rl->addWidget(lblReadyInfo);
    cbDesktop = Named(new QCheckBox(ready), "cbDesktop");
    cbDesktop->setChecked(true);
    cbQuickLaunch = Named(new QCheckBox(ready), "cbQuickLaunch");
    cbQuickLaunch->setVisible(false); // no Quick Launch bar on Linux desktops
    cbStartup = Named(new QCheckBox(ready), "cbStartup");
    cbStartup->setChecked(true);
    rl->addWidget(cbDesktop);
    rl->addWidget(cbQuickLaunch);
    rl->addWidget(cbStartup);
    rl->addStretch(1);
    FPages->addWidget(ready);

    // Copying.
    auto* copying = Named(new QWidget, "tsCopying");
    auto* cl = new QVBoxLayout(copying);
    lblCopying = WrappedLabel(copying, "lblCopying");
    lblFile = Named(new QLabel(copying), "lblFile");
    pbFile = Named(new QProgressBar(copying), "pbFile");
    cl->addWidget(lblCopying);
    cl->addWidget(lblFile);
    cl->addWidget(pbFile);
    cl->addStretch(1);
    FPages->addWidget(copying);

    // Finish, with the hidden labels that carry every setup text.
    auto* finish = Named(new QWidget, "tsFinish");
    auto* fl = new QVBoxLayout(finish);
    lblFinished = WrappedLabel(finish, "lblFinished");
    cbRun = Named(new QCheckBox(finish), "cbRun");
    cbRun->setChecked(true);
    fl->addWidget(lblFinished);
    fl->addWidget(cbRun);
    fl->addStretch(1);
    // A label's index in FTextLabels equals its TSetupText value, which the loops below and in
    // UpdateTexts rely on. The labels belong to the page but to no layout, so they take up no
    // room.
    for (int i = 0; i < int(TSetupText::Count); ++i) {
        auto* label = new QLabel(FEnv.Texts.Raw(TSetupText(i)), finish);
        label->setObjectName(QString::fromLatin1(SetupTextDef(TSetupText(i)).Name));
        label->setVisible(false);
        FTextLabels.append(label);
    }
    FPages->addWidget(finish);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
    btnBack = Named(new QPushButton(QStringLiteral("< &Back"), this), "btnBack");
    btnNext = Named(new QPushButton(QStringLiteral("&Next >"), this), "btnNext");
    btnCancel = Named(new QPushButton(QStringLiteral("Cancel"), this), "btnCancel");
    buttons->addStretch(1);
    buttons->addWidget(btnBack);
    buttons->addWidget(btnNext);
    buttons->addSpacing(8);
    buttons->addWidget(btnCancel);
    outer->addLayout(buttons);
    connect(btnBack, &QPushButton::clicked, this, &TdlgInstall::btnBackClick);
    connect(btnNext, &QPushButton::clicked, this, &TdlgInstall::btnNextClick);
    connect(btnCancel, &QPushButton::clicked, this, &TdlgInstall::btnCancelClick);
    btnNext->setDefault(true);

    // A language file translates the hidden labels (and any caption) like every window; the
    // texts are then taken back from the labels.
    ApplyLanguage(this);
    // This has to come before UpdateTexts, which writes FEnv.Texts into the same labels; the other
    // way round the translation would be overwritten before it was read.
    for (int i = 0; i < FTextLabels.size(); ++i)
        FEnv.Texts.Set(TSetupText(i), FTextLabels[i]->text());
    UpdateTexts();
    ShowPage(pgWelcome);
}

TdlgInstall::TPage TdlgInstall::Page() const {
    return TPage(FPages->currentIndex());
}

QStringList TdlgInstall::Name() const {
    return {ProductVersionName()};
}

QString TdlgInstall::Caption() const {
    return FEnv.Texts.Text(TSetupText::SetupCaption, Name());
}

void TdlgInstall::UpdateTexts() {
    const TSetupTexts& t = FEnv.Texts;
    setWindowTitle(Caption());
    lblWelcomeInfo->setText(t.Text(TSetupText::WelcomeAdvice, Name()));
    lblLanguage->setText(t.Text(TSetupText::LanguageLabel));
    lblDestInfo->setText(t.Text(TSetupText::DestinationInfo, Name()));
    lblReadyInfo->setText(t.Text(TSetupText::ReadyInfo, Name()));
    cbDesktop->setText(t.Text(TSetupText::DesktopBox));
    cbQuickLaunch->setText(t.Text(TSetupText::QuickLaunchBox));
    cbStartup->setText(t.Text(TSetupText::AutostartBox));
    lblCopying->setText(t.Text(TSetupText::Copying));
    lblFinished->setText(t.Text(TSetupText::Finished, Name()));
    cbRun->setText(t.Text(TSetupText::RunBox, Name()));
    for (int i = 0; i < FTextLabels.size(); ++i)
        FTextLabels[i]->setText(t.Raw(TSetupText(i)));
    // The title label depends on the page as well as on the language, so the current page is shown
    // again to renew it.
    ShowPage(Page());
}

// Title, button states and the caption of Next are set here for each page. Changing the stack's
// index directly would leave them as they were for the page before.
void TdlgInstall::ShowPage(TPage page) {
    FPages->setCurrentIndex(int(page));
    const TSetupTexts& t = FEnv.Texts;
    lblWelcome->setText(page == pgWelcome ? t.Text(TSetupText::WelcomeTitle, Name()) : Caption());
    btnBack->setEnabled(page == pgDestination || page == pgReady);
    btnBack->setVisible(page != pgFinish);
    btnNext->setEnabled(page != pgCopying);
    btnNext->setText(page == pgReady    ? QStringLiteral("&Install")
                     : page == pgFinish ? QStringLiteral("&Finish")
                                        : QStringLiteral("&Next >"));
    btnCancel->setEnabled(page != pgCopying && page != pgFinish);
}

void TdlgInstall::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can get more than one show event, for instance when it is hidden and shown again;
    // the flag keeps the start-up checks to the first. The zero timer delays them until control is
    // back in the event loop, so their boxes do not open inside this handler.
    if (FShown)
        return;
    FShown = true;
    QTimer::singleShot(0, this, &TdlgInstall::FormShown);
}

// The checks come before the unattended run, since each may end the setup: another user's running
// program does so without a question, a running monitor when the user declines to have it closed.
void TdlgInstall::FormShown() {
    const QString product = QString::fromLatin1(kProductName);
    if (FEnv.AnotherUserRunning) {
        Tell(QMessageBox::Warning, Caption(),
             FEnv.Texts.Text(TSetupText::AnotherUserSetup, {product, kNewLine, product}));
        reject();
        return;
    }
    if (FEnv.MonitorRunning && FEnv.MonitorRunning()) {
        // The default is true, so an unattended run goes on to close the monitor without asking.
        if (!Ask(QMessageBox::Warning, Caption(),
                 FEnv.Texts.Text(TSetupText::RunningQuestion, {product}), true)) {
            reject();
            return;
        }
        if (FEnv.CloseMonitor)
            FEnv.CloseMonitor();
    }
    if (!FEnv.Unattended)
        return;
    // Every page with what it shows, as if Next were pressed on each.
    while (isVisible() && Page() != pgFinish && result() == 0)
        btnNextClick();
    // The finish page needs one more press, which runs Finish and closes the dialog.
    if (isVisible() && Page() == pgFinish)
        btnNextClick();
}

void TdlgInstall::btnNextClick() {
    switch (Page()) {
    case pgWelcome:
        ShowPage(pgDestination);
        break;
    case pgDestination:
        // The path must be absolute: "opt/x" or an empty text keeps this page. Blanks around it
        // are ignored here and cut off in Install, so " /opt/x" is accepted and becomes "/opt/x".
        if (!edFolder->text().trimmed().startsWith(u'/')) {
            Tell(QMessageBox::Warning, Caption(),
                 FEnv.Texts.Text(TSetupText::DestinationInfo, Name()));
            // Without this the loop in FormShown would press Next on the same page without end.
            if (FEnv.Unattended)
                reject();
            break;
        }
        ShowPage(pgReady);
        break;
    case pgReady:
        Install();
        break;
    case pgCopying:
        break;
    case pgFinish:
        Finish();
        break;
    }
}

void TdlgInstall::btnBackClick() {
    // The destination and ready pages are the two with a step to go back to, the same pair for
    // which ShowPage enables the button.
    if (Page() == pgDestination || Page() == pgReady)
        ShowPage(TPage(Page() - 1));
}

void TdlgInstall::btnCancelClick() {
    // closeEvent calls this whether or not the button is enabled, so a copy in progress has to be
    // ruled out here as well.
    if (FInstalling || Page() == pgFinish)
        return;
    if (Ask(QMessageBox::Question, Caption(),
            FEnv.Texts.Text(TSetupText::CancelQuestion, {kNewLine}), false))
        reject();
}

void TdlgInstall::closeEvent(QCloseEvent* event) {
    // The title bar's close is Cancel: it asks first and waits for the copying to end.
    if (result() != 0 || Page() == pgFinish) {
        // On the finish page this closes the window without going through Finish, so the program
        // is not started even if its box is ticked.
        event->accept();
        return;
    }
    event->ignore();
    btnCancelClick();
}

void TdlgInstall::cbLanguageChange(int index) {
    if (!FEnv.ChooseLanguage || index < 0)
        return;
    // The callback delivers a complete set of texts, so nothing is read back from the labels as in
    // the constructor. UpdateTexts runs last so that this set has the final word in the controls
    // it fills.
    FEnv.Texts = FEnv.ChooseLanguage(cbLanguage->itemData(index).toString());
    ApplyLanguage(this);
    UpdateTexts();
}

// Runs the whole copy inside one call and returns when it has ended. Each way out leads somewhere
// definite: rejected on failure, accepted when the user agrees to restart, otherwise on to the
// finish page.
void TdlgInstall::Install() {
    ShowPage(pgCopying);
    FInstalling = true;
    TInstallChoices choices;
    choices.Folder = edFolder->text().trimmed().toStdString();
    choices.Desktop = cbDesktop->isChecked();
    choices.Autostart = cbStartup->isChecked();
    choices.NoDriver = FEnv.NoDriver;
    // Kept for Finish, which starts the program from this folder after the local choices are gone.
    FFolder = choices.Folder;
    auto progress = [this](const QString& file, int index, int count) {
        lblFile->setText(file);
        // A range of 0 to 0 would turn the bar into a busy indicator, so the maximum is at least
        // 1.
        pbFile->setRange(0, std::max(1, count));
        pbFile->setValue(index);
        // This thread is busy in FEnv.Install, so the label and bar repaint only when events are
        // handled here. User input is held back, so clicks cannot reach the dialog in the middle
        // of the copy.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    if (FEnv.Install)
        FOutcome = FEnv.Install(choices, progress);
    pbFile->setValue(pbFile->maximum());
    FInstalling = false;
    if (!FOutcome.Ok) {
        Tell(QMessageBox::Critical, Caption(), FEnv.Texts.Text(TSetupText::SetupError));
        reject();
        return;
    }
    // The outcome is already known to be Ok, so trouble with the service does not fail the setup.
    // The user is told the command to run by hand, for "/opt/x" it is "/opt/x/tarnbind i".
    if (FOutcome.Service == TServiceResult::NotAllowed ||
        FOutcome.Service == TServiceResult::Failed) {
        const QString command =
            QString::fromStdString((choices.Folder / "tarnbind").string()) + QStringLiteral(" i");
        Tell(
            QMessageBox::Information, Caption(),
            FEnv.Texts.Text(TSetupText::ServiceHint, {QString::fromLatin1(kProductName), command}));
    }
    if (StartState().RebootNeeded) {
        // The default is false, so an unattended run does not ask for a restart and continues to
        // the finish page. A yes merely records the wish in the flags and skips that page.
        if (Ask(QMessageBox::Question, Caption(), FEnv.Texts.Text(TSetupText::RebootInstall),
                false)) {
            FRebootNow = true;
            StartState().RebootNow = true;
            accept();
            return;
        }
        // With the restart put off, the offer to start the program is withdrawn; FRunOffered makes
        // Finish skip the start.
        cbRun->setChecked(false);
        cbRun->setVisible(false);
        FRunOffered = false;
    }
    ShowPage(pgFinish);
}

void TdlgInstall::Finish() {
    if (FRunOffered && cbRun->isChecked() && FEnv.StartProgram) {
        // Set before the call and not changed by it, so it tells that a start was requested, not
        // that it succeeded.
        FRanProgram = true;
        FEnv.StartProgram(FFolder);
    }
    accept();
}

// An unattended run takes the default before FEnv.Ask is considered. A supplied FEnv.Ask is not
// told the default; in the built-in box it is the preselected button, and an answer other than Yes
// counts as no.
bool TdlgInstall::Ask(QMessageBox::Icon icon, const QString& caption, const QString& text,
                      bool byDefault) {
    if (FEnv.Unattended)
        return byDefault;
    if (FEnv.Ask)
        return FEnv.Ask(icon, caption, text);
    QMessageBox box(icon, caption, text, QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(byDefault ? QMessageBox::Yes : QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Unlike in Ask, a supplied callback is used even in an unattended run; the standard error serves
// when there is none.
void TdlgInstall::Tell(QMessageBox::Icon icon, const QString& caption, const QString& text) {
    if (FEnv.Unattended && !FEnv.Tell) {
        // Nobody to click a box away: the text goes to the standard error instead.
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
        return;
    }
    if (FEnv.Tell) {
        FEnv.Tell(icon, caption, text);
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
    box.exec();
}

} // namespace skv
