// The exporter's command line:
//
//   skv-exporter [--listen ADDRESS:PORT] [--control PATH]
//
// ADDRESS is a numeric IPv4 address or a bracketed IPv6 one ("[::1]"); the web server is given
// nothing else, so no option of its own can ride along in the value.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skv::exporter {

inline constexpr const char* kDefaultListen = "127.0.0.1:9477";

struct ExporterOptions {
    std::string listen = kDefaultListen; // as the web server's "listening_ports" takes it
    std::string control;                 // the daemon's control socket
    bool help = false;
};

// The options, or none with a one-line reason in error. controlDefault is the path used
// without --control (the environment's SKV_ZETOX_SOCKET or the daemon's default).
std::optional<ExporterOptions> ParseExporterOptions(const std::vector<std::string>& args,
                                                    const std::string& controlDefault,
                                                    std::string& error);

// ADDRESS:PORT checked and written the way the web server takes it; none when it is not a
// numeric address with a port from 0 to 65535.
std::optional<std::string> NormalizeListen(const std::string& text);

inline constexpr const char* kExporterUsage =
    "usage: skv-exporter [--listen ADDRESS:PORT] [--control PATH]\n"
    "  --listen   where to serve GET /metrics (default 127.0.0.1:9477)\n"
    "  --control  the capture daemon's control socket (default $SKV_ZETOX_SOCKET or "
    "/run/zetox/control)\n";

} // namespace skv::exporter
