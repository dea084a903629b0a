/*
 * Shows traffic per application in a sortable tree that polls the engine. Data goes from the
 * engine's application list into TApplicationModel, through the sort proxy and into the view; the
 * constructor and the timer both drive this through RefreshNow. The engine is asked for anew on
 * each refresh and may be absent.
 */
#include "program/forms/Applications.h"

#include "program/engine/ApplicationList.h"
#include "program/engine/CountManager.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace skv {

namespace {

// Room a figure column needs at least: "1023.99 MB" in the list's font.
constexpr const char* kWidestFigure = "1023.99 MB";
constexpr int kNameColumnChars = 20;

} // namespace

TfrmApplications::TfrmApplications(TApplicationsEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window), FEnv(std::move(env)) {
    setObjectName(QStringLiteral("frmApplications"));
    setWindowTitle(LoadStr(sApplications));
    FEntries = std::make_unique<TDesktopEntries>(
        FEnv.DesktopDirs.isEmpty() ? TDesktopEntries::XdgApplicationDirs() : FEnv.DesktopDirs);
    // The model gets a plain pointer; FEntries keeps ownership.
    FModel = new TApplicationModel(FEntries.get(), this);
    FSorted = new QSortFilterProxyModel(this);
    FSorted->setSourceModel(FModel);
    // Sorting by the displayed text would put "10 MB" before "9 kB".
    FSorted->setSortRole(TApplicationModel::SortRole);
    // Rows are sorted again when the model changes, so a refresh keeps the chosen order.
    FSorted->setDynamicSortFilter(true);

    auto* layout = new QVBoxLayout(this);
    lblState = new QLabel(this);
    lblState->setObjectName(QStringLiteral("lblState"));
    lblState->setWordWrap(true);
    layout->addWidget(lblState);
    tvApps = new QTreeView(this);
    tvApps->setObjectName(QStringLiteral("tvApps"));
    tvApps->setModel(FSorted);
    tvApps->setRootIsDecorated(false);
    tvApps->setUniformRowHeights(true);
    tvApps->setAllColumnsShowFocus(true);
    tvApps->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvApps->setSortingEnabled(true);
    // The busiest application first.
    tvApps->sortByColumn(TApplicationModel::colRateIn, Qt::DescendingOrder);
    layout->addWidget(tvApps);

    // Every header and figure fits: the window opens as wide as its columns need.
    const QFontMetrics list(tvApps->font());
    const QFontMetrics head(tvApps->header()->font());
    const int pad = 2 * tvApps->style()->pixelMetric(QStyle::PM_HeaderMargin) + 12;
    int width = 0;
    for (int c = 0; c < TApplicationModel::colCount; ++c) {
        const QString caption = FModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const bool rate = c == TApplicationModel::colRateIn || c == TApplicationModel::colRateOut;
        const QString sample = rate ? QStringLiteral("999.99 kbps") // "999.99 mbps" is as wide
                                    : QString::fromLatin1(kWidestFigure);
        const int figure = c == TApplicationModel::colName
                               ? list.averageCharWidth() * kNameColumnChars + 20
                               : list.horizontalAdvance(sample) + 12;
        // The wider of caption and sample wins: a 60-pixel caption with a pad of 20 asks for 80, a
        // 90-pixel figure plus 12 asks for 102, so the column gets 102.
        const int w = std::max(head.horizontalAdvance(caption) + pad, figure);
        tvApps->header()->resizeSection(c, w);
        width += w;
    }
    tvApps->header()->setStretchLastSection(false);
    const QMargins m = layout->contentsMargins();
    // Adds what surrounds the columns, including room for a vertical scroll bar, which would
    // otherwise cover part of the last column.
    width += m.left() + m.right() + 2 * tvApps->frameWidth() +
             tvApps->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    if (const QScreen* s = screen())
        width = std::min(width, s->availableGeometry().width());
    resize(width, 420);

    FTimer = new QTimer(this);
    FTimer->setInterval(RefreshMs);
    connect(FTimer, &QTimer::timeout, this, &TfrmApplications::RefreshNow);
    FTimer->start();
    // Fills the window at once; the first timeout comes only after RefreshMs.
    RefreshNow();
}

TfrmApplications::~TfrmApplications() = default;

void TfrmApplications::RefreshNow() {
    // Both the callback and its result may be null. The model then keeps its last rows and the
    // state becomes EngineOff.
    TCountManager* engine = FEnv.Engine ? FEnv.Engine() : nullptr;
    if (engine && engine->Applications)
        FModel->Refresh(*engine->Applications, FEnv.Periods);
    const auto state =
        engine ? engine->ApplicationsState() : TCountManager::TApplicationsState::EngineOff;
    // Read after the refresh, because the text also depends on whether the model now has rows.
    const QString text = ApplicationsStateText(state, FModel->rowCount() > 0);
    lblState->setText(text);
    lblState->setVisible(!text.isEmpty());
}

} // namespace skv
