// The setup wizard: Welcome (with the language choice), Destination folder, Ready (the boxes for
// the desktop entry and autostart; Quick Launch has no counterpart on Linux and stays hidden),
// Copying and Finish, with Back, Next and Cancel. Its texts are the captions of hidden labels on
// the last page, so the language file's "dlgInstall" section translates them.
#pragma once

#include "program/foundation/LanguageList.h"
#include "program/foundation/StartState.h"
#include "program/setup/Installer.h"
#include "program/setup/SetupTexts.h"

#include <QDialog>
#include <QMessageBox>

#include <filesystem>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace skv {

struct TInstallDialogEnv {
    TProductInfo Info;
    TSetupTexts Texts; // the built-in texts with the current language's "dlgInstall" section
    QString Folder;    // the destination shown first
    TLanguageList Languages;
    bool NoDriver = false;
    bool AnotherUserRunning = false;
    // "/S": every page goes on with what it shows and every question takes its default answer.
    bool Unattended = false;

    // The user picked a language file: the setting takes it and it is loaded (answers the
    // texts to show from now on).
    std::function<TSetupTexts(const QString& fileName)> ChooseLanguage;
    std::function<TInstallOutcome(const TInstallChoices&,
                                  const std::function<void(const QString&, int, int)>&)>
        Install;
    std::function<bool()> MonitorRunning;
    std::function<bool()> CloseMonitor;
    std::function<void(const std::filesystem::path& folder)> StartProgram;
    std::function<QString(const QString& title, const QString& folder)> BrowseFolder;
    // Questions and messages (message boxes unless replaced; tests answer them).
    std::function<bool(QMessageBox::Icon, const QString& caption, const QString& text)> Ask;
    std::function<void(QMessageBox::Icon, const QString& caption, const QString& text)> Tell;
};

class TdlgInstall : public QDialog {
    Q_OBJECT
public:
    enum TPage { pgWelcome, pgDestination, pgReady, pgCopying, pgFinish };

    explicit TdlgInstall(TInstallDialogEnv env, QWidget* parent = nullptr);

    TPage Page() const;
    const TInstallOutcome& Outcome() const { return FOutcome; }
    // The user agreed to restart at the end.
    bool RebootNow() const { return FRebootNow; }
    // "Run Skyvane now" was checked when the wizard finished.
    bool RanProgram() const { return FRanProgram; }

    void btnNextClick();
    void btnBackClick();
    void btnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormShown();
    void ShowPage(TPage page);
    void UpdateTexts();
    void cbLanguageChange(int index);
    void Install();
    void Finish();
    bool Ask(QMessageBox::Icon icon, const QString& caption, const QString& text, bool byDefault);
    void Tell(QMessageBox::Icon icon, const QString& caption, const QString& text);
    QString Caption() const;
    QStringList Name() const;

    TInstallDialogEnv FEnv;
    TInstallOutcome FOutcome;
    std::filesystem::path FFolder;
    bool FShown = false;
    bool FInstalling = false;
    bool FRebootNow = false;
    bool FRanProgram = false;
    bool FRunOffered = true; // "Run now" is not offered when a restart comes first
    QStackedWidget* FPages = nullptr;
    QLabel* lblWelcome = nullptr;
    QLabel* lblWelcomeInfo = nullptr;
    QLabel* lblLanguage = nullptr;
    QComboBox* cbLanguage = nullptr;
    QLabel* lblDestInfo = nullptr;
    QLineEdit* edFolder = nullptr;
    QPushButton* btnBrowse = nullptr;
    QLabel* lblReadyInfo = nullptr;
    QCheckBox* cbDesktop = nullptr;
    QCheckBox* cbQuickLaunch = nullptr;
    QCheckBox* cbStartup = nullptr;
    QLabel* lblCopying = nullptr;
    QLabel* lblFile = nullptr;
    QProgressBar* pbFile = nullptr;
    QLabel* lblFinished = nullptr;
    QCheckBox* cbRun = nullptr;
    QPushButton* btnBack = nullptr;
    QPushButton* btnNext = nullptr;
    QPushButton* btnCancel = nullptr;
    QList<QLabel*> FTextLabels; // the hidden labels, one per setup text
};

} // namespace skv
