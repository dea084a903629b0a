// The setup wizard's pages and answers, with the installation and every question recorded.
#include "program/forms/AboutBox.h"
#include "program/forms/InstallDialog.h"
#include "program/forms/LanguageWindows.h"
#include "program/foundation/StartState.h"
#include "tests/support/WidgetTestApp.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace skv {
namespace {

// Runs the wizard against callbacks that record instead of act. The callbacks read Outcome and
// Answer when they are called, so a test may change these even after its dialog is built, while
// the tests change Env beforehand.
class InstallDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::WidgetApp();
        // The start state is shared by the whole process, so flags left by another test would
        // otherwise bring up the restart question here.
        StartState().RebootNeeded = false;
        StartState().RebootNow = false;
        Env.Info = {"Skyvane", "skv", "Corvantis Skyvane", "Monitor"};
        Env.Folder = "/opt/Skyvane";
        Env.Languages.Items = {{"English", "skv2_en.int"}};
        Env.Languages.Selected = 0;
        // Stands in for the real installation: it keeps a copy of the choices, reports progress
        // twice (0 of 2, then 1 of 2) and returns whatever result the test has put in Outcome.
        Env.Install = [this](const TInstallChoices& c,
                             const std::function<void(const QString&, int, int)>& progress) {
            Choices = c;
            progress("skv", 0, 2);
            progress("skv.sam", 1, 2);
            return Outcome;
        };
        Env.StartProgram = [this](const std::filesystem::path& f) { Started = f; };
        // Caption and text are joined with a bar, so one string lets a test check both.
        Env.Ask = [this](QMessageBox::Icon, const QString& caption, const QString& text) {
            Asked.push_back(caption + "|" + text);
            return Answer;
        };
        Env.Tell = [this](QMessageBox::Icon, const QString& caption, const QString& text) {
            Told.push_back(caption + "|" + text);
        };
        Outcome.Ok = true;
    }
    void TearDown() override { StartState().RebootNeeded = false; }
    // Both the object name and the type W must match or findChild gives null, so a control renamed
    // in the dialog has to be renamed in these tests too.
    template <class W> W* Find(TdlgInstall& d, const char* name) {
        return d.findChild<W*>(QString::fromLatin1(name));
    }

    TInstallDialogEnv Env;
    TInstallOutcome Outcome;
    TInstallChoices Choices;
    std::filesystem::path Started;
    QStringList Asked, Told;
    bool Answer = true;
};

// The About box, setup's captions and the package all carry the project's version.
TEST(ProductVersionTest, AboutBoxAndSetupNameTheProjectsVersion) {
    const QString project = QStringLiteral(SKV_PROJECT_VERSION);
    EXPECT_EQ(ProductVersion(), project);
    EXPECT_EQ(AboutVersionLine(), "Skyvane " + project + " for Linux");
    // Sections 0 to 1 are the first two fields between dots, so a version 2.2.5 would give
    // "Skyvane 2.2".
    EXPECT_EQ(ProductVersionName(), "Skyvane " + project.section(u'.', 0, 1));
}

TEST_F(InstallDialogTest, WalksEveryPageAndInstallsWhatTheBoxesSay) {
    TdlgInstall d(Env);
    EXPECT_EQ(d.objectName(), "dlgInstall");
    EXPECT_EQ(d.size(), QSize(466, 323));
    EXPECT_EQ(d.windowTitle(), "Skyvane 2.2 Setup");
    // The dialog is never shown in this test, so isVisible would be false for every control.
    // isVisibleTo tells whether the control would appear if the dialog were shown.
    EXPECT_FALSE(Find<QComboBox>(d, "cbLanguage")->isVisibleTo(&d)); // one language only
    EXPECT_EQ(d.Page(), TdlgInstall::pgWelcome);
    d.btnNextClick();
    ASSERT_EQ(d.Page(), TdlgInstall::pgDestination);
    EXPECT_EQ(Find<QLineEdit>(d, "edFolder")->text(), "/opt/Skyvane");
    // The folder is edited before going back and forward again, which proves that the page keeps
    // the typed text until the installation reads it.
    Find<QLineEdit>(d, "edFolder")->setText("/srv/sky");
    d.btnBackClick();
    EXPECT_EQ(d.Page(), TdlgInstall::pgWelcome);
    d.btnNextClick();
    d.btnNextClick();
    ASSERT_EQ(d.Page(), TdlgInstall::pgReady);
    EXPECT_FALSE(Find<QCheckBox>(d, "cbQuickLaunch")->isVisibleTo(&d));
    EXPECT_EQ(Find<QCheckBox>(d, "cbStartup")->text(), "&Load at startup");
    EXPECT_EQ(Find<QPushButton>(d, "btnNext")->text(), "&Install");
    Find<QCheckBox>(d, "cbDesktop")->setChecked(false);
    // This click installs. The stub returns at once, so the wizard is already on the Finish page
    // when the click handler comes back.
    d.btnNextClick();
    ASSERT_EQ(d.Page(), TdlgInstall::pgFinish);
    EXPECT_EQ(Choices.Folder, "/srv/sky");
    EXPECT_FALSE(Choices.Desktop);
    // Nobody touched the startup box, so this checks its default, while Desktop above shows a box
    // that was cleared.
    EXPECT_TRUE(Choices.Autostart);
    EXPECT_EQ(Find<QLabel>(d, "lblFinished")->text(),
              "Skyvane 2.2 has been successfully installed.");
    EXPECT_FALSE(Find<QPushButton>(d, "btnCancel")->isEnabled());
    d.btnNextClick();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // The start callback receives the chosen folder, not the path of a program file.
    EXPECT_EQ(Started, "/srv/sky");
    EXPECT_TRUE(Asked.isEmpty());
    EXPECT_TRUE(Told.isEmpty());
}

TEST_F(InstallDialogTest, AFailedInstallationShowsTheSetupErrorAndEnds) {
    // The third click runs the installation. Its failure gives one message, and the program is not
    // started.
    Outcome.Ok = false;
    TdlgInstall d(Env);
    d.btnNextClick();
    d.btnNextClick();
    d.btnNextClick();
    EXPECT_EQ(d.result(), QDialog::Rejected);
    ASSERT_EQ(Told.size(), 1);
    EXPECT_TRUE(Told[0].startsWith("Skyvane 2.2 Setup|A problem occurred during setup."));
    EXPECT_TRUE(Started.empty());
}

TEST_F(InstallDialogTest, ServiceThatCouldNotBeInstalledIsExplainedAndSetupGoesOn) {
    // Ok stays true from SetUp, so only the service part has failed. The wizard still reaches
    // Finish, and the message gives the command to run by hand, built with the chosen folder.
    Outcome.Service = TServiceResult::NotAllowed;
    TdlgInstall d(Env);
    d.btnNextClick();
    d.btnNextClick();
    d.btnNextClick();
    EXPECT_EQ(d.Page(), TdlgInstall::pgFinish);
    ASSERT_EQ(Told.size(), 1);
    EXPECT_TRUE(Told[0].contains("/opt/Skyvane/tarnbind i")) << Told[0].toStdString();
}

TEST_F(InstallDialogTest, RebootQuestion) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        StartState().RebootNeeded = true;
        StartState().RebootNow = false;
        Answer = yes;
        // Asked collects over both rounds, so it is emptied to let the count of one hold for each
        // answer.
        Asked.clear();
        TdlgInstall d(Env);
        d.btnNextClick();
        d.btnNextClick();
        d.btnNextClick();
        ASSERT_EQ(Asked.size(), 1);
        EXPECT_TRUE(Asked[0].contains("You need to restart your computer"));
        EXPECT_EQ(StartState().RebootNow, yes);
        if (yes) {
            // A yes ends the wizard straight after the installation, with no click on a Finish
            // page.
            EXPECT_EQ(d.result(), QDialog::Accepted);
        } else {
            // No: the Finish page without "Run now".
            EXPECT_EQ(d.Page(), TdlgInstall::pgFinish);
            EXPECT_FALSE(Find<QCheckBox>(d, "cbRun")->isVisibleTo(&d));
            d.btnNextClick();
            EXPECT_TRUE(Started.empty());
        }
    }
}

TEST_F(InstallDialogTest, CancelAsksFirst) {
    TdlgInstall d(Env);
    Answer = false;
    d.btnCancelClick();
    EXPECT_EQ(d.result(), 0);
    ASSERT_EQ(Asked.size(), 1);
    EXPECT_TRUE(Asked[0].contains("Setup is not complete.")) << Asked[0].toStdString();
    // The expected text spans a line break, so the break belongs to the wording being checked.
    EXPECT_TRUE(Asked[0].contains("now, the program will be not installed.\nYou may run"));
    Answer = true;
    d.btnCancelClick();
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST_F(InstallDialogTest, RunningMonitorIsClosedOrSetupEnds) {
    int closed = 0;
    Env.MonitorRunning = [] { return true; };
    Env.CloseMonitor = [&] {
        ++closed;
        return true;
    };
    {
        TdlgInstall d(Env);
        // The running monitor is dealt with by the time the dialog is shown and its events are
        // handled, before any page button is clicked.
        d.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(Asked.size(), 1);
        EXPECT_TRUE(Asked[0].contains("Skyvane is running on your system."));
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(d.isVisible());
    }
    Answer = false;
    TdlgInstall d(Env);
    d.show();
    QCoreApplication::processEvents();
    // The count stays at one from the first dialog: after a no, CloseMonitor is not called.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST_F(InstallDialogTest, UnattendedRunGoesThroughEveryPage) {
    Env.Unattended = true;
    // There is nobody to answer, so the run has to get to its end without the question callback.
    Env.Ask = nullptr;
    TdlgInstall d(Env);
    d.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // No control was touched, so these are the defaults: the folder from Env and a ticked desktop
    // box.
    EXPECT_EQ(Choices.Folder, "/opt/Skyvane");
    EXPECT_TRUE(Choices.Desktop);
    EXPECT_EQ(Started, "/opt/Skyvane");
}

TEST_F(InstallDialogTest, ChoosingALanguageRetranslatesTheTexts) {
    // A second language is what makes the combo box appear; with one entry it stays hidden.
    Env.Languages.Items = {{"English", "skv2_en.int"}, {"Deutsch", "skv2_de.int"}};
    QString chosen;
    Env.ChooseLanguage = [&](const QString& file) {
        chosen = file;
        TSetupTexts t;
        t.Set(TSetupText::Finished, "%s wurde installiert.");
        return t;
    };
    TdlgInstall d(Env);
    auto* combo = Find<QComboBox>(d, "cbLanguage");
    ASSERT_TRUE(combo->isVisibleTo(&d));
    // Entry 0 is already selected, so only a move to another index counts as a change and calls
    // ChooseLanguage with that entry's file.
    combo->setCurrentIndex(1);
    EXPECT_EQ(chosen, "skv2_de.int");
    EXPECT_EQ(Find<QLabel>(d, "lblFinished")->text(), "Skyvane 2.2 wurde installiert.");
    // The il label keeps the raw pattern with %s, and the lbl label shows it with the product name
    // filled in.
    EXPECT_EQ(Find<QLabel>(d, "ilFinished")->text(), "%s wurde installiert.");
}

TEST_F(InstallDialogTest, TheLanguageFileTranslatesTheHiddenLabels) {
    // The section name equals the dialog's object name, and the key names the hidden label ilRun,
    // whose caption becomes the text of cbRun once %s is filled in.
    TLanguage::Instance().SetLines(
        {"[Intl File 4.0]", "Deutsch", "[dlgInstall]", "ilRun.Caption=%s jetzt &starten"});
    TdlgInstall d(Env);
    // The language object is shared by the process, so it is emptied for later tests. The dialog
    // took its texts while it was being built, so the check below still sees the German one.
    TLanguage::Instance().SetLines({});
    EXPECT_EQ(Find<QCheckBox>(d, "cbRun")->text(), "Skyvane 2.2 jetzt &starten");
}

} // namespace
} // namespace skv
