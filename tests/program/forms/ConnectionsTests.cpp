// The Active connections window: against the engine over a scripted daemon (refresh, pause
// while the menu is open, details, copy, names, column widths, standard mode), and against
// the real capture daemon in a network namespace with three TCP connections of a known
// process (root only).
#include "program/display/ConnectionRows.h"
#include "program/engine/DriverClient.h"
#include "program/engine/HostNames.h"
#include "program/engine/ProcessList.h"
#include "program/forms/Connections.h"
#include "tests/program/engine/DaemonTraffic.h"
#include "tests/program/engine/EngineFixture.h"
#include "tests/support/WidgetTestApp.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <arpa/inet.h>
#include <fstream>
#include <sys/wait.h>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

TDriverConnection Record(uint32_t remote, uint16_t remotePort, uint16_t localPort, uint8_t service,
                         uint64_t bytesIn) {
    TDriverConnection c;
    // Must match the adapter that SetUp adds under id 7; the details panel finds the name "eth0"
    // through it.
    c.AdapterId = 7;
    // Writes the low byte first, whatever the byte order of the machine. Port 80 in four bytes
    // becomes 50 00 00 00 in hex.
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            c.Record[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(conn_record::RemoteAddr, remote, 4);
    put(conn_record::LocalAddr, 0x0A000005, 4);
    put(conn_record::RemotePort, remotePort, 4);
    put(conn_record::LocalPort, localPort, 4);
    // The State column shows this value as "Established".
    c.Record[conn_record::State] = 4;
    c.Record[conn_record::Service] = service;
    c.Record[conn_record::Direction] = 2;
    put(conn_record::BytesIn, bytesIn, 8);
    return c;
}

// Common ground of the window tests. The timer handlers are called directly, so a test decides
// when a refresh, a details update or a name pass happens and need not wait for the intervals.
class ConnectionsWindowTest : public TEngineTest {
protected:
    void SetUp() override {
        // Qt needs the application object before the first widget is made, so this comes ahead of
        // everything else.
        WidgetApp();
        TEngineTest::SetUp();
        Driver.AddAdapter(7, QStringLiteral("eth0"), 1);
        Source.AddRow(2, "eth0");
    }
    void TearDown() override {
        // The window works on the engine through its environment, so it goes while the base
        // fixture still stands.
        Window.reset();
        TEngineTest::TearDown();
    }
    // Builds the window on the current engine, so Create must have run before. The window keeps
    // only the pointer to the name service: a test that passes one must keep it alive until the
    // window is gone. Without one the rows show bare addresses.
    TfrmConnections& Open(THostNames* names = nullptr) {
        TConnectionsEnv env = EngineConnectionsEnv();
        env.Names = [names] { return names; };
        Window = std::make_unique<TfrmConnections>(std::move(env));
        return *Window;
    }
    // Reads through the model of the view, so the row is the position on screen and changes with
    // sorting, unlike an index into Model().Rows().
    QString Cell(int row, int column) const {
        const auto* m = Window->lvCons->model();
        return m->data(m->index(row, column), Qt::DisplayRole).toString();
    }
    // Selects all columns of the row, not just the first cell; selectedRows() reports a row only
    // when the whole of it is selected.
    void Select(int row) {
        Window->lvCons->selectionModel()->setCurrentIndex(Window->lvCons->model()->index(row, 0),
                                                          QItemSelectionModel::ClearAndSelect |
                                                              QItemSelectionModel::Rows);
    }

    std::unique_ptr<TfrmConnections> Window;
};

TEST_F(ConnectionsWindowTest, ListsRefreshesPausesAndShowsDetails) {
    ASSERT_NE(Create(true, &Driver), nullptr);
    ASSERT_TRUE(Manager->DriverMode);
    // The local ports run from 50000 to 50148, which makes each connection distinct although the
    // remote end is the same.
    for (int i = 0; i < 149; ++i)
        Driver.Connections.push_back(Record(0x5DB8D822, 80, uint16_t(50000 + i), 1, 3000));
    TfrmConnections& w = Open();
    EXPECT_EQ(w.objectName(), QStringLiteral("frmConnections"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Active connections"));
    EXPECT_TRUE(w.cbAuto->isChecked());
    const QStringList captions = {"Host", "Port", "Local port", "State", "Received", "Sent"};
    const int widths[] = {235, 70, 70, 75, 70, 70};
    for (int c = 0; c < captions.size(); ++c) {
        EXPECT_EQ(w.lvCons->model()->headerData(c, Qt::Horizontal).toString(), captions[c]);
        EXPECT_EQ(w.lvCons->header()->sectionSize(c), widths[c]);
    }
    // Created with one refresh at once.
    ASSERT_EQ(w.lvCons->model()->rowCount(), 149);
    EXPECT_EQ(Cell(0, 0), QStringLiteral("93.184.216.34"));
    EXPECT_EQ(Cell(0, 1), QStringLiteral("80 (http)"));
    EXPECT_EQ(Cell(0, 3), QStringLiteral("Established"));

    // 149 listed: the next refresh comes in 1500 ms; 150 listed: 3000 ms.
    Driver.Connections.push_back(Record(0x01020304, 443, 40000, 2, 10));
    // The interval follows the number of rows listed before the refresh. This call starts with 149
    // rows, sets 1500 ms and then brings in the 150th; only the next call starts with 150 and sets
    // 3000 ms.
    w.TimerTimer();
    EXPECT_EQ(w.Timer->interval(), 1500);
    ASSERT_EQ(w.lvCons->model()->rowCount(), 150);
    w.TimerTimer();
    EXPECT_EQ(w.Timer->interval(), 3000);

    // While the menu is open, and while "Autoupdate" is off, nothing is refreshed.
    Driver.Connections.resize(3);
    // popup() returns at once, where exec() would block the test until the menu closed.
    w.pmConn->popup(QPoint(0, 0));
    ASSERT_TRUE(w.pmConn->isVisible());
    // The daemon now has 3 connections, so a count still at 150 proves that the refresh was
    // skipped and did not merely find the same list.
    w.TimerTimer();
    EXPECT_EQ(w.lvCons->model()->rowCount(), 150);
    w.pmConn->hide();
    // The menu is closed by now, so from here the checkbox alone holds the refresh back.
    w.cbAuto->setChecked(false);
    w.TimerTimer();
    EXPECT_EQ(w.lvCons->model()->rowCount(), 150);
    w.cbAuto->setChecked(true);
    w.TimerTimer();
    EXPECT_EQ(w.lvCons->model()->rowCount(), 3);

    // Details of the selected row; a grey panel without one.
    w.lvCons->selectionModel()->clearSelection();
    w.DetailTimerTimer();
    EXPECT_EQ(w.lblDetailed->text(), QStringLiteral("Please select connection"));
    EXPECT_EQ(w.lblService->text(), QStringLiteral("-"));
    // Row 1 is the connection with local port 50001, which the copied text below must show.
    Select(1);
    w.DetailTimerTimer();
    EXPECT_EQ(w.lblDetailed->text(), QStringLiteral("Detailed information"));
    EXPECT_EQ(w.lblService->text(), QStringLiteral("http"));
    EXPECT_EQ(w.lblAdapter->text(), QStringLiteral("eth0"));
    EXPECT_EQ(w.lblLocal->text(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(w.lblLocal->toolTip(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(w.lblProcess->text(), QStringLiteral("System")) << "no process holds it";

    // Copy: the whole row, and the address; no name yet, so no name to copy.
    w.PreparePopup();
    EXPECT_TRUE(w.miCopy->isEnabled());
    // The window was opened without a name service, so the row has an address only.
    EXPECT_FALSE(w.miCopyDNS->isEnabled());
    w.miCopyIPClick();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("93.184.216.34"));
    w.miCopyClick();
    // Columns are joined by tabs. 3000 bytes received are 3000 / 1024 = 2.93 KB. The text goes on
    // after the sent bytes with values that are not compared, hence startsWith.
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith(
        QStringLiteral("93.184.216.34\t80 (http)\t50001\tEstablished\t2.93 KB\t0\t")));

    // Column widths survive the window.
    w.lvCons->header()->resizeSection(0, 300);
    // The old window is closed and destroyed before the next one opens, so the width of 300 can
    // only come from what was stored outside the window, not from the default of 235.
    w.close();
    Window.reset();
    TfrmConnections& again = Open();
    again.show();
    EXPECT_EQ(again.lvCons->header()->sectionSize(0), 300);
}

// The selection stays on its connection while rows move under it, and goes with it.
TEST_F(ConnectionsWindowTest, SelectionFollowsTheConnectionAcrossRefreshes) {
    ASSERT_NE(Create(true, &Driver), nullptr);
    for (uint16_t port : {50000, 50001, 50002})
        Driver.Connections.push_back(Record(0x5DB8D822, 80, port, 1, 3000));
    TfrmConnections& w = Open();
    ASSERT_EQ(w.lvCons->model()->rowCount(), 3);
    Select(1);
    ASSERT_EQ(Cell(1, 2), QStringLiteral("50001"));
    // Gives the local port (column 2) of the selected row, or "none" unless exactly one row is
    // selected. Asking by port and not by row number is what shows that the selection moved along
    // with its connection.
    auto selectedPort = [&] {
        const QModelIndexList rows = w.lvCons->selectionModel()->selectedRows(2);
        return rows.size() == 1 ? rows.front().data().toString() : QStringLiteral("none");
    };
    // Two new connections ahead of it, and the first one gone.
    Driver.Connections.erase(Driver.Connections.begin());
    // The daemon's list is now 40000, 40001, 50001, 50002. The selected connection has gone from
    // place 1 to place 2, so a selection kept by row number would end up on another one.
    Driver.Connections.insert(Driver.Connections.begin(), {Record(0x01020304, 443, 40000, 2, 10),
                                                           Record(0x01020305, 443, 40001, 2, 10)});
    w.TimerTimer();
    ASSERT_EQ(w.lvCons->model()->rowCount(), 4);
    EXPECT_EQ(selectedPort(), QStringLiteral("50001"));
    // Sorted by local port, descending: still the same connection.
    w.lvCons->sortByColumn(2, Qt::DescendingOrder);
    // Refreshes again with the sorting on: the rows now stand as 50002, 50001, 40001, 40000, and
    // the update must not lose the selection in that order either.
    w.TimerTimer();
    EXPECT_EQ(selectedPort(), QStringLiteral("50001"));
    // Closed and dropped: no other connection takes its place.
    std::erase_if(Driver.Connections, [](const TDriverConnection& c) {
        // Reads the port back out of the raw bytes that Record() wrote.
        return TSocketView{c.Record}.LocalPort() == 50001;
    });
    w.TimerTimer();
    EXPECT_EQ(selectedPort(), QStringLiteral("none"));
}

// The window opens wide enough for its columns: no column is cut and no horizontal bar hides
// the last ones.
TEST_F(ConnectionsWindowTest, OpensWideEnoughForItsColumns) {
    ASSERT_NE(Create(true, &Driver), nullptr);
    // A received count of more than a thousand million bytes makes a long text for its column to
    // hold.
    Driver.Connections.push_back(Record(0xC0A80102, 110, 40112, 4, 1288490123));
    Driver.Connections.push_back(Record(0x5DB8D822, 443, 51234, 2, 184320));
    TfrmConnections& w = Open();
    w.show();
    // Lets the layout settle first; the widths of the viewport and the sections are final only
    // after the pending show and resize events.
    QCoreApplication::processEvents();
    ASSERT_EQ(w.lvCons->model()->rowCount(), 2);
    QHeaderView* header = w.lvCons->header();
    int total = 0;
    for (int c = 0; c < header->count(); ++c) {
        SCOPED_TRACE(c);
        // QTreeView redeclares sizeHintForColumn() as protected, while it is public in the base
        // class, so the call goes through a base pointer.
        const QAbstractItemView* view = w.lvCons;
        // Two separate demands: the first is the width of the cell contents, the second the width
        // of the caption in the header. A column of short values may still need room for its
        // caption.
        EXPECT_GE(header->sectionSize(c), view->sizeHintForColumn(c));
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c));
        total += header->isSectionHidden(c) ? 0 : header->sectionSize(c);
    }
    EXPECT_LE(total, w.lvCons->viewport()->width());
    // A maximum of 0 means that there is nothing to scroll to. It backs up the sum above, which
    // compares the sections with the visible width.
    EXPECT_EQ(w.lvCons->horizontalScrollBar()->maximum(), 0);
}

// The name pass only asks; the answers come in later through the event loop. The test therefore
// starts one pass and then polls until the text of the row changes.
TEST_F(ConnectionsWindowTest, NamesArriveFromTheServiceAndFillVisibleRows) {
    ASSERT_NE(Create(true, &Driver), nullptr);
    Driver.Connections = {Record(0x5DB8D822, 80, 50000, 1, 0), Record(0x01020304, 22, 50001, 0, 0)};
    THostNames::TOptions options;
    options.Resolver = [](const TIpAddress& ip) {
        const uint32_t a = ip.V4();
        return a == 0x5DB8D822 ? QStringLiteral("www.example") : QString();
    };
    THostNames names(options);
    // The service is a local of the test and the window points to it, so the window is reset at
    // the end of the body. Left to TearDown, it would outlive the service.
    TfrmConnections& w = Open(&names);
    w.resize(600, 400);
    // Names are fetched for visible rows, so the window needs a size and has to be shown before
    // the pass.
    w.show();
    w.TimerDNSTimer();
    ASSERT_TRUE(zetox::test::Eventually([&] {
        // No event loop runs in a test, so the answers are delivered only when the events are
        // pumped here.
        QCoreApplication::processEvents();
        return Cell(0, 0) == QStringLiteral("www.example (93.184.216.34)");
    }));
    EXPECT_EQ(Cell(1, 0), QStringLiteral("1.2.3.4"));
    Select(0);
    w.PreparePopup();
    EXPECT_TRUE(w.miCopyDNS->isEnabled());
    w.miCopyDNSClick();
    // The clipboard gets the name alone, without the address in brackets that the cell shows.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("www.example"));
    // A refresh keeps the name: the next pass takes it from the cache.
    w.TimerTimer();
    w.TimerDNSTimer();
    EXPECT_EQ(Cell(0, 0), QStringLiteral("www.example (93.184.216.34)"));
    Window.reset();
}

// The IPv6 form of Record(). Ports, service and counters stay in the raw bytes, while the two
// addresses go beside them in Remote6 and Local6, in network byte order. Ip6 says which pair
// counts.
TDriverConnection Record6(const char* remote, uint16_t remotePort, uint16_t localPort,
                          uint8_t service, uint64_t bytesIn) {
    TDriverConnection c = Record(0, remotePort, localPort, service, bytesIn);
    std::fill_n(c.Record.begin(), 8, 0);
    c.Ip6 = true;
    ::inet_pton(AF_INET6, remote, c.Remote6.data());
    ::inet_pton(AF_INET6, "2001:db8::5", c.Local6.data());
    return c;
}

TEST_F(ConnectionsWindowTest, Ipv6RowsShowTheirAddressesGetNamesSortAndCopy) {
    ASSERT_NE(Create(true, &Driver), nullptr);
    // The two IPv6 remotes agree in their first four groups, 2001:db8:0:0, and differ only after
    // them. A name looked up by half of the address would wrongly land on both rows.
    Driver.Connections = {Record6("2001:db8::1", 443, 50000, 2, 10),
                          Record(0x5DB8D822, 80, 50001, 1, 20),
                          Record6("2001:db8::1:0:0:2", 443, 50002, 2, 30)};
    TIpAddress named;
    ::inet_pton(AF_INET6, "2001:db8::1", named.Bytes.data());
    TIpAddress local;
    ::inet_pton(AF_INET6, "2001:db8::5", local.Bytes.data());
    THostNames::TOptions options;
    // Answers for one remote and for the local address, so both ends of a row are seen to get
    // names. The values are captured by copy and stay valid wherever the resolver runs.
    options.Resolver = [named, local](const TIpAddress& ip) {
        return ip == named   ? QStringLiteral("six.example")
               : ip == local ? QStringLiteral("me.example")
                             : QString();
    };
    THostNames names(options);
    TfrmConnections& w = Open(&names);
    w.resize(600, 400);
    w.show();
    ASSERT_EQ(w.lvCons->model()->rowCount(), 3);
    EXPECT_EQ(Cell(0, 0), QStringLiteral("2001:db8::1"));
    EXPECT_EQ(Cell(0, 1), QStringLiteral("443 (https)"));
    EXPECT_EQ(Cell(2, 0), QStringLiteral("2001:db8::1:0:0:2"));
    // The local address is not among the six columns, so it is read from the row data behind the
    // model.
    EXPECT_EQ(w.Model().Rows().Row(0).Texts[ctLocal], QStringLiteral("2001:db8::5"));

    // The answers carry no address; the window knows which one it asked for.
    w.TimerDNSTimer();
    // Waits for both names, as the answers need not arrive together. Row 2 gets the name for its
    // local end only.
    ASSERT_TRUE(zetox::test::Eventually([&] {
        QCoreApplication::processEvents();
        return Cell(0, 0) == QStringLiteral("six.example (2001:db8::1)") &&
               w.Model().Rows().Row(2).Texts[ctLocal] == QStringLiteral("me.example (2001:db8::5)");
    }));
    EXPECT_EQ(Cell(2, 0), QStringLiteral("2001:db8::1:0:0:2")) << "another address, no name";
    EXPECT_EQ(w.Model().Rows().Row(1).Texts[ctLocal], QStringLiteral("10.0.0.5"));

    Select(0);
    w.PreparePopup();
    w.miCopyIPClick();
    // The cell now reads "six.example (2001:db8::1)", yet the address is copied without the name
    // and the name without the address.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("2001:db8::1"));
    w.miCopyDNSClick();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("six.example"));
    Select(2);
    w.miCopyIPClick();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("2001:db8::1:0:0:2"));

    // Sorted by host, IPv6 and IPv4 rows order by their texts; by local port as numbers.
    w.lvCons->sortByColumn(0, Qt::AscendingOrder);
    // The texts compare by their first differing character: "2" before "9" before "s". The row
    // with the name goes last although its address begins with 2001, because the name leads its
    // text.
    EXPECT_EQ(Cell(0, 0), QStringLiteral("2001:db8::1:0:0:2"));
    EXPECT_EQ(Cell(1, 0), QStringLiteral("93.184.216.34"));
    EXPECT_EQ(Cell(2, 0), QStringLiteral("six.example (2001:db8::1)"));
    w.lvCons->sortByColumn(2, Qt::DescendingOrder);
    EXPECT_EQ(Cell(0, 2), QStringLiteral("50002"));
    EXPECT_EQ(Cell(2, 2), QStringLiteral("50000"));
    Window.reset();
}

// Without driver mode the connection waiting in the scripted daemon must not show up. The timer
// stands still, and calling its handler by hand changes nothing either.
TEST_F(ConnectionsWindowTest, StandardModeListsNothingAndNeverRefreshes) {
    ASSERT_NE(Create(false, &Driver), nullptr);
    Driver.Connections = {Record(0x5DB8D822, 80, 50000, 1, 0)};
    TfrmConnections& w = Open();
    EXPECT_EQ(w.lvCons->model()->rowCount(), 0);
    EXPECT_FALSE(w.Timer->isActive());
    w.TimerTimer();
    EXPECT_EQ(w.lvCons->model()->rowCount(), 0);
}

TEST_F(ConnectionsWindowTest, SystemsThatCannotNameOwnersShowNoProcessPair) {
    ASSERT_NE(Create(true, &Driver), nullptr);
    Driver.Connections = {Record(0x5DB8D822, 80, 50000, 1, 0)};
    // Set before the window opens, since opening already refreshes once and builds the panel.
    SetOsProfile(TOsProfile::Win98());
    TfrmConnections& w = Open();
    w.show();
    EXPECT_FALSE(w.lblProcess->isVisible());
    EXPECT_FALSE(w.lblProcessCaption->isVisible());
    Select(0);
    w.DetailTimerTimer();
    EXPECT_EQ(w.lblService->text(), QStringLiteral("http"));
    // Empty, and not the "System" that the panel shows for an unowned connection on a system that
    // can name owners.
    EXPECT_EQ(w.lblProcess->text(), QString());
    EXPECT_EQ(w.Model().Rows().Row(0).Texts[ctProcess], QString());
    // Puts the Linux profile back so that later tests do not run with this one.
    SetOsProfile(TOsProfile::Linux());
}

// The picture of the window in the README: a browser's and a mail program's connections.
TEST_F(ConnectionsWindowTest, Picture) {
    // The creation times below are counted back from the real clock, so the engine's clock has to
    // agree with it for the ages to come out right.
    Time.SetNow(std::chrono::system_clock::now());
    ASSERT_NE(Create(true, &Driver), nullptr);
    const fs::path proc = Dir / "proc";
    fs::create_directories(proc / "4242");
    // The links stand in for /proc/<pid>/exe. A symlink may point to a path that does not exist,
    // so neither program has to be installed.
    fs::create_symlink("/usr/lib/firefox-esr/firefox-esr", proc / "4242/exe");
    fs::create_directories(proc / "5150");
    fs::create_symlink("/usr/bin/thunderbird", proc / "5150/exe");
    // Replaced before the window opens, so that the owners are looked up in the made-up tree and
    // not among the real processes.
    Manager->ProcessList = std::make_unique<TProcessList>(proc);
    struct TRow {
        uint32_t Remote;
        uint16_t Port, Local;
        uint8_t Service, Direction;
        uint64_t In, Out;
        int32_t Pid;
    };
    // The order matters: the pids are handed out by index further down. The last row has the other
    // direction and pid -1, so no program owns it.
    const TRow rows[] = {
        {0x5DB8D822, 443, 51234, 2, 2, 184320, 9120, 4242},
        {0x8EFA4A2E, 443, 51236, 2, 2, 2411724, 48200, 4242},
        {0x97650043, 80, 51240, 1, 2, 73422, 3310, 4242},
        {0x5DB8D822, 443, 51241, 2, 2, 5120, 2210, 4242},
        {0xC0A80102, 143, 40112, 10, 2, 1288490, 22100, 5150},
        {0xC0A80102, 25, 40118, 5, 2, 2100, 731200, 5150},
        {0xC0A8010A, 51820, 22, 255, 1, 38211, 412233, -1},
    };
    for (const TRow& r : rows) {
        TDriverConnection c = Record(r.Remote, r.Port, r.Local, r.Service, r.In);
        c.Record[conn_record::Direction] = r.Direction;
        for (int i = 0; i < 8; ++i)
            c.Record[conn_record::BytesOut + size_t(i)] = uint8_t(r.Out >> (8 * i));
        // Turns Unix milliseconds into 100 ns ticks counted from 1601; the constant is the span
        // from 1601 to 1970 in those ticks. The connection is 95 seconds old, which is 950,000,000
        // ticks.
        const uint64_t created =
            uint64_t(QDateTime::currentMSecsSinceEpoch() - 95000) * 10000 + 116444736000000000ull;
        for (int i = 0; i < 8; ++i)
            c.Record[conn_record::Created + size_t(i)] = uint8_t(created >> (8 * i));
        Driver.Connections.push_back(c);
    }
    THostNames::TOptions options;
    options.Resolver = [](const TIpAddress& ip) -> QString {
        const uint32_t a = ip.V4();
        switch (a) {
        case 0x5DB8D822:
            return QStringLiteral("www.example.org");
        case 0x8EFA4A2E:
            return QStringLiteral("video.example.net");
        case 0xC0A80102:
            return QStringLiteral("mail.home.lan");
        default:
            return QString();
        }
    };
    THostNames names(options);
    TfrmConnections& w = Open(&names);
    // The scripted records bring no owner, so the pids are written into the engine's list, which
    // the first refresh in Open has filled. Entry i must still be rows[i], and the refresh that
    // follows carries the pids to the window.
    for (int i = 0; i < Manager->ConnectionList->Count(); ++i)
        Manager->ConnectionList->Items(i).Pid = rows[i].Pid;
    w.TimerTimer();
    w.resize(640, 420);
    w.show();
    w.TimerDNSTimer();
    ASSERT_TRUE(zetox::test::Eventually([&] {
        QCoreApplication::processEvents();
        // Row 4 is the first connection to 192.168.1.2.
        return Cell(4, 0).startsWith(QStringLiteral("mail.home.lan"));
    }));
    Select(1);
    w.DetailTimerTimer();
    QCoreApplication::processEvents();
    const QImage picture = w.grab().toImage();
    EXPECT_GE(picture.width(), 530);
    // The picture is written to the build directory on each run, replacing the last one.
    EXPECT_TRUE(picture.save(QStringLiteral(SKV_BINARY_DIR "/connections.png")));
    Window.reset(); // before the name service it asks
}

// ---- against the real daemon --------------------------------------------------------------

// The peer's address and port (10.78.0.2, or fd00:78::2 for AF_INET6).
constexpr char kPeer6[] = "fd00:78::2";
// Fills in the address and returns its length for the family. The server binds to it and the
// client connects to it, so both ends always agree. sockaddr_storage has room for either family.
socklen_t PeerAddress(int family, uint16_t port, sockaddr_storage& at) {
    at = {};
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, kPeer6, &a->sin6_addr);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&at);
    *a = sockaddr_in{AF_INET, htons(port), {htonl(zetox::test::Ipv4("10.78.0.2"))}, {}};
    return sizeof *a;
}

// Listens on the peer's address at a port in the peer namespace and answers every connection
// once.
class TPeerServer {
public:
    // A socket stays in the network namespace it was created in. It is therefore made inside the
    // peer's namespace, while the thread can accept on it from outside. Listening starts before
    // the constructor returns, so a client may connect right after.
    TPeerServer(const Netns& peer, uint16_t port, int family = AF_INET) {
        FListen = peer.Enter([port, family] {
            zetox::test::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int one = 1;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_storage at;
            const socklen_t size = PeerAddress(family, port, at);
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), size);
            ::listen(fd.get(), 4);
            return fd;
        });
        FThread = std::thread([this] {
            // One connection is served per object. If accept fails, FClient is -1, recv fails on
            // it and the thread ends.
            FClient = ::accept(FListen.get(), nullptr, nullptr);
            char buf[256];
            // Waits for the client's line before answering, so each connection has carried bytes
            // both ways by the time the client reads the answer.
            if (::recv(FClient, buf, sizeof buf, 0) > 0)
                ::send(FClient, "+OK ready\r\n", 11, MSG_NOSIGNAL);
        });
    }
    ~TPeerServer() {
        ::shutdown(FListen.get(), SHUT_RDWR);
        // The shutdown before this wakes a thread still blocked in accept; without it the join
        // would hang when no client ever came. The client socket is closed after the join, when
        // the thread can no longer use it.
        FThread.join();
        if (FClient >= 0)
            ::close(FClient);
    }

private:
    zetox::test::Fd FListen;
    std::thread FThread;
    // Written by the thread and read by the destructor after the join, so it needs no lock.
    int FClient = -1;
};

// A child process that opens one connection to each port, says something on it, reads the
// answer and holds the connections until it is let go.
class TClientProcess {
public:
    // Two pipes tie the processes together: "out" brings the local ports back to the test, "hold"
    // keeps the child waiting. The constructor blocks until the child has all its connections open
    // or has ended.
    TClientProcess(const Netns& mon, std::vector<uint16_t> ports, int family = AF_INET) {
        int out[2], hold[2];
        if (::pipe(out) != 0 || ::pipe(hold) != 0)
            return;
        // The child works inside the namespace: Enter returns to the home one on leaving.
        Pid = mon.Enter([&] {
            const pid_t pid = ::fork();
            // Child never returns, so only the parent leaves this lambda and goes on with the
            // test.
            if (pid == 0)
                Child(ports, family, out, hold);
            return pid;
        });
        ::close(out[1]);
        ::close(hold[0]);
        FHold = hold[1];
        LocalPorts.resize(ports.size());
        const ssize_t want = ssize_t(ports.size() * sizeof(uint16_t));
        // Three ports make 6 bytes, written by the child in one go. The parent has closed its own
        // write end, so a child that dies early gives end of file here and not an endless wait.
        // The list is then left empty, which the tests check by its size.
        if (::read(out[0], LocalPorts.data(), size_t(want)) != want)
            LocalPorts.clear();
        ::close(out[0]);
    }

private:
    // Runs in the forked copy of the test program and leaves through _exit, so that no destructors
    // or exit handlers of the test run twice. It closes its copy of the write end of "hold";
    // otherwise it would keep its own wait from ever ending.
    [[noreturn]] static void Child(const std::vector<uint16_t>& ports, int family, int out[2],
                                   int hold[2]) {
        ::close(out[0]);
        ::close(hold[1]);
        std::vector<uint16_t> locals;
        for (uint16_t port : ports) {
            // The descriptor is left open on purpose: the connection has to stay established until
            // the process ends.
            const int fd = ::socket(family, SOCK_STREAM, 0);
            sockaddr_storage to;
            const socklen_t size = PeerAddress(family, port, to);
            // Nothing has been written to "out" at this point, so the parent sees end of file and
            // clears its ports.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0)
                ::_exit(1);
            ::send(fd, "HELO skyvane\r\n", 14, MSG_NOSIGNAL);
            char buf[64];
            (void)!::recv(fd, buf, sizeof buf, 0);
            sockaddr_in6 me{}; // the port sits at the same offset in both families
            socklen_t n = sizeof me;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &n);
            // Kept in host byte order, as the test compares it with the number shown in the
            // window.
            locals.push_back(ntohs(me.sin6_port));
        }
        (void)!::write(out[1], locals.data(), locals.size() * sizeof(uint16_t));
        // No byte is ever sent. The read returns when the parent closes its end, or when the
        // parent dies.
        char c;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }

public:
    // Closing the pipe lets the child go and waitpid then collects it. The other way round the
    // wait would never end.
    ~TClientProcess() {
        if (FHold >= 0)
            ::close(FHold);
        if (Pid > 0)
            ::waitpid(Pid, nullptr, 0);
    }

    // Stays -1 when the pipes could not be made; the tests check it before they use the ports.
    pid_t Pid = -1;
    // In the order of the ports passed in, so index 0 belongs to the first of them. Empty after a
    // failure.
    std::vector<uint16_t> LocalPorts;

private:
    int FHold = -1;
};

// The same window over the real capture daemon. The rig gives a monitored namespace and a peer
// namespace; where it cannot start, it supplies a reason and the test is skipped.
class ConnectionsDaemonTest : public ConnectionsWindowTest {
protected:
    void SetUp() override {
        ConnectionsWindowTest::SetUp();
        std::string skip;
        Rig.Start(skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    void TearDown() override {
        // From the user to the used: the window works on the manager, the manager on the client,
        // and the client on the daemon's socket. This also runs after a skipped SetUp, where the
        // pointers are still empty and the resets do nothing.
        Window.reset();
        Manager.reset();
        Client.reset();
        Rig.Stop();
        ConnectionsWindowTest::TearDown();
    }

    TDaemonRig Rig;
    // Owned here; the manager gets a bare pointer, so it must be gone before the client is.
    std::unique_ptr<TDriverClient> Client;
};

TEST_F(ConnectionsDaemonTest, ThreeConnectionsOfAKnownProcessAreListedWithPortsServiceAndOwner) {
    TDriverClientOptions options;
    options.SocketPath = Rig.Daemon->ControlPath();
    Client = std::make_unique<TDriverClient>(options);
    ASSERT_TRUE(Create(true, Client.get()));
    ASSERT_TRUE(Manager->DriverMode) << Rig.Daemon->Log();

    // Declared before the client so that the ports are listening when it connects. Destruction
    // runs backwards: the client's process ends first and the servers follow.
    TPeerServer web(*Rig.Peer, 80), mail(*Rig.Peer, 110), send(*Rig.Peer, 25);
    TClientProcess client(*Rig.Mon, {80, 110, 25});
    ASSERT_GT(client.Pid, 0);
    ASSERT_EQ(client.LocalPorts.size(), 3u);

    // The window reads sockets where the daemon captures: in the monitored namespace.
    Rig.Mon->Enter([&] { Open(); });
    struct TWant {
        QString Port, Service;
        uint16_t Local;
    };
    const TWant want[] = {
        {QStringLiteral("80 (http)"), QStringLiteral("http"), client.LocalPorts[0]},
        {QStringLiteral("110 (pop3)"), QStringLiteral("pop3"), client.LocalPorts[1]},
        {QStringLiteral("25 (smtp)"), QStringLiteral("smtp"), client.LocalPorts[2]}};
    // The client is a fork without exec, so its program is the test binary itself.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // Finds the row by local port, which tells these connections apart, and returns its index in
    // the row data, or -1.
    auto find = [&](const TWant& w) -> int {
        const TConnectionRows& rows = Window->Model().Rows();
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.Row(i).Texts[ctLocalPort] == QString::number(w.Local))
                return i;
        return -1;
    };
    // A row may be there before its service or owner is known, so the refresh is repeated until
    // all three rows are complete.
    const bool listed = zetox::test::Eventually([&] {
        Rig.Mon->Enter([&] { Window->TimerTimer(); });
        for (const TWant& w : want) {
            const int i = find(w);
            if (i < 0 || Window->Model().Rows().Row(i).Texts[ctService] != w.Service ||
                Window->Model().Rows().Row(i).Info.Pid != client.Pid)
                return false;
        }
        return true;
    });
    std::vector<TDriverConnection> direct;
    // Asks the daemon past the window. The result serves the failure message only: it tells
    // whether the rows were missing at the daemon or got lost on the way to the list.
    const bool read = Client->GetConnectionList(direct);
    ASSERT_TRUE(listed) << "rows: " << Window->Model().Rows().Count() << " read " << read << " "
                        << direct.size() << " list "
                        << (Manager->ConnectionList ? Manager->ConnectionList->Count() : -1) << "\n"
                        << Rig.Daemon->Log();
    EXPECT_EQ(Window->Model().Rows().Count(), 3);
    for (const TWant& w : want) {
        const TConnectionRow& r = Window->Model().Rows().Row(find(w));
        SCOPED_TRACE(w.Port.toStdString());
        EXPECT_EQ(r.Caption, QStringLiteral("10.78.0.2"));
        EXPECT_EQ(r.Texts[ctPort], w.Port);
        EXPECT_EQ(r.Texts[ctState], QStringLiteral("Established"));
        EXPECT_EQ(r.Texts[ctLocal], QStringLiteral("10.78.0.1"));
        EXPECT_EQ(r.Texts[ctAdapter], QStringLiteral("m0"));
        EXPECT_EQ(r.Texts[ctPath].toStdString(), exe);
        EXPECT_EQ(r.StateImage, siOutgoing);
    }
    // The details panel names the program.
    Select(Window->Model().ModelRowOf(find(want[0])));
    Window->DetailTimerTimer();
    EXPECT_EQ(Window->lblProcess->text().toStdString(), exe);
}

TEST_F(ConnectionsDaemonTest, AnIpv6ConnectionIsListedWithItsPortsServiceAdapterAndOwner) {
    // The rig's namespaces start without IPv6; fd00:78::1 on m0, fd00:78::2 on p0, usable at
    // once (no duplicate detection).
    for (auto [ns, device] : {std::pair{Rig.Mon.get(), "m0"}, std::pair{Rig.Peer.get(), "p0"}})
        ns->Enter([device] {
            for (const std::string key : {"all", device})
                std::ofstream("/proc/sys/net/ipv6/conf/" + key + "/disable_ipv6") << "0";
        });
    ASSERT_TRUE(Rig.Mon->Ip({"addr", "add", "fd00:78::1/64", "dev", "m0", "nodad"}));
    ASSERT_TRUE(Rig.Peer->Ip({"addr", "add", "fd00:78::2/64", "dev", "p0", "nodad"}));
    TDriverClientOptions options;
    options.SocketPath = Rig.Daemon->ControlPath();
    Client = std::make_unique<TDriverClient>(options);
    ASSERT_TRUE(Create(true, Client.get()));
    ASSERT_TRUE(Manager->DriverMode) << Rig.Daemon->Log();

    // One IPv4 connection beside the IPv6 ones: both streams are read in one refresh.
    TPeerServer web(*Rig.Peer, 80, AF_INET6), mail(*Rig.Peer, 110, AF_INET6), web4(*Rig.Peer, 80);
    TClientProcess client(*Rig.Mon, {80, 110}, AF_INET6);
    // This child also inherits the write end of the first client's "hold" pipe, so the first child
    // cannot see end of file until this one has exited. Declaring it second makes it the first to
    // be destroyed, which keeps the first client's wait from hanging.
    TClientProcess client4(*Rig.Mon, {80});
    ASSERT_GT(client.Pid, 0);
    ASSERT_EQ(client.LocalPorts.size(), 2u);
    ASSERT_EQ(client4.LocalPorts.size(), 1u);

    Rig.Mon->Enter([&] { Open(); });
    // The port alone is not enough here: an IPv4 and an IPv6 socket may be given the same local
    // port. The remote address in the caption tells them apart.
    auto find = [&](uint16_t local, const QString& caption) -> int {
        const TConnectionRows& rows = Window->Model().Rows();
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.Row(i).Texts[ctLocalPort] == QString::number(local) &&
                rows.Row(i).Caption == caption)
                return i;
        return -1;
    };
    struct TWant {
        QString Port, Service;
        uint16_t Local;
    };
    const TWant want[] = {
        {QStringLiteral("80 (http)"), QStringLiteral("http"), client.LocalPorts[0]},
        {QStringLiteral("110 (pop3)"), QStringLiteral("pop3"), client.LocalPorts[1]}};
    const QString peer6 = QString::fromLatin1(kPeer6);
    const bool listed = zetox::test::Eventually([&] {
        Rig.Mon->Enter([&] { Window->TimerTimer(); });
        for (const TWant& w : want) {
            const int i = find(w.Local, peer6);
            if (i < 0 || Window->Model().Rows().Row(i).Texts[ctService] != w.Service ||
                Window->Model().Rows().Row(i).Info.Pid != client.Pid)
                return false;
        }
        // Checked in the same pass as the IPv6 rows, so one refresh has to show both families
        // complete.
        const int v4 = find(client4.LocalPorts[0], QStringLiteral("10.78.0.2"));
        return v4 >= 0 && Window->Model().Rows().Row(v4).Info.Pid == client4.Pid;
    });
    ASSERT_TRUE(listed) << "rows: " << Window->Model().Rows().Count() << "\n" << Rig.Daemon->Log();
    EXPECT_EQ(Window->Model().Rows().Count(), 3);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    for (const TWant& w : want) {
        SCOPED_TRACE(w.Port.toStdString());
        const TConnectionRow& r = Window->Model().Rows().Row(find(w.Local, peer6));
        EXPECT_TRUE(r.Info.Socket.Ip6);
        EXPECT_EQ(r.Texts[ctPort], w.Port);
        EXPECT_EQ(r.Texts[ctState], QStringLiteral("Established"));
        EXPECT_EQ(r.Texts[ctLocal], QStringLiteral("fd00:78::1"));
        EXPECT_EQ(r.Texts[ctAdapter], QStringLiteral("m0"));
        EXPECT_EQ(r.Texts[ctPath].toStdString(), exe);
        EXPECT_EQ(r.StateImage, siOutgoing);
        // The client's line and the server's answer have both passed before the ports were
        // reported, so neither counter may be 0.
        EXPECT_GT(r.Info.View().BytesIn(), 0u);
        EXPECT_GT(r.Info.View().BytesOut(), 0u);
    }
    Select(Window->Model().ModelRowOf(find(want[0].Local, peer6)));
    Window->DetailTimerTimer();
    EXPECT_EQ(Window->lblProcess->text().toStdString(), exe);
    Window->PreparePopup();
    Window->miCopyIPClick();
    EXPECT_EQ(QApplication::clipboard()->text(), peer6);
}

} // namespace
} // namespace skv::test
