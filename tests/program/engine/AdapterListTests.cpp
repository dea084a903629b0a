#include "EngineFixture.h"

#include "program/engine/AdapterList.h"

#include <arpa/inet.h>
#include <fstream>

namespace skv::test {
namespace {

uint32_t Ip(const char* text) {
    return inet_addr(text);
}

class AdapterListTest : public TEngineTest {
protected:
    TAdapterList Standard(std::initializer_list<const char*> names) {
        int index = 2;
        for (const char* n : names)
            Source.AddRow(index++, n);
        return TAdapterList(&Source, nullptr, false);
    }
    QString Stored(const QString& name) {
        return RegReadString(THiveRoot::LocalMachine, WiFiAdaptersKey, name);
    }
};

TEST_F(AdapterListTest, IndexOfNamePrefersAnExactNameThenTheFirstPartialMatch) {
    TAdapterList list(&Source, nullptr, false);
    Source.AddRow(2, "enp3s0-backup");
    Source.AddRow(3, "enp3s0");
    Source.AddRow(4, "wlp2s0");
    ASSERT_TRUE(list.Enumerate().value());
    struct Case {
        const char* Name;
        int Index;
    };
    for (const Case& c : {Case{"enp3s0", 1},         // exact wins over the earlier partial
                          Case{"ENP3S0-BACKUP", 0},  // partial, case-insensitive
                          Case{"wlp", 2},            // a short name inside a longer one
                          Case{"wlp2s0 (Intel)", 2}, // a long name holding the adapter's
                          Case{"eth0", -1}, Case{"", -1}}) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(list.IndexOfName(c.Name), c.Index);
    }
    EXPECT_EQ(list.AdapterKind("All adapters"), 1);
    EXPECT_EQ(list.AdapterKind("eth0"), 0);
    EXPECT_EQ(list.AdapterKind("wlp2s0"), 2);
}

TEST_F(AdapterListTest, StandardEnumerationReportsChangesByCountAndName) {
    TAdapterList list(&Source, nullptr, false);
    Source.AddRow(2, "eth0");
    TIfRow& ppp = Source.AddRow(5, "ppp0");
    ppp.IsWAN = true;
    EXPECT_EQ(list.Enumerate(), true);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(1).Name, "ppp0");
    EXPECT_EQ(list.Items(1).Description, "ppp0");
    EXPECT_EQ(list.Items(1).ServiceName, "ppp0");
    EXPECT_EQ(list.Items(1).IfIndex, 5);
    EXPECT_EQ(list.AdapterKind("ppp0"), 3);

    TAdapter* first = &list.Items(0);
    Source.Row(5)->IfIndex = 9; // the same interface, brought up again
    EXPECT_EQ(list.Enumerate(), false);
    EXPECT_EQ(&list.Items(0), first);
    EXPECT_EQ(list.Items(1).IfIndex, 9);

    Source.Rows[1].Name = "ppp1";
    EXPECT_EQ(list.Enumerate(), true);
    Source.FailReads = true;
    EXPECT_EQ(list.Enumerate(), std::nullopt);
    EXPECT_EQ(list.Count(), 2);
}

TEST_F(AdapterListTest, RssiToPercentLearnsTheRange) {
    TAdapter a;
    EXPECT_EQ(a.RSSIToPercent(-50), -1); // not Wi-Fi
    a.IsWireless = true;
    a.RSSIMax = -50;
    a.RSSIMin = -51;
    struct Step {
        int32_t Raw;
        int32_t Percent;
        int32_t Max, Min;
    };
    const Step steps[] = {
        {-50, 100, -50, -51}, // the first reading of a fresh adapter
        {-80, 0, -50, -80},   // weaker: lowers the minimum
        {-65, 85, -50, -80},  // 50 * log10(1 + 50) = 85.38
        {5, 100, -50, -80},   // 0 or above never raises the maximum above 0
        {-201, -1, -50, -80}, // below -200: no reading
        {-30, 100, -30, -80},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Raw);
        EXPECT_EQ(a.RSSIToPercent(s.Raw), s.Percent);
        EXPECT_EQ(a.RSSIMax, s.Max);
        EXPECT_EQ(a.RSSIMin, s.Min);
    }
    a.IsWireless = false; // keep the destructor from writing calibration values
}

TEST_F(AdapterListTest, AnEmptyRangeFallsBackToTheVendorTable) {
    struct Case {
        const char* Description;
        int32_t Min;
    };
    for (const Case& c : {Case{"Cisco Aironet", -101}, Case{"SYMBOL spectrum", -31},
                          Case{"Atheros AR9285", -60}, Case{"Intel", 0}}) {
        TAdapter a;
        a.IsWireless = true;
        a.Description = c.Description;
        a.RSSIMax = 0;
        a.RSSIMin = 0;
        EXPECT_EQ(a.RSSIToPercent(0), 50);
        EXPECT_EQ(a.RSSIMax, 0);
        EXPECT_EQ(a.RSSIMin, c.Min);
        a.IsWireless = false;
    }
}

TEST_F(AdapterListTest, WiFiCalibrationComesFromAndReturnsToTheMachineHive) {
    TFakeDriver driver;
    driver.AddAdapter(1, "wlan0", 1);
    driver.AddAdapter(2, "wlan1", 2);
    driver.AddAdapter(3, "eth0", 3);
    driver.AddAdapter(4, "ppp0", 4).IsWAN = true;
    driver.Rssi = {{1, -45}, {2, -55}, {4, -20}};
    driver.Associated = {{1, true}, {2, true}};
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan0.RSSIMax", "5"); // ignored
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan0.RSSIMin", "-95");
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan1.RSSIMax", "x");
    {
        TAdapterList list(&Source, &driver, true);
        EXPECT_EQ(list.Enumerate(), true);
        EXPECT_EQ(list.CheckForWiFi(), 2); // a second run counts the known ones
        const TAdapter& w0 = list.Items(0);
        EXPECT_TRUE(w0.IsWireless);
        EXPECT_EQ(w0.RSSIMax, -45);
        EXPECT_EQ(w0.RSSIMin, -95);
        EXPECT_EQ(list.Items(1).RSSIMax, -55);
        EXPECT_EQ(list.Items(1).RSSIMin, -56);
        EXPECT_FALSE(list.Items(2).IsWireless);
        EXPECT_FALSE(list.Items(3).IsWireless); // dial-up adapters are never asked

        list.UpdateWiFi();
        EXPECT_EQ(w0.SignalPercent, 100);
        EXPECT_EQ(list.Items(2).SignalPercent, -1);
        driver.Rssi[1] = -70; // 50 * log10(1 + 100 * 25 / 50)
        driver.Associated[2] = false;
        list.UpdateWiFi();
        EXPECT_EQ(w0.SignalPercent, 85);
        EXPECT_EQ(list.Items(1).SignalPercent, 0);
        driver.Rssi.erase(2);
        list.UpdateWiFi();
        EXPECT_EQ(list.Items(1).SignalPercent, -1);

        EXPECT_EQ(list.SignalOf(1), 85);
        EXPECT_EQ(list.SignalOf(0), 42); // (85 - 1) / 2
        EXPECT_EQ(list.SignalOf(3), -1);
        EXPECT_EQ(list.SignalOf(5), -1);
        EXPECT_EQ(list.SignalOf(-1), -1);
    }
    EXPECT_EQ(Stored("wlan0.RSSIMax"), "-45");
    EXPECT_EQ(Stored("wlan0.RSSIMin"), "-95");
    EXPECT_EQ(Stored("wlan1.RSSIMin"), "-56");
    EXPECT_EQ(Stored("eth0.RSSIMax"), "");
}

// A range belongs to the access point as much as to the adapter: a strong router at home and a
// weak one at the office each keep their own, and an access point without one starts from the
// adapter's (the value stored before ranges were kept per access point).
TEST_F(AdapterListTest, WiFiCalibrationIsKeptPerAccessPoint) {
    TFakeDriver driver;
    driver.AddAdapter(1, "wlan0", 1);
    driver.Associated = {{1, true}};
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan0.RSSIMax", "-40");
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan0.RSSIMin", "-90");
    const auto run = [&](uint8_t accessPoint, std::vector<int32_t> readings) {
        driver.AccessPoint[1] = accessPoint;
        driver.Rssi[1] = readings.front();
        TAdapterList list(&Source, &driver, true);
        EXPECT_EQ(list.Enumerate(), true);
        list.CheckForWiFi();
        std::pair<int32_t, int32_t> range;
        for (int32_t raw : readings) {
            driver.Rssi[1] = raw;
            list.UpdateWiFi();
            range = {list.Items(0).RSSIMax, list.Items(0).RSSIMin};
        }
        return range;
    };
    // Home: starts from the adapter's range and widens it.
    EXPECT_EQ(run(0x11, {-35, -60}), std::pair(-35, -90));
    // Office, weaker: starts from the adapter's range as home left it, and widens it.
    EXPECT_EQ(run(0x22, {-70, -97}), std::pair(-35, -97));
    // Home again: its own range, not the office's.
    EXPECT_EQ(run(0x11, {-50}), std::pair(-35, -90));
    EXPECT_EQ(Stored("wlan0.111111111111.RSSIMin"), "-90");
    EXPECT_EQ(Stored("wlan0.222222222222.RSSIMin"), "-97");
    EXPECT_EQ(Stored("wlan0.RSSIMin"), "-90"); // the last one used, for older versions
}

// The access point changes while the program runs: the range learned so far stays with the
// one left, and the new one's applies from its first reading.
TEST_F(AdapterListTest, RoamingToAnotherAccessPointSwitchesTheRange) {
    TFakeDriver driver;
    driver.AddAdapter(1, "wlan0", 1);
    driver.Associated = {{1, true}};
    driver.Rssi = {{1, -40}};
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan0.222222222222.RSSIMax", "-60");
    RegWriteString(THiveRoot::LocalMachine, WiFiAdaptersKey, "wlan0.222222222222.RSSIMin", "-100");
    TAdapterList list(&Source, &driver, true);
    ASSERT_EQ(list.Enumerate(), true);
    list.CheckForWiFi();
    list.UpdateWiFi();
    driver.Rssi[1] = -80;
    list.UpdateWiFi();
    EXPECT_EQ(list.Items(0).SignalPercent, 0);
    driver.AccessPoint[1] = 0x22;
    list.UpdateWiFi(); // -80 within -100 .. -60: 50 * log10(1 + 50)
    EXPECT_EQ(list.Items(0).SignalPercent, 85);
    EXPECT_EQ(Stored("wlan0.111111111111.RSSIMax"), "-40");
    EXPECT_EQ(Stored("wlan0.111111111111.RSSIMin"), "-80");
}

// A normal user may not write the machine hive of an installed system: the learned range was
// lost, so every start showed its first reading as 100 % and the next weaker one as 0 %.
TEST_F(AdapterListTest, WiFiCalibrationSurvivesARestartWhenTheMachineHiveIsReadOnly) {
    // A machine folder that is a file: no write can succeed there, not even root's.
    const auto blocked = Dir / "machine-readonly";
    { std::ofstream(blocked) << "x"; }
    ::setenv("SKV_MACHINE_DIR", blocked.c_str(), 1);
    TFakeDriver driver;
    driver.AddAdapter(1, "wlan0", 1);
    driver.Rssi = {{1, -50}};
    driver.Associated = {{1, true}};
    {
        TAdapterList list(&Source, &driver, true);
        ASSERT_EQ(list.Enumerate(), true);
        driver.Rssi[1] = -80;
        list.UpdateWiFi();
        EXPECT_EQ(list.Items(0).SignalPercent, 0);
    }
    TAdapterList again(&Source, &driver, true);
    ASSERT_EQ(again.Enumerate(), true);
    EXPECT_EQ(again.Items(0).RSSIMax, -50);
    EXPECT_EQ(again.Items(0).RSSIMin, -80);
    driver.Rssi[1] = -65;
    again.UpdateWiFi();
    EXPECT_EQ(again.Items(0).SignalPercent, again.Items(0).RSSIToPercent(-65));
    EXPECT_GT(again.Items(0).SignalPercent, 0);
    EXPECT_LT(again.Items(0).SignalPercent, 100);
}

TEST_F(AdapterListTest, WithoutWiFiDetectionThereIsNoSignal) {
    TAdapterList list = Standard({"eth0"});
    list.Enumerate();
    list.UpdateWiFi();
    EXPECT_EQ(list.SignalOf(0), -1);
    EXPECT_EQ(list.Items(0).SignalPercent, -1);
}

TEST_F(AdapterListTest, DriverEnumerationKeepsTheListWhenTheDaemonDoesNotAnswer) {
    TFakeDriver driver;
    driver.AddAdapter(1, "eth0", 1).DeviceName = "\\Device\\{GUID-1}";
    TAdapterList list(&Source, &driver, true);
    EXPECT_EQ(list.Enumerate(), true);
    EXPECT_EQ(list.Items(0).ServiceName, "{GUID-1}");
    EXPECT_EQ(list.Items(0).DriverId, 1u);
    EXPECT_EQ(list.Enumerate(), false);
    driver.ListFails = true;
    EXPECT_EQ(list.Enumerate(), false);
    EXPECT_EQ(list.Count(), 1);
    driver.ListFails = false;
    driver.List[0].Id = 9;
    EXPECT_EQ(list.Enumerate(), true);
    EXPECT_EQ(list.IndexOfDriverId(9), 0);
}

TEST_F(AdapterListTest, AdapterInfoFindsGatewaysAndTheirHardwareAddresses) {
    TOsAdapter bridgePort; // shares its link address with the bridge
    bridgePort.IfIndex = 3;
    bridgePort.Name = "enp1s0";
    bridgePort.Description = "enp1s0";
    bridgePort.Mac = {0x02, 0, 0, 0, 0, 1};
    TOsAdapter bridge = bridgePort;
    bridge.IfIndex = 4;
    bridge.Name = "br0";
    bridge.Description = "  br0  ";
    bridge.Gateways = {Ip("192.168.1.1"), Ip("192.168.1.2"), Ip("10.0.0.1")};
    Source.Adapters = {bridgePort, bridge};
    TArpRow elsewhere{7, Ip("192.168.1.1"), {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}};
    TArpRow own{4, Ip("192.168.1.1"), {0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb}};
    TArpRow incomplete{4, Ip("10.0.0.1"), {}};
    Source.Arp = {elsewhere, own, incomplete};

    TFakeDriver driver;
    driver.AddAdapter(1, "br0", 1);
    driver.AddAdapter(2, "ppp0", 2).IsWAN = true;
    TAdapterList list(&Source, &driver, true);
    list.Enumerate();
    const TAdapter& a = list.Items(0);
    EXPECT_EQ(a.IfIndex, 4);
    EXPECT_EQ(a.Description, "br0");
    EXPECT_EQ(a.Gateways[0], Ip("192.168.1.1"));
    EXPECT_EQ(a.Gateways[2], Ip("10.0.0.1"));
    EXPECT_EQ(a.Gateways[3], 0u);
    EXPECT_EQ(a.GatewayMacs[0][0], 0xbb); // the row on the adapter's own interface
    EXPECT_EQ(a.GatewayMacs[1], (std::array<uint8_t, 8>{}));
    EXPECT_EQ(a.GatewayMacs[2], (std::array<uint8_t, 8>{}));
    EXPECT_EQ(Source.Echoes,
              (std::vector<uint32_t>{Ip("192.168.1.1"), Ip("192.168.1.2"), Ip("10.0.0.1")}));
    // A dial-up adapter only takes its name as description.
    EXPECT_EQ(list.Items(1).Description, "ppp0");
    EXPECT_EQ(list.Items(1).IfIndex, 0);
}

} // namespace
} // namespace skv::test
