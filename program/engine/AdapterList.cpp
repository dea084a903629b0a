#include "program/engine/AdapterList.h"

#include "program/engine/DriverLink.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace skv {

const char* const WiFiAdaptersKey = "SOFTWARE\\Corvantis\\SKV\\WiFiAdapters";

namespace {

constexpr int EchoTimeoutMs = 10;
constexpr int SettleMs = 10;

// "<description>.RSSIMax" for the adapter, "<description>.<BSSID>.RSSIMax" for one access
// point of it.
QString CalibrationName(const TAdapter& a, const QString& bssid, const char* suffix) {
    return bssid.isEmpty() ? a.Description + QLatin1String(suffix)
                           : a.Description + QLatin1Char('.') + bssid + QLatin1String(suffix);
}

// The names a range is stored under: the access point's first when one is known, then the
// adapter's.
QStringList CalibrationNames(const TAdapter& a, const char* suffix) {
    QStringList names;
    if (!a.CalibratedBssid.isEmpty())
        names.append(CalibrationName(a, a.CalibratedBssid, suffix));
    names.append(CalibrationName(a, QString(), suffix));
    return names;
}

// A stored calibration value: the access point's, else the adapter's, else the default when
// absent or not a number.
int32_t StoredRange(const TAdapter& a, const char* suffix, int32_t fallback) {
    for (const QString& name : CalibrationNames(a, suffix)) {
        bool ok = false;
        const int32_t value =
            MachineReadString(QString::fromLatin1(WiFiAdaptersKey), name).trimmed().toInt(&ok);
        if (ok)
            return value;
    }
    return fallback;
}

// The access point's own stored range, where it has one; the range stays otherwise.
void TakeOwnRange(TAdapter& adapter) {
    const QString key = QString::fromLatin1(WiFiAdaptersKey);
    bool maxOk = false, minOk = false;
    const int32_t max =
        MachineReadString(key, CalibrationName(adapter, adapter.CalibratedBssid, ".RSSIMax"))
            .trimmed()
            .toInt(&maxOk);
    const int32_t min =
        MachineReadString(key, CalibrationName(adapter, adapter.CalibratedBssid, ".RSSIMin"))
            .trimmed()
            .toInt(&minOk);
    if (maxOk && max <= 0)
        adapter.RSSIMax = max;
    if (minOk && min <= 0)
        adapter.RSSIMin = min;
}

QString BssidText(const std::vector<uint8_t>& bssid) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bssid.data()), qsizetype(bssid.size()))
            .toHex()
            .toUpper());
}

QString LastPathComponent(const QString& path) {
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return cut < 0 ? path : path.mid(cut + 1);
}

} // namespace

bool CountsInAllAdapters(const TIfRow& row, const QStringList& chosen) {
    if (!chosen.isEmpty())
        return chosen.contains(row.Name);
    if (row.Kind.isEmpty() || row.Kind == QLatin1String("ppp"))
        return true;
    return row.Kind == QLatin1String("veth") && row.PeerElsewhere && !row.Enslaved;
}

TAdapter::~TAdapter() {
    if (IsWireless && RangeKnown)
        SaveRange();
}

void TAdapter::SaveRange() const {
    // A user who may not write the machine hive keeps the range in their own store.
    const QString key = QString::fromLatin1(WiFiAdaptersKey);
    for (const QString& name : CalibrationNames(*this, ".RSSIMax"))
        MachineWriteString(key, name, QString::number(RSSIMax));
    for (const QString& name : CalibrationNames(*this, ".RSSIMin"))
        MachineWriteString(key, name, QString::number(RSSIMin));
}

int32_t TAdapter::RSSIToPercent(int32_t raw) {
    if (!IsWireless || raw < -200)
        return -1;
    if (RSSIMax < raw && raw <= 0)
        RSSIMax = raw;
    if (raw < RSSIMin)
        RSSIMin = raw;
    if (RSSIMax - RSSIMin <= 0) {
        SetRangeByManufacturer();
        return 50;
    }
    const double share = 100.0 * (double(raw) - RSSIMin) / (double(RSSIMax) - RSSIMin);
    // A reading above the strongest one seen (only possible above 0) still reads as 100 %.
    return std::min(100, RoundToInt32(50.0 * std::log10(1.0 + share)));
}

void TAdapter::SetRangeByManufacturer() {
    const QString d = Description.toLower();
    RSSIMax = 0;
    if (d.contains(QLatin1String("cisco")))
        RSSIMin = -101;
    else if (d.contains(QLatin1String("symbol")))
        RSSIMin = -31;
    else if (d.contains(QLatin1String("atheros")))
        RSSIMin = -60;
    else
        RSSIMin = 0;
}

TAdapterList::TAdapterList(TInterfaceSource* source, TDriverLink* driver, bool driverMode)
    : FSource(source), FDriver(driver), FDriverMode(driverMode && driver) {}

TAdapterList::~TAdapterList() {
    for (auto& a : FItems)
        a.reset();
}

std::optional<bool> TAdapterList::Enumerate() {
    if (FDriverMode)
        return EnumerateDriver();
    if (FSource)
        return EnumerateStandard();
    // No interface table at all: one fixed dial-up adapter.
    auto a = std::make_unique<TAdapter>();
    a->Name = a->Description = QStringLiteral("Dial-up connection");
    a->ServiceName = QStringLiteral("Dial-up adapter");
    FItems.push_back(std::move(a));
    return false;
}

std::optional<bool> TAdapterList::EnumerateDriver() {
    FWiFiChecked = false;
    std::vector<TDriverAdapterInfo> infos;
    bool changed = false;
    if (FDriver->GetAdapterList(infos)) {
        changed = infos.size() != FItems.size();
        for (size_t i = 0; !changed && i < infos.size(); ++i)
            changed = infos[i].Id != FItems[i]->DriverId;
        if (changed) {
            FItems.clear();
            for (const TDriverAdapterInfo& info : infos) {
                auto a = std::make_unique<TAdapter>();
                a->DriverId = info.Id;
                a->MacAddress = info.Mac;
                a->Name = info.FriendlyName;
                a->ServiceName = LastPathComponent(info.DeviceName);
                a->IsWAN = info.IsWAN;
                MyGetAdapterInfo(*a);
                FItems.push_back(std::move(a));
            }
        }
    }
    // Which of the daemon's adapters "All adapters" counts: the same rule as the interface
    // table's, found by interface name.
    std::vector<TIfRow> rows;
    const bool haveRows = FSource && FSource->ReadTable(rows);
    for (auto& a : FItems) {
        a->InAll = true;
        for (const TIfRow& row : rows)
            if (row.Name == a->ServiceName || row.Name == a->Name) {
                a->InAll = CountsInAllAdapters(row, FAllChoice);
                break;
            }
        if (!haveRows && !FAllChoice.isEmpty())
            a->InAll = FAllChoice.contains(a->ServiceName);
    }
    CheckForWiFi();
    return changed;
}

std::optional<bool> TAdapterList::EnumerateStandard() {
    std::vector<TIfRow> rows;
    if (!FSource->ReadTable(rows))
        return std::nullopt;
    bool changed = rows.size() != FItems.size();
    for (size_t i = 0; !changed && i < rows.size(); ++i)
        changed = rows[i].Name != FItems[i]->Name;
    if (!changed) {
        // Same adapters in the same places; an index may still have moved.
        for (size_t i = 0; i < rows.size(); ++i) {
            FItems[i]->IfIndex = rows[i].IfIndex;
            FItems[i]->InAll = CountsInAllAdapters(rows[i], FAllChoice);
        }
        return false;
    }
    FItems.clear();
    for (const TIfRow& row : rows) {
        auto a = std::make_unique<TAdapter>();
        a->Name = a->Description = a->ServiceName = row.Name;
        a->IsWAN = row.IsWAN;
        a->IfIndex = row.IfIndex;
        a->InAll = CountsInAllAdapters(row, FAllChoice);
        FItems.push_back(std::move(a));
    }
    return true;
}

void TAdapterList::MyGetAdapterInfo(TAdapter& adapter) {
    adapter.Description = adapter.Name;
    if (adapter.IsWAN || !FSource)
        return;
    std::vector<TOsAdapter> infos;
    if (!FSource->ReadAdapters(infos))
        return;
    // Found by link address; where several interfaces share one (a bridge and its port, a
    // VLAN), the one with the adapter's device name.
    const TOsAdapter* found = nullptr;
    for (const TOsAdapter& info : infos) {
        if (info.Mac != adapter.MacAddress)
            continue;
        if (!found || info.Name == adapter.ServiceName)
            found = &info;
        if (info.Name == adapter.ServiceName)
            break;
    }
    if (!found || found->IfIndex == 0)
        return;
    adapter.IfIndex = found->IfIndex;
    adapter.Description = found->Description.trimmed();
    int used = 0;
    for (uint32_t gw : found->Gateways) {
        if (gw == 0 || used == TAdapter::MaxGateways)
            break;
        adapter.Gateways[used++] = gw;
    }
    for (int i = 0; i < used; ++i) {
        FSource->SendEcho(adapter.Gateways[i], EchoTimeoutMs);
        FSource->Pause(SettleMs);
        std::vector<TArpRow> arp;
        if (!FSource->ReadArpTable(arp))
            continue;
        // The row on the adapter's own interface first, then any row for the address.
        const TArpRow* row = nullptr;
        for (const TArpRow& r : arp) {
            if (r.Address != adapter.Gateways[i])
                continue;
            if (!row || r.IfIndex == adapter.IfIndex)
                row = &r;
            if (r.IfIndex == adapter.IfIndex)
                break;
        }
        const std::array<uint8_t, 8> zero{};
        if (row && row->PhysAddr != zero)
            adapter.GatewayMacs[i] = row->PhysAddr;
    }
}

int TAdapterList::IndexOfName(const QString& name) const {
    for (int i = 0; i < Count(); ++i)
        if (FItems[i]->Name == name)
            return i;
    const QString wanted = name.toLower();
    if (wanted.isEmpty())
        return -1;
    for (int i = 0; i < Count(); ++i) {
        const QString own = FItems[i]->Name.toLower();
        if (own.isEmpty())
            continue;
        if (own.contains(wanted) || wanted.contains(own))
            return i;
    }
    return -1;
}

bool TAdapterList::AllInAll() const {
    return std::all_of(FItems.begin(), FItems.end(), [](const auto& a) { return a->InAll; });
}

int TAdapterList::IndexOfDriverId(uint32_t id) const {
    for (int i = 0; i < Count(); ++i)
        if (FItems[i]->DriverId == id)
            return i;
    return -1;
}

int TAdapterList::AdapterKind(const QString& name) const {
    if (name == QLatin1String("All adapters"))
        return 1;
    const int i = IndexOfName(name);
    if (i < 0)
        return 0;
    if (FItems[i]->IsWAN)
        return 3;
    return FItems[i]->IsWireless ? 4 : 2;
}

std::optional<int32_t> TAdapterList::QueryRSSI(const TAdapter& adapter, bool* noLink) {
    std::vector<uint8_t> data;
    if (noLink)
        *noLink = false;
    if (!FDriver)
        return std::nullopt;
    if (!FDriver->QueryAdapterOid(adapter.DriverId, OID_802_11_RSSI, data)) {
        if (noLink)
            *noLink = FDriver->LastOidStatus() == kOidNotReady;
        return std::nullopt;
    }
    if (data.size() != 4)
        return std::nullopt;
    // The daemon's replies are little-endian whatever the host.
    return static_cast<int32_t>(uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
}

void TAdapterList::LearnRange(TAdapter& adapter, int32_t raw) {
    const int32_t defaultMax = raw;
    const int32_t defaultMin = raw - 1;
    adapter.RSSIMax = StoredRange(adapter, ".RSSIMax", defaultMax);
    adapter.RSSIMin = StoredRange(adapter, ".RSSIMin", defaultMin);
    if (adapter.RSSIMax > 0)
        adapter.RSSIMax = defaultMax;
    if (adapter.RSSIMin > 0)
        adapter.RSSIMin = defaultMin;
    adapter.RangeKnown = true;
}

bool TAdapterList::DetectWiFi(TAdapter& adapter) {
    if (adapter.IsWAN || adapter.IsWireless)
        return false;
    bool noLink = false;
    const std::optional<int32_t> raw = QueryRSSI(adapter, &noLink);
    // Wi-Fi without a link yet: its range is learned from its first real reading.
    adapter.IsWireless = raw.has_value() || noLink;
    if (raw)
        LearnRange(adapter, *raw);
    return adapter.IsWireless;
}

int TAdapterList::CheckForWiFi() {
    if (!FWiFiChecked) {
        for (auto& a : FItems) {
            DetectWiFi(*a);
            if (FSource)
                FSource->Pause(SettleMs);
        }
        FWiFiChecked = true;
    }
    // Adapters found on an earlier run count as well.
    int count = 0;
    for (const auto& a : FItems)
        count += a->IsWireless ? 1 : 0;
    return count;
}

void TAdapterList::UpdateWiFi() {
    if (!FWiFiChecked)
        return;
    for (auto& a : FItems) {
        if (a->IsWAN || !a->IsWireless) {
            a->SignalPercent = -1;
            continue;
        }
        bool noLink = false;
        const std::optional<int32_t> raw = QueryRSSI(*a, &noLink);
        if (!raw) {
            a->SignalPercent = noLink ? 0 : -1;
            continue;
        }
        if (!a->RangeKnown)
            LearnRange(*a, *raw);
        std::vector<uint8_t> bssid;
        if (!FDriver->QueryAdapterOid(a->DriverId, OID_802_11_BSSID, bssid) || bssid.size() != 6) {
            a->SignalPercent = 0; // not associated
            continue;
        }
        // Another access point has another range: the one learned so far is kept for its own
        // access point, and this one's is taken (or learned from here on).
        if (const QString now = BssidText(bssid); now != a->CalibratedBssid) {
            const bool first = a->CalibratedBssid.isEmpty();
            if (!first)
                a->SaveRange();
            a->CalibratedBssid = now;
            // The first access point of the run keeps what was learned before it answered,
            // unless it has a range of its own.
            if (!first)
                LearnRange(*a, *raw);
            else
                TakeOwnRange(*a);
        }
        a->SignalPercent = a->RSSIToPercent(*raw);
    }
}

int32_t TAdapterList::SignalOf(int adapterNo) const {
    if (adapterNo < 0)
        return -1;
    if (adapterNo > 0)
        return adapterNo <= Count() ? FItems[adapterNo - 1]->SignalPercent : -1;
    if (!FWiFiChecked)
        return -1;
    int64_t sum = 0;
    int n = 0;
    for (const auto& a : FItems)
        if (a->IsWireless) {
            sum += a->SignalPercent;
            ++n;
        }
    return n == 0 ? -1 : static_cast<int32_t>(sum / n);
}

} // namespace skv
