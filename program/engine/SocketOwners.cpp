#include "program/engine/SocketOwners.h"

#include <algorithm>
#include <arpa/inet.h>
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

class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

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
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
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
                // A real IPv6 connection: the capture daemon tracks IPv4 only.
                continue;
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

bool AllDigits(const char* s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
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
    auto address = [&](const char* hex, uint32_t& out) {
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
        return Unmap(w, out);
    };
    if (!address(local, row.LocalAddr) || !address(remote, row.RemoteAddr))
        return false;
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

std::unordered_map<uint64_t, int32_t> ScanSocketInodes(const std::filesystem::path& procRoot) {
    std::unordered_map<uint64_t, int32_t> owners;
    DIR* root = ::opendir(procRoot.c_str());
    if (!root)
        return owners;
    std::vector<int32_t> pids;
    while (dirent* e = ::readdir(root))
        if (AllDigits(e->d_name))
            pids.push_back(int32_t(std::strtol(e->d_name, nullptr, 10)));
    ::closedir(root);
    std::sort(pids.begin(), pids.end());
    static constexpr char kSocketPrefix[] = "socket:[";
    std::string fdDir;
    for (int32_t pid : pids) {
        fdDir = (procRoot / std::to_string(pid) / "fd").string();
        DIR* dir = ::opendir(fdDir.c_str());
        if (!dir)
            continue; // ended meanwhile, or another user's process
        const int dirFd = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            char target[64];
            const ssize_t n = ::readlinkat(dirFd, e->d_name, target, sizeof target - 1);
            if (n <= ssize_t(sizeof kSocketPrefix - 1))
                continue;
            target[n] = 0;
            if (std::strncmp(target, kSocketPrefix, sizeof kSocketPrefix - 1) != 0)
                continue;
            const uint64_t inode = std::strtoull(target + sizeof kSocketPrefix - 1, nullptr, 10);
            owners.emplace(inode, pid); // lowest pid first: pids are sorted
        }
        ::closedir(dir);
    }
    return owners;
}

TSocketOwners::TSocketOwners(std::filesystem::path procRoot, std::unique_ptr<TSocketTable> table)
    : FRoot(std::move(procRoot)), FTable(std::move(table)) {
    if (!FTable)
        FTable = std::make_unique<TSystemSocketTable>(FRoot);
}

void TSocketOwners::Invalidate() {
    FTableLoaded = FInodesLoaded = false;
    FRows.clear();
    FIndex.clear();
    FInodePid.clear();
}

void TSocketOwners::LoadTable() {
    FTableLoaded = true;
    ++FTableReads;
    if (!FTable->Read(FRows))
        FRows.clear();
    FIndex.reserve(FRows.size());
    for (uint32_t i = 0; i < FRows.size(); ++i) {
        const TSocketRow& r = FRows[i];
        FIndex.emplace_back(Key(r.LocalPort, r.RemoteAddr, r.RemotePort), i);
    }
    std::sort(FIndex.begin(), FIndex.end());
}

int32_t TSocketOwners::FindPid(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                               uint16_t remotePort) {
    if (!FTableLoaded)
        LoadTable();
    const uint64_t key = Key(localPort, remoteAddr, remotePort);
    auto it = std::lower_bound(FIndex.begin(), FIndex.end(), std::pair{key, uint32_t(0)});
    constexpr uint32_t kLoopback = 0x7F000001;
    for (; it != FIndex.end() && it->first == key; ++it) {
        const TSocketRow& r = FRows[it->second];
        if (r.LocalAddr != localAddr && r.LocalAddr != kLoopback)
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

} // namespace skv
