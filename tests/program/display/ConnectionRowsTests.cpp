// The connections window's rows: connection records to the texts the list and the details
// panel show, owners that end, names filled in while a name server never answers, the
// clipboard texts and the refresh interval.
#include "program/display/ConnectionRows.h"
#include "program/engine/HostNames.h"
#include "program/engine/ProcessList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"

#include <QLocale>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>

// The test library finds PrintTo through the namespace of its argument, so this has to stand in
// the same namespace as QString, also where Qt is built inside one. Failed comparisons then print
// readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace skv::test {
namespace {

namespace fs = std::filesystem;

// 100 ns units since 1601 of a local time.
uint64_t FileTime(const QDateTime& t) {
    // Milliseconds times 10000 give units of 100 ns, and the constant is the distance from 1601 to
    // 1970 in the same units. One millisecond after the start of 1970 becomes 116444736000010000.
    return uint64_t(t.toMSecsSinceEpoch()) * 10000 + 116444736000000000ull;
}

// The defaults describe an established outgoing web connection on eth0, so a case names only what
// differs. Designated initialisers have to follow the order of the members, so moving a field here
// breaks the cases that use it.
struct TRecordSpec {
    uint32_t Adapter = 7;
    uint32_t Remote = 0x5DB8D822; // 93.184.216.34
    uint16_t RemotePort = 80;
    uint32_t Local = 0x0A000005; // 10.0.0.5
    uint16_t LocalPort = 51000;
    // In the cases below 1 shows as Establishing, 3 and 4 as Established, 6 as Closing, 8 as
    // Closed, and 9 as Unknown.
    uint8_t State = 4;
    uint8_t Service = 1;
    // 1 gives the incoming image, 2 the outgoing one, and 0 none.
    uint8_t Direction = 2;
    uint64_t BytesIn = 0;
    uint64_t BytesOut = 0;
    // An invalid date leaves the time field of the record untouched, so the connection carries no
    // such time.
    QDateTime Created = QDateTime();
    QDateTime Closed = QDateTime();
};

// Builds the byte record that the driver would deliver, with each value placed at its conn_record
// offset, so the tests go through the same decoding as real records.
TDriverConnection Record(const TRecordSpec& s) {
    TDriverConnection c;
    c.AdapterId = s.Adapter;
    // Writes the lowest byte first. The address 0x5DB8D822 is stored as 22 D8 B8 5D, and port 80
    // in four bytes as 50 00 00 00.
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            c.Record[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(conn_record::RemoteAddr, s.Remote, 4);
    put(conn_record::LocalAddr, s.Local, 4);
    // Ports have 16 bits but fill four bytes in the record, so the upper two are written as zero.
    put(conn_record::RemotePort, s.RemotePort, 4);
    put(conn_record::LocalPort, s.LocalPort, 4);
    c.Record[conn_record::State] = s.State;
    c.Record[conn_record::Service] = s.Service;
    c.Record[conn_record::Direction] = s.Direction;
    put(conn_record::BytesIn, s.BytesIn, 8);
    put(conn_record::BytesOut, s.BytesOut, 8);
    if (s.Created.isValid())
        put(conn_record::Created, FileTime(s.Created), 8);
    if (s.Closed.isValid())
        put(conn_record::Closed, FileTime(s.Closed), 8);
    return c;
}

// Replaces the driver, the adapter table and the name cache by members that a test can change. The
// callbacks read Records and Names at the time of the call, so a change to Records shows after the
// next list refresh, and one to Names at the next lookup.
class ConnectionRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Dates and numbers as the C locale writes them, whatever the machine's language.
        FLocale = QLocale();
        QLocale::setDefault(QLocale::c());
        StringTable().FillBuiltInIfEmpty();
        // These settings are global. The expected texts below rely on them: 3000 bytes show as
        // 2.93 KB, and speeds are in kbps.
        DataRec().ShowValuesIn = 0;
        DataRec().ShowSpeedIn = 0;
        Sources.Read = [this](std::vector<TDriverConnection>& out) {
            out = Records;
            return true;
        };
        // An adapter other than 7 has an empty name, which the case with adapter 9 and the
        // repeated connection rely on.
        Sources.AdapterName = [](uint32_t id) {
            return id == 7 ? QStringLiteral("eth0") : QString();
        };
        // An empty answer has two meanings: the address was never looked up, or it was looked up
        // and has no name. IsCached tells them apart, since it asks only whether there is an
        // entry.
        Env.CachedName = [this](const TIpAddress& a) {
            auto it = Names.find(a.V4());
            return it == Names.end() ? QString() : it->second;
        };
        Env.IsCached = [this](const TIpAddress& a) { return Names.count(a.V4()) != 0; };
    }

    // The default locale belongs to the process, so later tests would otherwise run with the C
    // locale.
    void TearDown() override { QLocale::setDefault(FLocale); }

    QLocale FLocale;
    // 2024-03-05 14:37:21 local time.
    const QDateTime Now{QDate(2024, 3, 5), QTime(14, 37, 21)};
    std::vector<TDriverConnection> Records;
    TConnectionSources Sources;
    TConnectionRowEnv Env;
    std::map<uint32_t, QString> Names;
};

// Follows records through TConnectionList and TConnectionRows to the shown texts. The list reads
// the records, the rows turn them into texts, and time-dependent texts such as the speed are
// worked out from the time passed to Text.
TEST_F(ConnectionRowsTest, RecordsBecomeTheTextsOfListAndDetails) {
    struct TCase {
        const char* What;
        TRecordSpec Spec;
        QString Caption, Port, LocalPort, State, Received, Sent, Speed, Service, Detected, Local,
            Adapter;
        int Image;
    };
    // Ten seconds give the first case its speed: 3000 + 500 bytes are 28000 bits, 2800 per second,
    // and 2800 / 1024 is 2.73 kbps.
    const QDateTime tenAgo = Now.addSecs(-10);
    // A connection from another day shows its date as well as its time.
    const QDateTime yesterday = Now.addDays(-1);
    // The speed covers both directions over the connection's age. The closed one ran from 100 s to
    // 60 s ago, so 4 MB over 40 s give 819.20 kbps. The one opened 0.3 s ago counts as a full
    // second: 8000 bits / 1024 give 7.81 kbps, where dividing by 0.3 would show a far too high
    // value.
    const TCase cases[] = {
        {"outgoing web, named",
         {.BytesIn = 3000, .BytesOut = 500, .Created = tenAgo},
         "www.example (93.184.216.34)",
         "80 (http)",
         "51000",
         "Established",
         "2.93 KB",
         "500 bytes",
         "2.73 kbps",
         "http",
         "14:37:11",
         "10.0.0.5",
         "eth0",
         siOutgoing},
        {"incoming mail: the local port names the service",
         {.Remote = 0x0A000023,
          .RemotePort = 40000,
          .LocalPort = 25,
          .State = 1,
          .Service = 5,
          .Direction = 1,
          .BytesIn = 10,
          .Created = yesterday},
         "10.0.0.35",
         "40000",
         "25 (smtp)",
         "Establishing",
         "10 bytes",
         "0",
         "0",
         "smtp",
         "4 Mar 2024 14:37:21",
         "host.local (10.0.0.5)",
         "eth0",
         siIncoming},
        {"closed: the speed stops at the closing time",
         {.RemotePort = 40001,
          .State = 8,
          .Service = 255,
          .Direction = 0,
          .BytesIn = 4 << 20,
          .Created = Now.addSecs(-100),
          .Closed = Now.addSecs(-60)},
         "www.example (93.184.216.34)",
         "40001",
         "51000",
         "Closed",
         "4.00 MB",
         "0",
         "819.20 kbps",
         "not detected",
         "14:35:41",
         "10.0.0.5",
         "eth0",
         siNone},
        {"opened 0.3 s ago: one second at least",
         {.RemotePort = 110,
          .State = 6,
          .Service = 4,
          .BytesOut = 1000,
          .Created = Now.addMSecs(-300)},
         "www.example (93.184.216.34)",
         "110 (pop3)",
         "51000",
         "Closing",
         "0",
         "1000 bytes",
         "7.81 kbps",
         "pop3",
         "14:37:20",
         "10.0.0.5",
         "eth0",
         siOutgoing},
        {"handshake done, nothing sent since: established, not establishing",
         {.RemotePort = 443, .State = 3, .Service = 2, .Created = tenAgo},
         "www.example (93.184.216.34)",
         "443 (https)",
         "51000",
         "Established",
         "0",
         "0",
         "0",
         "https",
         "14:37:11",
         "10.0.0.5",
         "eth0",
         siOutgoing},
        {"unknown adapter, state and class",
         {.Adapter = 9,
          .Remote = 0x01020304,
          .RemotePort = 5,
          .State = 9,
          .Service = 0,
          .Created = tenAgo},
         "1.2.3.4",
         "5",
         "51000",
         "Unknown",
         "0",
         "0",
         "0",
         "",
         "14:37:11",
         "10.0.0.5",
         "",
         siOutgoing},
    };
    // Named before the rebuild, so these rows carry the name from the start.
    Names[0x5DB8D822] = QStringLiteral("www.example");
    Names[0x0A000005] = QString(); // looked up, no name
    for (const TCase& c : cases)
        Records.push_back(Record(c.Spec));
    TConnectionList list(Sources);
    list.Refresh();
    // The incoming one's local address is named once the cache knows it.
    TConnectionRows rows(Env);
    Env.ShowProcess = false;
    rows.Rebuild(&list, nullptr, Now);
    // The loop pairs row and case by index, so a different count has to end the test.
    ASSERT_EQ(rows.Count(), int(std::size(cases)));
    // Names the cache learns later are filled in by a pass, not by the rebuild.
    Names[0x0A000005] = QStringLiteral("host.local");
    // Only row 1 is handed over, as a window would pass the rows it wants named.
    rows.FillNames({1});
    for (int i = 0; i < rows.Count(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.What);
        const TConnectionRow& r = rows.Row(i);
        EXPECT_EQ(r.Caption, c.Caption);
        EXPECT_EQ(rows.Text(i, ctPort, Now), c.Port);
        EXPECT_EQ(rows.Text(i, ctLocalPort, Now), c.LocalPort);
        EXPECT_EQ(rows.Text(i, ctState, Now), c.State);
        EXPECT_EQ(rows.Text(i, ctReceived, Now), c.Received);
        EXPECT_EQ(rows.Text(i, ctSent, Now), c.Sent);
        EXPECT_EQ(rows.Text(i, ctSpeed, Now), c.Speed);
        EXPECT_EQ(rows.Text(i, ctService, Now), c.Service);
        EXPECT_EQ(rows.Text(i, ctDetected, Now), c.Detected);
        EXPECT_EQ(rows.Text(i, ctAdapter, Now), c.Adapter);
        EXPECT_EQ(rows.Text(i, ctLocal, Now), i == 1 ? c.Local : QStringLiteral("10.0.0.5"));
        EXPECT_EQ(r.StateImage, c.Image);
    }
    // The closed connection's speed does not move on; an open one's does.
    const QDateTime later = Now.addSecs(90);
    // For the closed row the closing time ends the calculation. Row 0 is now 100 s old, so its
    // 28000 bits give 280 per second instead of 2800.
    EXPECT_EQ(rows.Text(2, ctSpeed, later), cases[2].Speed);
    EXPECT_NE(rows.Text(0, ctSpeed, later), cases[0].Speed);

    // Clipboard texts.
    const QString all = CopyRowText(rows.Row(0), Now);
    // Thirteen fields are joined by twelve tabs, with the caption and the two ports first.
    EXPECT_EQ(all.split(u'\t').size(), 13);
    EXPECT_TRUE(all.startsWith(QStringLiteral("www.example (93.184.216.34)\t80 (http)\t51000\t")));
    EXPECT_EQ(CopyAddressText(rows.Row(0).Caption), QStringLiteral("93.184.216.34"));
    EXPECT_EQ(CopyNameText(rows.Row(0).Caption), QStringLiteral("www.example"));
    EXPECT_EQ(CopyAddressText(QStringLiteral("1.2.3.4")), QStringLiteral("1.2.3.4"));

    // The values fit 1500 ms plus another 1500 ms for each full 150 connections: 149 stays at
    // 1500, and 450 gives 1500 + 3 * 1500 = 6000.
    for (auto [count, ms] : {std::pair{0, 1500}, {149, 1500}, {150, 3000}, {450, 6000}})
        EXPECT_EQ(ConnectionRefreshMs(count), ms) << count << " connections";
}

TEST_F(ConnectionRowsTest, AnUnchangedRowKeepsItsTextsAndAChangedOneIsMadeAgain) {
    TRecordSpec spec{.BytesIn = 100, .Created = Now.addSecs(-5)};
    Records = {Record(spec), Record({.RemotePort = 443, .Created = Now})};
    TConnectionList list(Sources);
    TConnectionModel model(Env);
    list.Refresh();
    model.Rebuild(&list, nullptr, Now);
    // FreshRows counts the rows whose texts were made in the last rebuild; at first that is both.
    EXPECT_EQ(model.Rows().FreshRows(), 2);
    spec.BytesIn = 5000;
    Records[0] = Record(spec);
    list.Refresh();
    model.Rebuild(&list, nullptr, Now);
    // Only the record with new byte counts is made again. Without this reuse each refresh would
    // format the whole list anew.
    EXPECT_EQ(model.Rows().FreshRows(), 1);
    EXPECT_EQ(model.Rows().Text(0, ctReceived, Now), QStringLiteral("4.88 KB"));

    // Sorting by a numeric column sorts by number; the rows table keeps the daemon's order.
    model.sort(TConnectionModel::colPort, Qt::DescendingOrder);
    // 443 comes before 80 when sorted downwards by number; as text, 80 would come first.
    EXPECT_EQ(model.data(model.index(0, TConnectionModel::colPort), Qt::DisplayRole).toString(),
              QStringLiteral("443 (https)"));
    // RowAt turns a place in the sorted view into an index of the rows table, where 443 is still
    // the second record.
    EXPECT_EQ(model.RowAt(0), 1);
    model.sort(TConnectionModel::colReceived, Qt::DescendingOrder);
    EXPECT_EQ(model.RowAt(0), 0);
}

// Owners and finished rows have to follow the connection and not its place in the list. Matching
// by place would give a connection the process of another one after a reorder.
TEST_F(ConnectionRowsTest, ReorderedAndRepeatedConnectionsKeepTheirOwnersAndRows) {
    const TDriverConnection a = Record({.LocalPort = 1}), b = Record({.LocalPort = 2}),
                            c = Record({.LocalPort = 3});
    // Address pair and ports are equal to those of a, so only the adapter tells the two apart.
    TDriverConnection aElsewhere = a; // the same pair seen on a second adapter
    aElsewhere.AdapterId = 9;
    Records = {a, b, c};
    TConnectionList list(Sources);
    list.Refresh();
    for (int i = 0; i < 3; ++i)
        list.Items(i).Pid = 100 + i;
    TConnectionRows rows(Env);
    rows.Rebuild(&list, nullptr, Now);

    // Same first place, then a new order, a repeat and one gone.
    Records = {a, c, aElsewhere, b};
    list.Refresh();
    std::vector<int32_t> pids;
    for (int i = 0; i < list.Count(); ++i)
        pids.push_back(list.Items(i).Pid);
    // c and b are found at their new places with 102 and 101. The repeat on adapter 9 is a
    // connection of its own and starts without an owner, as -1, instead of taking the 100 of a.
    EXPECT_EQ(pids, (std::vector<int32_t>{100, 102, -1, 101}));
    rows.Rebuild(&list, nullptr, Now);
    EXPECT_EQ(rows.FreshRows(), 1) << "only the repeat is new";
    EXPECT_EQ(rows.Row(1).Texts[ctLocalPort], QStringLiteral("3"));
    // Adapter 9 has no name, which shows that this row was not copied from that of a.
    EXPECT_EQ(rows.Row(2).Texts[ctAdapter], QString());
    EXPECT_EQ(rows.Row(3).Info.Pid, 101);

    Records = {b};
    list.Refresh();
    rows.Rebuild(&list, nullptr, Now);
    ASSERT_EQ(rows.Count(), 1);
    EXPECT_EQ(rows.Row(0).Info.Pid, 101);
    // b moved from the last place to the first and still kept its finished texts.
    EXPECT_EQ(rows.FreshRows(), 0);
}

TEST_F(ConnectionRowsTest, AConnectionWhoseOwnerEndedShowsSystem) {
    // Stands in for /proc: one folder for each process, with an exe link to its program. The
    // process ID in the name keeps parallel test runs apart.
    const fs::path root = fs::temp_directory_path() / ("skv-proc-" + std::to_string(getpid()));
    // A run that was broken off can leave the folder behind, and create_symlink throws if the link
    // already exists.
    fs::remove_all(root);
    fs::create_directories(root / "4242");
    fs::create_symlink("/usr/bin/env", root / "4242/exe");
    fs::create_directories(root / "5000");
    fs::create_symlink("/nonexistent/mailer", root / "5000/exe");
    fs::create_directories(root / "6000"); // no readable program: a kernel thread, another user
    TProcessList processes(root);
    Records = {Record({.LocalPort = 1}), Record({.LocalPort = 2}), Record({.LocalPort = 3}),
               Record({.LocalPort = 4})};
    TConnectionList list(Sources);
    list.Refresh();
    // One owner for each row: a running program, one whose file is gone, one without a readable
    // program, and -1 for no known owner.
    const int32_t owners[] = {4242, 5000, 6000, -1};
    for (int i = 0; i < 4; ++i)
        list.Items(i).Pid = owners[i];
    // Only the program env has a product name, so row 1 has to show its path with an empty process
    // text.
    Env.ProductName = [](const QString& path) {
        return path.endsWith(QStringLiteral("/env")) ? QStringLiteral("GNU coreutils") : QString();
    };
    TConnectionRows rows(Env);
    processes.Refresh();
    rows.Rebuild(&list, &processes, Now);
    struct TExpect {
        QString Process, Path;
    };
    const TExpect before[] = {{"GNU coreutils", "/usr/bin/env"},
                              {"", "/nonexistent/mailer"}, // the file is gone: the path alone
                              {"System", ""},
                              {"System", ""}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rows.Text(i, ctProcess, Now), before[i].Process) << i;
        EXPECT_EQ(rows.Text(i, ctPath, Now), before[i].Path) << i;
    }

    // The owner ends; its connection is still listed by the daemon.
    fs::remove_all(root / "4242");
    // The process list has to be read again before the rebuild; otherwise the ended process would
    // still be found in it.
    processes.Refresh();
    list.Refresh();
    rows.Rebuild(&list, &processes, Now);
    EXPECT_EQ(list.Items(0).Pid, 4242) << "the owner is carried, not looked up again";
    // The process ID is kept, but the process list no longer knows it, so the row falls back to
    // System and loses its path.
    EXPECT_EQ(rows.Text(0, ctProcess, Now), QStringLiteral("System"));
    EXPECT_EQ(rows.Text(0, ctPath, Now), QString());
    fs::remove_all(root);
}

// Runs the rows against a real THostNames whose resolver blocks on one address. Rebuilding and
// filling must not wait for it, and the other address still has to get its name.
TEST_F(ConnectionRowsTest, ANameThatNeverResolvesDoesNotHoldUpTheList) {
    std::promise<void> release;
    // The resolver lambda keeps a copy, which a shared future allows and a plain one does not.
    std::shared_future<void> released = release.get_future().share();
    THostNames::TOptions options;
    options.TimeoutMs = 100;
    options.Resolver = [released](const TIpAddress& ip) -> QString {
        const uint32_t a = ip.V4();
        if (a == 0x01020304)
            released.wait(); // never answers while the test runs
        return a == 0x05060708 ? QStringLiteral("five.example") : QString();
    };
    // Declared before the rows and after the promise, so it is destroyed while the promise that
    // its resolver waits for still exists.
    THostNames names(options);
    TConnectionRowEnv env;
    env.CachedName = [&names](const TIpAddress& a) { return names.LookupHostName(a); };
    env.IsCached = [&names](const TIpAddress& a) { return names.IsCached(a); };
    TConnectionRows rows(env);
    Records = {Record({.Remote = 0x01020304}), Record({.Remote = 0x05060708}),
               Record({.Remote = 0x01020304, .LocalPort = 2})};
    TConnectionList list(Sources);
    QObject window;
    for (int pass = 0; pass < 3; ++pass) {
        list.Refresh();
        rows.Rebuild(&list, nullptr, Now);
        ASSERT_EQ(rows.Count(), 3);
        // The silent address shows as plain numbers in each pass; the list does not wait for a
        // name.
        EXPECT_EQ(rows.Row(0).Caption, QStringLiteral("1.2.3.4"));
        // FillNames returns the addresses that still need a lookup, and the caller has to request
        // them. The two numbers keep remote and local answers apart.
        for (const auto& ask : rows.FillNames({0, 1, 2}))
            names.RequestHostName(&window, ask.Remote ? 0x8065 : 0x8066, ask.Address, 0);
    }
    // The worker gave up on the silent one after its time-out and served the other; a pass
    // fills that in from the cache.
    ASSERT_TRUE([&] {
        // The lookup runs on another thread, so the cache is polled, at most 2000 times with 5 ms
        // between, about 10 s, and the loop ends as soon as the name is there.
        for (int i = 0; i < 2000 && names.LookupHostName(TIpAddress::FromV4(0x05060708)).isEmpty();
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !names.LookupHostName(TIpAddress::FromV4(0x05060708)).isEmpty();
    }());
    rows.FillNames({0, 1, 2});
    EXPECT_EQ(rows.Row(1).Caption, QStringLiteral("five.example (5.6.7.8)"));
    EXPECT_EQ(rows.Row(0).Caption, QStringLiteral("1.2.3.4"));

    // An answer updates every listed row of its address.
    const auto changed =
        rows.ApplyName({0, 1, 2}, true, TIpAddress::FromV4(0x01020304), QStringLiteral("late"));
    EXPECT_EQ(changed, (std::vector<int>{0, 2}));
    EXPECT_EQ(rows.Row(2).Caption, QStringLiteral("late (1.2.3.4)"));
    // An empty name changes no row, so there is nothing to redraw.
    EXPECT_TRUE(rows.ApplyName({0}, true, TIpAddress::FromV4(0x01020304), QString()).empty());
    // The window is destroyed before the names object, so its requests are dropped first and a
    // late answer cannot be sent to it.
    names.Forget(&window);
    // Frees the resolver call that is still waiting, before the names object is destroyed at the
    // end of the test.
    release.set_value();
}

} // namespace
} // namespace skv::test
