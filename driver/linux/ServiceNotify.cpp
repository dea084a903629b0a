/*
 * Sends a state text as a single datagram to a local socket, with the address either given or
 * taken from the environment, and reports whether all of it was sent.
 */
#include "driver/linux/ServiceNotify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skv::zetox {

bool NotifyServiceManager(const std::string& address, std::string_view state) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name needs at least one character after its first, and must be shorter than sun_path so
    // that a path keeps a closing zero from addr{}.
    if (address.size() < 2 || address.size() >= sizeof addr.sun_path ||
        (address[0] != '/' && address[0] != '@'))
        return false;
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address[0] == '@')
        addr.sun_path[0] = '\0'; // abstract: the length below ends the name
    // For "@name" this counts the leading zero and four letters; counting the whole array would
    // make its trailing zeros part of the abstract name.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t n;
    while ((n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr), length)) < 0 &&
           errno == EINTR) {
    }
    ::close(fd);
    return n == static_cast<ssize_t>(state.size());
}

bool NotifyServiceManager(std::string_view state) {
    const char* address = std::getenv(kNotifySocketVariable);
    return address != nullptr && NotifyServiceManager(std::string(address), state);
}

} // namespace skv::zetox
