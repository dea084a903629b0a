// The capture daemon as the counting engine uses it: engine start and stop, the adapter list,
// adapter queries and the per-diagram counters. The driver client implements these; without
// one, the engine runs in standard mode only.
#pragma once

#include "driver/ApplicationRecords.h"
#include "program/engine/InterfaceSource.h"

#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QObject;

namespace skv {

class TCountManager;
class TDiagram;
class TFilterSettings;

inline constexpr uint32_t kOidNotReady = 0xC0010011;

struct TDriverAdapterInfo {
    uint32_t Id = 0;
    TMacAddress Mac{};
    QString DeviceName;
    QString FriendlyName;
    bool IsWAN = false;
};

// One connection of the daemon's connection list: the adapter identifier and the 80-byte
// record as the daemon sent it. An IPv6 connection (from the 112-byte record) keeps its
// addresses beside it, in network order; its record holds every other field at the 80-byte
// record's offsets, with the two IPv4 address words zero.
struct TDriverConnection {
    uint32_t AdapterId = 0;
    std::array<uint8_t, 80> Record{};
    bool Ip6 = false;
    std::array<uint8_t, 16> Remote6{};
    std::array<uint8_t, 16> Local6{};
};

struct TDriverCounts {
    int64_t PacketsIn = 0;
    int64_t BytesIn = 0;
    int64_t PacketsOut = 0;
    int64_t BytesOut = 0;
};

// The driver counters of all diagrams.
class TDriverCounters {
public:
    virtual ~TDriverCounters() = default;
    // Reads and clears the daemon's counters (once per tick).
    virtual void RefreshCounters() = 0;
    // This tick's counts of a diagram's counters, also added to its pending statistics.
    virtual TDriverCounts TakeDiagramCounts(TDiagram& diagram) = 0;
    virtual void RemoveDiagram(TDiagram& diagram) = 0;
    // Registers a diagram's records, all of them or none: false when they do not all fit.
    virtual bool AddDiagram(TDiagram& diagram) = 0;
    // How many records a diagram would need with this filter, and how many are free
    // (leaving out those of the diagram `exceptId`, 0 for none).
    virtual int RecordsNeeded(const TDiagram& diagram, TFilterSettings& filter) const = 0;
    virtual int FreeRecords(int32_t exceptId) const = 0;
};

class TDriverLink {
public:
    virtual ~TDriverLink() = default;
    // Makes sure the daemon runs, waits until it has bound its adapters and checks its version.
    virtual bool StartEngine() = 0;
    // How long StartEngine waits for the daemon to finish binding.
    virtual void SetReadyWait(int /*seconds*/) {}
    virtual bool ClearRules() = 0;
    virtual bool ResetCounters() = 0;
    // False when the daemon does not answer; the list then stays as it was.
    virtual bool GetAdapterList(std::vector<TDriverAdapterInfo>& adapters) = 0;
    // An information query on an adapter; `data` receives the bytes written.
    virtual bool QueryAdapterOid(uint32_t driverId, uint32_t oid, std::vector<uint8_t>& data) = 0;
    // The status of the last failed adapter query (kOidNotReady: the adapter has no link).
    virtual uint32_t LastOidStatus() const { return 0; }
    virtual bool ReadSocketProcessing() = 0;
    // Switches the running daemon's service classification (command 19).
    virtual bool SetSocketProcessing(bool) { return false; }
    virtual std::unique_ptr<TDriverCounters> CreateCounters(TCountManager& manager) = 0;
    // Rules do not outlive the program: clears them, then stops or closes the daemon link.
    virtual void Shutdown(bool stopDaemon) = 0;
    // Where a change of the network configuration is posted (none: nowhere).
    virtual void SetNetworkChangeTarget(QObject*) {}
    virtual bool GetConnectionList(std::vector<TDriverConnection>&) { return false; }
    // Every page of the per-application counters as one snapshot; nothing when the daemon
    // does not answer or does not know the command.
    virtual std::optional<capture::ApplicationsPage> ReadApplications() { return std::nullopt; }
    // The daemon stopped answering while the engine ran.
    virtual bool LinkLost() const { return false; }
    // Lets go of a daemon that went away, without asking it anything.
    virtual void Disconnect() { Shutdown(false); }
    // A short question whether the daemon answers now (nothing is started; bounded wait).
    virtual bool Answers() { return false; }
    // The capture service is installed here (its files, or its socket, exist).
    virtual bool Installed() { return false; }
    // The errno of the last failed connect (EACCES: the user may not use the socket).
    virtual int LastConnectError() const { return 0; }
};

} // namespace skv
