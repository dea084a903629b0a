/*
 * Tells whose unit file lies at the local layout's path and creates, redirects or removes the link
 * that enables the service. Ownership is judged by content: the file is compared with the texts
 * tarnbind renders for the local layout, the current one first and then the earlier ones. Both
 * link operations first read the old target, then register an undo step with the caller's
 * Transaction, so a later failure can put the link back. Links are made under a temporary name and
 * renamed, both for the change itself and for its undoing.
 */
#include "driver/install/UnitFiles.h"

#include "driver/install/ServiceLayout.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace skv::install {

namespace fs = std::filesystem;

namespace {

// The unit texts earlier versions of tarnbind wrote (in the package's form), so that an
// installation by one of them is still recognised as tarnbind's own. A new entry is added
// here whenever packaging/zetox.service changes.
constexpr std::string_view kEarlierUnitSources[] = {
    // 0.1.0
    R"unit([Unit]
Description=Skyvane capture daemon
Documentation=file:/usr/share/doc/skyvane/service.md

[Service]
Type=notify
ExecStart=/usr/sbin/zetoxd --foreground --control /run/zetox/control --group skyvane --machine-dir /var/lib/skyvane
User=zetox
Group=skyvane
AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN
CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
RuntimeDirectory=zetox
RuntimeDirectoryMode=0755
StateDirectory=skyvane
StateDirectoryMode=0755
Restart=on-failure

[Install]
WantedBy=multi-user.target
)unit",
    // 0.1.0, hardened, before traffic per application
    R"unit([Unit]
Description=Skyvane capture daemon
Documentation=file:/usr/share/doc/skyvane/service.md

[Service]
Type=notify
ExecStart=/usr/sbin/zetoxd --foreground --control /run/zetox/control --group skyvane --machine-dir /var/lib/skyvane
User=zetox
Group=skyvane
# Packet sockets and their rings need CAP_NET_RAW; the forced socket buffers CAP_NET_ADMIN.
AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN
CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN
NoNewPrivileges=yes
# The machine hive in /var/lib/skyvane is root's and only read here; the socket's folder is
# the one writable place.
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
PrivateMounts=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
# No ProcSubset=pid: the Wi-Fi level falls back to /proc/net/wireless.
ProtectProc=invisible
# Must stay open: the host's network (no PrivateNetwork), AF_PACKET for capture, AF_NETLINK
# for interfaces and nl80211, AF_INET for the wireless ioctl, AF_UNIX for the control socket
# and the readiness message.
RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_PACKET AF_INET
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
RemoveIPC=yes
UMask=0077
RuntimeDirectory=zetox
RuntimeDirectoryMode=0755
Restart=on-failure

[Install]
WantedBy=multi-user.target
)unit",
};

// Appended to the link's own path, so the temporary link lies in the same folder and the rename
// never crosses a file system.
constexpr const char* kNewSuffix = ".tarnbind-new";

// The error number is passed in by value, so the text describes the call that failed even if
// building the strings changes errno.
std::string Failed(const std::string& what, const fs::path& path, int error) {
    return "cannot " + what + " " + path.string() + ": " + std::strerror(error);
}

// The whole file, or none when it cannot be read as a regular file.
std::optional<std::string> RegularFileText(const fs::path& file) {
    struct stat st {};
    // lstat does not follow links, so a link to a regular file gives none as well.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open leaves the stream neither good nor at its end and gives none. An empty file
    // passes and gives an empty string.
    if (!in.good() && !in.eof())
        return std::nullopt;
    return text.str();
}

// Gives the target as stored in the link, without resolving it, so a link whose target no longer
// exists still has one. Anything but a link, or nothing at all, gives none.
std::optional<fs::path> LinkTarget(const fs::path& link) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec)))
        return std::nullopt;
    fs::path target = fs::read_symlink(link, ec);
    if (ec)
        return std::nullopt;
    return target;
}

// Makes the link under a temporary name and renames it into place.
bool MakeLink(const fs::path& link, const fs::path& target, std::string& error) {
    // A temporary link left by an interrupted run would make symlink() fail with EEXIST, so it is
    // removed first. The rename then replaces an existing link in one step: a reader finds either
    // the old target or the new one, never a gap.
    fs::path fresh = link;
    fresh += kNewSuffix;
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0) {
        error = Failed("create", fresh, errno);
        return false;
    }
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
        error = Failed("create", link, errno);
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

// Puts back the link as it was (or its absence) when the run is undone.
void RestoreOnUndo(Transaction& tx, const fs::path& link, std::optional<fs::path> target) {
    // Path and target are captured by value because the step may run after the calling function
    // has returned. No target means that there was no link before, so undoing deletes the new one.
    // A failure while undoing is not reported.
    tx.OnUndo([link, target] {
        if (!target) {
            ::unlink(link.c_str());
            return;
        }
        std::string ignored;
        MakeLink(link, *target, ignored);
    });
}

} // namespace

std::span<const std::string_view> EarlierUnitSources() {
    return kEarlierUnitSources;
}

UnitFileState ExamineLocalUnit(const fs::path& root) {
    const fs::path file = root / kLocalLayout.unit;
    struct stat st {};
    // Only ENOENT counts as missing. Any other failure, such as a denied search permission, yields
    // Foreign, so a path that cannot be examined is never taken for a free one.
    if (::lstat(file.c_str(), &st) != 0)
        return errno == ENOENT ? UnitFileState::Missing : UnitFileState::Foreign;
    if (S_ISLNK(st.st_mode))
        return LinkTarget(file) == fs::path("/dev/null") ? UnitFileState::Masked
                                                         : UnitFileState::Foreign;
    const auto text = RegularFileText(file);
    if (!text)
        return UnitFileState::Foreign;
    // The comparison is byte for byte, so a single edited character or an added newline already
    // makes the unit Foreign.
    if (*text == UnitTextFor(kLocalLayout))
        return UnitFileState::Ours;
    for (const std::string_view earlier : kEarlierUnitSources)
        if (*text == UnitTextFor(kLocalLayout, earlier))
            return UnitFileState::Earlier;
    return UnitFileState::Foreign;
}

// Only the last part of the target counts, so ../zetox.service and
// /lib/systemd/system/zetox.service both qualify, whether or not the unit exists there.
bool IsEnablingLink(const fs::path& link) {
    const auto target = LinkTarget(link);
    return target && *target != "/dev/null" && target->filename() == kUnitName;
}

bool PutEnablingLink(Transaction& tx, const fs::path& root, const fs::path& target, bool& changed,
                     std::string& error) {
    changed = false;
    const fs::path link = root / kWantsLink;
    struct stat st {};
    const bool present = ::lstat(link.c_str(), &st) == 0;
    if (present && !S_ISLNK(st.st_mode)) {
        error = "cannot replace " + link.string() + ": it is not a symbolic link";
        return false;
    }
    // Stays empty when there is no link yet, which the undo step reads as "delete the new one".
    const auto old = LinkTarget(link);
    if (present && !IsEnablingLink(link))
        return true; // someone else's link of that name (a mask in a wants folder): theirs
    if (present) {
        // Enabled already. Only a link tarnbind made for the other layout, whose unit is
        // gone, is pointed at the unit that serves now.
        std::error_code ec;
        // With the packaged unit as target, a link to /etc/systemd/system/zetox.service is
        // redirected once that file is gone. The stored target is absolute, so it is made relative
        // before joining; root / "/etc/..." would drop the root. symlink_status does not follow
        // links, so a mask at the unit path counts as present.
        const bool ownGone = (*old == fs::path("/") / kLocalLayout.unit ||
                              *old == fs::path("/") / kPackagedLayout.unit) &&
                             !fs::exists(fs::symlink_status(root / old->relative_path(), ec));
        if (*old == target || !ownGone)
            return true;
    }
    if (!MakeFolders(tx, link.parent_path(), 0755, error))
        return false;
    // Registered before the link is touched; if MakeLink then fails, undoing merely restores what
    // is still there.
    RestoreOnUndo(tx, link, old);
    if (!MakeLink(link, target, error))
        return false;
    changed = true;
    return true;
}

bool RemoveEnablingLink(Transaction& tx, const fs::path& root, bool& changed, std::string& error) {
    changed = false;
    const fs::path link = root / kWantsLink;
    if (!IsEnablingLink(link))
        return true;
    // The target must be read before the unlink, as nothing else records it. Here the undo step is
    // registered after the unlink, so a failed removal leaves nothing to undo.
    const auto old = LinkTarget(link);
    if (::unlink(link.c_str()) != 0) {
        error = Failed("remove", link, errno);
        return false;
    }
    RestoreOnUndo(tx, link, old);
    changed = true;
    return true;
}

} // namespace skv::install
