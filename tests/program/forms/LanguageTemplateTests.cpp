/*
 * Checks the writer that collects the texts of the program's windows into a language file for
 * translators, and that the loader can read its output back. The fixture builds one open main
 * window with a component for each rule, and registers a factory for a second window that exists
 * only while the template is written. The tests compare the file's bytes, then overwrite the texts
 * and load the file to see them return. The string table, the TLanguage instance and the factories
 * are process-wide, so TearDown restores them.
 */
#include "program/forms/LanguageTemplate.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/WidgetText.h"
#include "program/foundation/Charset.h"
#include "program/foundation/StringTable.h"
#include "tests/support/WidgetTestApp.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <memory>

namespace skv {
namespace {

// The object name is what template lines are keyed by, as in "lblTitle.Caption". The parent,
// passed as the last argument, owns the result.
template <typename T, typename... Args> T* Named(const char* name, Args... args) {
    auto* o = new T(args...);
    o->setObjectName(name);
    return o;
}

// The caller owns the window, and through it the named children.
QWidget* MakeAbout() {
    auto* w = new QWidget;
    w->setWindowTitle("About Skyvane");
    Named<QLabel>("VerLabel", "Version 0.1", w);
    Named<QPushButton>("btnOk", "OK", w);
    auto* save = Named<QFileDialog>("dlgSave", w);
    save->setOption(QFileDialog::DontUseNativeDialog);
    save->setWindowTitle("Save as");
    save->setNameFilters({"Text (*.txt)"});
    return w;
}

class LanguageTemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs the application object before the first widget is made.
        test::WidgetApp();
        ASSERT_TRUE(Dir.isValid());
        Main = std::make_unique<QWidget>();
        QWidget* w = Main.get();
        w->setObjectName("MainForm");
        w->setWindowTitle("Skyvane");
        lblTitle = Named<QLabel>("lblTitle", "Traffic", w);
        lblTitle->setToolTip("Shows traffic");
        auto* cbShowIn = Named<QComboBox>("cbShowIn", w);
        cbShowIn->addItems({"Bytes", "KB"});
        cbShowIn->setToolTip("Units");
        cbMode = Named<QComboBox>("cbMode", w);
        // "12" has no letters to translate and gets no line. "Fast" keeps its index, giving just
        // cbMode.0.
        cbMode->addItems({"Fast", "12"});
        lvDiagrams = Named<QTreeWidget>("lvDiagrams", w);
        lvDiagrams->setHeaderLabels({"Name", "Type"});
        auto* tvPlain = Named<QTreeWidget>("tvPlain", w);
        // A tree with a hidden header and no tag gives no lines at all, not even for its tool tip.
        tvPlain->setHeaderHidden(true);
        tvPlain->setToolTip("not for translators");
        new QTreeWidgetItem(tvPlain, {"Plain"});
        tvNodes = Named<QTreeWidget>("tvNodes", w);
        tvNodes->setHeaderHidden(true);
        // The tag brings in the tree's nodes and its hint. Nodes are numbered through all levels,
        // a parent before its child: Root is 0 and Leaf is 1.
        tvNodes->setProperty("tag", TagTemplateTree);
        tvNodes->setToolTip("Pick");
        new QTreeWidgetItem(new QTreeWidgetItem(tvNodes, {"Root"}), {"Leaf"});
        // The tag alone leaves this label out, as its text has letters like any other.
        Named<QLabel>("lblHidden", "Hidden", w)->setProperty("tag", TagNoTemplate);
        Named<QLabel>("lblNumber", "-- 12 --", w);
        // A template entry is a single line, so the line break is written as a space.
        Named<QLabel>("lblMulti", "Two\nlines", w);
        miExit = Named<QAction>("miExit", "E&xit", w);
        miExit->setStatusTip("Quit");
        ApplyLanguage(w); // as every window is, right after it is made

        // The factory holds a pointer to this fixture and must be unregistered before the fixture
        // is gone. About becomes null by itself when the window is deleted.
        RegisterWindowFactory("dlgAbout", [this] {
            QWidget* about = MakeAbout();
            About = about;
            return about;
        });
        RegisterWindowFactory("MainForm", [] { return nullptr; }); // open already: not called
    }
    // Resetting Main deletes the child widgets too, so lblTitle and the other plain pointers are
    // invalid from there on.
    void TearDown() override {
        UnregisterWindowFactory("dlgAbout");
        UnregisterWindowFactory("MainForm");
        Main.reset();
        StringTable().Assign(BuiltInStrings());
        TLanguage::Instance().SetLines({});
    }
    QString TemplatePath() const { return Dir.filePath("skv2_en.int"); }
    // A file that cannot be opened reads as empty, which then fails the comparison in the test.
    QByteArray ReadTemplate() const {
        QFile f(TemplatePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir Dir;
    std::unique_ptr<QWidget> Main;
    QLabel* lblTitle = nullptr;
    QComboBox* cbMode = nullptr;
    QTreeWidget* lvDiagrams = nullptr;
    QTreeWidget* tvNodes = nullptr;
    QAction* miExit = nullptr;
    QPointer<QWidget> About;
};

TEST_F(LanguageTemplateTest, TemplateHoldsEveryTranslatableTextInFileOrder) {
    ASSERT_TRUE(WriteLanguageTemplate(TemplatePath(), DefaultTemplateSkipList()));
    EXPECT_TRUE(About.isNull()); // the window made for the template is gone again

    // [MainForm] comes first although dlgAbout was registered before it. In the filter line, the
    // shown text and its pattern are separated by "|".
    const QString expected =
        QStringList{
            "[Intl File 4.0]",
            "Language=English",
            "Charset=1",
            "Font=MS Sans Serif",
            "",
            "[MainForm]", // "MainForm." is skipped: no caption line
            "lblTitle.Caption=Traffic",
            "lblTitle.Hint=Shows traffic",
            "cbShowIn.Hint=Units", // skipped component: its hint only
            "cbMode.0=Fast",
            "lvDiagrams.0=Name",
            "lvDiagrams.1=Type",
            "tvNodes.Hint=Pick",
            "tvNodes.0=Root",
            "tvNodes.1=Leaf",
            "lblMulti.Caption=Two lines",
            "miExit.Caption=E&xit",
            "miExit.Hint=Quit",
            "",
            "[dlgAbout]",
            "Caption=About Skyvane",
            "btnOk.Caption=OK",
            "dlgSave.Caption=Save as",
            "dlgSave.Filter=Text (*.txt)|*.txt",
            "",
            "[Strings]",
        }
            .join("\r\n") +
        "\r\n" + BuiltInStrings().join("\r\n") + "\r\n";
    // Compares every byte: CR LF after each line including the last, and no byte-order mark, since
    // all these texts fit charset 1.
    EXPECT_EQ(ReadTemplate(), EncodeCharset(expected, 1).value());
}

TEST_F(LanguageTemplateTest, TemplateReadBackRestoresTheTexts) {
    ASSERT_TRUE(WriteLanguageTemplate(TemplatePath(), DefaultTemplateSkipList()));
    // Every text checked below is changed first, so only the load can bring the old one back.
    lblTitle->setText("changed");
    cbMode->setItemText(0, "changed");
    lvDiagrams->headerItem()->setText(1, "changed");
    tvNodes->topLevelItem(0)->child(0)->setText(0, "changed");
    miExit->setText("changed");
    for (int i = 0; i < BuiltInStringCount; ++i)
        StringTable().Set(i, "changed");

    // No call to ApplyLanguage follows: loading by itself has to update the window that is already
    // open.
    ASSERT_TRUE(LoadLanguageFile(Dir.path().toStdString(), "skv2_en.int"));
    EXPECT_EQ(lblTitle->text(), "Traffic");
    EXPECT_EQ(cbMode->itemText(0), "Fast");
    EXPECT_EQ(lvDiagrams->headerItem()->text(1), "Type");
    EXPECT_EQ(tvNodes->topLevelItem(0)->child(0)->text(0), "Leaf");
    EXPECT_EQ(miExit->text(), "E&xit");
    EXPECT_EQ(StringTable().Entries(), BuiltInStrings());
}

TEST_F(LanguageTemplateTest, TextsOutsideWesternAreWrittenAsUtf8AndReadBack) {
    // Neither this text nor the next one fits charset 1, so the writer has to change to UTF-8 for
    // the whole file.
    StringTable().Set(0, QString::fromUtf8("Звук"));
    lblTitle->setText(QString::fromUtf8("通信量"));
    ASSERT_TRUE(WriteLanguageTemplate(TemplatePath(), {}));
    const QByteArray bytes = ReadTemplate();
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF[Intl File 4.0]\r\n"));
    EXPECT_TRUE(bytes.contains("\r\nCaption=Skyvane\r\n")); // an empty skip list skips nothing

    StringTable().Set(0, "x");
    lblTitle->setText("x");
    // The byte-order mark together with valid UTF-8 decides the decoding here, whatever charset
    // the header declares.
    ASSERT_TRUE(LoadLanguageFile(Dir.path().toStdString(), "skv2_en.int"));
    EXPECT_EQ(LoadStr(0), QString::fromUtf8("Звук"));
    EXPECT_EQ(lblTitle->text(), QString::fromUtf8("通信量"));
}

TEST_F(LanguageTemplateTest, UnwritableTargetIsReported) {
    // The folder "missing" does not exist. The writer returns false and does not count on the
    // caller to have made it.
    EXPECT_FALSE(WriteLanguageTemplate(Dir.filePath("missing/skv2_en.int"), {}));
}

} // namespace
} // namespace skv
