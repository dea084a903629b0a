// The texts of a window and its components as language files address them: components by
// object name, properties "Caption", "Hint", "Filter" and item numbers.
#pragma once

#include "program/foundation/LanguageFile.h"

#include <QList>
#include <QString>
#include <QStringList>

class QObject;
class QWidget;

namespace skv {

// Values of the dynamic property "tag" that the language facility looks at: components that
// the template leaves out, and tree views whose node texts and hint it writes.
constexpr int TagNoTemplate = 1973;
constexpr int TagTemplateTree = 1007;
int ComponentTag(const QObject* component);

// The named components of a window in pre-order (the first object of each name), without
// Qt's own "qt_*" helpers and without the insides of nested windows other than menus.
QList<QObject*> WindowComponents(QWidget* window);
QObject* FindComponent(QWidget* window, const QString& name);

// "Caption=text" or "component.property=text" of a window section.
void ApplyWindowLine(QWidget* window, const QString& line);
void ApplyComponentText(QObject* component, const QString& property, const QString& text);

// Gives the window and every control with a font of its own the language's font name and,
// when set, its size. Qt fonts are Unicode, so the character set has nothing to select here.
void ApplyWindowFont(QWidget* window, const TLanguageFont& font);

// A text the template writes for a component.
enum class TTextRole { Caption, Hint, Item, Filter };
struct TComponentText {
    QString Property; // "Caption", "Hint", "Filter" or an item number
    QString Text;
    TTextRole Role;
};
QList<TComponentText> TemplateTexts(QObject* component);

// Open/save dialog filters: "Text files|*.txt;*.log|All|*.*" <-> Qt name filters.
QStringList FilterToNameFilters(const QString& filter);
QString NameFiltersToFilter(const QStringList& nameFilters);

} // namespace skv
