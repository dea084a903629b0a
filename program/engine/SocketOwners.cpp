#include "program/engine/SocketOwners.h"

#include "program/engine/ProcessList.h"
#include "program/platform/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace skv {

namespace {

constexpr uint32_t kMappedPrefix = 0x0000FFFF; // ::ffff:a.b.c.d, third word in host order
constexpr int kReplyTimeoutMs = 2000;

// An IPv6 address (four words in network order) as an IPv4 number, when it is v4-mapped.
bool Unmap(const uint32_t w[4], uint32_t& v4) {
    if (w[0] != 0 || w[1] != 0 || ntohl(w[2]) != kMappedPrefix)
        return false;
    v4 = ntohl(w[3]);
    return true;
}

// One dump of one family; false when netlink refuses or the dump ends in an error.
bool DumpFamily(int fd, uint8_t family, std::vector<TSocketRow>& rows) {
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } req{};
    req.Header.nlmsg_len = sizeof req;
    req.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.Header.nlmsg_seq = family;
    req.Request.sdiag_family = family;
    req.Request.sdiag_protocol = IPPROTO_TCP;
    req.Request.idiag_states = ~0u;
    if (::send(fd, &req, sizeof req, 0) != ssize_t(sizeof req))
        return false;
    alignas(nlmsghdr) static thread_local char buffer[32768];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        int left = int(n);
        // NLMSG_OK compares with the unsigned message length; NLMSG_NEXT may take left below
        // zero after a last message that is not padded, which ends the walk here.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer);
             left > 0 && NLMSG_OK(h, static_cast<unsigned>(left)); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            TSocketRow row;
            if (m->idiag_family == AF_INET) {
                row.LocalAddr = ntohl(m->id.idiag_src[0]);
                row.RemoteAddr = ntohl(m->id.idiag_dst[0]);
            } else if (!Unmap(m->id.idiag_src, row.LocalAddr) ||
                       !Unmap(m->id.idiag_dst, row.RemoteAddr)) {
                row.V6 = true;
                row.Local6 = TIpAddress::FromV6(reinterpret_cast<const uint8_t*>(m->id.idiag_src));
                row.Remote6 = TIpAddress::FromV6(reinterpret_cast<const uint8_t*>(m->id.idiag_dst));
            }
            row.LocalPort = ntohs(m->id.idiag_sport);
            row.RemotePort = ntohs(m->id.idiag_dport);
            row.Inode = m->idiag_inode;
            row.Uid = m->idiag_uid;
            rows.push_back(row);
        }
    }
}

bool ReadTextTable(const std::filesystem::path& file, bool v6, std::vector<TSocketRow>& rows) {
    FILE* f = std::fopen(file.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        TSocketRow row;
        if (ParseProcNetLine(line, v6, row))
            rows.push_back(row);
    }
    std::fclose(f);
    return true;
}

constexpr size_t kMaxScanWorkers = 4;
constexpr size_t kPidsPerWorker = 16; // fewer folders are not worth a thread
constexpr size_t kDirentBuffer = 16384;
constexpr char kSocketPrefix[] = "socket:[";
constexpr size_t kSocketPrefixLength = sizeof kSocketPrefix - 1;

// The socket inodes among one process's descriptor links. A folder that cannot be opened
// (the process ended meanwhile, or belongs to another user) adds nothing.
void ScanPidLinks(int rootFd, const TInodeScan::TPidName& pid, std::vector<char>& buffer,
                  std::vector<TInodeScan::TInodePid>& out) {
    char path[sizeof pid.Name + 4];
    std::snprintf(path, sizeof path, "%s/fd", pid.Name);
    const int dirFd = ::openat(rootFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    TFd dir(dirFd);
    for (;;) {
        const ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.' || (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN))
                continue;
            char target[64];
            const ssize_t length = ::readlinkat(dirFd, e->d_name, target, sizeof target);
            if (length <= ssize_t(kSocketPrefixLength) || length >= ssize_t(sizeof target) ||
                std::memcmp(target, kSocketPrefix, kSocketPrefixLength) != 0)
                continue;
            uint64_t inode = 0;
            ssize_t i = kSocketPrefixLength;
            for (; i < length && target[i] >= '0' && target[i] <= '9'; ++i)
                inode = inode * 10 + uint64_t(target[i] - '0');
            if (i == ssize_t(kSocketPrefixLength))
                continue;
            out.push_back(TInodeScan::TInodePid{inode, pid.Pid});
        }
    }
}

} // namespace

bool TSockDiagTable::Read(std::vector<TSocketRow>& rows) {
    rows.clear();
    TFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.Get() < 0)
        return false;
    // A kernel that never answers must not hold up the caller.
    timeval tv{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!DumpFamily(fd.Get(), AF_INET, rows))
        return false;
    // Dual-stack sockets carry IPv4 connections as v4-mapped addresses; a kernel without IPv6
    // still answers for IPv4.
    std::vector<TSocketRow> v6;
    if (DumpFamily(fd.Get(), AF_INET6, v6))
        rows.insert(rows.end(), v6.begin(), v6.end());
    return true;
}

bool ParseProcNetLine(const char* line, bool v6, TSocketRow& row) {
    unsigned slot = 0, state = 0, uid = 0;
    char local[40] = {}, remote[40] = {};
    unsigned lport = 0, rport = 0;
    unsigned long long inode = 0;
    // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line,
                    " %u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u %*d %llu",
                    &slot, local, &lport, remote, &rport, &state, &uid, &inode) != 8)
        return false;
    if (lport > 0xFFFF || rport > 0xFFFF)
        return false;
    auto word = [](const char* hex, int index, uint32_t& out) {
        char part[9] = {};
        std::memcpy(part, hex + index * 8, 8);
        char* end = nullptr;
        out = uint32_t(std::strtoul(part, &end, 16));
        return end == part + 8;
    };
    // The text tables print each 32-bit word of an address as the kernel holds it, in the
    // machine's byte order.
    auto address = [&](const char* hex, uint32_t& out, TIpAddress& full) {
        if (!v6) {
            uint32_t w = 0;
            if (std::strlen(hex) != 8 || !word(hex, 0, w))
                return false;
            out = ntohl(w);
            return true;
        }
        uint32_t w[4];
        if (std::strlen(hex) != 32)
            return false;
        for (int i = 0; i < 4; ++i)
            if (!word(hex, i, w[i]))
                return false;
        std::memcpy(full.Bytes.data(), w, sizeof w);
        return true;
    };
    uint32_t localWords = 0, remoteWords = 0;
    if (!address(local, localWords, row.Local6) || !address(remote, remoteWords, row.Remote6))
        return false;
    if (!v6) {
        row.LocalAddr = localWords;
        row.RemoteAddr = remoteWords;
    } else {
        uint32_t lw[4], rw[4];
        std::memcpy(lw, row.Local6.Bytes.data(), sizeof lw);
        std::memcpy(rw, row.Remote6.Bytes.data(), sizeof rw);
        // A dual-stack socket's IPv4 connection reads as IPv4; any other is an IPv6 one.
        if (Unmap(lw, row.LocalAddr) && Unmap(rw, row.RemoteAddr)) {
            row.Local6 = row.Remote6 = TIpAddress{};
        } else {
            row.V6 = true;
            row.LocalAddr = row.RemoteAddr = 0;
        }
    }
    row.LocalPort = uint16_t(lport);
    row.RemotePort = uint16_t(rport);
    row.Uid = uid;
    row.Inode = inode;
    return true;
}

bool TProcNetTable::Read(std::vector<TSocketRow>& rows) {
    rows.clear();
    const bool v4 = ReadTextTable(FRoot / "net" / "tcp", false, rows);
    const bool v6 = ReadTextTable(FRoot / "net" / "tcp6", true, rows);
    return v4 || v6;
}

bool TSystemSocketTable::Read(std::vector<TSocketRow>& rows) {
    if (!FDiagRefused) {
        if (FDiag.Read(rows))
            return true;
        FDiagRefused = true;
    }
    return FText.Read(rows);
}

TInodeScan::TInodeScan(const std::filesystem::path& procRoot, size_t helpers) {
    const int rootFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return;
    FRoot = rootFd;
    {
        const int listFd = ::dup(rootFd);
        DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (!list) {
            if (listFd >= 0)
                ::close(listFd);
            return;
        }
        while (dirent* e = ::readdir(list)) {
            const size_t length = std::strlen(e->d_name);
            if (length >= sizeof(TPidName::Name) || !IsPidName(e->d_name))
                continue;
            TPidName p;
            p.Pid = int32_t(std::strtol(e->d_name, nullptr, 10));
            std::memcpy(p.Name, e->d_name, length + 1);
            FPids.push_back(p);
        }
        ::closedir(list);
    }
    // Reading the links costs a system call each and most of a scan's time: the folders are
    // shared out among a few workers, which take the next pid as they finish one.
    helpers = std::min(helpers, (FPids.size() + kPidsPerWorker - 1) / kPidsPerWorker);
    FFound.resize(helpers + 1);
    FThreads.reserve(helpers);
    try {
        for (size_t w = 1; w <= helpers; ++w)
            FThreads.emplace_back([this, w] { Work(FFound[w]); });
    } catch (const std::system_error&) {
        // No thread to spare: the pids not yet taken go to those already running.
    }
}

TInodeScan::~TInodeScan() {
    Cancel();
    for (std::thread& t : FThreads)
        t.join();
    if (FRoot >= 0)
        ::close(FRoot);
}

size_t TInodeScan::Helpers(size_t alongside) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(cores, kMaxScanWorkers);
    return workers > alongside ? workers - alongside : 0;
}

void TInodeScan::Cancel() {
    FCancel.store(true, std::memory_order_relaxed);
}

void TInodeScan::Work(std::vector<TInodePid>& out) {
    std::vector<char> buffer(kDirentBuffer);
    for (size_t i; (i = FNext.fetch_add(1, std::memory_order_relaxed)) < FPids.size();) {
        if (FCancel.load(std::memory_order_relaxed))
            return;
        ScanPidLinks(FRoot, FPids[i], buffer, out);
    }
}

std::unordered_map<uint64_t, int32_t> TInodeScan::Finish() {
    std::unordered_map<uint64_t, int32_t> owners;
    if (FFound.empty())
        return owners;
    // The waiting thread works along: it is already running where the scheduler put it.
    Work(FFound[0]);
    for (std::thread& t : FThreads)
        t.join();
    FThreads.clear();

    size_t total = 0;
    for (const auto& part : FFound)
        total += part.size();
    owners.reserve(total);
    // The lowest pid wins when several processes share a socket, whichever worker saw it.
    for (const auto& part : FFound)
        for (const TInodePid& f : part) {
            const auto [it, added] = owners.try_emplace(f.Inode, f.Pid);
            if (!added && f.Pid < it->second)
                it->second = f.Pid;
        }
    return owners;
}

std::unordered_map<uint64_t, int32_t> ScanSocketInodes(const std::filesystem::path& procRoot) {
    TInodeScan scan(procRoot, TInodeScan::Helpers(1));
    return scan.Finish();
}

namespace {

// The table's rows by (local port, remote address, remote port) key.
using TRowIndex = std::vector<std::pair<uint64_t, uint32_t>>;

void ReadTable(TSocketTable& table, std::vector<TSocketRow>& rows, TRowIndex& index,
               uint64_t (*key)(const TSocketRow&)) {
    if (!table.Read(rows))
        rows.clear();
    index.clear();
    index.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) {
        const TSocketRow& r = rows[i];
        index.emplace_back(key(r), i);
    }
    std::sort(index.begin(), index.end());
}

} // namespace

TSocketOwners::TSocketOwners(std::filesystem::path procRoot, std::unique_ptr<TSocketTable> table)
    : FRoot(std::move(procRoot)), FTable(std::move(table)) {
    if (!FTable)
        FTable = std::make_unique<TSystemSocketTable>(FRoot);
}

TSocketOwners::~TSocketOwners() {
    DropPrefetched();
}

void TSocketOwners::Invalidate() {
    DropPrefetched();
    FTableLoaded = FInodesLoaded = false;
    FRows.clear();
    FIndex.clear();
    FInodePid.clear();
}

void TSocketOwners::Prefetch() {
    if (FPrefetchedScan || FPrefetchedTable.valid() || (FTableLoaded && FInodesLoaded))
        return;
    if (!FTableLoaded) {
        try {
            FPrefetchedTable = std::async(std::launch::async, [this] {
                TLoadedTable loaded;
                ReadTable(*FTable, loaded.Rows, loaded.Index, &TSocketOwners::KeyOf);
                return loaded;
            });
            ++FTableReads;
        } catch (const std::system_error&) {
            // No thread to spare: FindPid reads it itself.
        }
    }
    if (!FInodesLoaded) {
        // Every worker runs meanwhile; the thread that asks for the answer works along.
        FPrefetchedScan = std::make_unique<TInodeScan>(FRoot, TInodeScan::Helpers(0));
        ++FInodeScans;
    }
}

void TSocketOwners::TakePrefetched() {
    if (FPrefetchedTable.valid()) {
        TLoadedTable loaded = FPrefetchedTable.get();
        FTableLoaded = true;
        FRows = std::move(loaded.Rows);
        FIndex = std::move(loaded.Index);
    }
    if (FPrefetchedScan) {
        FInodePid = FPrefetchedScan->Finish();
        FInodesLoaded = true;
        FPrefetchedScan.reset();
    }
}

void TSocketOwners::DropPrefetched() {
    if (FPrefetchedTable.valid())
        FPrefetchedTable.wait();
    FPrefetchedTable = {};
    if (FPrefetchedScan)
        FPrefetchedScan->Cancel();
    FPrefetchedScan.reset();
}

void TSocketOwners::LoadTable() {
    FTableLoaded = true;
    ++FTableReads;
    ReadTable(*FTable, FRows, FIndex, &TSocketOwners::KeyOf);
}

template <class TMatch> int32_t TSocketOwners::FindRow(uint64_t key, TMatch&& matches) {
    TakePrefetched();
    if (!FTableLoaded)
        LoadTable();
    auto it = std::lower_bound(FIndex.begin(), FIndex.end(), std::pair{key, uint32_t(0)});
    for (; it != FIndex.end() && it->first == key; ++it) {
        const TSocketRow& r = FRows[it->second];
        if (!matches(r))
            continue;
        // The first matching row decides, as the table walk would.
        if (r.Inode == 0)
            return -1;
        if (!FInodesLoaded) {
            FInodesLoaded = true;
            ++FInodeScans;
            FInodePid = ScanSocketInodes(FRoot);
        }
        const auto owner = FInodePid.find(r.Inode);
        return owner == FInodePid.end() ? -1 : owner->second;
    }
    return -1;
}

int32_t TSocketOwners::FindPid(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                               uint16_t remotePort) {
    constexpr uint32_t kLoopback = 0x7F000001;
    return FindRow(Key(localPort, remoteAddr, remotePort), [&](const TSocketRow& r) {
        return !r.V6 && r.RemoteAddr == remoteAddr &&
               (r.LocalAddr == localAddr || r.LocalAddr == kLoopback);
    });
}

int32_t TSocketOwners::FindPid6(const TIpAddress& localAddr, uint16_t localPort,
                                const TIpAddress& remoteAddr, uint16_t remotePort) {
    // A v4-mapped connection is an IPv4 one to the kernel's table.
    if (localAddr.IsV4() && remoteAddr.IsV4())
        return FindPid(localAddr.V4(), localPort, remoteAddr.V4(), remotePort);
    TIpAddress loopback;
    loopback.Bytes[15] = 1;
    return FindRow(Key6(localPort, remoteAddr, remotePort), [&](const TSocketRow& r) {
        return r.V6 && r.Remote6 == remoteAddr && (r.Local6 == localAddr || r.Local6 == loopback);
    });
}

} // namespace skv
