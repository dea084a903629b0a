/*
 * Moves translatable texts between widgets and the name=value form of language files. A line is
 * split into component, property and text; the component is found by object name, classified into
 * a kind, and the kind decides where a caption, hint, filter or numbered item goes. TemplateTexts
 * goes the other way and lists a component's current texts under the same property names. Reading
 * and writing therefore have to agree on the kinds and on how items are numbered. Window fonts are
 * applied here too, and file dialog filters are converted between the bar-separated form and Qt's
 * list.
 */
#include "program/forms/WidgetText.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTreeView>

#include <functional>

namespace skv {
namespace {

// Fonts above this size are taken for a damaged header rather than a wish.
constexpr int kMaxFontSize = 72;

// The logical dialog faces of the original platform; they mean "the desktop's own font".
const char* const kDefaultFaces[] = {"MS Sans Serif", "MS Shell Dlg", "MS Shell Dlg 2"};

// The kind selects the branch in the functions that read and write texts. Several of them
// static_cast on its strength, so a kind may only be returned for an object that really has the
// matching class.
enum class TKind {
    None,
    Label,
    MenuItem,
    TabSheet,
    Button,
    GroupBox,
    ComboBox,
    TreeView, // a tree view without a header: items are its nodes in pre-order
    ListView, // a view with a header: items are its column captions
    ListBox,
    FileDialog,
    FolderDialog,
};

// A QTabWidget keeps its pages in an internal QStackedWidget, so the owner is two parents up from
// the page. The indexOf() test confirms that the widget really is one of its pages. Anything else
// gives null.
QTabWidget* TabOwner(QObject* o) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w)
        return nullptr;
    auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget());
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    return tabs && tabs->indexOf(w) >= 0 ? tabs : nullptr;
}

// The first matching kind wins, in the order the file format lists them.
TKind KindOf(QObject* o) {
    if (qobject_cast<QLabel*>(o))
        return TKind::Label;
    if (qobject_cast<QAction*>(o) || qobject_cast<QMenu*>(o))
        return TKind::MenuItem;
    // Tested before the other widget kinds, so a page that is itself a group box or a list is
    // treated as a tab, and its caption goes to the tab's title.
    if (TabOwner(o))
        return TKind::TabSheet;
    if (qobject_cast<QAbstractButton*>(o))
        return TKind::Button;
    if (qobject_cast<QGroupBox*>(o))
        return TKind::GroupBox;
    if (qobject_cast<QComboBox*>(o))
        return TKind::ComboBox;
    // The same class gives two kinds, so hiding or showing the header changes what the item
    // numbers refer to.
    if (auto* tree = qobject_cast<QTreeView*>(o))
        return tree->isHeaderHidden() ? TKind::TreeView : TKind::ListView;
    if (qobject_cast<QTableView*>(o))
        return TKind::ListView;
    if (qobject_cast<QListView*>(o))
        return TKind::ListBox;
    if (auto* dlg = qobject_cast<QFileDialog*>(o))
        return dlg->fileMode() == QFileDialog::Directory ? TKind::FolderDialog : TKind::FileDialog;
    return TKind::None;
}

QAction* ActionOf(QObject* o) {
    // A menu's title and tips are held by its action, so menus and plain entries can be handled
    // alike.
    if (auto* menu = qobject_cast<QMenu*>(o))
        return menu->menuAction();
    return qobject_cast<QAction*>(o);
}

// The radio buttons of a radio group: those without a name of their own (named ones are
// components in their own right).
QList<QRadioButton*> RadioItems(QObject* box) {
    QList<QRadioButton*> items;
    for (auto* r : box->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly))
        if (r->objectName().isEmpty())
            items.append(r);
    return items;
}

// Visits the nodes of a model in pre-order (column 0) until `visit` returns false.
bool VisitNodes(QAbstractItemModel* model, const QModelIndex& parent,
                const std::function<bool(const QModelIndex&)>& visit) {
    const int rows = model->rowCount(parent);
    for (int r = 0; r < rows; ++r) {
        const QModelIndex index = model->index(r, 0, parent);
        // A false from a deeper level is passed up through each call, so stopping at a child also
        // ends the loops of its ancestors.
        if (!visit(index) || !VisitNodes(model, index, visit))
            return false;
    }
    return true;
}

// Finds the node with pre-order number n. If A has the children B and C and is followed by D, the
// numbers are A 0, B 1, C 2 and D 3. A number past the last node gives an invalid index.
QModelIndex NodeAt(QAbstractItemModel* model, int n) {
    QModelIndex found;
    int i = 0;
    VisitNodes(model, {}, [&](const QModelIndex& index) {
        // The counter advances on each visit, whether or not it matches; the walk ends as soon as
        // the node is found.
        if (i++ == n)
            found = index;
        return !found.isValid();
    });
    return found;
}

// The position of a text in the result is the number SetItem() takes for it, so both must walk the
// items in the same order.
QStringList ItemTexts(QObject* o, TKind kind) {
    QStringList texts;
    switch (kind) {
    case TKind::GroupBox:
        for (auto* r : RadioItems(o))
            texts.append(r->text());
        break;
    case TKind::ComboBox: {
        auto* combo = static_cast<QComboBox*>(o);
        for (int i = 0; i < combo->count(); ++i)
            texts.append(combo->itemText(i));
        break;
    }
    case TKind::TreeView:
        if (auto* model = static_cast<QAbstractItemView*>(o)->model())
            VisitNodes(model, {}, [&](const QModelIndex& index) {
                texts.append(index.data().toString());
                return true;
            });
        break;
    case TKind::ListView:
        if (auto* model = static_cast<QAbstractItemView*>(o)->model())
            for (int c = 0; c < model->columnCount(); ++c)
                texts.append(model->headerData(c, Qt::Horizontal).toString());
        break;
    case TKind::ListBox: {
        auto* view = static_cast<QListView*>(o);
        if (auto* model = view->model())
            for (int r = 0; r < model->rowCount(view->rootIndex()); ++r)
                texts.append(
                    model->index(r, view->modelColumn(), view->rootIndex()).data().toString());
        break;
    }
    default:
        break;
    }
    return texts;
}

// Numbers past the end are ignored, so a language file may list more items than the control has.
// Negative numbers are not tested for here; ApplyComponentText() filters them out before calling.
void SetItem(QObject* o, TKind kind, int n, const QString& text) {
    switch (kind) {
    case TKind::GroupBox: {
        const auto items = RadioItems(o);
        if (n < items.size())
            items.at(n)->setText(text);
        break;
    }
    case TKind::ComboBox: {
        auto* combo = static_cast<QComboBox*>(o);
        if (n < combo->count())
            combo->setItemText(n, text); // the selection stays where it was
        break;
    }
    case TKind::TreeView:
        if (auto* model = static_cast<QAbstractItemView*>(o)->model()) {
            // The node is found by a fresh walk for each call, so the numbers refer to the tree as
            // it is at that moment.
            const QModelIndex index = NodeAt(model, n);
            if (index.isValid())
                model->setData(index, text, Qt::DisplayRole);
        }
        break;
    case TKind::ListView:
        if (auto* model = static_cast<QAbstractItemView*>(o)->model())
            if (n < model->columnCount() &&
                !model->setHeaderData(n, Qt::Horizontal, text, Qt::DisplayRole))
                if (auto* table = qobject_cast<QTableWidget*>(o)) // no header item there yet
                    table->setHorizontalHeaderItem(n, new QTableWidgetItem(text));
        break;
    case TKind::ListBox: {
        auto* view = static_cast<QListView*>(o);
        auto* model = view->model();
        if (model && n < model->rowCount(view->rootIndex()))
            model->setData(model->index(n, view->modelColumn(), view->rootIndex()), text,
                           Qt::DisplayRole);
        break;
    }
    default:
        break;
    }
}

void SetCaption(QObject* o, TKind kind, const QString& text) {
    switch (kind) {
    case TKind::Label:
        static_cast<QLabel*>(o)->setText(text);
        break;
    case TKind::MenuItem:
        // A separator stays a line: a text would show as a "-" item or a section title.
        if (!ActionOf(o)->isSeparator())
            ActionOf(o)->setText(text);
        break;
    case TKind::TabSheet: {
        // Not null here: KindOf() gives TabSheet only after TabOwner() has found the tab widget.
        QTabWidget* tabs = TabOwner(o);
        tabs->setTabText(tabs->indexOf(static_cast<QWidget*>(o)), text);
        break;
    }
    case TKind::Button:
        static_cast<QAbstractButton*>(o)->setText(text);
        break;
    case TKind::GroupBox:
        static_cast<QGroupBox*>(o)->setTitle(text);
        break;
    case TKind::ComboBox: {
        // A drop-down list has no text of its own; only an editable combo box takes one.
        auto* combo = static_cast<QComboBox*>(o);
        if (combo->isEditable())
            combo->setEditText(text);
        break;
    }
    case TKind::FileDialog:
    case TKind::FolderDialog:
        static_cast<QWidget*>(o)->setWindowTitle(text);
        break;
    default:
        break;
    }
}

// File dialogs, list boxes and objects of no known kind take no hint; the call does nothing for
// them.
void SetHint(QObject* o, TKind kind, const QString& text) {
    switch (kind) {
    case TKind::MenuItem:
        // Both tips are set, but HintOf() reads the status tip: QAction::toolTip() falls back to
        // the entry's text when no tip was set, so it could not show that a hint is absent.
        ActionOf(o)->setStatusTip(text);
        ActionOf(o)->setToolTip(text);
        break;
    case TKind::TabSheet: {
        QTabWidget* tabs = TabOwner(o);
        tabs->setTabToolTip(tabs->indexOf(static_cast<QWidget*>(o)), text);
        break;
    }
    case TKind::Label:
    case TKind::Button:
    case TKind::GroupBox:
    case TKind::ComboBox:
    case TKind::TreeView:
    case TKind::ListView:
    case TKind::FolderDialog:
        static_cast<QWidget*>(o)->setToolTip(text);
        break;
    default:
        break;
    }
}

// Views have no caption and give an empty string. So do the dialogs, whose titles TemplateTexts()
// reads directly.
QString CaptionOf(QObject* o, TKind kind) {
    switch (kind) {
    case TKind::Label:
        return static_cast<QLabel*>(o)->text();
    case TKind::MenuItem:
        // Language files write a separator as "-".
        return ActionOf(o)->isSeparator() ? QStringLiteral("-") : ActionOf(o)->text();
    case TKind::TabSheet: {
        QTabWidget* tabs = TabOwner(o);
        return tabs->tabText(tabs->indexOf(static_cast<QWidget*>(o)));
    }
    case TKind::Button:
        return static_cast<QAbstractButton*>(o)->text();
    case TKind::GroupBox:
        return static_cast<QGroupBox*>(o)->title();
    case TKind::ComboBox: {
        auto* combo = static_cast<QComboBox*>(o);
        return combo->isEditable() ? combo->currentText() : QString();
    }
    default:
        return {};
    }
}

QString HintOf(QObject* o, TKind kind) {
    switch (kind) {
    case TKind::MenuItem:
        return ActionOf(o)->statusTip();
    case TKind::TabSheet: {
        QTabWidget* tabs = TabOwner(o);
        return tabs->tabToolTip(tabs->indexOf(static_cast<QWidget*>(o)));
    }
    case TKind::Label:
    case TKind::Button:
    case TKind::GroupBox:
    case TKind::ComboBox:
    case TKind::ListView:
        return static_cast<QWidget*>(o)->toolTip();
    case TKind::TreeView:
        // Only trees with the template tag report their tip, whereas SetHint() sets one on a tree
        // of either sort.
        return ComponentTag(o) == TagTemplateTree ? static_cast<QWidget*>(o)->toolTip() : QString();
    default:
        return {};
    }
}

bool IsDefaultFace(const QString& name) {
    if (name.trimmed().isEmpty())
        return true;
    for (const char* face : kDefaultFaces)
        if (name == QLatin1String(face))
            return true;
    return false;
}

// Collects named objects with each parent before its children. The name set is shared by the whole
// recursion, so of several objects with one name only the first met is listed, and that is the one
// a language line reaches.
void CollectComponents(QObject* parent, QList<QObject*>& out, QSet<QString>& seen) {
    for (QObject* child : parent->children()) {
        const QString name = child->objectName();
        // Names starting with qt_ belong to Qt's internal widgets. Skipping an object here does
        // not skip its children: named controls inside an unnamed container are still found below.
        if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_")) && !seen.contains(name)) {
            seen.insert(name);
            out.append(child);
        }
        // A nested window owns its own insides; a menu is a popup window that belongs to us.
        auto* w = qobject_cast<QWidget*>(child);
        // The nested window itself has been listed by now, so its own title or hint can still be
        // addressed; only its contents are left out.
        if (w && w->isWindow() && !qobject_cast<QMenu*>(w))
            continue;
        CollectComponents(child, out, seen);
    }
}

} // namespace

int ComponentTag(const QObject* component) {
    // An object without the property yields an invalid QVariant, which converts to 0.
    return component->property("tag").toInt();
}

QList<QObject*> WindowComponents(QWidget* window) {
    QList<QObject*> out;
    QSet<QString> seen;
    CollectComponents(window, out, seen);
    return out;
}

QObject* FindComponent(QWidget* window, const QString& name) {
    // Searching the collected list rather than calling findChild() applies the same exclusions as
    // the listing: contents of nested windows and qt_ names cannot be reached. The list is rebuilt
    // on each call.
    for (QObject* c : WindowComponents(window))
        if (c->objectName() == name)
            return c;
    return nullptr;
}

void ApplyWindowLine(QWidget* window, const QString& line) {
    const qsizetype eq = line.indexOf(u'=');
    // The first equals sign ends the key, so the text may contain more of them:
    // "lbCaption.Caption=a=b" sets the caption to "a=b". A line without one is ignored.
    if (eq < 0)
        return;
    const QString key = line.left(eq);
    const QString value = line.mid(eq + 1);
    const qsizetype dot = key.indexOf(u'.');
    // A key without a dot addresses the window itself, and only its caption can be set that way.
    if (dot < 0) {
        if (key == QLatin1String("Caption"))
            window->setWindowTitle(value);
        return;
    }
    // Lines for components this window does not have are skipped silently.
    if (QObject* component = FindComponent(window, key.left(dot)))
        ApplyComponentText(component, key.mid(dot + 1), value);
}

// Property names are matched exactly. Anything other than the three known names must be a decimal
// item number: "2" sets the third item, while "-1" and "abc" change nothing.
void ApplyComponentText(QObject* component, const QString& property, const QString& text) {
    const TKind kind = KindOf(component);
    if (property == QLatin1String("Caption")) {
        SetCaption(component, kind, text);
    } else if (property == QLatin1String("Hint")) {
        SetHint(component, kind, text);
    } else if (property == QLatin1String("Filter")) {
        if (kind == TKind::FileDialog)
            static_cast<QFileDialog*>(component)->setNameFilters(FilterToNameFilters(text));
    } else {
        bool ok = false;
        const int n = property.toInt(&ok, 10);
        if (ok && n >= 0)
            SetItem(component, kind, n, text);
    }
}

void ApplyWindowFont(QWidget* window, const TLanguageFont& font) {
    // The family and the size are judged separately, so one unusable value does not discard the
    // other: a real family with size 0 changes only the family, and a default face with size 10
    // changes only the size.
    const bool family = !IsDefaultFace(font.Name);
    const bool size = font.Size > 0 && font.Size <= kMaxFontSize;
    if (!family && !size)
        return;
    auto adjust = [&](QWidget* w) {
        // Starting from the widget's present font keeps attributes not set here, such as bold.
        QFont f = w->font();
        if (family)
            f.setFamily(font.Name);
        if (size)
            f.setPointSize(font.Size);
        w->setFont(f);
    };
    adjust(window);
    // Controls without a font of their own follow the window's; the others are set one by one.
    for (QObject* c : WindowComponents(window)) {
        auto* w = qobject_cast<QWidget*>(c);
        // WA_SetFont marks widgets that were given a font explicitly. Nested windows appear in the
        // component list too, but they keep their own fonts.
        if (w && !w->isWindow() && w->testAttribute(Qt::WA_SetFont))
            adjust(w);
    }
}

// The counterpart of ApplyComponentText(): each entry's name is one that function accepts, so a
// listed text can be written back under the same key. Entries are listed even when their text is
// empty; an object of no known kind gives an empty list.
QList<TComponentText> TemplateTexts(QObject* component) {
    QList<TComponentText> out;
    const TKind kind = KindOf(component);
    const QString caption = QStringLiteral("Caption");
    const QString hint = QStringLiteral("Hint");
    switch (kind) {
    // No hint is listed for a file dialog, in keeping with SetHint(), which ignores one.
    case TKind::FileDialog: {
        auto* dlg = static_cast<QFileDialog*>(component);
        out.append({caption, dlg->windowTitle(), TTextRole::Caption});
        out.append(
            {QStringLiteral("Filter"), NameFiltersToFilter(dlg->nameFilters()), TTextRole::Filter});
        return out;
    }
    case TKind::FolderDialog: {
        auto* dlg = static_cast<QFileDialog*>(component);
        out.append({caption, dlg->windowTitle(), TTextRole::Caption});
        out.append({hint, dlg->toolTip(), TTextRole::Hint});
        return out;
    }
    case TKind::None:
        return out;
    default:
        break;
    }
    // These three kinds have no caption that SetCaption() could set, so none is offered.
    if (kind != TKind::TreeView && kind != TKind::ListView && kind != TKind::ListBox)
        out.append({caption, CaptionOf(component, kind), TTextRole::Caption});
    out.append({hint, HintOf(component, kind), TTextRole::Hint});
    // The nodes of a tree without the template tag are left out, so such a tree contributes only
    // an empty hint entry.
    if (kind != TKind::TreeView || ComponentTag(component) == TagTemplateTree) {
        const QStringList items = ItemTexts(component, kind);
        for (int i = 0; i < items.size(); ++i)
            out.append({QString::number(i), items.at(i), TTextRole::Item});
    }
    return out;
}

QStringList FilterToNameFilters(const QString& filter) {
    QStringList out;
    const QStringList parts = filter.split(u'|');
    // Stepping by two with this bound drops an unpaired last part, such as the empty one left by a
    // trailing bar.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts.at(i);
        QStringList patterns = parts.at(i + 1).split(u';', Qt::SkipEmptyParts);
        for (auto& p : patterns)
            p = p.trimmed();
        patterns.removeAll(QString());
        const QString list = patterns.join(u' ');
        // A description that already ends with the same pattern list is kept as it is, so the
        // patterns are not shown twice. With no patterns at all, no empty parentheses are added.
        if (list.isEmpty() || description.endsWith(u'(' + list + u')'))
            out.append(description);
        else
            out.append(description + QStringLiteral(" (") + list + u')');
    }
    return out;
}

QString NameFiltersToFilter(const QStringList& nameFilters) {
    // Matches only a group at the very end, so "Data (old) (*.dat)" yields "*.dat". Being static,
    // the expression is built once.
    static const QRegularExpression patternsAtEnd(QStringLiteral("\\(([^()]*)\\)\\s*$"));
    QStringList parts;
    for (const QString& f : nameFilters) {
        const auto m = patternsAtEnd.match(f);
        // Without such a group the whole entry is taken as the pattern list: "*.txt" becomes
        // "*.txt|*.txt". simplified() reduces runs of spaces to one before the split.
        const QString patterns = m.hasMatch() ? m.captured(1).simplified() : f.simplified();
        parts.append(f);
        parts.append(patterns.split(u' ', Qt::SkipEmptyParts).join(u';'));
    }
    return parts.join(u'|');
}

} // namespace skv
