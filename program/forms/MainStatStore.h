// What the main window asks of the statistics store: keep or not, the period, the folder and
// moving the files to another, and a diagram's tables.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace skv {

class TDiagram;

class TMainStatStore {
public:
    virtual ~TMainStatStore() = default;
    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual int32_t Period() const = 0;
    virtual void SetPeriod(int32_t ticks) = 0;
    virtual QString Folder() const = 0;
    // Switches to `folder` (ending in "/"), moving the statistics files there when asked.
    // False when a file could not be moved: the store then stays in its folder.
    virtual bool SetFolder(const QString& folder, bool moveFiles) = 0;
    // The files the last failed move could not move.
    virtual QStringList FilesLeftBehind() const { return {}; }
    virtual bool FolderHasStatistics(const QString& folder) const = 0;
    virtual bool HasStatistics(const TDiagram& diagram) const = 0;
    virtual void DeleteDiagramTables(TDiagram& diagram) = 0;
    // A filter rule the user removed: its table goes.
    virtual void DeleteRuleTable(int64_t /*id*/) {}
    virtual void EnsureTables() {}
};

// The folder the store works in when "StatPath" is empty: the data folder + "/".
QString DefaultStatFolder();

} // namespace skv
