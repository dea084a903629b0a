// The Applications window's logic without widgets: the names and icons applications go by
// (from the desktop's .desktop files), and the sortable table of live rates, totals since the
// program's start and the day's and month's totals.
#pragma once

#include "program/engine/ApplicationList.h"
#include "program/engine/CountManager.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace skv {

// What a .desktop file tells about an application.
struct TDesktopApp {
    QString Id; // the desktop file ID ("org.gnome.Nautilus.desktop")
    QString Name;
    QString Icon; // a theme icon name or an absolute path
    QString WmClass;
    QString ExecBase; // the program's file name without folder
};

// Reads the [Desktop Entry] group; nothing for a file that is no application entry or that
// asks not to be shown (Hidden=true).
std::optional<TDesktopApp> ParseDesktopFile(const QByteArray& text, const QString& id);

class TDesktopEntries {
public:
    // Reads every .desktop file below the folders; a file ID found in an earlier folder hides
    // the same ID in later ones.
    explicit TDesktopEntries(const QStringList& applicationDirs);
    // $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS (with their defaults).
    static QStringList XdgApplicationDirs();

    // The entry an application key matches: the file ID equals the key or the key +
    // ".desktop" (case kept), then StartupWMClass, then the Exec file name (both without
    // regard to case). Nothing when none matches.
    const TDesktopApp* Match(const QString& key) const;
    int Count() const { return int(FApps.size()); }

private:
    std::vector<TDesktopApp> FApps;
    std::map<QString, size_t> FById;
};

// An application's day's and month's totals (bytes in and out together).
struct TAppPeriodTotals {
    int64_t Day = 0;
    int64_t Month = 0;
};

class TApplicationModel : public QAbstractTableModel {
public:
    enum TColumn : int {
        colName,
        colRateIn,
        colRateOut,
        colTotalIn,
        colTotalOut,
        colToday,
        colMonth,
        colCount
    };
    // The role that sorts a column: numbers for every column but the name.
    static constexpr int SortRole = Qt::UserRole;
    // The role that gives the application key of a row.
    static constexpr int KeyRole = Qt::UserRole + 1;

    explicit TApplicationModel(const TDesktopEntries* entries, QObject* parent = nullptr);

    // Takes the list's rows; `periods` gives the day's and month's totals of a key (none: 0).
    void Refresh(const TApplicationList& list,
                 const std::function<TAppPeriodTotals(const QString&)>& periods = {});

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The name shown for an application: its desktop entry's, else its key.
    QString NameOf(const QString& key) const;

private:
    struct TRow {
        TApplicationRow App;
        TAppPeriodTotals Periods;
        QString Name;
        QString Icon;
    };
    const TDesktopEntries* FEntries;
    std::vector<TRow> FRows;
};

// Why the Applications window cannot be opened now (the tooltip of its disabled menu entries
// and button), or empty when it can.
QString ApplicationsUnavailableText(const TCountManager* engine);

// The text of the window's state line: why nothing can be shown, "nothing yet", or empty.
QString ApplicationsStateText(TCountManager::TApplicationsState state, bool anyRow);

} // namespace skv
