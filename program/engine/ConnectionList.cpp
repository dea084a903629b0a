#include "program/engine/ConnectionList.h"

#include "program/engine/DriverClient.h"
#include "program/engine/SocketOwners.h"
#include "program/foundation/StringTable.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <random>
#include <unordered_map>

namespace skv {

namespace {

// String-table entries of the state names.
constexpr int kStateUnknown = 218;
constexpr int kStateEstablishing = 219;
constexpr int kStateEstablished = 220;
constexpr int kStateClosing = 221;
constexpr int kStateClosedText = 222;
// By the daemon's state: 1 SYN seen, 2 SYN-ACK seen, 3 handshake done (the last ACK seen; it
// stays so until the next segment), 4 established, 5-7 closing, 8 closed. A completed handshake
// is an established connection, even while it is idle.
constexpr int kStateNames[] = {kStateUnknown,     kStateEstablishing, kStateEstablishing,
                               kStateEstablished, kStateEstablished,  kStateClosing,
                               kStateClosing,     kStateClosing,      kStateClosedText};

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimePerMs = 10000;

// The services database, read whole once for the whole run: asking it port by port reads the
// file again for each, and a first list can hold thousands of ports. A port with a service
// keeps its whole text ("443 (https)"): a list names the same few services again and again.
class TServiceNames {
public:
    QString Text(uint16_t port) {
        std::call_once(FLoaded, [this] { Load(); });
        return FTexts[port].isEmpty() ? QString::number(port) : FTexts[port];
    }

private:
    void Load() {
        // The first entry of a port names it, whichever protocol it is for, as a look-up by
        // port would answer.
        std::array<bool, 65536> named{};
        ::setservent(0);
        servent entry{};
        servent* found = nullptr;
        char buffer[4096];
        while (::getservent_r(&entry, buffer, sizeof buffer, &found) == 0 && found) {
            const uint16_t port = ntohs(uint16_t(found->s_port));
            if (named[port] || !found->s_name || !found->s_name[0])
                continue;
            named[port] = true;
            FTexts[port] = QString::number(port) + QStringLiteral(" (") +
                           QString::fromLatin1(found->s_name) + u')';
        }
        ::endservent();
    }

    std::once_flag FLoaded;
    std::array<QString, 65536> FTexts;
};

TServiceNames& ServiceNames() {
    static TServiceNames names;
    return names;
}

// Local time of UTC milliseconds. The zone's offset is looked up once per quarter hour of
// creation times: converting every record through the C library's local time re-reads the
// zone and costs microseconds each.
class TLocalOffsets {
public:
    int Offset(int64_t ms) {
        const int64_t bucket = ms / kBucketMs - (ms % kBucketMs < 0 ? 1 : 0);
        if (auto it = FOffsets.find(bucket); it != FOffsets.end())
            return it->second;
        if (FOffsets.size() > kMaxBuckets)
            FOffsets.clear();
        const int offset =
            QDateTime::fromMSecsSinceEpoch(bucket * kBucketMs, Qt::LocalTime).offsetFromUtc();
        FOffsets.emplace(bucket, offset);
        return offset;
    }

private:
    static constexpr int64_t kBucketMs = 15 * 60 * 1000;
    static constexpr size_t kMaxBuckets = 4096;
    std::unordered_map<int64_t, int> FOffsets;
};

} // namespace

size_t TConnectionIndex::Hash(uint64_t high, uint64_t low) {
    uint64_t h = high * 0x9E3779B97F4A7C15ull ^ low;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return size_t(h ^ (h >> 32));
}

void TConnectionIndex::Build(size_t count,
                             const std::function<std::pair<uint64_t, uint64_t>(size_t)>& keyOf) {
    size_t size = 16;
    while (size < count * 2)
        size <<= 1;
    FSlots.assign(size, TSlot{0, 0, UINT32_MAX, false});
    FMask = size - 1;
    for (size_t i = 0; i < count; ++i) {
        const auto [high, low] = keyOf(i);
        size_t at = Hash(high, low) & FMask;
        while (FSlots[at].Entry != UINT32_MAX)
            at = (at + 1) & FMask;
        FSlots[at] = TSlot{high, low, uint32_t(i), false};
    }
}

uint64_t TConnectionInfo::KeyHighOf(const TDriverConnection& c) {
    const TSocketView v{c.Record};
    if (!c.Ip6)
        return uint64_t(v.RemoteAddr()) << 32 | v.LocalAddr();
    // Seeded per run: a remote side cannot choose addresses that all fold to one key.
    static const uint64_t seed = std::random_device{}() | uint64_t(std::random_device{}()) << 32;
    uint64_t h = seed;
    for (const auto* half : {&c.Remote6, &c.Local6})
        for (size_t i = 0; i < 16; i += 8) {
            uint64_t w = 0;
            std::memcpy(&w, half->data() + i, 8);
            h = (h ^ w) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 32;
        }
    return h;
}

QString IpAddressText(const TIpAddress& address) {
    if (address.IsV4())
        return DottedAddress(address.V4());
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, address.Bytes.data(), text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

QString DottedAddress(uint32_t a) {
    // Written by hand: the list makes two of these for every new connection.
    char text[16];
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (a >> shift) & 0xFF;
        if (part >= 100)
            *p++ = char('0' + part / 100);
        if (part >= 10)
            *p++ = char('0' + part / 10 % 10);
        *p++ = char('0' + part % 10);
        if (shift)
            *p++ = '.';
    }
    return QString::fromLatin1(text, p - text);
}

QDateTime FileTimeToLocal(uint64_t fileTime) {
    if (fileTime < kFileTimeUnixEpoch)
        return {};
    const auto ms = int64_t((fileTime - kFileTimeUnixEpoch) / kFileTimePerMs);
    static thread_local TLocalOffsets offsets;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offsets.Offset(ms));
}

QString PortWithService(uint16_t port) {
    return ServiceNames().Text(port);
}

QString StateName(int state) {
    if (state < 0 || state >= int(std::size(kStateNames)))
        return LoadStr(kStateUnknown);
    return LoadStr(kStateNames[state]);
}

TConnectionList::TConnectionList(TConnectionSources sources) : FSources(std::move(sources)) {}

TConnectionList::~TConnectionList() = default;

void TConnectionList::Fill(TConnectionInfo& info, const TDriverConnection& c, bool sameKey) {
    const TSocketView v{c.Record};
    const TSocketView old{info.Socket.Record};
    if (!sameKey || old.Direction() != v.Direction()) {
        if (c.Ip6) {
            info.RemoteAddr = IpAddressText(TIpAddress::FromV6(c.Remote6.data()));
            info.LocalAddr = IpAddressText(TIpAddress::FromV6(c.Local6.data()));
        } else {
            info.RemoteAddr = DottedAddress(v.RemoteAddr());
            info.LocalAddr = DottedAddress(v.LocalAddr());
        }
        // The server side's port names the service: the local one for a connection the
        // remote side opened, the remote one otherwise.
        if (v.Direction() & kOpenedFromRemote) {
            info.RemotePortText = QString::number(v.RemotePort());
            info.LocalPortText = PortWithService(v.LocalPort());
        } else {
            info.RemotePortText = PortWithService(v.RemotePort());
            info.LocalPortText = QString::number(v.LocalPort());
        }
    }
    if (!sameKey || old.Service() != v.Service() || info.ServiceText.isNull())
        info.ServiceText = ServiceShortName(v.Service());
    if (!sameKey || old.CreatedFileTime() != v.CreatedFileTime())
        info.Created = FileTimeToLocal(v.CreatedFileTime());
    if (v.State() == kStateClosed) {
        if (!sameKey || old.ClosedFileTime() != v.ClosedFileTime() || info.Closed.isNull())
            info.Closed = FileTimeToLocal(v.ClosedFileTime());
    } else {
        info.Closed = QDateTime();
    }
    info.Socket = c;
}

void TConnectionList::Refresh() {
    if (FSources.Owners)
        FSources.Owners->Invalidate();
    std::vector<std::unique_ptr<TConnectionInfo>> old = std::move(FItems);
    FItems.clear();
    FRecords.clear();
    if (!FSources.Read || !FSources.Read(FRecords))
        FRecords.clear();
    // Owners are read on a worker while the records are turned into entries (and their rows
    // into texts). A first list needs every owner; later ones only the new entries' owners.
    if (FSources.Owners && old.empty() && !FRecords.empty())
        FSources.Owners->Prefetch();

    // Most refreshes list the same connections in the same order: an entry is first looked
    // for at its own position, and the index of the old entries is built only when that
    // fails. A key may repeat (the same pair on two adapters); each old entry serves once.
    bool indexed = false;
    TConnectionIndex index;
    auto takeOld = [&](size_t position, const TDriverConnection& c) {
        const uint64_t high = TConnectionInfo::KeyHighOf(c), low = TConnectionInfo::KeyLowOf(c);
        if (!indexed && position < old.size() && old[position] &&
            TConnectionInfo::SameConnection(old[position]->Socket, c))
            return std::move(old[position]);
        if (!indexed) {
            indexed = true;
            // An old entry already taken at its own position is now the new entry there.
            index.Build(old.size(), [&](size_t i) {
                const TDriverConnection& s = old[i] ? old[i]->Socket : FItems[i]->Socket;
                return std::pair{TConnectionInfo::KeyHighOf(s), TConnectionInfo::KeyLowOf(s)};
            });
        }
        // Skips the entries that were taken before the index was built.
        const auto& list = old;
        const auto& items = FItems;
        for (;;) {
            const int64_t at = index.TakeIf(high, low, [&](uint32_t entry) {
                const TDriverConnection& s =
                    list[entry] ? list[entry]->Socket : items[entry]->Socket;
                return TConnectionInfo::SameConnection(s, c);
            });
            if (at < 0)
                return std::unique_ptr<TConnectionInfo>();
            if (old[size_t(at)])
                return std::move(old[size_t(at)]);
        }
    };

    FItems.reserve(FRecords.size());
    bool anyNew = false;
    bool havePrevious = false;
    uint32_t previousAdapter = 0;
    QString previousName;
    for (size_t i = 0; i < FRecords.size(); ++i) {
        const TDriverConnection& c = FRecords[i];
        if (!havePrevious || c.AdapterId != previousAdapter) {
            previousName = FSources.AdapterName ? FSources.AdapterName(c.AdapterId) : QString();
            previousAdapter = c.AdapterId;
            havePrevious = true;
            ++FAdapterLookups;
        }
        std::unique_ptr<TConnectionInfo> info = takeOld(i, c);
        const bool sameKey = info != nullptr;
        if (!info) {
            info = std::make_unique<TConnectionInfo>();
            anyNew = true;
        }
        info->AdapterName = previousName;
        Fill(*info, c, sameKey);
        if (sameKey)
            ResolvePid(*info);
        FItems.push_back(std::move(info));
    }
    if (FSources.Owners && anyNew)
        FSources.Owners->Prefetch();
}

int32_t TConnectionList::ResolvePid(TConnectionInfo& connection) {
    if (connection.Pid != -1 || !FSources.Owners)
        return connection.Pid;
    const TSocketView v = connection.View();
    connection.Pid = connection.Socket.Ip6
                         ? FSources.Owners->FindPid6(connection.LocalIp(), v.LocalPort(),
                                                     connection.RemoteIp(), v.RemotePort())
                         : FSources.Owners->FindPid(v.LocalAddr(), v.LocalPort(), v.RemoteAddr(),
                                                    v.RemotePort());
    return connection.Pid;
}

QString TConnectionList::StateText(const TConnectionInfo& connection) const {
    return StateName(connection.View().State());
}

} // namespace skv
