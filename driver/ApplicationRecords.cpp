/*
 * Converts application traffic records to and from the little-endian answer of command 42, and
 * reduces a cgroup path to the key under which an application's cgroups are added up. The encoder
 * writes one page from a snapshot and a resume index; the decoder checks the sizes in the header
 * before reading a record, then walks records by the stride given there. Both rely on the same
 * fixed offsets, so a field moved in one must move in the other. Key derivation works on text
 * alone, and the order of its rules decides the result.
 */
#include "driver/ApplicationRecords.h"

#include "driver/CaptureTypes.h"
#include "driver/ControlRecords.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace skv::capture {
namespace {

uint64_t GetLe64(const uint8_t* p) {
    return uint64_t(GetLe32(p)) | (uint64_t(GetLe32(p + 4)) << 32);
}

// Stops at the first NUL or at the field's end, so a field filled to its last byte without a
// terminator is still read within bounds.
std::string FixedText(const uint8_t* p, std::size_t size) {
    std::size_t n = 0;
    while (n < size && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A text of exactly `size` bytes is already cut, because one byte stays reserved for the final
// NUL. With a 256-byte field, 255 bytes fit whole; a 300-byte path becomes "..." plus its last 252
// bytes, copied from offset 48. `size` must be at least 4, or `keep` would wrap around.
void PutText(uint8_t* p, std::size_t size, std::string_view text) {
    std::memset(p, 0, size);
    if (text.size() >= size) {
        // Keep the end of a long path: its last parts name the application.
        static constexpr std::string_view kCut = "...";
        const std::size_t keep = size - 1 - kCut.size();
        std::memcpy(p, kCut.data(), kCut.size());
        std::memcpy(p + kCut.size(), text.data() + text.size() - keep, keep);
        return;
    }
    std::memcpy(p, text.data(), text.size());
}

// Unlike a path, a command name loses its end: at most 15 bytes are copied, leaving the last one
// NUL.
void PutComm(uint8_t* p, std::string_view comm) {
    std::memset(p, 0, kApplicationCommSize);
    std::memcpy(p, comm.data(), std::min(comm.size(), kApplicationCommSize - 1));
}

// systemd escapes '-' and other bytes in unit names as \xHH.
std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist and be hexadecimal before std::stoi sees them, since it throws on
        // text it can't convert. An incomplete escape is copied through unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
            // Together with the loop's own increment this passes all four characters of the
            // escape.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool StartsWith(std::string_view s, std::string_view head) {
    return s.substr(0, head.size()) == head;
}

// Empty text is refused, so a bare "docker-" does not pass for a container.
bool AllHex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

bool AllAlnum(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
}

// Launchers that name themselves in app scopes (app-<launcher>-<id>-<random>.scope).
constexpr std::string_view kLaunchers[] = {"gnome", "kde",  "flatpak", "xfce", "xfce4",
                                           "lxqt",  "sway", "dbus",    "snap", "cosmic"};

} // namespace

std::vector<uint8_t> EncodeApplicationsPage(ApplicationSource source, uint32_t tracked,
                                            uint64_t daemonStart, uint64_t snapshotTime,
                                            std::span<const ApplicationEntry> all, uint32_t first,
                                            std::size_t outputLength) {
    if (outputLength < kApplicationsHeaderSize)
        return {};
    // Only whole records count: an output length of 1000 leaves 952 bytes after the header, room
    // for two records of 344.
    const std::size_t room = (outputLength - kApplicationsHeaderSize) / kApplicationRecordSize;
    // An index past the end is clamped, which yields a valid page with no records and a resume
    // index of 0.
    const std::size_t begin = std::min<std::size_t>(first, all.size());
    const std::size_t count = std::min(room, all.size() - begin);
    // Zero-filling supplies the status, the reserved bytes and the gap at record offset 84, none
    // of which is written below.
    std::vector<uint8_t> out(kApplicationsHeaderSize + count * kApplicationRecordSize, 0);
    uint8_t* h = out.data();
    PutLe16(h + 4, kApplicationsHeaderSize);
    PutLe16(h + 6, kApplicationRecordSize);
    PutLe32(h + 8, static_cast<uint32_t>(source));
    PutLe32(h + 12, tracked);
    PutLe32(h + 16, static_cast<uint32_t>(count));
    PutLe32(h + 20, begin + count < all.size() ? static_cast<uint32_t>(begin + count) : 0);
    PutLe64(h + 24, daemonStart);
    PutLe64(h + 32, snapshotTime);
    for (std::size_t i = 0; i < count; ++i) {
        const ApplicationEntry& e = all[begin + i];
        uint8_t* r = h + kApplicationsHeaderSize + i * kApplicationRecordSize;
        PutLe64(r + 0, e.cgroupId);
        PutLe64(r + 8, e.bytesIn);
        PutLe64(r + 16, e.bytesOut);
        PutLe64(r + 24, e.packetsIn);
        PutLe64(r + 32, e.packetsOut);
        PutLe64(r + 40, e.firstSeen);
        PutLe64(r + 48, e.lastActivity);
        PutLe32(r + 56, e.uid);
        PutLe32(r + 60, e.pid);
        PutComm(r + 64, e.comm);
        PutLe32(r + 80, e.flags);
        PutText(r + 88, kApplicationPathSize, e.path);
    }
    return out;
}

std::optional<ApplicationsPage> DecodeApplicationsPage(std::span<const uint8_t> answer) {
    if (answer.size() < kApplicationsHeaderSize)
        return std::nullopt;
    const uint8_t* h = answer.data();
    const std::size_t headerSize = GetLe16(h + 4);
    const std::size_t recordSize = GetLe16(h + 6);
    const uint32_t count = GetLe32(h + 16);
    // The order matters: the record size is known to be non-zero before the division, and the
    // header to fit before the subtraction. Dividing the remaining bytes, instead of multiplying
    // `count`, leaves nothing to overflow.
    if (GetLe32(h) != 0 || headerSize < kApplicationsHeaderSize ||
        recordSize < kApplicationRecordSize || headerSize > answer.size() ||
        count > (answer.size() - headerSize) / recordSize)
        return std::nullopt;
    ApplicationsPage page;
    const uint32_t source = GetLe32(h + 8);
    // An unknown source reads as None instead of rejecting the page, so its counters remain
    // usable.
    page.source = source <= 2 ? static_cast<ApplicationSource>(source) : ApplicationSource::None;
    page.tracked = GetLe32(h + 12);
    page.resume = GetLe32(h + 20);
    page.daemonStart = GetLe64(h + 24);
    page.snapshotTime = GetLe64(h + 32);
    page.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Stepping by the sender's record size skips fields appended to a longer record.
        const uint8_t* r = h + headerSize + std::size_t(i) * recordSize;
        ApplicationEntry e;
        e.cgroupId = GetLe64(r + 0);
        e.bytesIn = GetLe64(r + 8);
        e.bytesOut = GetLe64(r + 16);
        e.packetsIn = GetLe64(r + 24);
        e.packetsOut = GetLe64(r + 32);
        e.firstSeen = GetLe64(r + 40);
        e.lastActivity = GetLe64(r + 48);
        e.uid = GetLe32(r + 56);
        e.pid = GetLe32(r + 60);
        e.comm = FixedText(r + 64, kApplicationCommSize);
        e.flags = GetLe32(r + 80);
        e.path = FixedText(r + 88, kApplicationPathSize);
        page.entries.push_back(std::move(e));
    }
    return page;
}

std::string ApplicationKeyFromCgroup(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty())
        return "system";
    if (path == "other" && slash == std::string_view::npos)
        return "other";

    bool scope = false;
    if (EndsWith(last, ".scope")) {
        last.remove_suffix(6);
        // Remembered because the suffix is gone by now, and the later rules treat scopes and
        // services differently.
        scope = true;
    } else if (EndsWith(last, ".service")) {
        last.remove_suffix(8);
    } else if (EndsWith(last, ".slice")) {
        last.remove_suffix(6);
    }
    // Unescaping follows the splitting and suffix removal, so a decoded byte can't act as a path
    // separator or unit suffix. `name` owns the characters that `n` views, hence each return below
    // copies into a new string.
    std::string name = Unescape(last);
    std::string_view n = name;

    // Containers: the engine's prefix and the first 12 digits of the container's ID.
    for (auto [prefix, label] :
         {std::pair{"docker-", "docker-"}, std::pair{"libpod-", "podman-"},
          std::pair{"cri-containerd-", "containerd-"}, std::pair{"crio-", "crio-"}}) {
        std::string_view p = prefix;
        // The rest must be all hex digits, so a service called "docker-compose" keeps its own
        // name.
        if (StartsWith(n, p) && AllHex(n.substr(p.size())))
            return std::string(label) + std::string(n.substr(p.size(), 12));
    }
    // A service's instances (template@instance) add up under the template.
    if (const std::size_t at = n.find('@'); !scope && at != std::string_view::npos && at > 0)
        n = n.substr(0, at);
    // Services a D-Bus broker activates: dbus-:<bus>-<application ID>.
    if (StartsWith(n, "dbus-:")) {
        // The search starts after the six characters of "dbus-:", otherwise it would find the dash
        // inside that prefix. "dbus-:1.2-org.example.App" becomes "org.example.App".
        if (const std::size_t dash = n.find('-', 6); dash != std::string_view::npos)
            n.remove_prefix(dash + 1);
    }
    // For example, "app-gnome-firefox-4711.scope" loses "app-", then "-4711", then "gnome-", and
    // yields "firefox". A service keeps its last part, which may belong to its name.
    if (StartsWith(n, "app-")) {
        n.remove_prefix(4);
        // A scope's random part follows the last '-'.
        if (const std::size_t dash = n.rfind('-');
            scope && dash != std::string_view::npos && AllAlnum(n.substr(dash + 1)))
            n = n.substr(0, dash);
        for (std::string_view launcher : kLaunchers) {
            // Requiring a dash right after the launcher keeps "xfce" from matching
            // "xfce4-terminal", and the length test keeps a launcher with nothing behind it as the
            // name.
            if (StartsWith(n, launcher) && n.size() > launcher.size() + 1 &&
                n[launcher.size()] == '-') {
                n.remove_prefix(launcher.size() + 1);
                break;
            }
        }
        return n.empty() ? std::string("app") : std::string(n);
    }
    if (scope && StartsWith(n, "session-"))
        return "session";
    // run-u123.scope, a transient unit per run; other numbered scopes the same way.
    if (scope) {
        if (const std::size_t dash = n.rfind('-');
            dash != std::string_view::npos && dash > 0 &&
            std::all_of(n.begin() + dash + 1, n.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
            dash + 1 < n.size())
            n = n.substr(0, dash);
    }
    // Whatever no earlier rule claimed goes by its unescaped unit name:
    // "system.slice/cron.service" gives "cron".
    return std::string(n);
}

} // namespace skv::capture
