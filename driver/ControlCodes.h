// The control channel between the program and the capture component: the two control
// codes, the command bytes, the adapter-request statuses and object identifiers. Shared by
// both sides, so it depends on nothing but the standard library.
#pragma once

#include <cstdint>

namespace skv::capture {

// Control codes.
inline constexpr uint32_t kCodeBindsComplete = 0x50000004;
inline constexpr uint32_t kCodeCommand = 0x50000034;

// Command bytes of kCodeCommand (byte 0 of the input).
enum class ControlCommand : uint8_t {
    ClearRules = 1,
    AddRule = 2,
    RemoveRule = 3,
    ResetAllCounters = 4,
    ResetCounters = 5,
    ReadAndResetCounters = 6,
    ReadCounters = 7,
    ListAdapters = 16,
    SetPromiscuous = 17,
    ListConnections = 18,
    SetSocketProcessing = 19,
    GetVersion = 20,
    SetNotificationEvent = 21,
    ClearNotificationEvent = 22,
    AdapterRequest = 23,
    // Read-only: the counters that only grow and the capture's health (LifetimeCounters.h).
    ReadLifetimeCounters = 24,
    // IPv6: the connection stream of the IPv6 tables, and a rule with IPv6 conditions.
    ListConnections6 = 40,
    AddRule6 = 41,
    // Read-only: traffic per application (cgroup), ApplicationRecords.h.
    ListApplications = 42,
};

inline constexpr uint32_t kDriverVersion = 0x02080012;

// Statuses of an adapter request, in its reply.
namespace request_status {
inline constexpr uint32_t Success = 0x00000000;
inline constexpr uint32_t NotRecognized = 0x00010001;
inline constexpr uint32_t Failure = 0xC0000001;
inline constexpr uint32_t Resources = 0xC000009A;
inline constexpr uint32_t NotSupported = 0xC00000BB;
inline constexpr uint32_t AdapterNotFound = 0xC0010006;
inline constexpr uint32_t RequestAborted = 0xC001000C;
inline constexpr uint32_t AdapterNotReady = 0xC0010011;
inline constexpr uint32_t InvalidLength = 0xC0010014;
inline constexpr uint32_t BufferTooShort = 0xC0010016;
inline constexpr uint32_t InvalidOid = 0xC0010017;
} // namespace request_status

// Request types of an adapter request.
inline constexpr uint32_t kRequestQueryInformation = 0;
inline constexpr uint32_t kRequestSetInformation = 1;
inline constexpr uint32_t kRequestQueryStatistics = 2;

// Object identifiers the capture component answers.
namespace oid {
inline constexpr uint32_t Ethernet8023CurrentAddress = 0x01010102;
inline constexpr uint32_t Wireless80211Bssid = 0x0D010101;
inline constexpr uint32_t Wireless80211Rssi = 0x0D010206;
} // namespace oid

} // namespace skv::capture
