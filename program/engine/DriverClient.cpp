#include "program/engine/DriverClient.h"

#include "driver/CaptureTypes.h"
#include "driver/ControlCodes.h"
#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceControl.h"
#include "driver/linux/ZetoxClient.h"
#include "program/engine/CounterList.h"
#include "program/foundation/Settings.h"
#include "program/platform/PostedEvents.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace skv {

namespace {

using capture::GetLe16;
using capture::GetLe32;
using capture::PutLe32;

// Adapter list reply: a count, then 80-byte records.
//   offset size meaning
//   0      4    adapter identifier
//   4      64   device name, NUL-terminated
//   68     6    link address
//   76     4    non-zero: a dial-up (WAN) adapter
constexpr size_t kAdapterRecord = 80;
constexpr size_t kAdapterNameOffset = 4;
constexpr size_t kAdapterNameSize = 64;
constexpr size_t kAdapterMacOffset = 68;
constexpr size_t kAdapterWanOffset = 76;
// Connection stream: per adapter an identifier, 80-byte records up to one whose first word
// is 0, 16 bytes; an identifier 0 ends it, followed by the resume index (0: complete).
constexpr size_t kConnectionRecord = 80;
constexpr size_t kConnectionAdapterEnd = 16;
// IPv6 connection record (command 40), 112 bytes:
//   offset size meaning
//   0      16   remote address, network order
//   16     16   local address, network order
//   32     72   the 80-byte record's fields from its offset 8 on (ports ... closed)
//   104    8    zero
constexpr size_t kConnection6Record = 112;
constexpr size_t kConnection6Tail = 32;
constexpr size_t kConnectionV4Tail = 8;
constexpr size_t kConnectionTailSize = kConnectionRecord - kConnectionV4Tail;
constexpr int kConnectionRounds = 4096;
// Adapter request input and reply.
//   input:  0 command, 4 adapter identifier, 8 object, 12 data length, 16 request type
//   reply:  0 status, 4 bytes written, 8 data
constexpr size_t kRequestInput = 20;
constexpr uint32_t kRequestBuffer = 256;
constexpr size_t kReplyWords = 8;
constexpr int kSettleMs = 1000;
constexpr int kWaiterPollMs = 250;
constexpr int kServiceTimeoutMs = 10000;
// A daemon asked whether it is back answers within this, or counts as away.
constexpr int kAnswerTimeoutMs = 250;
// Leaving: clearing the rules of a daemon that no longer answers waits no longer than this.
constexpr int kShutdownTimeoutMs = 1000;

bool AdapterEnd(const uint8_t* record, size_t recordSize) {
    const size_t address = recordSize == kConnection6Record ? 16 : 4;
    for (size_t i = 0; i < address; ++i)
        if (record[i] != 0)
            return false;
    return true;
}

} // namespace

bool ReadMachineSocketProcessing() {
    // As the daemon reads it: on unless a 32-bit value says 0.
    return RegReadDWord(THiveRoot::LocalMachine, QString::fromLatin1(SettingsKey),
                        QStringLiteral("SocketProcessing")) != 0;
}

QString ServiceShortName(int serviceClass) {
    namespace service = capture::service;
    if (serviceClass == service::NotDetected)
        return QStringLiteral("not detected");
    if (serviceClass < 0 || serviceClass > 0xFF)
        return {};
    const char* name = service::ShortName(uint8_t(serviceClass));
    return name ? QString::fromLatin1(name) : QString();
}

TDriverClient::TDriverClient(TDriverClientOptions options)
    : FOptions(std::move(options)), FClient(std::make_unique<zetox::ZetoxClient>()) {
    if (FOptions.SocketPath.empty())
        FOptions.SocketPath = zetox::ControlPath();
    if (!FOptions.Pause)
        FOptions.Pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    FClient->SetTimeout(std::chrono::milliseconds(FOptions.ReplyTimeoutMs));
}

int TDriverClient::MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<int>(1, static_cast<int>(left.count()));
}

TDriverClient::~TDriverClient() {
    StopWaiter();
}

bool TDriverClient::Open() {
    if (FClient->IsOpen())
        return true;
    if (FClient->Open(FOptions.SocketPath)) {
        FConnectError = 0;
        return true;
    }
    FConnectError = FClient->LastError();
    return false;
}

bool TDriverClient::IsOpen() const {
    return FClient->IsOpen();
}

void TDriverClient::Close() {
    FClient->Close();
}

bool TDriverClient::CanOpen() const {
    zetox::ZetoxClient probe;
    probe.SetTimeout(std::chrono::milliseconds(FOptions.ReplyTimeoutMs));
    return probe.Open(FOptions.SocketPath);
}

bool TDriverClient::Answers() {
    zetox::ZetoxClient probe;
    probe.SetTimeout(std::chrono::milliseconds(kAnswerTimeoutMs));
    if (!probe.Open(FOptions.SocketPath)) {
        FConnectError = probe.LastError();
        return false;
    }
    return probe.BindsComplete() > 0;
}

bool TDriverClient::Installed() {
    std::error_code ec;
    return std::filesystem::exists(FOptions.SocketPath, ec) || DriverServiceInstalled();
}

bool TDriverClient::EnsureRunning() {
    if (Open())
        return true;
    // A user the socket refuses is told what to do; starting the service would not help.
    if (FConnectError == EACCES || FConnectError == EPERM || !FOptions.StartService)
        return false;
    if (!FStarting) {
        // systemctl may ask for a password: never on the interface thread.
        auto done = std::make_shared<std::atomic<bool>>(false);
        FStarting = done;
        std::thread([start = FOptions.StartService, done] {
            start();
            done->store(true);
        }).detach();
    }
    // A started service needs a moment before its socket listens.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FOptions.StartBudgetMs / 2);
    bool open = false;
    while (!(open = Open()) && std::chrono::steady_clock::now() < deadline) {
        const bool finished = FStarting->load();
        FOptions.Pause(std::min(kPollMs, MsLeft(deadline)));
        if (finished && !Open())
            break; // the start is over and nothing listens
    }
    if (FStarting->load())
        FStarting.reset();
    return open || Open();
}

bool TDriverClient::WaitReady(int seconds) {
    // Rounds of kPollMs, and never longer than the seconds on the wall clock: a round costs
    // more than its pause when the daemon is slow to answer.
    const int rounds = static_cast<int>(std::lround(seconds * 1000.0 / kPollMs));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; ++i) {
        FOptions.Pause(std::min(kPollMs, MsLeft(deadline)));
        // A daemon that went away, or does not answer within what is left, is not waited for.
        FClient->SetTimeout(
            std::chrono::milliseconds(std::min(FOptions.ReplyTimeoutMs, MsLeft(deadline))));
        const bool open = Open();
        const int64_t binds = open ? FClient->BindsComplete() : -1;
        FClient->SetTimeout(std::chrono::milliseconds(FOptions.ReplyTimeoutMs));
        if (binds > 0) {
            FOptions.Pause(kSettleMs);
            return true;
        }
        if (binds < 0)
            return false;
    }
    return false;
}

TDriverClient::TReply TDriverClient::Command(uint8_t command, std::span<const uint8_t> parameters,
                                             uint32_t outputLength) {
    if (!FClient->IsOpen())
        return {};
    auto reply =
        FClient->Command(static_cast<capture::ControlCommand>(command), parameters, outputLength);
    if (!FClient->IsOpen() && FEngineOn)
        FLost = true;
    if (!reply.Ok())
        return {};
    return {true, std::move(reply.data)};
}

uint32_t TDriverClient::GetVersion() {
    const TReply r = Command(uint8_t(capture::ControlCommand::GetVersion), {}, 4);
    return r.Ok && r.Data.size() == 4 ? GetLe32(r.Data.data()) : 0;
}

bool TDriverClient::VersionMatches() {
    return (GetVersion() >> 16) == kVersionFamily;
}

bool TDriverClient::StartEngine() {
    FEngineOn = false;
    FLost = false;
    if (!EnsureRunning())
        return false;
    // Start-up, a switch and a return all fit in the start budget: a daemon that takes longer
    // is taken later, when it answers (the count manager asks again).
    const int readySeconds =
        std::max(1, std::min(FOptions.ReadyWaitSeconds, FOptions.StartBudgetMs / 1000));
    if (!WaitReady(readySeconds) || !VersionMatches()) {
        Close();
        return false;
    }
    FEngineOn = true;
    StartWaiter();
    return true;
}

bool TDriverClient::ClearRules() {
    return Command(uint8_t(capture::ControlCommand::ClearRules), {}, 0).Ok;
}

bool TDriverClient::ResetCounters() {
    return Command(uint8_t(capture::ControlCommand::ResetAllCounters), {}, 0).Ok;
}

int TDriverClient::AddRule(const TRuleRecord& record) {
    const TReply r = Command(uint8_t(capture::ControlCommand::AddRule), record, 4);
    if (!r.Ok || r.Data.size() != 4)
        return -1;
    const uint32_t index = GetLe32(r.Data.data());
    return index > 0xFFFF ? -1 : static_cast<int>(index);
}

int TDriverClient::AddRule6(const TRuleRecord& record,
                            const std::array<uint8_t, capture::kFilterRule6Size>& record6) {
    std::array<uint8_t, kRuleRecordSize + capture::kFilterRule6Size> input{};
    std::copy(record.begin(), record.end(), input.begin());
    std::copy(record6.begin(), record6.end(), input.begin() + kRuleRecordSize);
    const TReply r = Command(uint8_t(capture::ControlCommand::AddRule6), input, 4);
    if (!r.Ok || r.Data.size() != 4)
        return -1;
    const uint32_t index = GetLe32(r.Data.data());
    return index > 0xFFFF ? -1 : static_cast<int>(index);
}

bool TDriverClient::RemoveRule(int index) {
    if (index < 0 || index > 0xFFFF)
        return false;
    const uint8_t p[2] = {uint8_t(index), uint8_t(index >> 8)};
    return Command(uint8_t(capture::ControlCommand::RemoveRule), p, 0).Ok;
}

bool TDriverClient::ReadCounters(std::vector<std::array<uint32_t, 4>>& records) {
    records.clear();
    const TReply r =
        Command(uint8_t(capture::ControlCommand::ReadAndResetCounters), {}, FReplySize);
    if (!r.Ok || r.Data.size() < 16)
        return false;
    records.resize(r.Data.size() / 16);
    for (size_t i = 0; i < records.size(); ++i)
        for (size_t k = 0; k < 4; ++k)
            records[i][k] = GetLe32(r.Data.data() + i * 16 + k * 4);
    return true;
}

bool TDriverClient::GrowReplyBuffer() {
    if (FReplySize >= kLargestReply)
        return false;
    FReplySize = std::min(FReplySize * 2, kLargestReply);
    return true;
}

bool TDriverClient::GetAdapterList(std::vector<TDriverAdapterInfo>& adapters) {
    const TReply r = Command(uint8_t(capture::ControlCommand::ListAdapters), {}, kLargestReply);
    if (!r.Ok || r.Data.size() < 4)
        return false;
    std::vector<TDriverAdapterInfo> list;
    uint32_t count = GetLe32(r.Data.data());
    for (size_t at = 4; count > 0 && at + kAdapterRecord <= r.Data.size();
         at += kAdapterRecord, --count) {
        const uint8_t* rec = r.Data.data() + at;
        TDriverAdapterInfo a;
        a.Id = GetLe32(rec);
        const char* name = reinterpret_cast<const char*>(rec + kAdapterNameOffset);
        a.DeviceName =
            QString::fromUtf8(name, static_cast<qsizetype>(strnlen(name, kAdapterNameSize)));
        // The interface name is the name the user knows.
        a.FriendlyName = a.DeviceName;
        std::memcpy(a.Mac.data(), rec + kAdapterMacOffset, a.Mac.size());
        a.IsWAN = GetLe32(rec + kAdapterWanOffset) != 0;
        list.push_back(std::move(a));
    }
    adapters = std::move(list);
    return true;
}

bool TDriverClient::ReadConnectionStream(uint8_t command, size_t recordSize,
                                         std::vector<TDriverConnection>& connections) {
    uint32_t first = 0;
    const size_t before = connections.size();
    for (int round = 0; round < kConnectionRounds; ++round) {
        uint8_t p[7] = {};
        PutLe32(p + 3, first);
        const TReply r = Command(command, p, kLargestReply);
        if (!r.Ok)
            return connections.size() > before;
        const std::vector<uint8_t>& d = r.Data;
        size_t at = 0;
        while (at + 4 <= d.size()) {
            const uint32_t adapter = GetLe32(d.data() + at);
            at += 4;
            if (adapter == 0)
                break;
            // An adapter's records end at 16 zero bytes: an IPv4 record's remote address is
            // never 0, an IPv6 one's never all zeros (::1 and ::ffff:a.b.c.d begin with 0).
            while (at + recordSize <= d.size() && !AdapterEnd(d.data() + at, recordSize)) {
                TDriverConnection c;
                c.AdapterId = adapter;
                const uint8_t* rec = d.data() + at;
                if (recordSize == kConnection6Record) {
                    c.Ip6 = true;
                    std::memcpy(c.Remote6.data(), rec, 16);
                    std::memcpy(c.Local6.data(), rec + 16, 16);
                    std::memcpy(c.Record.data() + kConnectionV4Tail, rec + kConnection6Tail,
                                kConnectionTailSize);
                } else {
                    std::memcpy(c.Record.data(), rec, kConnectionRecord);
                }
                connections.push_back(c);
                at += recordSize;
            }
            at += kConnectionAdapterEnd;
        }
        const uint32_t resume = at + 4 <= d.size() ? GetLe32(d.data() + at) : 0;
        // A resume index that does not move on would repeat the same part for ever.
        if (resume == 0 || resume <= first)
            return true;
        first = resume;
    }
    return true;
}

bool TDriverClient::GetConnectionList(std::vector<TDriverConnection>& connections) {
    connections.clear();
    const bool v4 = ReadConnectionStream(uint8_t(capture::ControlCommand::ListConnections),
                                         kConnectionRecord, connections);
    // A daemon without IPv6 connections answers command 40 with nothing or an error: the
    // list is then the IPv4 one, and nothing is reported.
    const bool v6 = ReadConnectionStream(uint8_t(capture::ControlCommand::ListConnections6),
                                         kConnection6Record, connections);
    return v4 || (v6 && !connections.empty());
}

std::optional<capture::ApplicationsPage> TDriverClient::ReadApplications() {
    // 256 records a page: a full table (4,096 and "other") is 17 questions.
    constexpr uint32_t kPageOutput =
        uint32_t(capture::kApplicationsHeaderSize + 256 * capture::kApplicationRecordSize);
    constexpr int kRounds = int(capture::kMaxApplications / 256) + 4;
    std::optional<capture::ApplicationsPage> all;
    uint32_t first = 0;
    for (int round = 0; round < kRounds; ++round) {
        uint8_t p[7] = {};
        PutLe32(p + 3, first);
        const TReply r =
            Command(uint8_t(capture::ControlCommand::ListApplications), p, kPageOutput);
        if (!r.Ok)
            return std::nullopt;
        std::optional<capture::ApplicationsPage> page = capture::DecodeApplicationsPage(r.Data);
        if (!page)
            return std::nullopt;
        const uint32_t resume = page->resume;
        if (!all) {
            all = std::move(page);
        } else {
            // The daemon restarted between two pages: this snapshot is not one.
            if (page->daemonStart != all->daemonStart)
                return std::nullopt;
            all->snapshotTime = page->snapshotTime;
            all->tracked = page->tracked;
            std::move(page->entries.begin(), page->entries.end(), std::back_inserter(all->entries));
        }
        // A resume index that does not move on would ask for the same page for ever.
        if (resume == 0 || resume <= first)
            break;
        first = resume;
    }
    if (!all)
        return std::nullopt;
    all->resume = 0;
    return all;
}

bool TDriverClient::QueryAdapterOid(uint32_t driverId, uint32_t oid, std::vector<uint8_t>& data) {
    data.clear();
    FOidStatus = capture::request_status::Failure;
    uint8_t p[kRequestInput - 1] = {};
    PutLe32(p + 3, driverId);
    PutLe32(p + 7, oid);
    PutLe32(p + 11, 0);
    PutLe32(p + 15, capture::kRequestQueryInformation);
    const TReply r = Command(uint8_t(capture::ControlCommand::AdapterRequest), p,
                             uint32_t(kReplyWords + kRequestBuffer));
    if (r.Ok && r.Data.size() >= 4)
        FOidStatus = GetLe32(r.Data.data());
    if (!r.Ok || r.Data.size() < kReplyWords || FOidStatus != capture::request_status::Success)
        return false;
    const uint32_t written = GetLe32(r.Data.data() + 4);
    if (written > r.Data.size() - kReplyWords)
        return false;
    data.assign(r.Data.begin() + kReplyWords, r.Data.begin() + kReplyWords + written);
    return true;
}

bool TDriverClient::ReadSocketProcessing() {
    return ReadMachineSocketProcessing();
}

bool TDriverClient::SetSocketProcessing(bool on) {
    const uint8_t p[2] = {uint8_t(on ? 1 : 0), 0};
    return Command(uint8_t(capture::ControlCommand::SetSocketProcessing), p, 0).Ok;
}

std::unique_ptr<TDriverCounters> TDriverClient::CreateCounters(TCountManager& manager) {
    return std::make_unique<TCounterList>(manager, *this);
}

void TDriverClient::Shutdown(bool stopDaemon) {
    // A daemon that stopped answering costs the exit one short wait, not one per request.
    FClient->SetTimeout(std::chrono::milliseconds(kShutdownTimeoutMs));
    StopWaiter();
    if (Open()) {
        FClient->SetNotifyEvent(nullptr);
        if (FClient->IsOpen()) // a request that timed out closed it
            ClearRules();
    }
    FEngineOn = false;
    Close();
    FClient->SetTimeout(std::chrono::milliseconds(FOptions.ReplyTimeoutMs));
    if (stopDaemon && FOptions.StopService)
        FOptions.StopService();
}

void TDriverClient::Disconnect() {
    FEngineOn = false;
    Close(); // first: the worker's release then asks nothing of the daemon
    StopWaiter();
}

void TDriverClient::SetNetworkChangeTarget(QObject* window) {
    std::lock_guard<std::mutex> lock(FWaiterLock);
    FTarget = window;
}

void TDriverClient::StartWaiter() {
    StopWaiter();
    FEvent = std::make_unique<zetox::ZetoxEvent>();
    if (!FEvent->Valid() || !FClient->SetNotifyEvent(FEvent.get())) {
        FEvent.reset();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(FWaiterLock);
        FWaiterStop = false;
    }
    FWaiter = std::thread([this] { WaiterLoop(); });
}

void TDriverClient::StopWaiter() {
    if (FWaiter.joinable()) {
        {
            std::lock_guard<std::mutex> lock(FWaiterLock);
            FWaiterStop = true;
        }
        FWaiterWake.notify_all();
        FWaiter.join();
    }
    if (FEvent && FClient->IsOpen())
        FClient->SetNotifyEvent(nullptr);
    FEvent.reset();
}

void TDriverClient::WaiterLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(FWaiterLock);
            if (FWaiterStop)
                return;
        }
        if (!FEvent->Wait(std::chrono::milliseconds(kWaiterPollMs)))
            continue;
        std::unique_lock<std::mutex> lock(FWaiterLock);
        // A burst of binding changes settles before the program rebuilds.
        if (FWaiterWake.wait_for(lock, std::chrono::milliseconds(FOptions.NetworkSettleMs),
                                 [this] { return FWaiterStop; }))
            return;
        // Whatever arrived during the settling belongs to this report.
        FEvent->Wait(std::chrono::milliseconds(0));
        if (FTarget)
            PostMessage(FTarget.data(), WM_NETCONFIG_CHANGED, 0, 0);
    }
}

TDriverClientOptions DefaultDriverClientOptions() {
    TDriverClientOptions o;
    o.SocketPath = zetox::ControlPath();
    const auto control = [path = o.SocketPath](bool start) {
        install::SpawnRunner runner;
        install::ServiceControlOptions so;
        so.controlPath = path;
        so.timeout = std::chrono::milliseconds(kServiceTimeoutMs);
        install::ServiceControl service(so, runner);
        // Starting needs the service installed; a user who may not start it is told so by
        // the fallback to standard mode, not by a password prompt.
        if (!service.IsInstalled())
            return false;
        return start ? service.Start() : service.Stop();
    };
    o.StartService = [control] { return control(true); };
    o.StopService = [control] { return control(false); };
    return o;
}

bool DriverServiceInstalled() {
    install::SpawnRunner runner;
    install::ServiceControl service(install::ServiceControlOptions{}, runner);
    return service.IsInstalled();
}

} // namespace skv
