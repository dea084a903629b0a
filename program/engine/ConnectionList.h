// The daemon's TCP connections as the connections window shows them: one TConnectionInfo per
// record of the connection stream, with its address and port texts, service, times, adapter
// name and owning process. A refresh keeps what it knew of a connection that is still
// listed (its owner above all), so the socket table is only consulted for new ones.
#pragma once

#include "program/engine/DriverLink.h"
#include "program/engine/IpAddress.h"

#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace skv {

class TSocketOwners;

// Offsets inside the 80-byte connection record (see driver/ControlRecords.h).
namespace conn_record {
inline constexpr size_t RemoteAddr = 0;
inline constexpr size_t LocalAddr = 4;
inline constexpr size_t RemotePort = 8;
inline constexpr size_t LocalPort = 12;
inline constexpr size_t State = 16;
inline constexpr size_t Service = 18;
inline constexpr size_t Direction = 24;
inline constexpr size_t BytesIn = 32;
inline constexpr size_t BytesOut = 40;
inline constexpr size_t PacketsIn = 48;
inline constexpr size_t PacketsOut = 52;
inline constexpr size_t Created = 56;
inline constexpr size_t Closed = 64;
} // namespace conn_record

inline constexpr int kStateClosed = 8;
inline constexpr uint8_t kOpenedFromRemote = 0x01; // direction flag: opened by the remote side

// Typed reads of a connection record.
struct TSocketView {
    const std::array<uint8_t, 80>& R;
    uint32_t U32(size_t at) const {
        return uint32_t(R[at]) | uint32_t(R[at + 1]) << 8 | uint32_t(R[at + 2]) << 16 |
               uint32_t(R[at + 3]) << 24;
    }
    uint64_t U64(size_t at) const { return uint64_t(U32(at)) | uint64_t(U32(at + 4)) << 32; }
    uint32_t RemoteAddr() const { return U32(conn_record::RemoteAddr); }
    uint32_t LocalAddr() const { return U32(conn_record::LocalAddr); }
    uint16_t RemotePort() const { return uint16_t(U32(conn_record::RemotePort)); }
    uint16_t LocalPort() const { return uint16_t(U32(conn_record::LocalPort)); }
    int State() const { return R[conn_record::State]; }
    int Service() const { return R[conn_record::Service]; }
    uint8_t Direction() const { return R[conn_record::Direction]; }
    uint64_t BytesIn() const { return U64(conn_record::BytesIn); }
    uint64_t BytesOut() const { return U64(conn_record::BytesOut); }
    uint64_t CreatedFileTime() const { return U64(conn_record::Created); }
    uint64_t ClosedFileTime() const { return U64(conn_record::Closed); }
};

class TConnectionInfo {
public:
    int32_t Pid = -1; // -1: not found yet
    QString AdapterName;
    QString RemoteAddr;
    QString LocalAddr;
    QString RemotePortText;
    QString LocalPortText;
    QString ServiceText;
    QDateTime Created;
    QDateTime Closed; // only for a closed connection
    TDriverConnection Socket;

    TSocketView View() const { return TSocketView{Socket.Record}; }
    TIpAddress RemoteIp() const { return RemoteIpOf(Socket); }
    TIpAddress LocalIp() const { return LocalIpOf(Socket); }
    static TIpAddress RemoteIpOf(const TDriverConnection& c) {
        return c.Ip6 ? TIpAddress::FromV6(c.Remote6.data())
                     : TIpAddress::FromV4(TSocketView{c.Record}.RemoteAddr());
    }
    static TIpAddress LocalIpOf(const TDriverConnection& c) {
        return c.Ip6 ? TIpAddress::FromV6(c.Local6.data())
                     : TIpAddress::FromV4(TSocketView{c.Record}.LocalAddr());
    }
    // Remote address, local address, remote port, local port: what identifies a connection
    // from one refresh to the next. An IPv4 key is the four fields themselves; an IPv6 key
    // folds the addresses, so equal IPv6 keys are confirmed with SameConnection.
    uint64_t KeyHigh() const { return KeyHighOf(Socket); }
    uint64_t KeyLow() const { return KeyLowOf(Socket); }
    static uint64_t KeyHighOf(const TDriverConnection& c);
    static uint64_t KeyLowOf(const TDriverConnection& c) {
        const TSocketView v{c.Record};
        return uint64_t(c.Ip6) << 32 | uint64_t(v.RemotePort()) << 16 | v.LocalPort();
    }
    static bool SameConnection(const TDriverConnection& a, const TDriverConnection& b) {
        return KeyLowOf(a) == KeyLowOf(b) && (a.Ip6 ? a.Remote6 == b.Remote6 && a.Local6 == b.Local6
                                                    : KeyHighOf(a) == KeyHighOf(b));
    }
};

// Finds the earlier entries of a connection by its four identifying fields: each entry
// serves once, in the order the entries were added. An open-addressing table, rebuilt for
// every refresh without an allocation per entry.
class TConnectionIndex {
public:
    void Build(size_t count, const std::function<std::pair<uint64_t, uint64_t>(size_t)>& keyOf);
    // The first unused entry with that key (and marks it used), or -1.
    int64_t Take(uint64_t high, uint64_t low) {
        return TakeIf(high, low, [](uint32_t) { return true; });
    }
    // The same, among the entries `same` accepts.
    template <class TSame> int64_t TakeIf(uint64_t high, uint64_t low, TSame&& same) {
        if (FSlots.empty())
            return -1;
        // Equal keys lie along one probe run in the order they were added.
        for (size_t at = Hash(high, low) & FMask; FSlots[at].Entry != UINT32_MAX;
             at = (at + 1) & FMask) {
            TSlot& s = FSlots[at];
            if (s.High == high && s.Low == low && !s.Used && same(s.Entry)) {
                s.Used = true;
                return s.Entry;
            }
        }
        return -1;
    }

private:
    struct TSlot {
        uint64_t High;
        uint64_t Low;
        uint32_t Entry; // UINT32_MAX: empty
        bool Used;
    };
    static size_t Hash(uint64_t high, uint64_t low);
    std::vector<TSlot> FSlots;
    size_t FMask = 0;
};

// Dotted text of an IPv4 number in host order.
QString DottedAddress(uint32_t address);
// 100 ns units since 1601-01-01 UTC as local time; invalid for 0.
QDateTime FileTimeToLocal(uint64_t fileTime);
// The port, or port + " (" + service name + ")" when the services database names it.
QString PortWithService(uint16_t port);
// The state name of a state number ("Unknown" for any number outside 0 to 8).
QString StateName(int state);

struct TConnectionSources {
    // The daemon's connection stream; false when it cannot be read.
    std::function<bool(std::vector<TDriverConnection>&)> Read;
    // The name of the adapter with that daemon identifier; empty when none.
    std::function<QString(uint32_t)> AdapterName;
    // Finds owning processes; none: every owner stays unknown.
    TSocketOwners* Owners = nullptr;
};

class TConnectionList {
public:
    explicit TConnectionList(TConnectionSources sources);
    ~TConnectionList();
    TConnectionList(const TConnectionList&) = delete;
    TConnectionList& operator=(const TConnectionList&) = delete;

    // Rebuilds the list in the daemon's order. A read failure leaves the list empty.
    void Refresh();
    int Count() const { return int(FItems.size()); }
    TConnectionInfo& Items(int index) const { return *FItems.at(size_t(index)); }
    // The owner of a connection, looked up in the socket table only while it is unknown.
    int32_t ResolvePid(TConnectionInfo& connection);
    QString StateText(const TConnectionInfo& connection) const;
    // How many adapter-name look-ups the last refreshes made (tests).
    int AdapterLookups() const { return FAdapterLookups; }

private:
    void Fill(TConnectionInfo& info, const TDriverConnection& record, bool sameKey);

    TConnectionSources FSources;
    std::vector<std::unique_ptr<TConnectionInfo>> FItems;
    std::vector<TDriverConnection> FRecords;
    int FAdapterLookups = 0;
};

} // namespace skv
