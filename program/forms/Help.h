// The program's help: short HTML pages installed in the "help" folder beside the program,
// opened in the desktop's browser. Every Help button, help menu item and F1 comes here with
// the topic its window names.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace skv {

// The file of a topic ("Contents", "DiagProp", ...); an unknown topic is the contents page.
QString HelpFileOf(const QString& topic);

// The page of a topic in `folder` (default: the "help" folder beside the program); an empty
// URL when the page is not there.
QUrl HelpTopicUrl(const QString& topic, const QString& folder = {});

// Opens the topic's page in the browser. A missing page or a browser that cannot be started
// is told in a box captioned "Skyvane"; false then.
bool ShowHelpTopic(const QString& topic);

// Tests put their own opener (and box) in place of the browser; unset: the real ones.
void SetHelpOpener(std::function<bool(const QUrl&)> opener);
void SetHelpFailureBox(std::function<void(const QString&)> box);
void SetHelpFolder(const QString& folder);

} // namespace skv
