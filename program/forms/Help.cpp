/*
 * Turns a topic name into the address of a local HTML page and hands it to the desktop's browser.
 * ShowHelpTopic gets the page from HelpTopicUrl, which joins the table's file name to a folder; an
 * empty URL or a failed opener goes to Fail and gives false. The opener, the failure box and the
 * folder are variables shared by these functions and read at each call, so a replacement takes
 * effect at once.
 */
#include "program/forms/Help.h"

#include "program/foundation/StartState.h"
#include "program/platform/Folders.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace skv {

namespace {

// Topics by name; a topic only ever selects a page of this table, never a path.
struct THelpTopic {
    const char* Topic;
    const char* File;
};
// The first row is also the answer of HelpFileOf for an unknown topic, so the contents page has to
// stay first.
constexpr THelpTopic kTopics[] = {
    {"Contents", "index.html"},
    {"MainWindow", "main-window.html"},
    {"DiagramWindow", "diagram-window.html"},
    {"TrayMenu", "tray-menu.html"},
    {"DiagProp", "diagram-properties.html"},
    {"ColorSchemes", "color-schemes.html"},
};

std::function<bool(const QUrl&)> gOpener;
std::function<void(const QString&)> gFailureBox;
QString gFolder;

QString DefaultFolder() {
    return QString::fromStdString((ProgramFolder() / "help").string());
}

void Fail(const QString& text) {
    if (gFailureBox) {
        gFailureBox(text);
        return;
    }
    // Shown without blocking, so the box lives on the heap and deletes itself when closed; a local
    // one would vanish on return.
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromLatin1(kProductName), text,
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

} // namespace

QString HelpFileOf(const QString& topic) {
    for (const THelpTopic& t : kTopics)
        if (topic.compare(QLatin1String(t.Topic), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(t.File);
    return QString::fromLatin1(kTopics[0].File);
}

QUrl HelpTopicUrl(const QString& topic, const QString& folder) {
    // An explicit folder wins over the one from SetHelpFolder, and that one over the default.
    const QString dir = !folder.isEmpty() ? folder : !gFolder.isEmpty() ? gFolder : DefaultFolder();
    const QFileInfo page(QDir(dir).filePath(HelpFileOf(topic)));
    if (!page.isFile())
        return {};
    return QUrl::fromLocalFile(page.absoluteFilePath());
}

bool ShowHelpTopic(const QString& topic) {
    const QUrl url = HelpTopicUrl(topic);
    if (url.isEmpty()) {
        // The empty URL carries no path, so the expected one is built again for the message.
        Fail(QStringLiteral("The help pages are not installed (%1).")
                 .arg(QDir(gFolder.isEmpty() ? DefaultFolder() : gFolder)
                          .filePath(HelpFileOf(topic))));
        return false;
    }
    const bool opened = gOpener ? gOpener(url) : QDesktopServices::openUrl(url);
    if (!opened)
        Fail(QStringLiteral("No web browser could open the help page %1.").arg(url.toLocalFile()));
    return opened;
}

void SetHelpOpener(std::function<bool(const QUrl&)> opener) {
    gOpener = std::move(opener);
}

void SetHelpFailureBox(std::function<void(const QString&)> box) {
    gFailureBox = std::move(box);
}

void SetHelpFolder(const QString& folder) {
    gFolder = folder;
}

} // namespace skv
