/*
 * Turns the entries of a connection list into rows of ready texts and presents them as a sortable
 * table. Rebuild in TConnectionRows reuses the rows whose record is unchanged, makes texts for the
 * others, and then settles the owners in a separate pass. FillNames and ApplyName later put host
 * names into captions and local texts in place. TConnectionModel wraps those rows and keeps two
 * index tables, FOrder from model row to table row and FModelRow back again. Both must be
 * recomputed by Order after each rebuild and before views read the model. The free functions
 * compute speeds, refresh intervals and clipboard texts from a row or its caption.
 */
#include "program/display/ConnectionRows.h"

#include "program/engine/ProcessList.h"
#include "program/foundation/Formatting.h"

#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <unordered_map>

namespace skv {

namespace {

constexpr int kBaseRefreshMs = 1500;
constexpr int kRowsPerStep = 150;
constexpr int kIconSize = 16;
const QString kSystemProcess = QStringLiteral("System");
// Serves both to build "name (address)" and to recognise a text that already carries a name, so
// WithHostName and FillNames must go on sharing it.
const QString kNameOpen = QStringLiteral(" (");

// Nothing a row shows apart from its owner has changed since the last refresh.
bool SameRecord(const TConnectionInfo& a, const TConnectionInfo& b) {
    // AdapterName is compared apart from the socket because it is a text the row shows.
    return a.Socket.AdapterId == b.Socket.AdapterId && a.Socket.Record == b.Socket.Record &&
           TConnectionInfo::SameConnection(a.Socket, b.Socket) && a.AdapterName == b.AdapterName;
}

// The program path a row shows for its owner; empty for "System".
QString OwnerPath(const TConnectionInfo& c, const TProcessList* processes) {
    // A pid of -1 means no owner is known. That, a missing process list, an unknown pid and a
    // process without an ExeName all give the empty path, which MakeOwnerTexts shows as "System".
    const TProcessInfo* p = processes && c.Pid != -1 ? processes->FindPid(c.Pid) : nullptr;
    return p && !p->ExeName.isEmpty() ? p->ExePath : QString();
}

// A horizontal arrow from `tail` to `tip` across the middle of the icon.
QIcon ArrowIcon(const QColor& color, int tail, int tip) {
    QPixmap p(kIconSize, kIconSize);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(color, 2));
    // The two head strokes run back from the tip towards the tail: with tail 13 and tip 3 they end
    // at x = 7, with tail 3 and tip 13 at x = 9.
    const int back = tip < tail ? 4 : -4;
    g.drawLine(tail, 8, tip, 8);
    g.drawLine(tip, 8, tip + back, 4);
    g.drawLine(tip, 8, tip + back, 12);
    return QIcon(p);
}

// The icons are made on the first call and not at program start, because a QPixmap needs a running
// QGuiApplication. Every value but siIncoming gets the outgoing arrow, so data() filters out
// siNone before calling.
QIcon DirectionIcon(int image) {
    // Drawn once: a green arrow pointing in for incoming, a blue one pointing out for outgoing.
    static const QIcon icons[2] = {ArrowIcon(QColor(0x10, 0x80, 0x10), 13, 3),
                                   ArrowIcon(QColor(0x10, 0x40, 0xC0), 3, 13)};
    return icons[image == siIncoming ? 0 : 1];
}

} // namespace

int ConnectionRefreshMs(int count) {
    if (count < kRowsPerStep)
        return kBaseRefreshMs;
    // The integer division makes steps: 150 to 299 connections give 3000 ms, 300 to 449 give 4500
    // ms.
    return (count / kRowsPerStep) * kBaseRefreshMs + kBaseRefreshMs;
}

int64_t AverageSpeed(const TConnectionInfo& info, const QDateTime& now) {
    const TSocketView v = info.View();
    // A closed connection whose closing time is not valid is measured up to now, like an open one.
    const QDateTime& end = v.State() == kStateClosed && info.Closed.isValid() ? info.Closed : now;
    int64_t seconds = 1;
    if (info.Created.isValid())
        seconds = std::max<int64_t>(1, (info.Created.msecsTo(end) + 500) / 1000);
    const uint64_t bytes = v.BytesIn() + v.BytesOut();
    return int64_t(bytes / uint64_t(seconds));
}

QString DetectedText(const QDateTime& created, const QDate& today) {
    if (!created.isValid())
        return {};
    // hh:mm:ss written by hand: a format string is parsed anew on every call.
    const QTime t = created.time();
    // The array holds exactly eight characters and no terminating zero, so its length has to be
    // passed along below. MakeRecordTexts relies on this fixed width when it cuts the time off.
    const char text[8] = {char('0' + t.hour() / 10),   char('0' + t.hour() % 10),   ':',
                          char('0' + t.minute() / 10), char('0' + t.minute() % 10), ':',
                          char('0' + t.second() / 10), char('0' + t.second() % 10)};
    const QString time = QString::fromLatin1(text, 8);
    if (created.date() == today)
        return time;
    return QLocale().toString(created.date(), QLocale::ShortFormat) + u' ' + time;
}

QString WithHostName(const QString& name, const QString& address) {
    return name + kNameOpen + address + u')';
}

QString AddressOfText(const QString& text) {
    const int open = text.lastIndexOf(u'(');
    if (open < 0)
        return text;
    int close = text.indexOf(u')', open);
    if (close < 0)
        close = text.size();
    return text.mid(open + 1, close - open - 1).trimmed();
}

QString CopyRowText(const TConnectionRow& row, const QDateTime& now) {
    QString text = row.Caption;
    for (int i = 0; i < ctTextCount; ++i) {
        text += u'\t';
        // The speed slot of a row is kept empty, so its text is computed here for the given
        // moment.
        text += i == ctSpeed ? FormatSpeed(AverageSpeed(row.Info, now)) : row.Texts[size_t(i)];
    }
    return text;
}

QString CopyAddressText(const QString& caption) {
    return caption.contains(u'(') ? AddressOfText(caption) : caption.trimmed();
}

QString CopyNameText(const QString& caption) {
    // A caption that has no name yet holds only the address, and that is what comes back then.
    const int open = caption.indexOf(u'(');
    return (open < 0 ? caption : caption.left(open)).trimmed();
}

TConnectionRows::TConnectionRows(TConnectionRowEnv env) : FEnv(std::move(env)) {
    // Only FileExists gets a default here, so MakeOwnerTexts can call it unchecked. The other
    // callbacks may stay empty and are tested at each use.
    if (!FEnv.FileExists)
        FEnv.FileExists = [](const QString& path) { return QFileInfo(path).isFile(); };
}

void TConnectionRows::MakeRecordTexts(TConnectionRow& row, const QDate& today) {
    const TConnectionInfo& c = row.Info;
    const TSocketView v = c.View();
    // A row made afresh gets its name only from the cache. A name that ApplyName put into the old
    // caption is lost here unless the cache knows it too.
    const QString remoteName = FEnv.CachedName ? FEnv.CachedName(c.RemoteIp()) : QString();
    row.Caption = remoteName.isEmpty() ? c.RemoteAddr : WithHostName(remoteName, c.RemoteAddr);
    auto& t = row.Texts;
    t[ctPort] = c.RemotePortText;
    t[ctLocalPort] = c.LocalPortText;
    t[ctState] = StateName(v.State());
    t[ctReceived] = FormatBytes(buAuto, int64_t(v.BytesIn()));
    t[ctSent] = FormatBytes(buAuto, int64_t(v.BytesOut()));
    t[ctSpeed].clear();
    t[ctService] = c.ServiceText;
    if (c.Created.isValid() && c.Created.date() != today) {
        // Older connections share a few days: each day's date text is made once.
        const int64_t day = c.Created.date().toJulianDay();
        auto it = FDateTexts.find(day);
        // DetectedText gives the date, a space and eight characters of time for another day;
        // cutting nine characters leaves the date alone to be kept for that day.
        if (it == FDateTexts.end())
            it = FDateTexts.emplace(day, DetectedText(c.Created, today).chopped(9)).first;
        // Passing the connection's own date as today makes DetectedText return just the time,
        // which is then joined to the kept date.
        t[ctDetected] = it->second + u' ' + DetectedText(c.Created, c.Created.date());
    } else {
        t[ctDetected] = DetectedText(c.Created, today);
    }
    const QString localName = FEnv.CachedName ? FEnv.CachedName(c.LocalIp()) : QString();
    t[ctLocal] = localName.isEmpty() ? c.LocalAddr : WithHostName(localName, c.LocalAddr);
    t[ctAdapter] = c.AdapterName;
    const uint8_t direction = v.Direction();
    row.StateImage = direction == 1 ? siIncoming : direction == 2 ? siOutgoing : siNone;
}

// Writes only the process and path texts, so Rebuild can renew the owner of a kept row without
// touching its caption or other texts. Both stay empty when processes cannot be shown.
void TConnectionRows::MakeOwnerTexts(TConnectionRow& row, const TProcessList* processes) {
    auto& t = row.Texts;
    t[ctProcess].clear();
    t[ctPath].clear();
    if (!FEnv.ShowProcess)
        return;
    const QString path = OwnerPath(row.Info, processes);
    if (path.isEmpty()) {
        t[ctProcess] = kSystemProcess;
        return;
    }
    auto known = FExists.find(path);
    if (known == FExists.end())
        known = FExists.emplace(path, FEnv.FileExists(path)).first;
    // When the file no longer exists, the process text stays empty but the path is still shown.
    // Rebuild depends on the path being stored in every such case, since it compares it with the
    // current owner's.
    if (known->second)
        t[ctProcess] = FEnv.ProductName ? FEnv.ProductName(path) : QString();
    t[ctPath] = path;
}

void TConnectionRows::Rebuild(TConnectionList* list, const TProcessList* processes,
                              const QDateTime& now) {
    const QDate today = now.date();
    if (today != FToday) {
        FRows.clear(); // the detection texts of yesterday's connections change
        FDateTexts.clear();
    }
    FToday = today;
    // File checks hold for one rebuild only, so a program file that was removed or added since is
    // noticed the next time.
    FExists.clear();
    FFresh = 0;
    if (!list) {
        FRows.clear();
        return;
    }
    const size_t count = size_t(list->Count());
    // Rows made afresh in the first pass; the others were kept and still need their owner
    // checked.
    std::vector<bool> made(count, false);
    auto fresh = [&](TConnectionRow& row, const TConnectionInfo& c, size_t i) {
        row.Info = c;
        MakeRecordTexts(row, today);
        made[i] = true;
        ++FFresh;
    };

    // First pass, without owners (they may still be read on a worker meanwhile): the rows
    // that still list the same connections at the same places are updated where they stand;
    // usually that is all of them.
    size_t same = 0;
    // Counts the leading rows whose keys match the list's entries at the same places. Equal keys
    // only say that it is the same connection; SameRecord then decides whether its texts are still
    // right.
    while (same < count && same < FRows.size() &&
           FRows[same].Info.KeyHigh() == list->Items(int(same)).KeyHigh() &&
           FRows[same].Info.KeyLow() == list->Items(int(same)).KeyLow())
        ++same;
    for (size_t i = 0; i < same; ++i) {
        const TConnectionInfo& c = list->Items(int(i));
        if (!SameRecord(FRows[i].Info, c))
            fresh(FRows[i], c, i);
    }
    // Also entered when the list merely got shorter; then the loop below adds nothing and the
    // resize drops the surplus rows. For rows A B C D and a list A C D E, A stays in place, C and
    // D are moved over, E is made and B goes away with the old rows.
    if (same != count || FRows.size() != count) {
        // The rest: earlier rows are found by their connection wherever they were.
        std::vector<TConnectionRow> old(std::make_move_iterator(FRows.begin() + long(same)),
                                        std::make_move_iterator(FRows.end()));
        // Removes the tail whose contents were just moved out; from here on FRows grows by one row
        // per list entry, which keeps row i equal to list entry i for the second pass.
        FRows.resize(same);
        FRows.reserve(count);
        TConnectionIndex index;
        index.Build(old.size(), [&](size_t i) {
            return std::pair{old[i].Info.KeyHigh(), old[i].Info.KeyLow()};
        });
        for (size_t i = same; i < count; ++i) {
            const TConnectionInfo& c = list->Items(int(i));
            const int64_t at = index.Take(c.KeyHigh(), c.KeyLow());
            if (at >= 0 && SameRecord(old[size_t(at)].Info, c)) {
                FRows.push_back(std::move(old[size_t(at)]));
                continue;
            }
            fresh(FRows.emplace_back(), c, i);
        }
    }

    // Second pass: owners. A kept row whose owner ended (or whose pid another program took)
    // is made afresh too.
    for (size_t i = 0; i < count; ++i) {
        TConnectionInfo& c = list->Items(int(i));
        // ResolvePid works on the list's own entry, so c.Pid may be read only after it.
        if (FEnv.ShowProcess)
            list->ResolvePid(c);
        TConnectionRow& row = FRows[i];
        if (made[i]) {
            // The row's copy was taken before the owner was resolved and needs the pid now, or the
            // next rebuild would see a changed owner.
            row.Info.Pid = c.Pid;
            MakeOwnerTexts(row, processes);
            continue;
        }
        // Comparing the path as well as the pid catches a pid that now belongs to another program.
        // The path text is exactly what OwnerPath returned, empty for "System", so the two can be
        // compared directly.
        if (row.Info.Pid == c.Pid &&
            (!FEnv.ShowProcess || OwnerPath(c, processes) == row.Texts[ctPath]))
            continue;
        row.Info = c;
        MakeOwnerTexts(row, processes);
        // Rows made in the first pass never get here, so no row is counted twice.
        ++FFresh;
    }
}

QString TConnectionRows::Text(int row, int index, const QDateTime& now) const {
    const TConnectionRow& r = Row(row);
    // A bad index gives an empty text, but a bad row throws, because Row uses a checked access.
    if (index == ctSpeed)
        return FormatSpeed(AverageSpeed(r.Info, now));
    if (index < 0 || index >= ctTextCount)
        return {};
    return r.Texts[size_t(index)];
}

// Takes row numbers of this table, not of the model, and skips those out of range. Two rows with
// the same address yield two requests, and rows filled from the cache are not reported to the
// caller.
std::vector<TConnectionRows::TNameRequest>
TConnectionRows::FillNames(const std::vector<int>& rows) {
    std::vector<TNameRequest> asks;
    for (int index : rows) {
        if (index < 0 || index >= Count())
            continue;
        TConnectionRow& r = FRows[size_t(index)];
        auto fill = [&](QString& text, const QString& address, const TIpAddress& number,
                        bool remote) {
            if (text.contains(kNameOpen))
                return;
            const QString name = FEnv.CachedName ? FEnv.CachedName(number) : QString();
            // An address that was looked up without finding a name is not asked for again. Without
            // an IsCached callback, every address lacking a name is requested.
            if (!name.isEmpty())
                text = WithHostName(name, address);
            else if (!FEnv.IsCached || !FEnv.IsCached(number))
                asks.push_back(TNameRequest{remote, number});
        };
        fill(r.Caption, r.Info.RemoteAddr, r.Info.RemoteIp(), true);
        fill(r.Texts[ctLocal], r.Info.LocalAddr, r.Info.LocalIp(), false);
    }
    return asks;
}

std::vector<int> TConnectionRows::ApplyName(const std::vector<int>& rows, bool remote,
                                            const TIpAddress& address, const QString& name) {
    std::vector<int> changed;
    if (name.isEmpty())
        return changed;
    for (int index : rows) {
        if (index < 0 || index >= Count())
            continue;
        TConnectionRow& r = FRows[size_t(index)];
        if ((remote ? r.Info.RemoteIp() : r.Info.LocalIp()) != address)
            continue;
        QString& text = remote ? r.Caption : r.Texts[ctLocal];
        text = WithHostName(name, AddressOfText(text));
        changed.push_back(index);
    }
    return changed;
}

// ---- the model ---------------------------------------------------------------------------

TConnectionModel::TConnectionModel(TConnectionRowEnv env, QObject* parent)
    : QAbstractTableModel(parent), FRows(std::move(env)) {}

void TConnectionModel::Rebuild(TConnectionList* list, const TProcessList* processes,
                               const QDateTime& now) {
    beginResetModel();
    FRows.Rebuild(list, processes, now);
    // Must run before the reset ends, because views then read through FOrder, which still
    // describes the former rows.
    Order();
    endResetModel();
}

void TConnectionModel::Clear() {
    beginResetModel();
    // A null list empties the rows, and Order then shrinks both index tables to match.
    FRows.Rebuild(nullptr, nullptr, QDateTime());
    Order();
    endResetModel();
}

int TConnectionModel::ModelRowOf(int row) const {
    return row >= 0 && row < int(FModelRow.size()) ? FModelRow[size_t(row)] : -1;
}

// Searches the table rows one by one and translates the first match into its model row.
int TConnectionModel::ModelRowOfConnection(const TDriverConnection& socket) const {
    for (int row = 0; row < FRows.Count(); ++row)
        if (TConnectionInfo::SameConnection(FRows.Row(row).Info.Socket, socket))
            return ModelRowOf(row);
    return -1;
}

// Takes table rows, as ApplyName returns them, and translates each to its model row. The order is
// not recomputed, so a list sorted by host keeps its places until the next sort or rebuild.
void TConnectionModel::RowsChanged(const std::vector<int>& rows) {
    for (int r : rows)
        if (int m = ModelRowOf(r); m >= 0)
            emit dataChanged(index(m, colHost), index(m, colCount - 1));
}

int TConnectionModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : FRows.Count();
}

int TConnectionModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

QVariant TConnectionModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= FRows.Count())
        return {};
    const TConnectionRow& r = FRows.Row(RowAt(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        // Column 0 is the caption and the others follow the texts shifted by one, so colPort (1)
        // reads ctPort (0) and colSent (5) reads ctSent (4). TColumn and TConnText must keep the
        // same order for this.
        return index.column() == colHost ? r.Caption : r.Texts[size_t(index.column() - 1)];
    case Qt::TextAlignmentRole:
        return index.column() == colHost ? int(Qt::AlignLeft | Qt::AlignVCenter)
                                         : int(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::DecorationRole:
        if (index.column() == colHost && r.StateImage != siNone)
            return DirectionIcon(r.StateImage);
        return {};
    default:
        return {};
    }
}

QVariant TConnectionModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= colCount)
        return {};
    // Values stored by setHeaderData come before the built-in alignment. They are found only under
    // the very role they were stored with, so a title meant for display has to be set with
    // Qt::DisplayRole.
    if (auto it = FHeaderData.find({section, role}); it != FHeaderData.end())
        return it->second;
    if (role == Qt::TextAlignmentRole)
        return section == colHost ? int(Qt::AlignLeft | Qt::AlignVCenter)
                                  : int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

bool TConnectionModel::setHeaderData(int section, Qt::Orientation orientation,
                                     const QVariant& value, int role) {
    if (orientation != Qt::Horizontal || section < 0 || section >= colCount)
        return false;
    FHeaderData[{section, role}] = value;
    emit headerDataChanged(orientation, section, section);
    return true;
}

void TConnectionModel::sort(int column, Qt::SortOrder order) {
    emit layoutAboutToBeChanged();
    FSortColumn = column;
    FSortOrder = order;
    // Persistent indexes follow their rows through the new order.
    const QModelIndexList before = persistentIndexList();
    std::vector<int> rowsBefore;
    rowsBefore.reserve(size_t(before.size()));
    // Remembers table rows, which sorting does not change; after Order each one is looked up again
    // at its new model row.
    for (const QModelIndex& i : before)
        rowsBefore.push_back(RowAt(i.row()));
    Order();
    QModelIndexList after;
    for (qsizetype i = 0; i < before.size(); ++i)
        after.push_back(index(ModelRowOf(rowsBefore[size_t(i)]), before[i].column()));
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void TConnectionModel::Order() {
    const int n = FRows.Count();
    FOrder.resize(size_t(n));
    // Starts from the list's order, which is also the result when no valid column is chosen.
    for (int i = 0; i < n; ++i)
        FOrder[size_t(i)] = i;
    if (FSortColumn >= 0 && FSortColumn < colCount) {
        const int column = FSortColumn;
        auto number = [this, column](int row) -> uint64_t {
            const TSocketView v = FRows.Row(row).Info.View();
            switch (column) {
            case colPort:
                return v.RemotePort();
            case colLocalPort:
                return v.LocalPort();
            case colState:
                // States sort by their number, not by the name shown, and the byte columns by
                // their counts, not by the formatted texts.
                return uint64_t(v.State());
            case colReceived:
                return v.BytesIn();
            default:
                return v.BytesOut();
            }
        };
        auto less = [&](int a, int b) {
            if (column == colHost)
                return FRows.Row(a).Caption.compare(FRows.Row(b).Caption, Qt::CaseInsensitive) < 0;
            return number(a) < number(b);
        };
        // Descending order swaps the arguments instead of reversing the result, so equal rows keep
        // the list's order either way. Ports 80, 443, 80 in rows 0, 1, 2 give 0, 2, 1 ascending
        // and 1, 0, 2 descending.
        if (FSortOrder == Qt::AscendingOrder)
            std::stable_sort(FOrder.begin(), FOrder.end(), less);
        else
            std::stable_sort(FOrder.begin(), FOrder.end(),
                             [&](int a, int b) { return less(b, a); });
    }
    // Builds the inverse of FOrder: with FOrder {1, 2, 0}, FModelRow becomes {2, 0, 1}.
    FModelRow.assign(size_t(n), -1);
    for (int m = 0; m < n; ++m)
        FModelRow[size_t(FOrder[size_t(m)])] = m;
}

} // namespace skv
