/*
 * Feeds language-file lines to a window full of widgets and checks which texts change and which
 * stay. TTestWindow builds that window afresh for each test that needs one, and its Apply sends
 * lines one by one to ApplyWindowLine, after which the widgets are read back directly. The section
 * test goes through ApplyLanguageLines instead, which finds windows by object name and also fills
 * a string table and a font. Fonts and file dialog filters are checked by direct calls.
 */
#include "program/forms/LanguageWindows.h"
#include "program/forms/WidgetText.h"
#include "tests/support/WidgetTestApp.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <memory>

namespace skv {
namespace {

// Arguments are taken by value, so string literals decay to pointers that the Qt constructors turn
// into QString. Ownership follows the parent among the arguments; an object made without one must
// be given a parent later.
template <typename T, typename... Args> T* Named(const char* name, Args... args) {
    auto* o = new T(args...);
    o->setObjectName(name);
    return o;
}

// A window with one component of every kind a language file can address.
struct TTestWindow {
    // Must stay the first member: members are initialised in declaration order, and a QWidget
    // cannot be created before the QApplication exists.
    QApplication* App = test::WidgetApp();
    // Owns the whole tree. The raw pointers below only borrow, since Qt deletes children along
    // with their parent.
    std::unique_ptr<QWidget> Window = std::make_unique<QWidget>();
    QWidget* W = Window.get();
    QLabel* lblTitle = Named<QLabel>("lblTitle", "Title", W);
    QPushButton* btnOk = Named<QPushButton>("btnOk", "OK", W);
    QCheckBox* chkSave = Named<QCheckBox>("chkSave", "Save", W);
    QLineEdit* edtName = Named<QLineEdit>("edtName", W);
    QGroupBox* rgMode = Named<QGroupBox>("rgMode", "Mode", W);
    // The two plain radio buttons have no object name and are reached as rgMode.0 and rgMode.1.
    // The named one is created between them on purpose: if it were counted, "Slow" would become
    // number 2.
    QRadioButton* rgItem0 = new QRadioButton("Fast", rgMode);
    QRadioButton* rbNamed = Named<QRadioButton>("rbNamed", "Named", rgMode);
    QRadioButton* rgItem1 = new QRadioButton("Slow", rgMode);
    QComboBox* cbUnits = Named<QComboBox>("cbUnits", W);
    QComboBox* cbHost = Named<QComboBox>("cbHost", W);
    QTreeWidget* lvDiagrams = Named<QTreeWidget>("lvDiagrams", W);
    QTreeWidget* tvTree = Named<QTreeWidget>("tvTree", W);
    QTableWidget* lvTable = Named<QTableWidget>("lvTable", 1, 2, W);
    QListWidget* lbItems = Named<QListWidget>("lbItems", W);
    QTabWidget* pcMain = Named<QTabWidget>("pcMain", W);
    QWidget* tsGeneral = Named<QWidget>("tsGeneral", W);
    QMenu* mnuFile = Named<QMenu>("mnuFile", "File", W);
    QAction* miExit = Named<QAction>("miExit", "Exit", mnuFile);
    QFileDialog* dlgOpen = Named<QFileDialog>("dlgOpen", W);
    QFileDialog* dlgFolder = Named<QFileDialog>("dlgFolder", W);
    QScrollArea* sbArea = Named<QScrollArea>("sbArea", W);
    // Starts without a parent; the constructor body hands it to the scroll area's content widget.
    QLabel* lblDeep = Named<QLabel>("lblDeep", "Deep");

    TTestWindow() {
        // Sections are matched to windows by this object name, so it has to equal the [MainForm]
        // heading used further down.
        W->setObjectName("MainForm");
        W->setWindowTitle("Skyvane");
        cbUnits->addItems({"Bytes", "KB", "MB"});
        // Selecting the last entry rather than the default first one lets the tests notice if new
        // item texts disturb the selection.
        cbUnits->setCurrentIndex(2);
        cbHost->setEditable(true);
        cbHost->setEditText("localhost");
        lvDiagrams->setHeaderLabels({"Name", "Type", "Interval"});
        // Both lists are QTreeWidgets but are set up differently: lvDiagrams has header labels and
        // no rows, this one has rows under a hidden header. A number is expected to address a
        // column in the first and a node in the second.
        tvTree->setHeaderHidden(true);
        // Pre-order numbering of the nodes is A = 0, A1 = 1, A2 = 2, B = 3.
        auto* a = new QTreeWidgetItem(tvTree, {"A"});
        new QTreeWidgetItem(a, {"A1"});
        new QTreeWidgetItem(a, {"A2"});
        new QTreeWidgetItem(tvTree, {"B"});
        lbItems->addItems({"one", "two"});
        pcMain->addTab(tsGeneral, "General");
        pcMain->addTab(new QWidget, "Other");
        mnuFile->addAction(miExit);
        // Qt's own widget dialog is used, which keeps the tests independent of the platform's file
        // dialog.
        dlgOpen->setOption(QFileDialog::DontUseNativeDialog);
        dlgFolder->setOption(QFileDialog::DontUseNativeDialog);
        dlgFolder->setFileMode(QFileDialog::Directory);
        auto* content = new QWidget;
        lblDeep->setParent(content);
        // The scroll area takes ownership of content here. lblDeep ends up several levels below
        // the window, so only a recursive search can find it.
        sbArea->setWidget(content);
    }
    // Each line is applied on its own, in order, so a later line for the same property wins.
    // Nothing is reported back; a line that must be ignored shows only as an unchanged widget.
    void Apply(const QString& lines) {
        for (const QString& line : lines.split(u'\n'))
            ApplyWindowLine(W, line);
    }
    // The iterator walks parents before their children, which is the same order the item numbers
    // use.
    QStringList TreeTexts() const {
        QStringList t;
        for (QTreeWidgetItemIterator it(tvTree); *it; ++it)
            t.append((*it)->text(0));
        return t;
    }
};

TEST(WidgetTextTest, CaptionsAndHintsReachEachKindOfComponent) {
    TTestWindow t;
    t.Apply("Caption=Skyvane DE\n"
            "lblTitle.Caption=Titel\nlblTitle.Hint=Titel-Hinweis\n"
            "btnOk.Caption=&Gut\nchkSave.Caption=Sichern\nchkSave.Hint=Sichert\n"
            "rgMode.Caption=Modus\ntsGeneral.Caption=Allgemein\ntsGeneral.Hint=Seite\n"
            "mnuFile.Caption=&Datei\nmiExit.Caption=&Beenden\nmiExit.Hint=Programm beenden\n"
            "cbUnits.Caption=ignored for a drop-down list\ncbHost.Caption=Rechner\n"
            "lvDiagrams.Hint=Liste\ndlgOpen.Caption=Öffnen\n"
            "dlgOpen.Filter=Klänge (*.wav)|*.wav|Alle|*.*;*\n"
            "dlgFolder.Caption=Ordner\ndlgFolder.Hint=Ordner wählen\n"
            "lblDeep.Caption=Tief\n"
            "edtName.Hint=no hint for an edit\nedtName.Caption=nor a caption\n"
            "nobody.Caption=skipped\nlblTitle=no property\nlblTitle.Caption\n"
            "Hint=not the window's");
    EXPECT_EQ(t.W->windowTitle(), "Skyvane DE");
    EXPECT_EQ(t.lblTitle->text(), "Titel");
    EXPECT_EQ(t.lblTitle->toolTip(), "Titel-Hinweis");
    EXPECT_EQ(t.btnOk->text(), "&Gut");
    EXPECT_EQ(t.chkSave->text(), "Sichern");
    EXPECT_EQ(t.chkSave->toolTip(), "Sichert");
    EXPECT_EQ(t.rgMode->title(), "Modus");
    // A page's caption and hint belong to its tab, not to the page widget, so they are read from
    // the tab widget at index 0, where tsGeneral was added.
    EXPECT_EQ(t.pcMain->tabText(0), "Allgemein");
    EXPECT_EQ(t.pcMain->tabToolTip(0), "Seite");
    EXPECT_EQ(t.mnuFile->title(), "&Datei");
    EXPECT_EQ(t.miExit->text(), "&Beenden");
    // For an action the hint arrives as the status tip, while the widgets above take it as a tool
    // tip.
    EXPECT_EQ(t.miExit->statusTip(), "Programm beenden");
    // A caption only suits a combo box with an edit field: cbUnits keeps its selected "MB", while
    // the editable cbHost shows the new text.
    EXPECT_EQ(t.cbUnits->currentText(), "MB");
    EXPECT_EQ(t.cbHost->currentText(), "Rechner");
    EXPECT_EQ(t.lvDiagrams->toolTip(), "Liste");
    EXPECT_EQ(t.dlgOpen->windowTitle(), QString::fromUtf8("Öffnen"));
    // The first description already ends in its pattern and is kept as it is. "Alle" has none, so
    // "*.*;*" is appended in brackets with the semicolon turned into a space.
    EXPECT_EQ(t.dlgOpen->nameFilters(),
              (QStringList{QString::fromUtf8("Klänge (*.wav)"), "Alle (*.* *)"}));
    EXPECT_EQ(t.dlgFolder->windowTitle(), "Ordner");
    EXPECT_EQ(t.dlgFolder->toolTip(), QString::fromUtf8("Ordner wählen"));
    EXPECT_EQ(t.lblDeep->text(), "Tief"); // found through the scroll area's viewport
    EXPECT_EQ(t.edtName->toolTip(), "");
    EXPECT_EQ(t.lblTitle->toolTip(), "Titel-Hinweis");
}

// A separator stays a bare line whatever a language file writes for it (a text would show as a
// "-" item or a section title in some menus), and the template still writes it as "-".
TEST(WidgetTextTest, MenuSeparatorsTakeNoText) {
    TTestWindow t;
    QAction* line = t.mnuFile->addSeparator();
    line->setObjectName("N1");
    t.Apply("N1.Caption=-\nN1.Hint=a line");
    EXPECT_TRUE(line->isSeparator());
    EXPECT_EQ(line->text(), "");
    // Guards against an empty pass: without the flag, a template with no Caption entry would skip
    // the loop's check and still succeed.
    bool written = false;
    for (const TComponentText& text : TemplateTexts(line)) {
        if (text.Role == TTextRole::Caption) {
            EXPECT_EQ(text.Text, "-");
            written = true;
        }
    }
    EXPECT_TRUE(written);
}

TEST(WidgetTextTest, ItemsAreAddressedByNumberWithinTheirCount) {
    TTestWindow t;
    // Numbers count from zero, so for a list of n items the first one to be ignored is n: 3 for
    // the three columns, 2 for the two list entries, 4 for the four nodes.
    t.Apply("lvDiagrams.1=Art\n" // the list's second column
            "lvDiagrams.3=no fourth column\n"
            "lvTable.1=Spalte\n"
            "tvTree.2=A-zwei\ntvTree.3=Be\ntvTree.4=none\n" // nodes in pre-order
            "lbItems.1=zwei\nlbItems.2=none\n"
            "cbUnits.0=Byte\ncbUnits.3=none\n"
            "rgMode.1=Langsam\nrgMode.2=none\n"
            "cbUnits.-1=negative\ncbUnits.x=not a number\ncbUnits.01=leading zero\n"
            "cbUnits.99999999999999=huge");
    EXPECT_EQ(t.lvDiagrams->headerItem()->text(1), "Art");
    EXPECT_EQ(t.lvDiagrams->columnCount(), 3);
    // The table starts without header items, so this pointer is null unless the line created one.
    // ASSERT stops the test before the next line would dereference it.
    ASSERT_NE(t.lvTable->horizontalHeaderItem(1), nullptr);
    EXPECT_EQ(t.lvTable->horizontalHeaderItem(1)->text(), "Spalte");
    EXPECT_EQ(t.TreeTexts(), (QStringList{"A", "A1", "A-zwei", "Be"}));
    EXPECT_EQ(t.lbItems->item(1)->text(), "zwei");
    EXPECT_EQ(t.lbItems->count(), 2);
    EXPECT_EQ(t.cbUnits->itemText(0), "Byte");
    // "01" is read as the number 1, so the former "KB" entry takes the text.
    EXPECT_EQ(t.cbUnits->itemText(1), "leading zero");
    // Numbers that are negative, not numeric, past the end or too large for an int must neither
    // add an entry nor overwrite one.
    EXPECT_EQ(t.cbUnits->count(), 3);
    EXPECT_EQ(t.cbUnits->currentIndex(), 2);
    EXPECT_EQ(t.rgItem0->text(), "Fast");
    EXPECT_EQ(t.rgItem1->text(), "Langsam"); // the named radio button is not an item
    EXPECT_EQ(t.rbNamed->text(), "Named");
}

TEST(WidgetTextTest, ApplyingFindsWindowsByNameAndKeepsToTheOneAsked) {
    TTestWindow main;
    TTestWindow other;
    // Renamed so that the two windows differ in name; both still contain a btnOk, which shows that
    // a line stays within its section's window.
    other.W->setObjectName("dlgProp");
    const QStringList lines = QString("[Intl File 4.0]\nLanguage=Deutsch\n"
                                      "[MainForm]\nCaption=Haupt\nbtnOk.Caption=Gut\n"
                                      "[dlgProp]\nCaption=Eigenschaften\nbtnOk.Caption=Ja\n"
                                      "[frmMissing]\nFontSize=9\n"
                                      "[Strings]\nTon")
                                  .split(u'\n');
    TStringTable table(BuiltInStrings());
    TLanguageFont font;

    // With a window given, only its section reaches the widgets, yet the string table and the font
    // are filled all the same.
    ApplyLanguageLines(lines, table, font, FindApplicationWindows, other.W);
    EXPECT_EQ(main.W->windowTitle(), "Skyvane");
    EXPECT_EQ(main.btnOk->text(), "OK");
    EXPECT_EQ(other.W->windowTitle(), "Eigenschaften");
    EXPECT_EQ(other.btnOk->text(), "Ja");
    // Strings are numbered by their position in the section, so its first line replaces entry 0.
    EXPECT_EQ(table.Get(0), "Ton");
    EXPECT_EQ(font.Size, 9); // a missing window's section reads as header keys

    // A null window means every window that the finder returns for a section name, so the main
    // window changes now too.
    ApplyLanguageLines(lines, table, font, FindApplicationWindows, nullptr);
    EXPECT_EQ(main.W->windowTitle(), "Haupt");
    EXPECT_EQ(main.btnOk->text(), "Gut");
}

TEST(WidgetTextTest, WindowFontsTakeTheLanguageFontButKeepTheirStyle) {
    TTestWindow t;
    // Only this label gets a bold font, so the test can tell a changed family and size from a lost
    // weight.
    QFont bold = t.lblTitle->font();
    bold.setBold(true);
    t.lblTitle->setFont(bold);
    const QString family = t.W->font().family();

    ApplyWindowFont(t.W, {204, "MS Sans Serif", 0});
    // Qt sets this attribute once a widget is given a font of its own, so false shows that the
    // window's font was never touched.
    EXPECT_FALSE(t.W->testAttribute(Qt::WA_SetFont)); // the default face changes nothing

    ApplyWindowFont(t.W, {204, "MS Sans Serif", 500});
    EXPECT_FALSE(t.W->testAttribute(Qt::WA_SetFont)); // nor does a size nobody can read

    ApplyWindowFont(t.W, {204, "DejaVu Sans Mono", 15});
    // family() returns the requested name, not the face the system picked, so the font need not be
    // installed.
    EXPECT_EQ(t.W->font().family(), "DejaVu Sans Mono");
    EXPECT_EQ(t.W->font().pointSize(), 15);
    EXPECT_EQ(t.btnOk->font().pointSize(), 15);
    EXPECT_EQ(t.lblTitle->font().pointSize(), 15);
    EXPECT_EQ(t.lblTitle->font().family(), "DejaVu Sans Mono");
    EXPECT_TRUE(t.lblTitle->font().bold());
    EXPECT_FALSE(t.btnOk->font().bold());
}

TEST(WidgetTextTest, DialogFiltersConvertBothWays) {
    struct Case {
        const char* filter;
        QStringList nameFilters;
    };
    // Descriptions and patterns alternate between the bars. A description that already shows its
    // pattern does not get it twice, and one with no pattern after it yields nothing.
    const Case cases[] = {
        {"Wave files|*.wav", {"Wave files (*.wav)"}},
        {"Wave files (*.wav)|*.wav|All files (*.*)|*.*", {"Wave files (*.wav)", "All files (*.*)"}},
        {"Programs|*.exe;*.sh|All|*", {"Programs (*.exe *.sh)", "All (*)"}},
        {"", {}},
        {"dangling", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FilterToNameFilters(c.filter), c.nameFilters) << c.filter;
        // The round trip starts from the name filters because the filter text cannot be recovered:
        // "Wave files|*.wav" and "Wave files (*.wav)|*.wav" both become "Wave files (*.wav)".
        EXPECT_EQ(FilterToNameFilters(NameFiltersToFilter(c.nameFilters)), c.nameFilters);
    }
}

} // namespace
} // namespace skv
