/*
 * Checks the exporter's command line and turns it into options, or into a one-line error.
 * Arguments are read from left to right, and a listen address passes through NormalizeListen,
 * which rebuilds it from its checked parts.
 */
#include "driver/exporter/ExporterOptions.h"

#include <arpa/inet.h>

#include <charconv>

namespace skv::exporter {

std::optional<std::string> NormalizeListen(const std::string& text) {
    // The last colon splits host from port because an IPv6 address has colons of its own. An empty
    // host or an empty port is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return std::nullopt;
    const std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end check refuses trailing text such as "80x"; a number too large for unsigned sets ec.
    // Leading zeros pass and are dropped on output: "0080" becomes 80.
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return std::nullopt;

    // Large enough for either address family; the bytes are written only to validate the text.
    unsigned char buffer[16];
    if (host.front() == '[' && host.back() == ']' && host.size() > 2) {
        const std::string inner = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, inner.c_str(), buffer) != 1)
            return std::nullopt;
        return "[" + inner + "]:" + std::to_string(port);
    }
    // Unbracketed IPv6 lands here and fails: "::1:9477" splits into host "::1", which is not IPv4.
    if (::inet_pton(AF_INET, host.c_str(), buffer) != 1)
        return std::nullopt;
    return host + ":" + std::to_string(port);
}

std::optional<ExporterOptions> ParseExporterOptions(const std::vector<std::string>& args,
                                                    const std::string& controlDefault,
                                                    std::string& error) {
    ExporterOptions options;
    options.control = controlDefault;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help does not end the parsing, so a bad argument after it is still an error.
        if (a == "--help" || a == "-h") {
            options.help = true;
            continue;
        }
        if (a != "--listen" && a != "--control") {
            error = "unknown argument " + a;
            return std::nullopt;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = a + " needs a value";
            return std::nullopt;
        }
        // Taken as it stands, even when it begins with dashes. A repeated option overwrites the
        // earlier value.
        const std::string& value = args[++i];
        if (a == "--control") {
            options.control = value;
            continue;
        }
        const auto listen = NormalizeListen(value);
        if (!listen) {
            error = "--listen wants a numeric ADDRESS:PORT (such as 127.0.0.1:9477 or [::1]:9477), "
                    "not " +
                    value;
            return std::nullopt;
        }
        options.listen = *listen;
    }
    return options;
}

} // namespace skv::exporter
