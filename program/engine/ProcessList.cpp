/*
 * Lists processes by scanning the numeric folder names under the root and resolving each one's exe
 * link. Refresh rebuilds the rows and the pid-to-index map together, so a pointer from FindPid
 * holds only until the next Refresh.
 */
#include "program/engine/ProcessList.h"

#include <algorithm>
#include <dirent.h>
#include <unistd.h>

namespace skv {

namespace {

constexpr size_t kMaxPath = 4096;

} // namespace

bool IsPidName(const char* name) {
    if (!*name)
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

TProcessList::TProcessList(std::filesystem::path procRoot) : FRoot(std::move(procRoot)) {}

void TProcessList::Refresh() {
    FItems.clear();
    FByPid.clear();
    std::vector<int32_t> pids;
    if (DIR* root = ::opendir(FRoot.c_str())) {
        while (dirent* e = ::readdir(root))
            if (IsPidName(e->d_name))
                pids.push_back(int32_t(std::strtol(e->d_name, nullptr, 10)));
        ::closedir(root);
    }
    std::sort(pids.begin(), pids.end());
    FItems.reserve(pids.size());
    std::string link;
    char target[kMaxPath];
    for (int32_t pid : pids) {
        TProcessInfo info;
        info.Pid = pid;
        link = (FRoot / std::to_string(pid) / "exe").string();
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminating zero, so the length is passed on; on an error the row is
        // still added, with empty names.
        if (n > 0) {
            info.ExePath = QString::fromLocal8Bit(target, n);
            // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole text.
            info.ExeName = info.ExePath.mid(info.ExePath.lastIndexOf(u'/') + 1);
        }
        FByPid.emplace(pid, int(FItems.size()));
        FItems.push_back(std::move(info));
    }
}

const TProcessInfo* TProcessList::FindPid(int32_t pid) const {
    const auto it = FByPid.find(pid);
    return it == FByPid.end() ? nullptr : &FItems[size_t(it->second)];
}

} // namespace skv
