// The "Applications" window: traffic per application (live rates, totals since the program
// started, the day's and the month's), sortable by any column, with a line that says why
// nothing shows when the engine cannot count per application.
#pragma once

#include "program/display/ApplicationRows.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QSortFilterProxyModel;
class QTimer;
class QTreeView;

namespace skv {

class TCountManager;

struct TApplicationsEnv {
    // The running count manager; none: nothing to show.
    std::function<TCountManager*()> Engine;
    // The day's and month's totals of an application (the statistics store); none: 0.
    std::function<TAppPeriodTotals(const QString&)> Periods;
    // Where .desktop files are looked for; empty: the XDG folders.
    QStringList DesktopDirs;
};

class TfrmApplications : public QWidget {
    Q_OBJECT
public:
    static constexpr int RefreshMs = 1000;

    explicit TfrmApplications(TApplicationsEnv env, QWidget* parent = nullptr);
    ~TfrmApplications() override;

    // Takes the engine's list now (the timer does it every RefreshMs).
    void RefreshNow();
    TApplicationModel& Model() const { return *FModel; }

    QLabel* lblState = nullptr;
    QTreeView* tvApps = nullptr;

private:
    TApplicationsEnv FEnv;
    std::unique_ptr<TDesktopEntries> FEntries;
    TApplicationModel* FModel = nullptr;
    QSortFilterProxyModel* FSorted = nullptr;
    QTimer* FTimer = nullptr;
};

} // namespace skv
