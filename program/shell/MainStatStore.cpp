#include "program/shell/MainStatStore.h"

#include "program/diagrams/Diagram.h"
#include "program/shell/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace skv {

namespace {

const QStringList kStatPatterns{QStringLiteral("stat_*.dat"), QStringLiteral("stat_*.idx")};

QString TablePrefix(const TDiagram& diagram) {
    return QStringLiteral("stat_%1").arg(diagram.ID, 8, 10, QLatin1Char('0'));
}

} // namespace

QString DefaultStatFolder() {
    return GetDataFolder() + QLatin1Char('/');
}

bool TSettingsStatStore::Enabled() const {
    return DataRec().KeepStatistics;
}

void TSettingsStatStore::SetEnabled(bool enabled) {
    DataRec().KeepStatistics = enabled;
}

int32_t TSettingsStatStore::Period() const {
    return DataRec().StatPeriod;
}

void TSettingsStatStore::SetPeriod(int32_t ticks) {
    DataRec().StatPeriod = ticks;
}

QString TSettingsStatStore::Folder() const {
    const QString& path = DataRec().StatPath;
    return path.isEmpty() ? DefaultStatFolder() : path;
}

bool TSettingsStatStore::SetFolder(const QString& folder, bool moveFiles) {
    const QString old = Folder();
    if (moveFiles && old != folder) {
        QDir from(old);
        for (const QString& name : from.entryList(kStatPatterns, QDir::Files)) {
            const QString target = folder + name;
            // A file of that name in the new folder is kept: nothing is overwritten.
            if (!QFileInfo::exists(target))
                QFile::rename(from.filePath(name), target);
        }
    }
    DataRec().StatPath = folder;
    return true;
}

bool TSettingsStatStore::FolderHasStatistics(const QString& folder) const {
    return !QDir(folder).entryList(kStatPatterns, QDir::Files).isEmpty();
}

bool TSettingsStatStore::HasStatistics(const TDiagram& diagram) const {
    return QFileInfo::exists(Folder() + TablePrefix(diagram) + QStringLiteral(".dat"));
}

void TSettingsStatStore::DeleteDiagramTables(TDiagram& diagram) {
    for (const char* ext : {".dat", ".idx"})
        QFile::remove(Folder() + TablePrefix(diagram) + QLatin1String(ext));
}

} // namespace skv
