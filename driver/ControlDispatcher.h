// The control channel's commands: one request (control code, input bytes, output length)
// in, the answer bytes out. Every command checks the length of its input (a short request
// answers nothing and changes nothing) and never answers more than the output length.
#pragma once

#include "driver/ApplicationRecords.h"
#include "driver/CaptureCore.h"
#include "driver/ControlNotification.h"
#include "driver/ControlRecords.h"
#include "driver/LifetimeCounters.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace skv::capture {

struct ControlRequest {
    uint32_t code = 0;
    std::span<const uint8_t> input;
    uint32_t outputLength = 0;
    // The event object that travelled with the request, if any (held by command 21).
    std::unique_ptr<ControlEvent> event;
};

// An information request passed through to an adapter.
struct AdapterRequest {
    uint32_t oid = 0;
    uint32_t type = kRequestQueryInformation;
    std::span<const uint8_t> data; // the request's input data
    uint32_t bufferLength = 0;     // room for the answer's data
};

struct AdapterReply {
    uint32_t status = request_status::Success;
    // Bytes written on success; bytes needed with InvalidLength or BufferTooShort.
    uint32_t bytes = 0;
    std::vector<uint8_t> data;

    static AdapterReply Status(uint32_t status) { return {status, 0, {}}; }
    static AdapterReply Data(std::vector<uint8_t> data) {
        return {request_status::Success, static_cast<uint32_t>(data.size()), std::move(data)};
    }
};

// Frames the system dropped before the capture saw them (a full ring).
struct CaptureDrops {
    uint64_t total = 0; // every ring since start, closed ones included
    std::vector<std::pair<uint32_t, uint64_t>> byAdapter; // adapter identifier, its ring's drops
};

// What the commands need from the platform's capture side.
class ControlHost {
public:
    virtual ~ControlHost() = default;
    // Sets a listed adapter's receive mode again: promiscuous when asked for and its medium
    // allows it, otherwise the frames of this machine only.
    virtual void ApplyReceiveMode(AdapterContext& adapter, bool promiscuous) = 0;
    // Answers an adapter request (a query; set requests never get here). It runs with the
    // adapter list held, so it must answer within a bounded time.
    virtual AdapterReply RequestAdapter(const AdapterContext& adapter,
                                        const AdapterRequest& request) = 0;
    // Drops of the rings; called with the adapter list held and the counters lock not held.
    virtual CaptureDrops ReadCaptureDrops() { return {}; }
};

// Traffic per application as the platform counts it, for command 42.
struct ApplicationsSnapshot {
    ApplicationSource source = ApplicationSource::None;
    uint64_t daemonStart = 0;  // 100 ns units since 1601 UTC
    uint64_t snapshotTime = 0; // same units
    // "Other" first, then the cgroups in the order they were first seen, so that a resume
    // index still points at the same place when cgroups are added between two pages.
    std::vector<ApplicationEntry> entries;
};

class ApplicationsHost {
public:
    virtual ~ApplicationsHost() = default;
    // Called without the adapter list held: reading the counters may touch the file system.
    virtual ApplicationsSnapshot Applications() = 0;
};

// State the commands share with the platform side.
struct ControlState {
    // Raised once the platform has offered every adapter present at start.
    std::atomic<uint32_t> bindsComplete{0};
    // The "Promiscuous" setting as it stands now.
    std::atomic<uint32_t> promiscuous{0};
    NotificationEvent event;
};

class ControlDispatcher {
public:
    // Without `applications`, command 42 answers source 0 and no records.
    ControlDispatcher(CaptureCore& core, ControlHost& host, ControlState& state,
                      ApplicationsHost* applications = nullptr);

    std::vector<uint8_t> Dispatch(ControlRequest request);

private:
    std::vector<uint8_t> RunCommand(CaptureCore::Control& control, ControlRequest& request);
    std::vector<uint8_t> AddRule(CaptureCore::Control& control, std::span<const uint8_t> in,
                                 uint32_t out);
    std::vector<uint8_t> ReadAndResetCounters(CaptureCore::Control& control, uint32_t out);
    std::vector<uint8_t> ReadCounters(CaptureCore::Control& control, std::span<const uint8_t> in,
                                      uint32_t out);
    std::vector<uint8_t> ListAdapters(CaptureCore::Control& control, uint32_t out);
    std::vector<uint8_t> SetPromiscuous(CaptureCore::Control& control, std::span<const uint8_t> in);
    // A connection stream: which table of an adapter it lists and how a record is written.
    struct StreamKind {
        ConnectionTable AdapterContext::*table;
        size_t recordSize;
        size_t recordReserve; // a record is written while the bytes so far plus this fit
        bool (*unlisted)(const ConnectionEntry&); // numbered, never written
        void (*encode)(const ConnectionEntry&, uint8_t* at);
    };
    static const StreamKind kIpv4Stream;
    static const StreamKind kIpv6Stream;
    std::vector<uint8_t> ListConnections(CaptureCore::Control& control, std::span<const uint8_t> in,
                                         uint32_t out, const StreamKind& kind);
    // The entry numbered `position` in one of the adapter's tables: from a stored cursor when
    // one points at it, else located through the table's chain counts.
    ConnectionTable::Iterator ResumeAt(const std::shared_ptr<AdapterContext>& adapter,
                                       const ConnectionTable& table, size_t position);
    void RememberCursor(const std::shared_ptr<AdapterContext>& adapter,
                        const ConnectionTable& table, ConnectionTable::Iterator at,
                        size_t position);
    std::vector<uint8_t> SetNotificationEvent(ControlRequest& request);
    std::vector<uint8_t> RequestAdapter(CaptureCore::Control& control, std::span<const uint8_t> in,
                                        uint32_t out);
    std::vector<uint8_t> ReadLifetimeCounters(CaptureCore::Control& control,
                                              std::span<const uint8_t> in, uint32_t out);

    std::vector<uint8_t> ListApplications(std::span<const uint8_t> in, uint32_t out);

    CaptureCore& core_;
    ControlHost& host_;
    ControlState& state_;
    ApplicationsHost* applications_;

    // Where command 18 and 40 pages stopped, so that the next page starts there instead of walking
    // the stream from its start (one per caller paging at a time; the least recently used goes).
    // Only used under the adapter guard.
    struct StreamCursor {
        std::weak_ptr<AdapterContext> adapter;
        const ConnectionTable* table = nullptr; // which of the adapter's tables
        uint64_t removals = 0;                  // the table's Removals() when stored
        size_t chain = 0;
        uint32_t slot = 0;
        size_t inChain = 0; // the entry's place in its chain
        uint64_t used = 0;
    };
    std::array<StreamCursor, 8> cursors_;
    uint64_t cursorClock_ = 0;
};

} // namespace skv::capture
