// The template language file for translators, written from the program's current texts.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace skv {

// Windows register a factory so that the template can create every window, including
// those not open at the moment. A factory returns a new window without a parent (the
// template deletes it) whose object name is the registered name.
using TWindowFactory = std::function<QWidget*()>;
void RegisterWindowFactory(const QString& name,
                           TWindowFactory factory); // replaces one of that name
void UnregisterWindowFactory(const QString& name);
QStringList RegisteredWindowFactories();

// The components whose texts the code sets itself ("Window.component", or "Window." for the
// window's caption): the template leaves their captions and items out.
QStringList DefaultTemplateSkipList();

// The template's text: the header, a section for every window, then "[Strings]" and the
// string table, lines ending in CR LF.
QString LanguageTemplateText(const QList<QWidget*>& windows, const QStringList& skipList);

// Creates the registered windows that are not open, translates them, writes the template for
// the open windows (in the order they were created) and the created ones to `fileName`, and
// deletes the created windows again. The file is in Western (CP1252) as its header says, or in
// UTF-8 with a byte-order mark when some text has no code there. False when it could not be
// written.
bool WriteLanguageTemplate(const QString& fileName, const QStringList& skipList);

} // namespace skv
