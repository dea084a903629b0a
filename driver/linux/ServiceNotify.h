// Telling the service manager how the daemon is doing: one datagram to the socket named by
// NOTIFY_SOCKET ("READY=1" once every interface is bound, "STOPPING=1" at the end), so a
// service started as Type=notify counts as started only when clients can use it.
#pragma once

#include <string>
#include <string_view>

namespace skv::zetox {

inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// Sends the state to the socket at address (a path, or "@name" for an abstract socket).
// False when the address is unusable or the send failed.
bool NotifyServiceManager(const std::string& address, std::string_view state);

// The same to the address in NOTIFY_SOCKET; false (and nothing sent) when it is not set.
bool NotifyServiceManager(std::string_view state);

} // namespace skv::zetox
