// Which process owns a TCP connection: the kernel's socket table (sock_diag, or the text
// tables under <proc>/net) gives each socket's inode and uid, the descriptor links under
// <proc>/<pid>/fd give the process that holds that inode. The proc root is a parameter so
// that tests can hand in a fixture tree.
#pragma once

#include "program/engine/IpAddress.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace skv {

// One TCP socket of the kernel's table. IPv4 addresses (and IPv6 sockets' v4-mapped ones)
// are IPv4 numbers in host order (a.b.c.d = a << 24 | ...); an IPv6 connection's addresses
// are in Local6 and Remote6 (network order) with V6 set.
struct TSocketRow {
    uint32_t LocalAddr = 0;
    uint16_t LocalPort = 0;
    uint32_t RemoteAddr = 0;
    uint16_t RemotePort = 0;
    uint64_t Inode = 0; // 0: no owner any more (time-wait, orphaned)
    uint32_t Uid = 0;
    bool V6 = false;
    TIpAddress Local6;
    TIpAddress Remote6;
};

class TSocketTable {
public:
    virtual ~TSocketTable() = default;
    // The whole table in kernel order; false when it cannot be read.
    virtual bool Read(std::vector<TSocketRow>& rows) = 0;
};

// NETLINK_SOCK_DIAG dumps of AF_INET and AF_INET6 TCP sockets in every state.
class TSockDiagTable final : public TSocketTable {
public:
    bool Read(std::vector<TSocketRow>& rows) override;
};

// <proc>/net/tcp and <proc>/net/tcp6.
class TProcNetTable final : public TSocketTable {
public:
    explicit TProcNetTable(std::filesystem::path procRoot) : FRoot(std::move(procRoot)) {}
    bool Read(std::vector<TSocketRow>& rows) override;

private:
    std::filesystem::path FRoot;
};

// sock_diag first; the text tables when netlink is refused.
class TSystemSocketTable final : public TSocketTable {
public:
    explicit TSystemSocketTable(std::filesystem::path procRoot) : FText(std::move(procRoot)) {}
    bool Read(std::vector<TSocketRow>& rows) override;

private:
    TSockDiagTable FDiag;
    TProcNetTable FText;
    bool FDiagRefused = false;
};

// One line of <proc>/net/tcp{,6}; false for the header and for lines that do not parse.
bool ParseProcNetLine(const char* line, bool v6, TSocketRow& row);

// The pid that holds a socket inode: every <proc>/<pid>/fd link "socket:[inode]" (lowest pid
// first when several share it). Descriptor folders that cannot be read are skipped: another
// user's process then has no owner here.
std::unordered_map<uint64_t, int32_t> ScanSocketInodes(const std::filesystem::path& procRoot);

// One such scan, shared out among helper threads that start at once; the thread that asks for
// the answer takes pids too until none is left.
class TInodeScan {
public:
    struct TPidName {
        int32_t Pid = 0;
        char Name[16] = {};
    };
    struct TInodePid {
        uint64_t Inode;
        int32_t Pid;
    };

    TInodeScan(const std::filesystem::path& procRoot, size_t helpers);
    ~TInodeScan();
    TInodeScan(const TInodeScan&) = delete;
    TInodeScan& operator=(const TInodeScan&) = delete;

    // How many helpers use the machine's cores alongside `alongside` other busy threads.
    static size_t Helpers(size_t alongside);
    // Inode to lowest pid; once only.
    std::unordered_map<uint64_t, int32_t> Finish();
    // Helpers stop after their current folder; Finish then answers part of the scan.
    void Cancel();

private:
    void Work(std::vector<TInodePid>& out);

    int FRoot = -1; // the proc root, open

    std::vector<TPidName> FPids;
    std::atomic<size_t> FNext{0};
    std::atomic<bool> FCancel{false};
    std::vector<std::vector<TInodePid>> FFound; // one per thread, the finishing one first
    std::vector<std::thread> FThreads;
};

class TSocketOwners {
public:
    explicit TSocketOwners(std::filesystem::path procRoot = "/proc",
                           std::unique_ptr<TSocketTable> table = nullptr);
    ~TSocketOwners();
    TSocketOwners(const TSocketOwners&) = delete;
    TSocketOwners& operator=(const TSocketOwners&) = delete;

    // The next FindPid reads the tables afresh (once per connection refresh).
    void Invalidate();
    // Starts reading the socket table and the descriptor links on a worker, for a caller
    // that knows owners will be asked for and has other work meanwhile; the next FindPid
    // takes the answer (waiting for the rest). Nothing when both are read already.
    void Prefetch();
    // The owning pid of the first socket whose local address equals `localAddr` (or is
    // 127.0.0.1) and whose ports and remote address equal the connection's; -1 when none is
    // found or its inode belongs to no readable process.
    int32_t FindPid(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                    uint16_t remotePort);
    // The same for an IPv6 connection: the local address equals `localAddr` or is ::1.
    int32_t FindPid6(const TIpAddress& localAddr, uint16_t localPort, const TIpAddress& remoteAddr,
                     uint16_t remotePort);
    // How often the socket table and the descriptor links were read (tests).
    int TableReads() const { return FTableReads; }
    int InodeScans() const { return FInodeScans; }

private:
    static uint64_t Key(uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort) {
        return uint64_t(localPort) << 48 | uint64_t(remotePort) << 32 | remoteAddr;
    }
    // An IPv6 row's key folds its remote address; the rows found are compared whole.
    static uint64_t Key6(uint16_t localPort, const TIpAddress& remoteAddr, uint16_t remotePort) {
        return Key(localPort, uint32_t(TIpAddressHash{}(remoteAddr)), remotePort);
    }
    static uint64_t KeyOf(const TSocketRow& r) {
        return r.V6 ? Key6(r.LocalPort, r.Remote6, r.RemotePort)
                    : Key(r.LocalPort, r.RemoteAddr, r.RemotePort);
    }
    // The owner of the first row from `it` on with `key` that `matches` accepts.
    template <class TMatch> int32_t FindRow(uint64_t key, TMatch&& matches);
    // What a prefetch read of the table.
    struct TLoadedTable {
        std::vector<TSocketRow> Rows;
        std::vector<std::pair<uint64_t, uint32_t>> Index;
    };
    void LoadTable();
    // Takes a prefetch's answer, waiting for it; nothing when none runs.
    void TakePrefetched();
    // Stops a running prefetch and drops its answer.
    void DropPrefetched();

    std::filesystem::path FRoot;
    std::unique_ptr<TSocketTable> FTable;
    bool FTableLoaded = false;
    bool FInodesLoaded = false;
    std::vector<TSocketRow> FRows;
    // (key of local port, remote address, remote port; row), sorted: the rows with one key
    // lie together in table order.
    std::vector<std::pair<uint64_t, uint32_t>> FIndex;
    std::unordered_map<uint64_t, int32_t> FInodePid;
    // While it runs, the worker alone uses FTable.
    std::future<TLoadedTable> FPrefetchedTable;
    std::unique_ptr<TInodeScan> FPrefetchedScan;
    int FTableReads = 0;
    int FInodeScans = 0;
};

} // namespace skv
