#include "program/engine/ConnectionList.h"

#include "program/engine/DriverClient.h"
#include "program/engine/SocketOwners.h"
#include "program/foundation/StringTable.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <unordered_map>

namespace skv {

namespace {

// String-table entries of the state names.
constexpr int kStateUnknown = 218;
constexpr int kStateEstablishing = 219;
constexpr int kStateEstablished = 220;
constexpr int kStateClosing = 221;
constexpr int kStateClosedText = 222;
constexpr int kStateNames[] = {kStateUnknown,      kStateEstablishing, kStateEstablishing,
                               kStateEstablishing, kStateEstablished,  kStateClosing,
                               kStateClosing,      kStateClosing,      kStateClosedText};

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimePerMs = 10000;

struct TKey {
    uint64_t High;
    uint64_t Low;
    bool operator==(const TKey&) const = default;
};
struct TKeyHash {
    size_t operator()(const TKey& k) const {
        uint64_t h = k.High * 0x9E3779B97F4A7C15ull ^ k.Low;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return size_t(h ^ (h >> 32));
    }
};

// The services database, read once per port for the whole run.
class TServiceNames {
public:
    QString Name(uint16_t port) {
        std::lock_guard lock(FLock);
        if (!FKnown[port]) {
            FKnown[port] = true;
            servent entry{};
            servent* found = nullptr;
            char buffer[1024];
            if (::getservbyport_r(htons(port), nullptr, &entry, buffer, sizeof buffer, &found) ==
                    0 &&
                found && found->s_name)
                FNames[port] = QString::fromLatin1(found->s_name);
        }
        return FNames[port];
    }

private:
    std::mutex FLock;
    std::array<bool, 65536> FKnown{};
    std::array<QString, 65536> FNames;
};

TServiceNames& ServiceNames() {
    static TServiceNames names;
    return names;
}

TKey KeyOf(const TDriverConnection& c) {
    const TSocketView v{c.Record};
    return TKey{uint64_t(v.RemoteAddr()) << 32 | v.LocalAddr(),
                uint64_t(v.RemotePort()) << 16 | v.LocalPort()};
}

} // namespace

uint32_t TSocketView::U32(size_t at) const {
    return uint32_t(R[at]) | uint32_t(R[at + 1]) << 8 | uint32_t(R[at + 2]) << 16 |
           uint32_t(R[at + 3]) << 24;
}

uint64_t TSocketView::U64(size_t at) const {
    return uint64_t(U32(at)) | uint64_t(U32(at + 4)) << 32;
}

uint64_t TConnectionInfo::KeyHigh() const {
    return KeyOf(Socket).High;
}

uint64_t TConnectionInfo::KeyLow() const {
    return KeyOf(Socket).Low;
}

QString DottedAddress(uint32_t a) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(a >> 24)
        .arg((a >> 16) & 0xFF)
        .arg((a >> 8) & 0xFF)
        .arg(a & 0xFF);
}

QDateTime FileTimeToLocal(uint64_t fileTime) {
    if (fileTime < kFileTimeUnixEpoch)
        return {};
    const auto ms = int64_t((fileTime - kFileTimeUnixEpoch) / kFileTimePerMs);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

QString PortWithService(uint16_t port) {
    const QString number = QString::number(port);
    const QString name = ServiceNames().Name(port);
    return name.isEmpty() ? number : number + QStringLiteral(" (") + name + u')';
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
        info.RemoteAddr = DottedAddress(v.RemoteAddr());
        info.LocalAddr = DottedAddress(v.LocalAddr());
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

    // The old entries by their four identifying fields; a key may repeat (the same pair seen
    // on two adapters), and each old entry serves one new entry at most.
    std::unordered_map<TKey, std::vector<uint32_t>, TKeyHash> oldByKey;
    oldByKey.reserve(old.size());
    for (uint32_t i = 0; i < old.size(); ++i)
        oldByKey[KeyOf(old[i]->Socket)].push_back(i);

    FItems.reserve(FRecords.size());
    bool havePrevious = false;
    uint32_t previousAdapter = 0;
    QString previousName;
    for (const TDriverConnection& c : FRecords) {
        if (!havePrevious || c.AdapterId != previousAdapter) {
            previousName = FSources.AdapterName ? FSources.AdapterName(c.AdapterId) : QString();
            previousAdapter = c.AdapterId;
            havePrevious = true;
            ++FAdapterLookups;
        }
        std::unique_ptr<TConnectionInfo> info;
        bool sameKey = false;
        if (auto it = oldByKey.find(KeyOf(c)); it != oldByKey.end()) {
            for (uint32_t& index : it->second) {
                if (index == UINT32_MAX)
                    continue;
                info = std::move(old[index]);
                index = UINT32_MAX;
                sameKey = true;
                break;
            }
        }
        if (!info)
            info = std::make_unique<TConnectionInfo>();
        info->AdapterName = previousName;
        Fill(*info, c, sameKey);
        if (sameKey)
            ResolvePid(*info);
        FItems.push_back(std::move(info));
    }
}

int32_t TConnectionList::ResolvePid(TConnectionInfo& connection) {
    if (connection.Pid != -1 || !FSources.Owners)
        return connection.Pid;
    const TSocketView v = connection.View();
    connection.Pid =
        FSources.Owners->FindPid(v.LocalAddr(), v.LocalPort(), v.RemoteAddr(), v.RemotePort());
    return connection.Pid;
}

QString TConnectionList::StateText(const TConnectionInfo& connection) const {
    return StateName(connection.View().State());
}

} // namespace skv
