/*
 * Builds the template for translators from the texts the program shows now. Windows register
 * factories by name; WriteLanguageTemplate() gathers the open windows, creates and translates the
 * registered ones that are missing, and hands them all to LanguageTemplateText(), whose result it
 * encodes and saves. The factory list is shared by the whole program and has no lock, and the work
 * touches widgets, so all of it belongs on the main thread. The created windows have to live until
 * the text is built.
 */
#include "program/forms/LanguageTemplate.h"

#include "program/forms/LanguageWindows.h"
#include "program/forms/WidgetText.h"
#include "program/foundation/Charset.h"
#include "program/foundation/StringTable.h"

#include <QApplication>
#include <QSaveFile>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <vector>

namespace skv {
namespace {

struct TFactoryEntry {
    QString Name;
    TWindowFactory Factory;
};

// A static inside the function is made on first use, so a window may register during static
// initialisation, whatever order the files start in. The vector keeps the order of registration,
// in which created windows are later written.
std::vector<TFactoryEntry>& Factories() {
    static std::vector<TFactoryEntry> factories;
    return factories;
}

// An entry ending in a dot names the window's caption, any other a component. The list is only
// searched, so an entry that appears twice does no harm. Hints of a listed component are still
// written.
const char* const kDefaultSkipList[] = {
    "MainForm.",
    "MainForm.cbSpeedIn",
    "MainForm.cbShowIn",
    "MainForm.cbUnits",
    "MainForm.cbLang",
    "MainForm.cbDirection",
    "MainForm.lbCaption",
    "MainForm.lblMain",
    "MainForm.edtStatPath",
    "MainForm.cbStatPeriod",
    "MainForm.cbResetPeriod",
    "dlgAbout.VerLabel",
    "dlgInstall.Label1",
    "dlgInstall.Label15",
    "dlgInstall.Label14",
    "dlgInstall.",
    "dlgInstall.btnNext",
    "dlgInstall.Label16",
    "dlgInstall.cbLanguages",
    "dlgInstall.Label20",
    "dlgInstall.cbTutorial",
    "dlgCondition.cbNtfWay",
    "dlgCondition.cbCndParam",
    "dlgCondition.cbCondition",
    "dlgCondition.cbMeasuring",
    "dlgCondition.lblNtfParam",
    "dlgCondition.lblMinValue",
    "dlgCondition.lblMaxValue",
    "dlgCondition.edtNtfParam",
    "dlgCondition.edtMin",
    "dlgCondition.edtMax",
    "frmSMTP.cbSMTP",
    "frmSMTP.edtUser",
    "frmSMTP.edtPass",
    "frmSMTP.lblPassPlace",
    "dlgProp.cbInterval",
    "dlgProp.cbScaling",
    "dlgProp.cbParameters",
    "dlgProp.cbType",
    "dlgProp.edtName",
    "dlgProp.cbDLength",
    "dlgProp.cbScheme",
    "dlgProp.cbService",
    "frmColorSch.edtName",
    "frmFilter.cbService",
    "frmFilter.edtIP",
    "frmFilter.edtPortLoc",
    "frmFilter.edtPortRem",
    "frmStatView.lblDiagramName",
    "frmStatView.lblDInB",
    "frmStatView.lblDOutB",
    "frmStatView.lblDInP",
    "frmStatView.lblDOutP",
    "frmStatView.lblSince",
    "frmStatView.lbCaption",
    "frmStatView.lblFUnits",
    "frmStatView.lblFilters",
    "frmStatView.lblInBCap",
    "frmStatView.lblOutBCap",
    "frmSMTP.cbSMTP",
    "frmSMTP.edtUser",
    "frmSMTP.edtPass",
};

// Only texts with a letter-like character are worth translating: "A" to "z", or a letter of
// any other script, so that texts of a loaded non-Latin language are not left out.
bool HasLetter(const QString& text) {
    // The range 65 to 122 also takes in the six signs between "Z" and "a", such as "_" and "[". A
    // text like "100 %" has nothing in it and is dropped.
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return (c.unicode() >= 65 && c.unicode() <= 122) || c.isLetter();
    });
}

// A value is one line of the file: a line break inside it would start a bogus line.
QString OneLine(QString text) {
    // The pair goes first, so that a CR LF becomes one space and not two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(u'\r', u' ');
    text.replace(u'\n', u' ');
    return text;
}

// Our windows are classes of our own (T...); Qt makes some top-level widgets of its own
// classes and names, which are not ours to translate.
bool IsQtOwnWindow(const QWidget* w) {
    // className() gives the nearest class with Q_OBJECT, so a window class without that macro
    // reports its Qt base and counts as Qt's own here.
    const char* cls = w->metaObject()->className();
    return cls[0] == 'Q' || w->objectName().startsWith(QLatin1Char('Q')) ||
           w->objectName().startsWith(QLatin1String("qt_"));
}

QList<QWidget*> OpenWindows() {
    QList<QWidget*> windows = TLanguage::Instance().TranslatedWindows();
    // Without a QApplication there are no widgets to ask for.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return windows;
    // Windows never passed through the language follow, by name; Qt's own helper windows
    // ("QSystemTrayIconSys" and the like, of Qt's classes) are nothing to translate.
    QList<QWidget*> others;
    // A dialog with a parent is left out here even when it is top-level; it gets in only through
    // the translated windows above.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!w->objectName().isEmpty() && !w->parentWidget() && !windows.contains(w) &&
            !IsQtOwnWindow(w))
            others.append(w);
    // Qt promises no order for its top-level widgets; sorting by name makes the template come out
    // the same each time.
    std::sort(others.begin(), others.end(),
              [](QWidget* a, QWidget* b) { return a->objectName() < b->objectName(); });
    return windows + others;
}

} // namespace

void RegisterWindowFactory(const QString& name, TWindowFactory factory) {
    auto& list = Factories();
    for (auto& e : list)
        if (e.Name == name) {
            // The entry is replaced in place, so the window keeps its position in the template.
            e.Factory = std::move(factory);
            return;
        }
    list.push_back({name, std::move(factory)});
}

void UnregisterWindowFactory(const QString& name) {
    auto& list = Factories();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const TFactoryEntry& e) { return e.Name == name; }),
               list.end());
}

QStringList RegisteredWindowFactories() {
    QStringList names;
    for (const auto& e : Factories())
        names.append(e.Name);
    return names;
}

QStringList DefaultTemplateSkipList() {
    QStringList list;
    for (const char* s : kDefaultSkipList)
        list.append(QLatin1String(s));
    return list;
}

QString LanguageTemplateText(const QList<QWidget*>& windows, const QStringList& skipList) {
    // The header ends with an empty line. "Charset=1" goes with the charset number that
    // WriteLanguageTemplate() tries first.
    QStringList lines = {QStringLiteral("[Intl File 4.0]"), QStringLiteral("Language=English"),
                         QStringLiteral("Charset=1"), QStringLiteral("Font=MS Sans Serif"),
                         QString()};
    QStringList written;
    for (QWidget* window : windows) {
        const QString name = window->objectName();
        if (name.isEmpty() || written.contains(name))
            continue; // two windows of one name would give the section twice
        written.append(name);
        lines.append(u'[' + name + u']');
        if (!skipList.contains(name + u'.'))
            lines.append(QStringLiteral("Caption=") + OneLine(window->windowTitle()));
        for (QObject* component : WindowComponents(window)) {
            if (ComponentTag(component) == TagNoTemplate)
                continue;
            const QString cname = component->objectName();
            const bool skipped = skipList.contains(name + u'.' + cname);
            // A skipped component loses its captions and items but keeps its hint:
            // "MainForm.cbLang" can still give a hint line.
            for (const TComponentText& t : TemplateTexts(component)) {
                if (!HasLetter(t.Text) || (skipped && t.Role != TTextRole::Hint))
                    continue;
                lines.append(cname + u'.' + t.Property + u'=' + OneLine(t.Text));
            }
        }
        lines.append(QString());
    }
    // Strings are not filtered by HasLetter(): the loader numbers the lines of this section by
    // position, so dropping one would shift every string after it.
    lines.append(QStringLiteral("[Strings]"));
    for (const QString& entry : StringTable().Entries())
        lines.append(OneLine(entry));
    return lines.join(QLatin1String("\r\n")) + QLatin1String("\r\n");
}

bool WriteLanguageTemplate(const QString& fileName, const QStringList& skipList) {
    QList<QWidget*> windows = OpenWindows();
    std::vector<std::unique_ptr<QWidget>> created;
    for (const auto& e : Factories()) {
        // A window that is already open is written as it stands, and its factory is not called.
        const bool open = std::any_of(windows.begin(), windows.end(),
                                      [&](QWidget* w) { return w->objectName() == e.Name; });
        if (open || !e.Factory)
            continue;
        std::unique_ptr<QWidget> w(e.Factory());
        if (!w)
            continue;
        // LanguageTemplateText() passes over a window without a name, so the registered name fills
        // the gap.
        if (w->objectName().isEmpty())
            w->setObjectName(e.Name);
        ApplyLanguage(w.get());
        // `windows` only borrows the pointer; `created` owns the window.
        windows.append(w.get());
        created.push_back(std::move(w));
    }

    const QString text = LanguageTemplateText(windows, skipList);
    // From here on `windows` holds dangling pointers to the created windows; only `text` may be
    // used.
    created.clear();

    QByteArray bytes;
    // The "Charset=1" line is the same in both forms; the byte-order mark is what tells the UTF-8
    // one apart.
    if (auto western = EncodeCharset(text, 1))
        bytes = *western;
    else
        bytes = "\xEF\xBB\xBF" + text.toUtf8();
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure leaves
    // an earlier template as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace skv
