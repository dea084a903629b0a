// The "Active connections" window: the capture daemon's TCP connections, refreshed on a timer
// while "Autoupdate" is on, with host names filled in from the name service, a details panel
// for the selected connection and a copy menu. It lists nothing outside driver mode.
#pragma once

#include "program/engine/IpAddress.h"
#include <QLabel>
#include <QWidget>

#include <functional>
#include <unordered_map>

class QAction;
class QCheckBox;
class QFrame;
class QMenu;
class QPushButton;
class QTimer;
class QTreeView;

namespace skv {

class TConnectionList;
class TConnectionModel;
class THostNames;
class TProcessList;

// A value label that cuts its text with an ellipsis (at the end or in the middle) to fit;
// text() stays the whole text.
class TEllipsisLabel : public QLabel {
public:
    explicit TEllipsisLabel(QWidget* parent = nullptr) : QLabel(parent) {}
    void SetElideMode(Qt::TextElideMode mode);
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    Qt::TextElideMode FMode = Qt::ElideRight;
};

struct TConnectionsEnv {
    // The count manager's lists; none outside driver mode.
    std::function<TConnectionList*()> Connections;
    std::function<TProcessList*()> Processes;
    // The name service; none: addresses stay bare.
    std::function<THostNames*()> Names;
    // The product name a program file declares (Linux programs declare none).
    std::function<QString(const QString&)> ProductName;
};

// The lists of the running count manager and the program's name service.
TConnectionsEnv EngineConnectionsEnv();

class TfrmConnections : public QWidget {
    Q_OBJECT
public:
    explicit TfrmConnections(TConnectionsEnv env, QWidget* parent = nullptr);
    ~TfrmConnections() override;

    // Event handlers of the controls.
    void TimerTimer();
    void TimerDNSTimer();
    void DetailTimerTimer();
    void lvConsContextMenu(const QPoint& pos);
    void miCopyClick();
    void miCopyIPClick();
    void miCopyDNSClick();
    // Enables the copy items for the selection (done when the menu opens).
    void PreparePopup();

    TConnectionModel& Model() const { return *FModel; }
    // The rows-table index of the selected row, -1 when none.
    int SelectedRow() const;
    // The model rows from the top visible row through the visible count + 1 further.
    std::vector<int> VisibleRows() const;

    QWidget* pnlHeader = nullptr;
    QTreeView* lvCons = nullptr;
    QCheckBox* cbAuto = nullptr;
    QFrame* pnlDetail = nullptr;
    QLabel* lblDetailed = nullptr;
    QLabel* lblDetectedCaption = nullptr;
    QLabel* lblServiceCaption = nullptr;
    QLabel* lblSpeedCaption = nullptr;
    QLabel* lblAdapterCaption = nullptr;
    QLabel* lblLocalCaption = nullptr;
    QLabel* lblProcessCaption = nullptr;
    QLabel* lblDetected = nullptr;
    QLabel* lblService = nullptr;
    QLabel* lblSpeed = nullptr;
    TEllipsisLabel* lblAdapter = nullptr;
    TEllipsisLabel* lblLocal = nullptr;
    TEllipsisLabel* lblProcess = nullptr;
    QMenu* pmConn = nullptr;
    QAction* miCopy = nullptr;
    QAction* miCopyIP = nullptr;
    QAction* miCopyDNS = nullptr;
    QTimer* Timer = nullptr;
    QTimer* TimerDNS = nullptr;
    QTimer* DetailTimer = nullptr;
    QTimer* ShowTimer = nullptr;
    QPushButton* btnClose = nullptr;

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void PlaceDetails();
    void ShowDetails(int row);
    // First show: every column as wide as its caption and the rows it shows, and the window
    // wide enough for all of them (within the screen).
    void FitColumns();
    std::vector<int> RowsOf(const std::vector<int>& modelRows) const;

    TConnectionsEnv FEnv;
    TConnectionModel* FModel = nullptr;
    bool FDnsDue = true;
    int FLastTop = -1;
    // Addresses asked of the name service, by the number its answer carries.
    static constexpr size_t kMaxAsked = 4096;
    std::unordered_map<int64_t, TIpAddress> FAsked;
    int64_t FLastAsk = 0;
    bool FShowProcess = true;
    bool FFitted = false;
};

} // namespace skv
