// The connections window's logic without widgets: the rows and their texts built from the
// connection list, the refresh interval, average speeds, owner texts, host names filled in
// from the cache and from answers, the clipboard texts, and the sortable table model the
// window's list shows.
#pragma once

#include "program/engine/ConnectionList.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

namespace skv {

class TProcessList;

// The texts of a row after its caption (the host).
enum TConnText : int {
    ctPort = 0,
    ctLocalPort = 1,
    ctState = 2,
    ctReceived = 3,
    ctSent = 4,
    ctSpeed = 5, // made when it is read: it changes with every second
    ctService = 6,
    ctDetected = 7,
    ctLocal = 8,
    ctAdapter = 9,
    ctProcess = 10,
    ctPath = 11,
    ctTextCount = 12,
};

enum TStateImage : int { siNone = 0, siIncoming = 1, siOutgoing = 2 };

struct TConnectionRow {
    TConnectionInfo Info; // the row's own copy
    QString Caption;
    std::array<QString, ctTextCount> Texts;
    int StateImage = siNone;
};

struct TConnectionRowEnv {
    // The cached name of an address; empty when none is cached.
    std::function<QString(const TIpAddress&)> CachedName;
    // The address was looked up already (perhaps without finding a name).
    std::function<bool(const TIpAddress&)> IsCached;
    std::function<bool(const QString&)> FileExists; // none: the file system
    // The product name a program file declares; none: Linux programs declare none.
    std::function<QString(const QString&)> ProductName;
    bool ShowProcess = true; // the system can name a connection's process
};

// Refresh interval: 1500 ms below 150 connections, 1500 ms more for every further 150.
int ConnectionRefreshMs(int count);
// (bytes in + bytes out) / seconds since creation (until closing for a closed connection),
// whole seconds, at least 1.
int64_t AverageSpeed(const TConnectionInfo& info, const QDateTime& now);
// The time alone for a connection seen today, date and time otherwise.
QString DetectedText(const QDateTime& created, const QDate& today);
// name + " (" + address + ")".
QString WithHostName(const QString& name, const QString& address);
// The address part of a caption or local text that may carry a name.
QString AddressOfText(const QString& text);
// Clipboard texts: caption and all twelve texts separated by TAB; the address; the name.
QString CopyRowText(const TConnectionRow& row, const QDateTime& now);
QString CopyAddressText(const QString& caption);
QString CopyNameText(const QString& caption);

class TConnectionRows {
public:
    explicit TConnectionRows(TConnectionRowEnv env = {});

    // Rebuilds the rows in the list's order, finding owners of new connections. A row whose
    // connection, owner and adapter are unchanged keeps its texts (and a name found for it).
    void Rebuild(TConnectionList* list, const TProcessList* processes, const QDateTime& now);
    int Count() const { return int(FRows.size()); }
    const TConnectionRow& Row(int index) const { return FRows.at(size_t(index)); }
    // A text of a row; the speed is computed for `now`.
    QString Text(int row, int index, const QDateTime& now) const;
    // How many rows the last rebuild made afresh.
    int FreshRows() const { return FFresh; }

    // Fills names from the cache into rows [first, last] that show bare addresses and
    // answers the addresses still to be asked for (remote ones, then local ones per row).
    struct TNameRequest {
        bool Remote;
        TIpAddress Address;
    };
    std::vector<TNameRequest> FillNames(const std::vector<int>& rows);
    // An answer: every listed row whose remote (or local) address is `address` shows the
    // name. Answers the rows that changed.
    std::vector<int> ApplyName(const std::vector<int>& rows, bool remote, const TIpAddress& address,
                               const QString& name);

private:
    // Every text but the owner's; the owner's texts.
    void MakeRecordTexts(TConnectionRow& row, const QDate& today);
    void MakeOwnerTexts(TConnectionRow& row, const TProcessList* processes);

    TConnectionRowEnv FEnv;
    std::vector<TConnectionRow> FRows;
    // Program files checked during one rebuild (many connections share a program).
    std::unordered_map<QString, bool> FExists;
    std::unordered_map<int64_t, QString> FDateTexts; // day -> its date text
    QDate FToday;
    int FFresh = 0;
};

// The list's model: six visible columns over TConnectionRows, sorted by the chosen column.
class TConnectionModel : public QAbstractTableModel {
public:
    enum TColumn : int { colHost, colPort, colLocalPort, colState, colReceived, colSent, colCount };

    explicit TConnectionModel(TConnectionRowEnv env = {}, QObject* parent = nullptr);

    void Rebuild(TConnectionList* list, const TProcessList* processes, const QDateTime& now);
    void Clear();
    TConnectionRows& Rows() { return FRows; }
    const TConnectionRows& Rows() const { return FRows; }
    // The row of the rows table shown at a model row, and back.
    int RowAt(int modelRow) const { return FOrder.at(size_t(modelRow)); }
    int ModelRowOf(int row) const;
    // The model row that shows the same connection (addresses and ports) as `socket`, wherever
    // a rebuild or the sort put it; -1 when the list no longer has it.
    int ModelRowOfConnection(const TDriverConnection& socket) const;
    // Tells views that rows' captions or local texts changed.
    void RowsChanged(const std::vector<int>& rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role) override;
    void sort(int column, Qt::SortOrder order) override;

private:
    void Order();

    TConnectionRows FRows;
    std::vector<int> FOrder;
    std::vector<int> FModelRow;
    int FSortColumn = -1;
    Qt::SortOrder FSortOrder = Qt::AscendingOrder;
    std::map<std::pair<int, int>, QVariant> FHeaderData;
};

} // namespace skv
