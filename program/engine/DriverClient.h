// The program's end of the capture daemon: one control connection, the reply buffer that
// grows when the counters no longer fit, the readiness wait and the worker that reports a
// change of the network configuration. Every operation answers a neutral value (false, -1,
// no list) when the daemon cannot be used; the count manager then counts with the
// interface table.
#pragma once

#include "driver/CaptureTypes.h"
#include "driver/FilterRules.h"
#include "program/engine/DriverLink.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace skv::zetox {
class ZetoxClient;
class ZetoxEvent;
} // namespace skv::zetox

namespace skv {

inline constexpr size_t kRuleRecordSize = 56;
using TRuleRecord = std::array<uint8_t, kRuleRecordSize>;

struct TDriverClientOptions {
    // Empty: SKV_ZETOX_SOCKET when set, else the system path.
    std::string SocketPath;
    // Starts the capture service; false when it cannot be started. Empty: nothing to start.
    std::function<bool()> StartService;
    std::function<bool()> StopService;
    // Waits between readiness polls; tests pass one that returns at once.
    std::function<void(int ms)> Pause;
    // How long a reply may take, and a connect.
    int ReplyTimeoutMs = 2000;
    // The whole start of the engine (connect, service start, readiness) at most: start-up,
    // the Statistics page and a return after the daemon was away never wait longer.
    int StartBudgetMs = 5000;
    // How long a burst of adapter changes may settle before it is reported.
    int NetworkSettleMs = 1000;
    // The readiness wait (the count manager sets it: longer at start than for a switch).
    int ReadyWaitSeconds = 60;
};

class TDriverClient final : public TDriverLink {
public:
    static constexpr uint32_t kVersionFamily = 0x0208;
    static constexpr uint32_t kInitialReply = 4096;
    // The totals and every rule the daemon accepts.
    static constexpr uint32_t kLargestReply = (capture::kMaxRules + 1) * 16;
    static constexpr int kPollMs = 333;

    explicit TDriverClient(TDriverClientOptions options = {});
    ~TDriverClient() override;
    TDriverClient(const TDriverClient&) = delete;
    TDriverClient& operator=(const TDriverClient&) = delete;

    // The daemon's control socket accepts a connection now (nothing is started).
    bool CanOpen() const;
    // Connected; or the service started (on a thread of its own: a password prompt never
    // freezes the interface) and then connected, within the start budget. Never waits for
    // a daemon that is not there, and starts nothing for a user the socket refuses.
    bool EnsureRunning();
    bool IsOpen() const;
    void Close();
    // Polls the binds-complete counter every kPollMs for at most `seconds` of wall-clock
    // time; a daemon that does not answer a poll ends the wait.
    bool WaitReady(int seconds);
    uint32_t GetVersion();
    bool VersionMatches();

    // TDriverLink
    bool StartEngine() override;
    void SetReadyWait(int seconds) override { FOptions.ReadyWaitSeconds = seconds; }
    bool ClearRules() override;
    bool ResetCounters() override;
    bool GetAdapterList(std::vector<TDriverAdapterInfo>& adapters) override;
    bool QueryAdapterOid(uint32_t driverId, uint32_t oid, std::vector<uint8_t>& data) override;
    uint32_t LastOidStatus() const override { return FOidStatus; }
    bool ReadSocketProcessing() override;
    bool SetSocketProcessing(bool on) override;
    std::unique_ptr<TDriverCounters> CreateCounters(TCountManager& manager) override;
    void Shutdown(bool stopDaemon) override;
    void SetNetworkChangeTarget(QObject* window) override;
    bool GetConnectionList(std::vector<TDriverConnection>& connections) override;
    std::optional<capture::ApplicationsPage> ReadApplications() override;

    // The rule table.
    int AddRule(const TRuleRecord& record); // the table index, -1 when refused
    // A rule that tests IPv6 addresses (command 41); -1 when refused, and from a daemon that
    // does not know the command (it answers nothing).
    int AddRule6(const TRuleRecord& record,
                 const std::array<uint8_t, capture::kFilterRule6Size>& record6);
    bool RemoveRule(int index);
    // This tick's counters: record 0 the totals, record i + 1 rule i, 16 bytes each
    // (packets in, bytes in, packets out, bytes out). False when there is no reply.
    bool ReadCounters(std::vector<std::array<uint32_t, 4>>& records);
    // Doubles the reply buffer while it is below kLargestReply.
    bool GrowReplyBuffer();
    uint32_t ReplyBufferSize() const { return FReplySize; }

    bool LinkLost() const override { return FLost; }
    void Disconnect() override;
    bool Answers() override;
    bool Installed() override;
    int LastConnectError() const override { return FConnectError; }

private:
    struct TReply {
        bool Ok = false;
        std::vector<uint8_t> Data;
    };
    TReply Command(uint8_t command, std::span<const uint8_t> parameters, uint32_t outputLength);
    bool Open();
    // Milliseconds left before the deadline (at least 1).
    static int MsLeft(std::chrono::steady_clock::time_point deadline);
    // Appends one connection stream (command 18: 80-byte records, 40: 112-byte IPv6 ones).
    bool ReadConnectionStream(uint8_t command, size_t recordSize,
                              std::vector<TDriverConnection>& connections);
    void StartWaiter();
    void StopWaiter();
    void WaiterLoop();

    TDriverClientOptions FOptions;
    std::unique_ptr<zetox::ZetoxClient> FClient;
    uint32_t FReplySize = kInitialReply;
    bool FEngineOn = false;
    bool FLost = false;
    int FConnectError = 0;
    uint32_t FOidStatus = 0;
    // A service start running on its own thread (set by it when done).
    std::shared_ptr<std::atomic<bool>> FStarting;

    // The network-change worker.
    std::unique_ptr<zetox::ZetoxEvent> FEvent;
    std::thread FWaiter;
    std::mutex FWaiterLock;
    std::condition_variable FWaiterWake;
    bool FWaiterStop = false;
    QPointer<QObject> FTarget; // guarded by FWaiterLock
};

// The options of the installed system: the control socket (SKV_ZETOX_SOCKET overrides it)
// and the service started through systemd or directly.
TDriverClientOptions DefaultDriverClientOptions();
// The capture service's files are present (the package or a tarnbind installation).
bool DriverServiceInstalled();

// The machine's "SocketProcessing" as the daemon reads it at its start: on when missing.
bool ReadMachineSocketProcessing();

// The short name of a service class ("http", "not detected"; empty when unknown).
QString ServiceShortName(int serviceClass);

} // namespace skv
