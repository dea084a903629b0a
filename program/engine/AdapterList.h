// The network adapters that diagrams can watch, as the running engine sees them.
#pragma once

#include "program/diagrams/DiagramHost.h"
#include "program/engine/InterfaceSource.h"

#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace skv {

class TDriverLink;

// 802.11 information queries answered by the daemon.
constexpr uint32_t OID_802_11_RSSI = 0x0D010206;
constexpr uint32_t OID_802_11_BSSID = 0x0D010101;

// Machine hive key of the learned Wi-Fi signal range, per adapter description.
extern const char* const WiFiAdaptersKey; // "SOFTWARE\\Corvantis\\SKV\\WiFiAdapters"

class TAdapter {
public:
    TAdapter() = default;
    // A Wi-Fi adapter keeps the signal range it learned for the next start.
    ~TAdapter();
    TAdapter(const TAdapter&) = delete;
    TAdapter& operator=(const TAdapter&) = delete;

    static constexpr int MaxGateways = 10;

    int32_t RSSIMax = 0;
    int32_t RSSIMin = 0;
    uint32_t DriverId = 0;
    TMacAddress MacAddress{};
    QString Name;
    QString Description;
    QString ServiceName;
    int IfIndex = 0;
    std::array<uint32_t, MaxGateways> Gateways{};
    std::array<std::array<uint8_t, 8>, MaxGateways> GatewayMacs{};
    bool IsWAN = false;
    // "All adapters" counts this adapter (CountsInAllAdapters).
    bool InAll = true;
    bool IsWireless = false;
    int32_t SignalPercent = -1;
    // The signal range is known (from the hive or a first reading).
    bool RangeKnown = false;
    // The access point the range belongs to, as 12 hex digits; empty until one answered.
    QString CalibratedBssid;

    // Signal percentage of a raw reading; widens the learned range as readings arrive.
    int32_t RSSIToPercent(int32_t raw);
    // The range a vendor's adapters report, by description.
    void SetRangeByManufacturer();
    // Stores the learned range for the access point and as the adapter's own (the value older
    // versions read, and the one an access point without a range of its own starts from).
    void SaveRange() const;
};

class TAdapterList : public TAdapterDirectory {
public:
    // Either source may be missing: without the driver link only standard mode works.
    TAdapterList(TInterfaceSource* source, TDriverLink* driver, bool driverMode);
    ~TAdapterList();

    // Builds or refreshes the list: changed, or no value when the adapters cannot be read.
    std::optional<bool> Enumerate();

    int Count() const { return static_cast<int>(FItems.size()); }
    TAdapter& Items(int index) const { return *FItems.at(index); }
    int IndexOfName(const QString& name) const;

    int AdapterCount() const override { return Count(); }
    int AdapterIndexOfName(const QString& name) const override { return IndexOfName(name); }
    bool AdapterIsWireless(int index) const override { return Items(index).IsWireless; }
    int IndexOfDriverId(uint32_t id) const;
    // 1 all adapters, 0 not found, 3 dial-up, 4 Wi-Fi, 2 any other.
    int AdapterKind(const QString& name) const;

    int CheckForWiFi();
    void UpdateWiFi();
    // k >= 1: adapter k's signal; 0: the average over the Wi-Fi adapters; -1 without one.
    int32_t SignalOf(int adapterNo) const;
    // Description, interface index and gateways (with their hardware addresses) from the
    // operating system, for an adapter the daemon reported.
    void MyGetAdapterInfo(TAdapter& adapter);

    bool WiFiChecked() const { return FWiFiChecked; }
    // The interfaces chosen for "All adapters" (empty: by the rule); before Enumerate.
    void SetAllAdaptersChoice(const QStringList& chosen) { FAllChoice = chosen; }
    // Every adapter counts in "All adapters".
    bool AllInAll() const;
    bool DriverMode() const { return FDriverMode; }

private:
    TInterfaceSource* FSource;
    TDriverLink* FDriver;
    bool FDriverMode;
    bool FWiFiChecked = false;
    QStringList FAllChoice;
    std::vector<std::unique_ptr<TAdapter>> FItems;

    std::optional<bool> EnumerateDriver();
    std::optional<bool> EnumerateStandard();
    bool DetectWiFi(TAdapter& adapter);
    // A reading; none with `noLink` set when the adapter is Wi-Fi without an access point.
    std::optional<int32_t> QueryRSSI(const TAdapter& adapter, bool* noLink = nullptr);
    void LearnRange(TAdapter& adapter, int32_t raw);
};

} // namespace skv
