#include "program/engine/ApplicationList.h"

#include <unordered_set>

namespace skv {

namespace {

constexpr double kUnitsPerSecond = 1e7; // 100 ns units

QString Utf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

QString TApplicationList::KeyOf(const capture::ApplicationEntry& entry) {
    if (entry.cgroupId == 0)
        return QStringLiteral("other");
    return Utf8(capture::ApplicationKeyFromCgroup(entry.path));
}

const TApplicationRow* TApplicationList::Find(const QString& key) const {
    const auto it = FIndex.find(key);
    return it == FIndex.end() ? nullptr : &FRows[it->second];
}

TApplicationRow& TApplicationList::RowOf(const QString& key) {
    const auto [it, added] = FIndex.emplace(key, FRows.size());
    if (added) {
        FRows.emplace_back();
        FRows.back().Key = key;
        FRows.back().Gone = true; // until a cgroup of it that is not gone shows
    }
    return FRows[it->second];
}

bool TApplicationList::Update(const capture::ApplicationsPage& snapshot) {
    FAnswered = true;
    FSource = snapshot.source;
    // A daemon that started anew counts every cgroup from zero: all it counted since its start
    // is new to us. At the first read, counts of a daemon older than this program are only a
    // starting point.
    const bool restarted = FHaveBase && snapshot.daemonStart != FDaemonStart;
    const bool countAll = restarted || (!FHaveBase && snapshot.daemonStart >= FProgramStart);
    const bool baselineOnly = !FHaveBase && !countAll;
    if (restarted)
        FCgroups.clear();
    const double seconds = FHaveBase && !restarted && snapshot.snapshotTime > FLastSnapshot
                               ? double(snapshot.snapshotTime - FLastSnapshot) / kUnitsPerSecond
                               : 0;

    for (TApplicationRow& row : FRows) {
        row.LastIn = row.LastOut = 0;
        row.Gone = true;
    }
    std::unordered_map<uint64_t, TCgroup> seen;
    seen.reserve(snapshot.entries.size());
    bool added = false;
    for (const capture::ApplicationEntry& e : snapshot.entries) {
        if (seen.count(e.cgroupId))
            continue; // a page boundary moved under us: the first reading of it stands
        const QString key = KeyOf(e);
        TApplicationRow& row = RowOf(key);
        const size_t rowIndex = FIndex[key];
        uint64_t in = 0, out = 0;
        if (const auto it = FCgroups.find(e.cgroupId); it != FCgroups.end()) {
            // A counter that went down belongs to a cgroup the daemon forgot and met anew
            // (an id can come back): it counts from zero again.
            in = e.bytesIn >= it->second.BytesIn ? e.bytesIn - it->second.BytesIn : e.bytesIn;
            out = e.bytesOut >= it->second.BytesOut ? e.bytesOut - it->second.BytesOut : e.bytesOut;
        } else if (!baselineOnly) {
            in = e.bytesIn;
            out = e.bytesOut;
        }
        seen[e.cgroupId] = {e.bytesIn, e.bytesOut, rowIndex};
        row.TotalIn += in;
        row.TotalOut += out;
        row.LastIn += in;
        row.LastOut += out;
        added = added || in != 0 || out != 0;
        if (!e.path.empty() || row.Path.isEmpty())
            row.Path = Utf8(e.path);
        if (!e.comm.empty())
            row.Command = Utf8(e.comm);
        if (e.uid != capture::kUnknownUid)
            row.Uid = e.uid;
        row.LastActivity = std::max(row.LastActivity, e.lastActivity);
        row.Gone = row.Gone && (e.flags & capture::kApplicationGone) != 0;
    }
    // A cgroup left out of this snapshot keeps its last reading: when it shows again only
    // what it counted since is added.
    for (const auto& [id, c] : FCgroups)
        if (!seen.count(id))
            seen.emplace(id, c);
    FCgroups = std::move(seen);
    for (TApplicationRow& row : FRows) {
        row.RateIn = seconds > 0 ? double(row.LastIn) / seconds : 0;
        row.RateOut = seconds > 0 ? double(row.LastOut) / seconds : 0;
    }
    FDaemonStart = snapshot.daemonStart;
    FLastSnapshot = snapshot.snapshotTime;
    FHaveBase = true;
    ++FReads;
    return added;
}

void TApplicationList::NoAnswer() {
    for (TApplicationRow& row : FRows) {
        row.LastIn = row.LastOut = 0;
        row.RateIn = row.RateOut = 0;
    }
}

} // namespace skv
