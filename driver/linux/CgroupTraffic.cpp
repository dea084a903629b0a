/*
 * Finds where cgroup v2 is mounted and, when built with libbpf, loads the counting programs,
 * attaches them to a cgroup for both directions and reads their map back as one sum per cgroup.
 * AttachCgroupCounter opens and loads the programs, seeds the entry for id 0 and only then
 * attaches, so the entry is attempted before any traffic is counted. The counter it returns owns
 * the programs and their links, and destroying it ends the counting. Without libbpf only the mount
 * lookup does any work.
 */
#include "driver/linux/CgroupTraffic.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#ifdef SKV_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "AppCounts.skel.h"
#pragma GCC diagnostic pop
#endif

namespace skv::zetox {

namespace {

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string UnescapeMountPath(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it; otherwise it is
        // copied as it stands. For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() &&
            s.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

} // namespace

std::optional<std::filesystem::path> FindCgroup2Mount(std::string_view mountinfo) {
    std::optional<std::filesystem::path> any;
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional...] - type source super
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        // The number of optional fields varies, so the type is found from the lone dash. In "36 35
        // 0:30 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" the dash is field 7 and the type
        // field 8, counting from 0.
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        // A dash at 5 or later also guarantees that f[3] and f[4], used below, exist; a line
        // without a dash fails the second test.
        if (dash < 5 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2")
            continue;
        std::filesystem::path point = UnescapeMountPath(f[4]);
        // A mount whose root is not "/" shows only part of the hierarchy, so it is kept as a
        // fallback while later lines are searched.
        if (f[3] == "/")
            return point;
        if (!any)
            any = point;
    }
    return any;
}

// /proc/self gives the mounts as this process sees them, in its own mount namespace. If the file
// cannot be read the text is empty and the answer is none.
std::optional<std::filesystem::path> FindCgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return FindCgroup2Mount(text.str());
}

#ifdef SKV_HAVE_BPF

namespace {

// The value layout of the programs' map (AppCounts.bpf.c).
struct MapCounts {
    // Lookups copy raw bytes into this struct, so the order and width of its fields must stay
    // equal to the program's.
    uint64_t bytesIn, bytesOut, packetsIn, packetsOut, firstNs, lastNs;
};

// Owns the skeleton from construction on, even if Attach fails halfway; the destructor then
// releases whichever link exists, as bpf_link__destroy accepts null. The links go before the
// skeleton whose programs they attach.
class KernelCgroupCounter final : public CgroupCounter {
public:
    explicit KernelCgroupCounter(app_counts* skeleton) : skeleton_(skeleton) {}
    ~KernelCgroupCounter() override {
        bpf_link__destroy(ingress_);
        bpf_link__destroy(egress_);
        app_counts__destroy(skeleton_);
    }

    bool Attach(int cgroupFd, std::string& why) {
        ingress_ = bpf_program__attach_cgroup(skeleton_->progs.count_ingress, cgroupFd);
        if (ingress_ == nullptr) {
            why = std::string("cannot attach to the cgroup root: ") + std::strerror(errno);
            return false;
        }
        egress_ = bpf_program__attach_cgroup(skeleton_->progs.count_egress, cgroupFd);
        if (egress_ == nullptr) {
            why = std::string("cannot attach to the cgroup root: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::vector<CgroupCounts> Read() override {
        std::vector<CgroupCounts> out;
        const int fd = bpf_map__fd(skeleton_->maps.counts);
        const int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0)
            return out;
        // One lookup in a per-CPU map fills a value for every possible CPU, not just those online,
        // so a smaller buffer would be overrun.
        std::vector<MapCounts> values(static_cast<size_t>(cpus));
        uint64_t key = 0;
        uint64_t next = 0;
        // A null key asks for the first entry; after that each key leads to the next, until the
        // call fails at the end of the map.
        const uint64_t* previous = nullptr;
        while (bpf_map_get_next_key(fd, previous, &next) == 0) {
            key = next;
            previous = &key;
            if (bpf_map_lookup_elem(fd, &key, values.data()) != 0)
                continue; // deleted meanwhile
            CgroupCounts c;
            c.id = key;
            for (const MapCounts& v : values) {
                c.bytesIn += v.bytesIn;
                c.bytesOut += v.bytesOut;
                c.packetsIn += v.packetsIn;
                c.packetsOut += v.packetsOut;
                // A zero firstNs means that CPU has counted nothing for the cgroup and must not
                // win the minimum: 0, 900 and 700 give 700. The maximum for lastNs needs no such
                // test.
                if (v.firstNs != 0 && (c.firstNs == 0 || v.firstNs < c.firstNs))
                    c.firstNs = v.firstNs;
                c.lastNs = std::max(c.lastNs, v.lastNs);
            }
            out.push_back(c);
        }
        return out;
    }

    uint64_t Overflowed() override {
        // The programs' global variables are mapped into this process, so the count is read
        // without a system call while the programs may be raising it.
        return skeleton_->bss != nullptr
                   ? __atomic_load_n(&skeleton_->bss->overflowed, __ATOMIC_RELAXED)
                   : 0;
    }

private:
    app_counts* skeleton_;
    bpf_link* ingress_ = nullptr;
    bpf_link* egress_ = nullptr;
};

int QuietLibbpf(libbpf_print_level, const char*, va_list) {
    return 0;
}

} // namespace

std::unique_ptr<CgroupCounter> AttachCgroupCounter(const std::filesystem::path& root,
                                                   std::string& why) {
    // The reasons are logged once by the caller; libbpf's own lines would repeat them.
    libbpf_set_print(&QuietLibbpf);
    app_counts* skeleton = app_counts__open();
    if (skeleton == nullptr) {
        why = std::string("cannot open the counting programs: ") + std::strerror(errno);
        return nullptr;
    }
    if (app_counts__load(skeleton) != 0) {
        // Saved first because destroying the skeleton may change errno.
        const int error = errno;
        app_counts__destroy(skeleton);
        why = std::string("cannot load the counting programs (they need CAP_BPF and "
                          "CAP_NET_ADMIN, and a kernel with BTF): ") +
              std::strerror(error);
        return nullptr;
    }
    // From here the counter owns the skeleton, so the early returns below release it without
    // further cleanup.
    auto counter = std::make_unique<KernelCgroupCounter>(skeleton);
    // "Other" exists from the start: a full map still has somewhere to count.
    const uint64_t other = 0;
    // An update of a per-CPU map reads one value per possible CPU, hence the vector; the minimum
    // of 1 covers a failed CPU count.
    std::vector<MapCounts> zero(static_cast<size_t>(std::max(libbpf_num_possible_cpus(), 1)));
    bpf_map_update_elem(bpf_map__fd(skeleton->maps.counts), &other, zero.data(), BPF_NOEXIST);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open the cgroup root " + root.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // The links keep the attachment by themselves, so the folder's descriptor is needed only
    // during this call.
    const bool attached = counter->Attach(fd, why);
    ::close(fd);
    if (!attached)
        return nullptr;
    return counter;
}

#else

std::unique_ptr<CgroupCounter> AttachCgroupCounter(const std::filesystem::path&, std::string& why) {
    why = "this zetoxd was built without libbpf";
    return nullptr;
}

#endif

} // namespace skv::zetox
