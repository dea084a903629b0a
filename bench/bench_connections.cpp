// The connections window's list: 10,000 connections turned into rows (records decoded,
// owners found through the socket table and a proc tree of 100 processes holding 100 sockets
// each, every text made), and a refresh in which 100 of them changed. Name look-ups are left
// out: the cache answers nothing.
#include "program/display/ConnectionRows.h"
#include "program/engine/ConnectionList.h"
#include "program/engine/ProcessList.h"
#include "program/engine/SocketOwners.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/StringTable.h"

#include <QCoreApplication>
#include <QDateTime>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace skv;

constexpr int kConnections = 10000;
constexpr int kProcesses = 100;
constexpr int kChanged = 100;
constexpr uint64_t kFirstInode = 100000;
constexpr uint32_t kLocal = 0x0A000005;

// Only 2,000 distinct addresses occur, so five connections share each one: i = 0, 2000, 4000, 6000
// and 8000 all get 0x5D000001.
uint32_t RemoteOf(int i) {
    return 0x5D000000u + uint32_t(i % 2000) * 7 + 1;
}
// The local port is what keeps the connections apart. It runs from 20000 to 29999, which still
// fits 16 bits; kConnections above 45,536 would wrap and repeat ports.
uint16_t LocalPortOf(int i) {
    return uint16_t(20000 + i);
}
uint16_t RemotePortOf(int i) {
    static constexpr uint16_t ports[] = {80, 443, 25, 110, 143, 22, 8080, 993};
    return ports[i % 8];
}

class TMemoryTable : public TSocketTable {
public:
    std::vector<TSocketRow> Rows;
    // Hands out a copy of the stored rows in place of a read from the kernel, so owner look-ups
    // cost the same from run to run.
    bool Read(std::vector<TSocketRow>& rows) override {
        rows = Rows;
        return true;
    }
};

// The scene: records, the socket table, and a proc tree on disk.
struct TScene {
    TScene() {
        StringTable().FillBuiltInIfEmpty();
        Root = fs::temp_directory_path() / ("skv-bench-proc-" + std::to_string(::getpid()));
        // Clears a tree left by an earlier run with the same process id; create_symlink throws
        // when the link already exists.
        fs::remove_all(Root);
        for (int p = 0; p < kProcesses; ++p) {
            const fs::path dir = Root / std::to_string(1000 + p);
            fs::create_directories(dir / "fd");
            fs::create_symlink("/usr/bin/env", dir / "exe");
        }
        // Created over the last three hours: most connections a window lists are today's.
        const uint64_t created =
            uint64_t(QDateTime::currentMSecsSinceEpoch() - 3 * 3600 * 1000) * 10000 +
            116444736000000000ull;
        for (int i = 0; i < kConnections; ++i) {
            TDriverConnection c;
            // The first 5,000 connections go to adapter 1 and the rest to adapter 2, the two ids
            // that AdapterName in TWindowLists tells apart.
            c.AdapterId = 1 + uint32_t(i / 5000);
            // Writes the low byte first, so port 443 (0x01BB) in four bytes becomes BB 01 00 00.
            auto put = [&](size_t at, uint64_t v, int bytes) {
                for (int b = 0; b < bytes; ++b)
                    c.Record[at + size_t(b)] = uint8_t(v >> (8 * b));
            };
            put(conn_record::RemoteAddr, RemoteOf(i), 4);
            put(conn_record::LocalAddr, kLocal, 4);
            put(conn_record::RemotePort, RemotePortOf(i), 4);
            put(conn_record::LocalPort, LocalPortOf(i), 4);
            c.Record[conn_record::State] = uint8_t(1 + i % 8);
            c.Record[conn_record::Service] = uint8_t(i % 13);
            c.Record[conn_record::Direction] = uint8_t(1 + i % 2);
            put(conn_record::BytesIn, uint64_t(i) * 7919, 8);
            put(conn_record::BytesOut, uint64_t(i) * 104729, 8);
            // Times count 100 ns units from 1601. The last record lies 9,999 s after the first,
            // about 13 minutes before the scene was made, so none is in the future.
            put(conn_record::Created, created + uint64_t(i) * 10000000ull, 8); // 1 s apart
            Records.push_back(c);
            const uint64_t inode = kFirstInode + uint64_t(i);
            // The row repeats the record's addresses and ports, because they are what ties a
            // connection to its inode.
            Table.Rows.push_back(
                {kLocal, LocalPortOf(i), RemoteOf(i), RemotePortOf(i), inode, 1000, false, {}, {}});
            // The link text names the inode as /proc does, and its target need not exist.
            // Connection 1234 has inode 101234 and becomes 1034/fd/15; process and descriptor
            // together are unique, so no link is made twice.
            fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                               Root / std::to_string(1000 + i % kProcesses) / "fd" /
                                   std::to_string(3 + i / kProcesses));
        }
    }
    ~TScene() { fs::remove_all(Root); }

    fs::path Root;
    std::vector<TDriverConnection> Records;
    TMemoryTable Table;
};

// One scene serves all the benchmarks here, so one that alters it must put it back. The tree on
// disk goes when the static is destroyed at exit.
TScene& Scene() {
    static TScene scene;
    return scene;
}

// Qt keeps referring to argc and argv for as long as the application lives, hence the statics.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "bench_connections";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

struct TWindowLists {
    explicit TWindowLists(TScene& scene)
        : Owners(scene.Root, std::make_unique<TMemoryTable>(scene.Table)), Processes(scene.Root),
          Model(TConnectionRowEnv{}) {
        TConnectionSources sources;
        // The scene is captured by reference: it must outlive the lists, and edits to its Records
        // show at the next Refresh. The socket table was copied in the constructor and does not
        // follow.
        sources.Read = [&scene](std::vector<TDriverConnection>& out) {
            out = scene.Records;
            return true;
        };
        sources.AdapterName = [](uint32_t id) {
            return id == 1 ? QStringLiteral("eth0") : QStringLiteral("wlan0");
        };
        sources.Owners = &Owners;
        List = std::make_unique<TConnectionList>(std::move(sources));
    }
    // One refresh of the window: processes, connections, rows.
    void Refresh(const QDateTime& now) {
        // Rebuild reads both lists, so they are brought up to date first.
        Processes.Refresh();
        List->Refresh();
        Model.Rebuild(List.get(), &Processes, now);
    }

    // List holds a pointer to Owners, so Owners is declared first and destroyed after it.
    TSocketOwners Owners;
    TProcessList Processes;
    std::unique_ptr<TConnectionList> List;
    TConnectionModel Model;
};

void BM_BuildTenThousand(benchmark::State& state) {
    App();
    TScene& scene = Scene();
    const QDateTime now = QDateTime::currentDateTime();
    for (auto _ : state) {
        auto lists = std::make_unique<TWindowLists>(scene);
        lists->Refresh(now);
        // Connection 0 belongs to process 1000, so the Pid shows that the owner look-up worked,
        // which the row count alone would not.
        if (lists->Model.rowCount() != kConnections || lists->List->Items(0).Pid != 1000)
            state.SkipWithError("the list is not complete");
        benchmark::DoNotOptimize(lists->Model.Rows().Row(kConnections - 1).Texts);
        // Freeing a whole list happens when the window closes, not while it is built.
        state.PauseTiming();
        lists.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_BuildTenThousand)->Unit(benchmark::kMillisecond);

void BM_UpdateHundredChanged(benchmark::State& state) {
    App();
    TScene& scene = Scene();
    // One fixed time for each refresh, so the passing clock cannot be a reason to remake a row.
    const QDateTime now = QDateTime::currentDateTime();
    TWindowLists lists(scene);
    // The full build happens here, outside the timing; the loop then measures refreshes of an
    // existing list.
    lists.Refresh(now);
    std::vector<TDriverConnection> saved = scene.Records;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (int k = 0; k < kChanged; ++k) {
            // The steps of 97 reach at most 9,603, below kConnections, so a round touches 100
            // different records. Round 1 takes 31, 128 and so on up to 9634.
            TDriverConnection& c = scene.Records[size_t((k * 97 + round * 31) % kConnections)];
            // The mask runs from 1 to 255 and is never zero, so the record differs from the last
            // refresh even where the state below comes out the same.
            c.Record[conn_record::BytesIn] ^= uint8_t(1 + round % 255);
            c.Record[conn_record::State] = uint8_t(4 + round % 4);
        }
        state.ResumeTiming();
        lists.Refresh(now);
        // Guards what is being measured: unchanged rows must be reused, or the time would be that
        // of a larger rebuild.
        if (lists.Model.Rows().FreshRows() > kChanged)
            state.SkipWithError("more rows were made afresh than changed");
    }
    // Later users of the shared scene get the original records back.
    scene.Records = saved;
}
BENCHMARK(BM_UpdateHundredChanged)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The part of building that only the kernel can answer: every descriptor link of the proc
// tree read once to find the socket inodes' processes.
void BM_SocketInodeScan(benchmark::State& state) {
    TScene& scene = Scene();
    for (auto _ : state) {
        auto owners = ScanSocketInodes(scene.Root);
        // Each inode is linked once, so a complete scan yields exactly one entry per connection.
        if (owners.size() != size_t(kConnections))
            state.SkipWithError("not every socket was found");
        benchmark::DoNotOptimize(owners);
    }
}
BENCHMARK(BM_SocketInodeScan)->Unit(benchmark::kMillisecond);

// The rows' largest part of their own: the received and sent texts of 10,000 rows.
void BM_ByteTexts(benchmark::State& state) {
    App();
    for (auto _ : state)
        for (int i = 0; i < 2 * kConnections; ++i) {
            // Two texts for each row, with sizes from 0 up to 19,999 * 104,729, about 2.09 billion
            // bytes.
            QString text = FormatBytes(buAuto, int64_t(i) * 104729);
            benchmark::DoNotOptimize(text);
        }
}
BENCHMARK(BM_ByteTexts)->Unit(benchmark::kMillisecond);

} // namespace
