/*
 * Lists live TCP connections in a tree view and shows the selected one in a details panel or
 * copies it as text. TimerTimer rebuilds the model and marks names as due; TimerDNSTimer then
 * fills in cached host names for the rows in view and requests the others, whose answers arrive in
 * event() as posted events. DetailTimerTimer polls the selection for the panel. Two row numberings
 * meet here: model rows in the order of the view, and indexes into the rows table. RowsOf and
 * SelectedRow convert from the first to the second, and the rows table must be given only the
 * second.
 */
#include "program/forms/Connections.h"

#include "program/display/ConnectionRows.h"
#include "program/engine/ConnectionList.h"
#include "program/engine/CountManager.h"
#include "program/engine/HostNames.h"
#include "program/engine/ProcessList.h"
#include "program/forms/ColorSchemeDialogs.h"
#include "program/forms/DialogFrame.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/foundation/Formatting.h"
#include "program/platform/Clock.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace skv {

namespace {

constexpr int kMinWidth = 530;
constexpr int kMinHeight = 300;
constexpr int kRefreshMs = 1500;
constexpr int kDnsMs = 500;
constexpr int kDetailMs = 200;
constexpr int kShowMs = 10;
constexpr int kDetailHeight = 96;
constexpr int kDetailMargin = 8;
constexpr int kDetailTop = 26;
constexpr int kDetailLine = 20;
constexpr int kCellPadding = 12; // the cell's margins and focus frame around its text

// The detail panel's rows: the designed 20 pixels, or a line of the font when that is taller
// (large fonts, 144 dpi); the heading row and the panel grow alike.
int DetailLine(const QWidget* w) {
    // A font 16 pixels high gives 18, so the designed 20 stays; one 24 pixels high gives 26.
    return std::max(kDetailLine, w->fontMetrics().height() + 2);
}
int DetailTop(const QWidget* w) {
    // Keeps the designed 6 pixels (26 - 20) over one line, so a line of 26 puts the first row at
    // 32.
    return kDetailTop - kDetailLine + DetailLine(w);
}
int DetailHeight(const QWidget* w) {
    // The constants leave 10 pixels under the last row (96 - 26 - 60). With 20-pixel lines the sum
    // is 10 + 26 + 60 = 96 again; with 26-pixel lines it is 10 + 32 + 78 = 120.
    return kDetailHeight - kDetailTop - 3 * kDetailLine + DetailTop(w) + 3 * DetailLine(w);
}

struct TColumnSpec {
    const char* Caption;
    int Width;
};
// The position in this table is the model's column number: the constructor uses the index for the
// caption, the width and the column tag. Reordering entries here without the model would put
// captions over the wrong data.
constexpr TColumnSpec kColumns[] = {{"Host", 235}, {"Port", 70},     {"Local port", 70},
                                    {"State", 75}, {"Received", 70}, {"Sent", 70}};

const QString kNoValue = QStringLiteral("-");

// The widest texts a column shows in the usual run of connections, so that a column is wide
// enough for them before they arrive: a port with its service name, every state, an amount.
QStringList ColumnSamples(int column) {
    switch (column) {
    case TConnectionModel::colPort:
    case TConnectionModel::colLocalPort:
        return {QStringLiteral("65535 (https)"), QStringLiteral("65535 (domain)")};
    case TConnectionModel::colState: {
        QStringList states;
        // Relies on the states being numbered without gaps from 0 through kStateClosed; a state
        // beyond that would not count towards the column's width.
        for (int state = 0; state <= kStateClosed; ++state)
            states << StateName(state);
        return states;
    }
    case TConnectionModel::colReceived:
    case TConnectionModel::colSent:
        // The first sample is 1048575, one byte below 1024 * 1024, and the second one byte below
        // 1024, so both are long numbers just before a power of 1024.
        return {FormatBytes(buAuto, 1023 * 1024 + 1023), FormatBytes(buAuto, 1023)};
    default:
        return {};
    }
}

// Reads the program's own clock instead of asking Qt for the time, and cuts it to whole
// milliseconds, which is what QDateTime takes.
QDateTime Now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock().Now().time_since_epoch())
            .count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

// Hands the same pointer back with its own type, so a widget can be created, named and assigned in
// one expression.
template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace

void TEllipsisLabel::SetElideMode(Qt::TextElideMode mode) {
    FMode = mode;
    // The cut text is worked out while painting, so a new mode shows only after a repaint.
    update();
}

void TEllipsisLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QStyleOption option;
    option.initFrom(this);
    const QRect r = contentsRect();
    // Only a local copy is shortened. ShowDetails copies text() into tool tips, which therefore
    // carry the whole text even when the label shows an ellipsis.
    const QString shown = fontMetrics().elidedText(text(), FMode, r.width());
    style()->drawItemText(&p, r, int(alignment()), option.palette, isEnabled(), shown,
                          foregroundRole());
}

// Each function looks its object up again at every call, so a count manager that goes away or is
// not in driver mode yields null at the next call. The list pointers are borrowed from the
// manager; callers here fetch them anew for each use and do not keep them.
TConnectionsEnv EngineConnectionsEnv() {
    TConnectionsEnv env;
    env.Connections = [] {
        TCountManager* m = CountManager();
        return m && m->DriverMode ? m->ConnectionList.get() : nullptr;
    };
    env.Processes = [] {
        TCountManager* m = CountManager();
        return m && m->DriverMode ? m->ProcessList.get() : nullptr;
    };
    env.Names = [] { return HostNames(); };
    return env;
}

TfrmConnections::TfrmConnections(TConnectionsEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window), FEnv(std::move(env)) {
    setObjectName(QStringLiteral("frmConnections"));
    setWindowTitle(QStringLiteral("Active connections"));
    setMinimumSize(kMinWidth, kMinHeight);
    ResizeToFit(this, 560, 400);
    // Must be set before the row environment below copies it, and before the process labels are
    // shown or hidden by it.
    FShowProcess = OsProfile().IsXPPlus;

    TConnectionRowEnv rowEnv;
    // The lookups go through FEnv at call time, so without a name service they answer with an
    // empty name and "not cached" and the rows do without names.
    rowEnv.CachedName = [this](const TIpAddress& a) {
        THostNames* n = FEnv.Names ? FEnv.Names() : nullptr;
        return n ? n->LookupHostName(a) : QString();
    };
    rowEnv.IsCached = [this](const TIpAddress& a) {
        THostNames* n = FEnv.Names ? FEnv.Names() : nullptr;
        return n && n->IsCached(a);
    };
    rowEnv.ProductName = FEnv.ProductName;
    rowEnv.ShowProcess = FShowProcess;
    FModel = new TConnectionModel(std::move(rowEnv), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(6);
    pnlHeader = DialogHeader(this, QStringLiteral("Active connections"),
                             QStringLiteral("TCP connections seen by the Sievra® engine"));
    layout->addWidget(pnlHeader);

    lvCons = Named(new QTreeView(this), "lvCons");
    lvCons->setModel(FModel);
    lvCons->setRootIsDecorated(false);
    lvCons->setUniformRowHeights(true);
    lvCons->setAllColumnsShowFocus(true);
    lvCons->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvCons->setSelectionMode(QAbstractItemView::SingleSelection);
    // Enabling sorting sorts at once by the column the indicator stands on. Section -1 means no
    // column, so the list starts in the model's own order until a header is clicked.
    lvCons->header()->setSortIndicator(-1, Qt::AscendingOrder);
    lvCons->setSortingEnabled(true);
    lvCons->header()->setStretchLastSection(false);
    for (int c = 0; c < int(std::size(kColumns)); ++c) {
        FModel->setHeaderData(c, Qt::Horizontal, QString::fromLatin1(kColumns[c].Caption),
                              Qt::DisplayRole);
        lvCons->header()->resizeSection(c, kColumns[c].Width);
        SetColumnTag(lvCons, c, c + 1);
    }
    lvCons->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lvCons, &QWidget::customContextMenuRequested, this,
            &TfrmConnections::lvConsContextMenu);
    auto* listRow = new QHBoxLayout;
    listRow->setContentsMargins(8, 0, 8, 0);
    listRow->addWidget(lvCons);
    layout->addLayout(listRow, 1);

    pnlDetail = Named(new QFrame(this), "pnlDetail");
    pnlDetail->setFrameShape(QFrame::StyledPanel);
    pnlDetail->setFixedHeight(DetailHeight(this));
    // The panel has no layout; its labels are positioned by PlaceDetails whenever the filter sees
    // the panel resized.
    pnlDetail->installEventFilter(this);
    lblDetailed = Named(new QLabel(pnlDetail), "lblDetailed");
    QFont bold = lblDetailed->font();
    bold.setBold(true);
    lblDetailed->setFont(bold);
    auto caption = [this](const char* name, const char* text) {
        return Named(new QLabel(QString::fromUtf8(text), pnlDetail), name);
    };
    lblDetectedCaption = caption("lblDetectedCaption", "Detected:");
    lblServiceCaption = caption("lblServiceCaption", "Service:");
    lblSpeedCaption = caption("lblSpeedCaption", "Average speed:");
    lblAdapterCaption = caption("lblAdapterCaption", "Adapter:");
    lblLocalCaption = caption("lblLocalCaption", "Local address:");
    lblProcessCaption = caption("lblProcessCaption", "Process:");
    lblDetected = Named(new QLabel(pnlDetail), "lblDetected");
    lblService = Named(new QLabel(pnlDetail), "lblService");
    lblSpeed = Named(new QLabel(pnlDetail), "lblSpeed");
    lblAdapter = Named(new TEllipsisLabel(pnlDetail), "lblAdapter");
    lblLocal = Named(new TEllipsisLabel(pnlDetail), "lblLocal");
    lblProcess = Named(new TEllipsisLabel(pnlDetail), "lblProcess");
    lblProcessCaption->setVisible(FShowProcess);
    lblProcess->setVisible(FShowProcess);
    auto* detailRow = new QHBoxLayout;
    detailRow->setContentsMargins(8, 0, 8, 0);
    detailRow->addWidget(pnlDetail);
    layout->addLayout(detailRow);

    cbAuto = Named(new QCheckBox(QStringLiteral("&Autoupdate"), this), "cbAuto");
    cbAuto->setChecked(true);
    btnClose = Named(new QPushButton(QStringLiteral("&Close"), this), "btnClose");
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(8, 0, 8, 0);
    bottom->addWidget(cbAuto);
    bottom->addStretch();
    bottom->addWidget(btnClose);
    layout->addLayout(bottom);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);

    pmConn = Named(new QMenu(this), "pmConn");
    miCopy = pmConn->addAction(QStringLiteral("&Copy"));
    miCopy->setObjectName(QStringLiteral("miCopy"));
    miCopyIP = pmConn->addAction(QStringLiteral("Copy &IP address"));
    miCopyIP->setObjectName(QStringLiteral("miCopyIP"));
    miCopyDNS = pmConn->addAction(QStringLiteral("Copy &DNS address"));
    miCopyDNS->setObjectName(QStringLiteral("miCopyDNS"));
    connect(miCopy, &QAction::triggered, this, &TfrmConnections::miCopyClick);
    connect(miCopyIP, &QAction::triggered, this, &TfrmConnections::miCopyIPClick);
    connect(miCopyDNS, &QAction::triggered, this, &TfrmConnections::miCopyDNSClick);

    // Creates a repeating timer without starting it; which timers start is decided at the end of
    // the constructor.
    auto timer = [this](const char* name, int ms, void (TfrmConnections::*tick)()) {
        auto* t = Named(new QTimer(this), name);
        t->setInterval(ms);
        connect(t, &QTimer::timeout, this, tick);
        return t;
    };
    Timer = timer("Timer", kRefreshMs, &TfrmConnections::TimerTimer);
    TimerDNS = timer("TimerDNS", kDnsMs, &TfrmConnections::TimerDNSTimer);
    DetailTimer = timer("DetailTimer", kDetailMs, &TfrmConnections::DetailTimerTimer);
    // Single shot: a short moment after the window is shown it is raised and activated, once the
    // show event has been dealt with.
    ShowTimer = Named(new QTimer(this), "ShowTimer");
    ShowTimer->setSingleShot(true);
    ShowTimer->setInterval(kShowMs);
    connect(ShowTimer, &QTimer::timeout, this, [this] {
        raise();
        activateWindow();
    });

    // Puts the placeholders in first, then fills the list at once instead of after the first
    // interval. TimerTimer reads cbAuto and pmConn and sets the interval of Timer, so this call
    // has to stay below their creation.
    ShowDetails(-1);
    TimerTimer();
    // Without a connection list (standard mode) the list stays empty and never refreshes.
    if (FEnv.Connections && FEnv.Connections()) {
        Timer->start();
        TimerDNS->start();
    }
    DetailTimer->start();
}

TfrmConnections::~TfrmConnections() {
    // Requests were made with this window as the receiver, so it has to withdraw before it is
    // destroyed; otherwise an answer could be addressed to a dead object.
    if (THostNames* n = FEnv.Names ? FEnv.Names() : nullptr)
        n->Forget(this);
}

void TfrmConnections::TimerTimer() {
    // An open copy menu holds the refresh back too: its items act on the selected row when
    // clicked, and a rebuild could remove that connection while the user is choosing.
    if (!cbAuto->isChecked() || pmConn->isVisible())
        return;
    TConnectionList* list = FEnv.Connections ? FEnv.Connections() : nullptr;
    if (!list)
        return;
    // New rows may lack names, so the next TimerDNSTimer tick must run even if the list has not
    // been scrolled.
    FDnsDue = true;
    // The pace follows the number of rows from the previous refresh, as the model has not been
    // rebuilt yet.
    Timer->setInterval(ConnectionRefreshMs(FModel->rowCount()));
    TProcessList* processes = FShowProcess && FEnv.Processes ? FEnv.Processes() : nullptr;
    if (processes)
        processes->Refresh();
    list->Refresh();
    const TViewPosition position = SaveViewPosition(lvCons);
    // The selection follows the connection, not its row number: rows move as connections come,
    // go and re-sort.
    std::optional<TDriverConnection> selected;
    // Takes a copy of the connection, not a reference, because Rebuild replaces the rows it is
    // read from. The copy is looked up again afterwards to find the new row.
    if (const int row = SelectedRow(); row >= 0)
        selected = FModel->Rows().Row(row).Info.Socket;
    // Painting is held back while the rows are replaced, so the view does not draw a half-built
    // list.
    lvCons->setUpdatesEnabled(false);
    FModel->Rebuild(list, processes, Now());
    lvCons->setUpdatesEnabled(true);
    RestoreViewPosition(lvCons, position);
    if (selected) {
        const int at = FModel->ModelRowOfConnection(*selected);
        if (at >= 0)
            lvCons->selectionModel()->setCurrentIndex(FModel->index(at, 0),
                                                      QItemSelectionModel::ClearAndSelect |
                                                          QItemSelectionModel::Rows);
        else
            lvCons->selectionModel()->clearSelection(); // gone: no other connection stands in
    }
}

// The rows come in ascending order, and TimerDNSTimer relies on the first being the top one. With
// a viewport of 200 pixels, rows of 20 and top row 5, visible is 10 and rows 5 through 16 are
// returned, fewer if the list ends earlier. The extra rows cover those cut off at the edges.
std::vector<int> TfrmConnections::VisibleRows() const {
    std::vector<int> rows;
    const int count = FModel->rowCount();
    if (count == 0)
        return rows;
    const QModelIndex topIndex = lvCons->indexAt(QPoint(0, 0));
    const int top = topIndex.isValid() ? topIndex.row() : 0;
    // One row's height stands for the others because the view has uniform row heights. The lower
    // bound of 1 keeps the division valid when the view gives no usable hint.
    const int rowHeight = std::max(1, lvCons->sizeHintForRow(0));
    const int visible = lvCons->viewport()->height() / rowHeight;
    for (int m = top; m <= top + visible + 1 && m < count; ++m)
        rows.push_back(m);
    return rows;
}

// Keeps order and length: entry i of the result belongs to entry i of the input. The input must be
// current model rows, so convert right before use and not across a rebuild.
std::vector<int> TfrmConnections::RowsOf(const std::vector<int>& modelRows) const {
    std::vector<int> rows;
    rows.reserve(modelRows.size());
    for (int m : modelRows)
        rows.push_back(FModel->RowAt(m));
    return rows;
}

void TfrmConnections::TimerDNSTimer() {
    if (FModel->rowCount() == 0)
        return;
    const std::vector<int> visible = VisibleRows();
    const int top = visible.empty() ? 0 : visible.front();
    // A pass is needed after a refresh or when the top row has changed by scrolling or sorting
    // back to another place; otherwise the tick costs only this comparison. An empty list returns
    // earlier and leaves FDnsDue set for the first rows to come.
    if (!FDnsDue && top == FLastTop)
        return;
    const std::vector<int> rows = RowsOf(visible);
    // Fills what can be filled now and returns the addresses still to be asked for; the rows are
    // announced as changed right away, without waiting for answers.
    const auto asks = FModel->Rows().FillNames(rows);
    FModel->RowsChanged(rows);
    if (THostNames* names = FEnv.Names ? FEnv.Names() : nullptr) {
        // An answer names its address by a number of this window's, since an IPv6 address
        // does not fit the posted parameter.
        if (FAsked.size() > kMaxAsked)
            FAsked.clear();
        for (const auto& ask : asks) {
            // The number advances even when the request is not accepted, so no number is used
            // twice and a late answer cannot be matched to another address. Only accepted requests
            // are remembered.
            const int64_t id = ++FLastAsk;
            if (names->RequestHostName(this, ask.Remote ? WM_HOST_NAME_REMOTE : WM_HOST_NAME_LOCAL,
                                       ask.Address, id))
                FAsked.emplace(id, ask.Address);
        }
    }
    FLastTop = top;
    FDnsDue = false;
}

// Takes the name service's answers. The message type tells a remote address from a local one, and
// LParam carries the number given in TimerDNSTimer. Both types are taken to be TPostedEvent
// without a check, so nothing else may be posted to this window under them.
bool TfrmConnections::event(QEvent* e) {
    const int type = int(e->type());
    if (type == WM_HOST_NAME_REMOTE || type == WM_HOST_NAME_LOCAL) {
        const auto* m = static_cast<const TPostedEvent*>(e);
        const bool remote = type == WM_HOST_NAME_REMOTE;
        std::vector<int> rows;
        if (remote) {
            // A remote name goes only to the rows in view; others get theirs when scrolling brings
            // a new top row and so a new name pass. A local name is offered to the whole table,
            // whose indexes need no conversion.
            rows = RowsOf(VisibleRows());
        } else {
            rows.resize(size_t(FModel->Rows().Count()));
            for (size_t i = 0; i < rows.size(); ++i)
                rows[i] = int(i);
        }
        const auto asked = FAsked.find(m->LParam);
        if (asked == FAsked.end())
            return true; // forgotten: the next name pass fills it from the cache
        // Copied out because the entry may be erased below, before ApplyName uses the address.
        const TIpAddress address = asked->second;
        // An empty answer (a time-out) may still be followed by a late name.
        if (!m->Text.isEmpty())
            FAsked.erase(asked);
        FModel->RowsChanged(FModel->Rows().ApplyName(rows, remote, address, m->Text));
        return true;
    }
    return QWidget::event(e);
}

// The result indexes the rows table, not the view, so it fits Rows().Row() directly. It holds only
// until the next rebuild; callers ask again each time.
int TfrmConnections::SelectedRow() const {
    const QModelIndexList selected = lvCons->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return -1;
    return FModel->RowAt(selected.front().row());
}

// Polling covers clicks, keyboard moves and refreshes alike, and recalculates texts that depend on
// the current time. The panel can lag behind the selection by one interval.
void TfrmConnections::DetailTimerTimer() {
    ShowDetails(SelectedRow());
}

// Any index outside the table, including -1, counts as no selection, so a row that has vanished
// shows the placeholders.
void TfrmConnections::ShowDetails(int row) {
    const bool on = row >= 0 && row < FModel->Rows().Count();
    QPalette palette = pnlDetail->palette();
    // The labels inherit this colour from the panel, so one change greys or restores them
    // together. The normal colour is taken from the application each time and so follows a changed
    // theme.
    palette.setColor(QPalette::WindowText,
                     on ? QApplication::palette().color(QPalette::WindowText) : QColor(Qt::gray));
    pnlDetail->setPalette(palette);
    if (!on) {
        lblDetailed->setText(QStringLiteral("Please select connection"));
        for (QLabel* l : {lblDetected, lblService, lblSpeed, static_cast<QLabel*>(lblAdapter),
                          static_cast<QLabel*>(lblLocal), static_cast<QLabel*>(lblProcess)}) {
            l->setText(kNoValue);
            // Without this the tool tip of the connection shown before would stay on a label that
            // now reads "-".
            l->setToolTip(QString());
        }
        return;
    }
    const TConnectionRows& rows = FModel->Rows();
    // One moment serves for the whole panel, so its time-dependent values agree with each other.
    const QDateTime now = Now();
    lblDetailed->setText(QStringLiteral("Detailed information"));
    lblDetected->setText(rows.Text(row, ctDetected, now));
    lblService->setText(rows.Text(row, ctService, now));
    lblSpeed->setText(rows.Text(row, ctSpeed, now));
    lblAdapter->setText(rows.Text(row, ctAdapter, now));
    lblAdapter->setToolTip(lblAdapter->text());
    lblLocal->setText(rows.Text(row, ctLocal, now));
    lblLocal->setToolTip(lblLocal->text());
    const QString process = rows.Text(row, ctProcess, now);
    const QString path = rows.Text(row, ctPath, now);
    if (!FShowProcess) {
        lblProcess->clear();
        lblProcess->setToolTip(QString());
    } else if (!process.isEmpty()) {
        lblProcess->SetElideMode(Qt::ElideRight);
        lblProcess->setText(process);
        lblProcess->setToolTip(path);
    } else {
        // No product name: the path itself, cut in the middle so both ends stay readable.
        lblProcess->SetElideMode(Qt::ElideMiddle);
        lblProcess->setText(path);
        lblProcess->setToolTip(path);
    }
}

bool TfrmConnections::eventFilter(QObject* watched, QEvent* e) {
    if (watched == pnlDetail && e->type() == QEvent::Resize)
        PlaceDetails();
    // The resize is only observed, not consumed: the frame still handles it itself.
    return QWidget::eventFilter(watched, e);
}

// Lays out two halves of three rows, each a caption and its value. With a width of 560 and d of
// 110, the left values start at 118 and are 280 - 8 - 110 = 162 wide; the right captions start at
// 280 and their values at 390, also 162 wide.
void TfrmConnections::PlaceDetails() {
    const int width = pnlDetail->width();
    const int line = DetailLine(pnlDetail);
    lblDetailed->setGeometry(kDetailMargin, 4, width - 2 * kDetailMargin, line);
    // d: from a caption to its value, wide enough for the longest caption of either half.
    int d = 0;
    for (QLabel* c : {lblDetectedCaption, lblServiceCaption, lblSpeedCaption, lblAdapterCaption,
                      lblLocalCaption, lblProcessCaption})
        d = std::max(d, c->sizeHint().width() + kDetailMargin);
    const int half = width / 2;
    QLabel* const left[3][2] = {{lblDetectedCaption, lblDetected},
                                {lblServiceCaption, lblService},
                                {lblSpeedCaption, lblSpeed}};
    QLabel* const right[3][2] = {{lblAdapterCaption, lblAdapter},
                                 {lblLocalCaption, lblLocal},
                                 {lblProcessCaption, lblProcess}};
    for (int i = 0; i < 3; ++i) {
        const int y = DetailTop(pnlDetail) + i * line;
        left[i][0]->setGeometry(kDetailMargin, y, d, line);
        // In a panel too narrow for the captions the difference turns negative; the value then
        // gets width 0 instead.
        left[i][1]->setGeometry(kDetailMargin + d, y, std::max(0, half - kDetailMargin - d), line);
        right[i][0]->setGeometry(half, y, d, line);
        const int valueLeft = half + d;
        right[i][1]->setGeometry(valueLeft, y, std::max(0, width - valueLeft - kDetailMargin),
                                 line);
    }
}

void TfrmConnections::PreparePopup() {
    const int row = SelectedRow();
    miCopy->setEnabled(row >= 0);
    miCopyIP->setEnabled(row >= 0);
    // An opening bracket in the caption is the sign that there is a name to copy. The row test
    // comes first so that Row() is not called with -1.
    miCopyDNS->setEnabled(row >= 0 && FModel->Rows().Row(row).Caption.contains(u'('));
}

void TfrmConnections::lvConsContextMenu(const QPoint& pos) {
    const QModelIndex at = lvCons->indexAt(pos);
    if (!at.isValid())
        return;
    // The row under the pointer is selected before anything else, because PreparePopup and the
    // copy handlers read the selection and not the click position.
    lvCons->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect |
                                                      QItemSelectionModel::Rows);
    PreparePopup();
    // The position is in viewport coordinates, which exclude the header, so it is mapped from the
    // viewport and not from lvCons. popup() returns at once; the refresh stays paused while the
    // menu is visible.
    pmConn->popup(lvCons->viewport()->mapToGlobal(pos));
}

void TfrmConnections::miCopyClick() {
    // The selection is read at the moment of the click and may be empty by then; the clipboard
    // keeps its content in that case.
    if (const int row = SelectedRow(); row >= 0)
        QApplication::clipboard()->setText(CopyRowText(FModel->Rows().Row(row), Now()));
}

void TfrmConnections::miCopyIPClick() {
    // The address is cut out of the host caption, so it is the one the list displays.
    if (const int row = SelectedRow(); row >= 0)
        QApplication::clipboard()->setText(CopyAddressText(FModel->Rows().Row(row).Caption));
}

void TfrmConnections::miCopyDNSClick() {
    if (const int row = SelectedRow(); row >= 0)
        QApplication::clipboard()->setText(CopyNameText(FModel->Rows().Row(row).Caption));
}

void TfrmConnections::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous events come from the window system, for example when a minimized window is
    // restored; the user's column widths must not be reloaded then.
    if (e->spontaneous())
        return;
    // Saved widths have to be in place before FitColumns, which treats the present widths as its
    // lower limit. The fitting is done for the first show only, so later shows use the saved
    // widths as they are.
    LoadColumnWidths(lvCons);
    if (!FFitted) {
        FFitted = true;
        FitColumns();
    }
    ShowTimer->start();
}

void TfrmConnections::FitColumns() {
    // The widths of the design (and those saved) are a minimum: this font may need more for
    // "110 (pop3)" or the captions, and the window must then grow with them, not hide the
    // last columns behind a horizontal bar.
    QHeaderView* header = lvCons->header();
    int total = 0;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c))
            continue;
        const QAbstractItemView* view = lvCons; // where the size hint is public
        int sample = 0;
        const QFontMetrics fm(lvCons->font());
        for (const QString& text : ColumnSamples(c))
            sample = std::max(sample, fm.horizontalAdvance(text) + kCellPadding);
        // The largest of four needs wins: with a present width of 70, a caption needing 82, rows
        // needing 95 and a sample of 110, the column becomes 110. A column is never narrowed here.
        const int wanted = std::max({header->sectionSize(c), header->sectionSizeHint(c),
                                     view->sizeHintForColumn(c), sample});
        header->resizeSection(c, wanted);
        total += wanted;
    }
    // Around the columns: the list's frame and vertical bar, and the margins out to the window.
    const int bar = lvCons->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, lvCons);
    // Space for the vertical bar is counted even while none is visible. With a window of 560, a
    // list of 544, a frame of 1 and a bar of 16, this is 16 + 2 + 16 = 34; columns totalling 590
    // then ask for a window of 624.
    const int around = width() - lvCons->width() + 2 * lvCons->frameWidth() + bar;
    int wanted = total + around;
    if (const QScreen* screen = this->screen())
        wanted = std::min(wanted, screen->availableGeometry().width());
    // Only ever widens, so a window already large enough keeps its size.
    if (wanted > width())
        resize(wanted, height());
}

void TfrmConnections::closeEvent(QCloseEvent* e) {
    // Stores the widths LoadColumnWidths reads at the next show. The timers are stopped because
    // closing a widget normally just hides it, and they would go on working for a window nobody
    // sees.
    SaveColumnWidths(lvCons);
    Timer->stop();
    TimerDNS->stop();
    DetailTimer->stop();
    QWidget::closeEvent(e);
}

} // namespace skv
