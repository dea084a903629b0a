// Shared set-up of the engine tests: private folders and hives, a manual clock, an in-memory
// interface source and a receiver that collects posted messages.
#pragma once

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/engine/CountManager.h"
#include "program/engine/DriverLink.h"
#include "program/engine/InterfaceSource.h"
#include "program/foundation/SecretStore.h"
#include "program/foundation/Settings.h"
#include "program/platform/Clock.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QCoreApplication>
#include <QObject>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <vector>

namespace skv::test {

// Provides the fakes and the fixture that let a count manager run without a network, a daemon or a
// window. A test fills the fake source or driver, calls Create, adds diagrams and steps the engine
// with Ticks, then reads the diagrams or the messages the receiver took. SetUp points process-wide
// state (environment, clock, secret store, profile) at objects of the fixture, and TearDown
// destroys the manager before it withdraws the clock and the store. Posted messages need a
// QCoreApplication, which is made once and kept for all tests in the process.
inline void EnsureApp() {
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // like the object itself.
    static int argc = 1;
    static char name[] = "test_engine";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Counters and addresses held in memory; reads can be made to fail.
class TFakeSource : public TInterfaceSource {
public:
    bool IsAvailable = true;
    bool FailReads = false;
    std::vector<TIfRow> Rows;
    std::vector<TOsAdapter> Adapters;
    std::vector<TArpRow> Arp;
    std::vector<uint32_t> Echoes;
    int TableReads = 0;
    int EntryReads = 0;

    // The reference points into Rows, and a later AddRow may move the vector's storage; look the
    // row up again with Row instead of keeping it.
    TIfRow& AddRow(int ifIndex, const QString& name) {
        TIfRow r;
        r.IfIndex = ifIndex;
        r.Name = name;
        Rows.push_back(r);
        return Rows.back();
    }
    TIfRow* Row(int ifIndex) {
        for (TIfRow& r : Rows)
            if (r.IfIndex == ifIndex)
                return &r;
        return nullptr;
    }
    // Adds traffic to one interface's counters.
    void Traffic(int ifIndex, uint64_t in, uint64_t out, uint64_t pin = 0, uint64_t pout = 0) {
        // The interface must have been added before, because the result of Row is used without a
        // check.
        TIfRow* r = Row(ifIndex);
        r->InOctets += in;
        r->OutOctets += out;
        r->InPackets += pin;
        r->OutPackets += pout;
    }

    bool Available() override { return IsAvailable; }
    bool ReadTable(std::vector<TIfRow>& rows) override {
        // Counted before the failure test, so TableReads includes failed attempts. On failure the
        // caller's rows stay as they were.
        ++TableReads;
        if (FailReads)
            return false;
        rows = Rows;
        return true;
    }
    bool ReadEntry(int ifIndex, TIfRow& row) override {
        ++EntryReads;
        // An unknown index and FailReads look the same to the caller: false, with the row
        // untouched.
        const TIfRow* r = FailReads ? nullptr : Row(ifIndex);
        if (!r)
            return false;
        row = *r;
        return true;
    }
    bool ReadAdapters(std::vector<TOsAdapter>& adapters) override {
        // Unlike ReadTable, this fills the output even when it then reports failure; ReadArpTable
        // does the same.
        adapters = Adapters;
        return !FailReads;
    }
    bool ReadArpTable(std::vector<TArpRow>& rows) override {
        rows = Arp;
        return !FailReads;
    }
    // Nothing is sent. The address is kept so that a test can see which hosts would have been
    // probed.
    void SendEcho(uint32_t address, int) override { Echoes.push_back(address); }
    void Pause(int) override {}
};

// The capture daemon as a script: its adapters, per-adapter signal answers, and per-diagram
// counts for the next tick.
class TFakeDriver : public TDriverLink {
public:
    bool Starts = true;
    bool ListFails = false;
    std::vector<TDriverAdapterInfo> List;
    std::map<uint32_t, int32_t> Rssi;          // adapter id -> raw reading
    std::map<uint32_t, bool> Associated;       // adapter id -> BSSID answered
    std::map<uint32_t, uint8_t> AccessPoint;   // adapter id -> every byte of its BSSID (0x11)
    std::map<int32_t, TDriverCounts> NextTick; // diagram id -> counts of the coming tick
    std::vector<TDriverConnection> Connections;
    // Command 42's snapshot; none: a daemon that does not know the command.
    std::optional<capture::ApplicationsPage> Applications;
    int Refreshes = 0;
    int Shutdowns = 0;

    class TCounters : public TDriverCounters {
    public:
        // Holds a reference, so the fake driver has to outlive every counters object it hands out.
        explicit TCounters(TFakeDriver& d) : FDriver(d) {}
        void RefreshCounters() override { ++FDriver.Refreshes; }
        TDriverCounts TakeDiagramCounts(TDiagram& diagram) override {
            // A diagram without an entry gets a default one through operator[]. Reading does not
            // clear an entry, so the same counts come back on later calls until the test changes
            // them.
            return FDriver.NextTick[diagram.ID];
        }
        void RemoveDiagram(TDiagram&) override {}
        bool AddDiagram(TDiagram&) override { return true; }
        int RecordsNeeded(const TDiagram&, TFilterSettings&) const override { return 1; }
        int FreeRecords(int32_t) const override { return 4096; }

    private:
        TFakeDriver& FDriver;
    };

    bool StartEngine() override { return Starts; }
    bool ClearRules() override { return true; }
    bool ResetCounters() override { return true; }
    bool GetAdapterList(std::vector<TDriverAdapterInfo>& adapters) override {
        if (ListFails)
            return false;
        adapters = List;
        return true;
    }
    bool QueryAdapterOid(uint32_t id, uint32_t oid, std::vector<uint8_t>& data) override {
        // The Rssi entry decides whether an adapter answers at all: without one, the access point
        // request fails too, whatever Associated says.
        auto it = Rssi.find(id);
        if (it == Rssi.end())
            return false;
        if (oid == 0x0D010206) {
            data.resize(4);
            // The reading is copied as four raw bytes in the host's byte order, sign included.
            std::memcpy(data.data(), &it->second, 4);
            return true;
        }
        if (oid == 0x0D010101 && Associated[id]) {
            // One value fills all six bytes: AccessPoint[5] = 0x22 makes adapter 5 answer
            // 22:22:22:22:22:22, and without an entry it is 11 throughout.
            data.assign(6, AccessPoint.count(id) ? AccessPoint[id] : uint8_t(0x11));
            return true;
        }
        return false;
    }
    bool ReadSocketProcessing() override { return false; }
    bool GetConnectionList(std::vector<TDriverConnection>& connections) override {
        connections = Connections;
        return true;
    }
    std::optional<capture::ApplicationsPage> ReadApplications() override { return Applications; }
    std::unique_ptr<TDriverCounters> CreateCounters(TCountManager&) override {
        return std::make_unique<TCounters>(*this);
    }
    void Shutdown(bool) override { ++Shutdowns; }

    // Builds the address 02:00:00:00:00:macTail, so adapters stay distinct as long as their tails
    // differ. The returned reference allows further edits, but only until the next AddAdapter,
    // which may move the list.
    TDriverAdapterInfo& AddAdapter(uint32_t id, const QString& name, uint8_t macTail) {
        TDriverAdapterInfo a;
        a.Id = id;
        a.FriendlyName = name;
        a.DeviceName = QStringLiteral("/dev/") + name;
        a.Mac = {0x02, 0, 0, 0, 0, macTail};
        List.push_back(a);
        return List.back();
    }
};

struct TPosted {
    int Message;
    int64_t WParam;
    int64_t LParam;
};

// Stands in for the main window: keeps every message posted to it.
class TReceiver : public QObject {
public:
    std::vector<TPosted> Messages;

    bool event(QEvent* e) override {
        // Only the program's own posted events are kept and consumed; others go to QObject, which
        // still needs them for its normal work.
        if (auto* p = dynamic_cast<TPostedEvent*>(e)) {
            Messages.push_back({p->Message, p->WParam, p->LParam});
            return true;
        }
        return QObject::event(e);
    }
    // Delivers what was posted so far and answers it; the list starts empty again.
    std::vector<TPosted> Take() {
        // Tests run no event loop, so delivery has to be forced. Passing this object limits it to
        // events posted to this receiver.
        QCoreApplication::sendPostedEvents(this);
        std::vector<TPosted> out;
        out.swap(Messages);
        return out;
    }
    int CountOf(const std::vector<TPosted>& list, int message) {
        int n = 0;
        for (const TPosted& m : list)
            n += m.Message == message ? 1 : 0;
        return n;
    }
};

class TEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a literal.
        char tmpl[] = "/tmp/skv-engine-XXXXXX";
        Dir = ::mkdtemp(tmpl);
        ::setenv("XDG_CONFIG_HOME", (Dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Dir / "data").c_str(), 1);
        ::setenv("SKV_MACHINE_DIR", (Dir / "machine").c_str(), 1);
        SetSecretStore(&Secrets);
        SetOsProfile(TOsProfile::Linux());
        // DataRec is process-wide; a fresh value keeps one test's settings out of the next.
        DataRec() = TDataRec{};
        SetClock(&Time);
        Time.SetNow(FromDateTime(45000.5)); // 15 March 2023, noon
    }
    void TearDown() override {
        // The manager goes first, while the clock, the secret store and the folders it may use
        // during destruction are still in place.
        Manager.reset();
        SetClock(nullptr);
        SetSecretStore(nullptr);
        std::filesystem::remove_all(Dir);
    }

    // A count manager over the fake source, or none when creation failed.
    TCountManager* Create(bool driverMode = false, TDriverLink* driver = nullptr) {
        // A test that wants the scripted daemon passes &Driver itself; by default the manager gets
        // no driver link, whatever driverMode says.
        TEngineEnv env;
        env.Interfaces = &Source;
        env.Driver = driver;
        env.ShowMessage = [this](const QString& text) { Shown.push_back(text); };
        Manager = TCountManager::Create(driverMode, std::move(env));
        if (Manager)
            Manager->SetNotifyWindow(&Window);
        return Manager.get();
    }

    // An enabled diagram on an adapter ("All adapters" when empty), started.
    TDiagram& AddDiagram(const QString& adapter = {}, int interval = 5) {
        // Needs a successful Create first, as Manager is used unchecked. Interval and adapter are
        // set before Start, so the diagram starts with its final settings.
        TDiagram& d = Manager->DiagramList->Add();
        d.SetTimeInterval(interval);
        d.SetParameterName(adapter);
        d.Start(Manager->NextId(10));
        return d;
    }

    // Calls the timer handler directly, so no real time passes. It does not move Time; a test that
    // needs a later clock has to set it.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i)
            Manager->Timer();
    }

    std::filesystem::path Dir;
    TSessionSecretStore Secrets;
    TManualClock Time;
    TFakeSource Source;
    TFakeDriver Driver; // outlives the manager that uses it
    TReceiver Window;
    std::vector<QString> Shown;
    // Declared last and therefore destroyed first, before the source, driver and window it points
    // to.
    std::unique_ptr<TCountManager> Manager;
};

} // namespace skv::test
