// The help pages: every topic has its page among the installed files, the pages link only to
// each other, and every Help button, help menu item and F1 opens the page of its topic in the
// browser (a recording opener here); a missing page is told, never silent.
#include "program/diagrams/DiagramList.h"
#include "program/forms/AboutBox.h"
#include "program/forms/DiagWinHost.h"
#include "program/forms/Help.h"
#include "program/forms/MainForm.h"
#include "program/forms/TrayIcon.h"
#include "tests/support/StartupTestSupport.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace skv {
namespace {

// SKV_SOURCE_DIR is pasted onto the path by the preprocessor, so the build has to define it as a
// quoted string.
const QString kSourcePages = QStringLiteral(SKV_SOURCE_DIR "/resources/help");

// Replaces the three ways help reaches the outside world: the page folder, the browser and the
// failure message. Each test then reads what happened from Opened and Told.
class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetProcessState(Secrets);
        DataRec().HideOnStart = false;
        DataRec().StayOnTopShortCut = 0;
        SetHelpFolder(kSourcePages);
        // The page name is recorded before the result is returned, so a failing browser
        // (OpenerWorks false) still leaves an entry in Opened.
        SetHelpOpener([this](const QUrl& url) {
            Opened.push_back(QFileInfo(url.toLocalFile()).fileName());
            return OpenerWorks;
        });
        SetHelpFailureBox([this](const QString& text) { Told.push_back(text); });
    }
    // The opener and the failure box capture this fixture, and the help code keeps them beyond one
    // test, so they have to be dropped before the fixture is destroyed.
    void TearDown() override {
        SetHelpFolder({});
        SetHelpOpener({});
        SetHelpFailureBox({});
    }

    TSessionSecretStore Secrets;
    std::vector<QString> Opened;
    std::vector<QString> Told;
    bool OpenerWorks = true;
};

TEST_F(HelpTest, EveryTopicHasAPageAndPagesLinkOnlyToEachOther) {
    for (const char* topic :
         {"Contents", "MainWindow", "DiagramWindow", "TrayMenu", "DiagProp", "ColorSchemes"}) {
        const QUrl url = HelpTopicUrl(QString::fromLatin1(topic));
        ASSERT_FALSE(url.isEmpty()) << topic;
        EXPECT_TRUE(url.isLocalFile()) << topic;
    }
    EXPECT_EQ(HelpFileOf("DiagProp"), "diagram-properties.html");
    // A topic selects a page of the table, never a path.
    EXPECT_EQ(HelpFileOf("../../etc/passwd"), "index.html");
    EXPECT_EQ(HelpFileOf("no such topic"), "index.html");

    const QRegularExpression link(QStringLiteral("href=\"([^\"]+)\""));
    const QStringList pages = QDir(kSourcePages).entryList({"*.html"}, QDir::Files);
    // Guards the loop below: with a wrong folder the list would be empty and the link checks would
    // pass without reading a page.
    EXPECT_GE(pages.size(), 6);
    for (const QString& page : pages) {
        QFile file(QDir(kSourcePages).filePath(page));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(text.contains("<title>")) << page.toStdString();
        for (const auto& m : link.globalMatch(text)) {
            const QString target = m.captured(1);
            // A colon means a scheme such as https: or file:, which would lead out of the help
            // folder.
            EXPECT_FALSE(target.contains(':'))
                << page.toStdString() << " -> " << target.toStdString();
            // The target is looked up as a plain file name, so a link with an anchor, such as
            // index.html#top, would not be found.
            EXPECT_TRUE(QFileInfo::exists(QDir(kSourcePages).filePath(target)))
                << page.toStdString() << " -> " << target.toStdString();
        }
    }
}

TEST_F(HelpTest, AMissingPageOrBrowserIsTold) {
    // Here the page itself is missing: the message names the full path and the opener is never
    // called.
    SetHelpFolder(QStringLiteral("/nonexistent/help"));
    EXPECT_FALSE(ShowHelpTopic("Contents"));
    ASSERT_EQ(Told.size(), 1u);
    EXPECT_TRUE(Told[0].contains("/nonexistent/help/index.html"));
    EXPECT_TRUE(Opened.empty());
    SetHelpFolder(kSourcePages);
    // Now the page exists but the opener reports failure, so Told grows to two while Opened gets
    // its single entry.
    OpenerWorks = false;
    EXPECT_FALSE(ShowHelpTopic("DiagProp"));
    EXPECT_EQ(Told.size(), 2u);
    EXPECT_EQ(Opened, std::vector<QString>{"diagram-properties.html"});
}

TEST_F(HelpTest, EveryHelpEntryOfTheWindowsOpensItsTopic) {
    testing::TFakeHost host;
    TDiagramList list;
    TMainFormEnv env;
    env.List = &list;
    env.UseTray = false;
    // No X server answers on this display, so the form cannot grab a key on the desktop that runs
    // the tests.
    env.HotKeyDisplay = QStringLiteral(":65000");
    // Answers Yes at once, since a real message box would wait for a user.
    env.Box = [](QMessageBox::Icon, const QString&, QMessageBox::StandardButtons) {
        return QMessageBox::Yes;
    };
    TMainForm f(host, std::move(env));
    f.show();

    f.btnHelp->click();
    f.pmDiagList->findChild<QAction*>("pmiHelp")->trigger();
    f.Tray().Item("miHelp")->trigger();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(f.lvDiagrams, &f1);
    // The diagram windows' "Help contents" and F1 go through their host.
    TMainWindowHost diagHost(&f);
    diagHost.ShowHelp();
    TdlgAbout about;
    about.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Help)->click();

    // Six entries were used: the button, the list menu, the tray menu, F1, the diagram host and
    // the About box. A missing or doubled call changes the count.
    EXPECT_EQ(Opened, std::vector<QString>(6, "index.html"));
    EXPECT_TRUE(Told.empty());
}

} // namespace
} // namespace skv
