// The machine's processes as the connections window names them: pid, program file name and
// path, read from <proc>/<pid>/exe. A process whose link cannot be read (another user's, a
// kernel thread, one that ended) keeps empty names.
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

namespace skv {

// Whether a folder name under <proc> is a process id (all digits, not empty).
bool IsPidName(const char* name);

struct TProcessInfo {
    int32_t Pid = 0;
    QString ExeName; // file name of the program
    QString ExePath; // full path of the program
};

class TProcessList {
public:
    explicit TProcessList(std::filesystem::path procRoot = "/proc");

    // Rebuilds the list from the pid folders, in ascending pid order.
    void Refresh();
    // The first entry with that pid, or null.
    const TProcessInfo* FindPid(int32_t pid) const;
    int Count() const { return int(FItems.size()); }
    const TProcessInfo& Items(int index) const { return FItems.at(size_t(index)); }
    const std::filesystem::path& ProcRoot() const { return FRoot; }

private:
    std::filesystem::path FRoot;
    std::vector<TProcessInfo> FItems;
    std::unordered_map<int32_t, int> FByPid;
};

} // namespace skv
