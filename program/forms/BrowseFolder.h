// The system's folder chooser.
#pragma once

#include <QString>

class QWidget;

namespace skv {

// The chosen folder, or empty when nothing was chosen.
QString BrowseForFolder(QWidget* parent, const QString& title, const QString& start = {});

} // namespace skv
