/*
 * Hands over to Qt's directory dialog, which shows folders only and blocks until closed.
 */
#include "program/forms/BrowseFolder.h"

#include <QFileDialog>

namespace skv {

QString BrowseForFolder(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
}

} // namespace skv
