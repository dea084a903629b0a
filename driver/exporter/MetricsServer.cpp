/*
 * Serves the metrics page over HTTP with two threads. The server thread runs an epoll loop that
 * accepts connections, reads heads and answers errors itself; a valid scrape becomes a job for the
 * collector thread, which builds the answer and hands it back through done_ and the wake eventfd
 * for the server thread to send. While both threads run, connections_ belongs to the server thread
 * alone, and jobs_, done_ and quit_ are guarded by mutex_. A connection goes from reading to
 * collecting or straight to sending, and is closed after its one answer.
 */
#include "driver/exporter/MetricsServer.h"

#include "driver/exporter/MetricsFormat.h"

#include <prometheus/text_serializer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace skv::exporter {

namespace {

constexpr std::string_view kMetricsPath = "/metrics";
constexpr const char* kClassicContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextContentType = "text/plain; charset=utf-8";
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = UINT64_MAX;
constexpr int kTickMs = 100; // how often deadlines are looked at

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// The listening socket for "ADDRESS:PORT" / "[ADDRESS]:PORT"; -1 with errno, or EINVAL.
int Listen(const std::string& listen) {
    // The last colon separates the port, so the colons inside a bracketed IPv6 address stay in the
    // host: "[::1]:9100" splits into "[::1]" and port 9100.
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string host = listen.substr(0, colon);
    const int port = std::atoi(listen.c_str() + colon + 1);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(port));
        if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) {
            errno = EINVAL;
            return -1;
        }
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
            errno = EINVAL;
            return -1;
        }
        length = sizeof *a4;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 socket then takes no IPv4 traffic, whatever the system's default is, and the same
    // port stays free for a separate IPv4 listener.
    if (address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The end of the request head (after its blank line), or npos while it is incomplete.
size_t HeadEnd(const std::string& in) {
    const size_t crlf = in.find("\r\n\r\n");
    const size_t lf = in.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos)
        return std::string::npos;
    // npos is the largest size_t, so the minimum picks whichever blank line was found, or the
    // earlier one if both were. "GET / HTTP/1.1\n\n" ends at 14 + 2 = 16.
    return std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                    lf == std::string::npos ? std::string::npos : lf + 2);
}

struct Request {
    std::string method;
    std::string path;
    std::string accept;
    bool valid = false;
};

// Splits the request line and picks out the Accept header; lines may end in CRLF or a bare LF. An
// early return leaves valid false, which Answer turns into a 400.
Request ParseHead(std::string_view head) {
    Request r;
    const size_t lineEnd = head.find('\n');
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Needs a method, a target and a 1.x version. With two spaces after the method, the second is
    // taken as the end of an empty target, and the text after it fails the version check.
    if (sp1 == 0 || sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0)
        return r;
    r.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    r.path = std::string(target);
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 1);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
        if (!header.empty() && header.back() == '\r')
            header.remove_suffix(1);
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (Lower(header.substr(0, colon)) == "accept") {
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            r.accept = std::string(value);
        }
    }
    r.valid = true;
    return r;
}

size_t DescriptorRoom(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    // Room for the listener, the epoll, the eventfd, the daemon's socket and the standard ones.
    const size_t usable = limit.rlim_cur > 64 ? size_t(limit.rlim_cur) - 32 : 16;
    // With a limit of 256 descriptors 224 connections are usable, with 1024 the default of 512
    // stands, and at 64 or below 16 are assumed.
    return std::min(wanted, usable);
}

} // namespace

MetricsServer::MetricsServer(const std::string& listen,
                             std::shared_ptr<prometheus::Collectable> collectable,
                             MetricsServerLimits limits)
    : collectable_(std::move(collectable)), limits_(limits) {
    limits_.maxConnections = std::max<size_t>(1, DescriptorRoom(limits_.maxConnections));
    listenFd_ = Listen(listen);
    if (listenFd_ < 0)
        throw std::runtime_error(std::strerror(errno));
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        const int error = errno;
        for (const int fd : {listenFd_, epoll_, wake_})
            if (fd >= 0)
                ::close(fd);
        throw std::runtime_error(std::strerror(error));
    }
    Watch(kListenId, listenFd_, EPOLLIN, true);
    Watch(kWakeId, wake_, EPOLLIN, true);
    collector_ = std::thread([this] { Collect(); });
    server_ = std::thread([this] { Serve(); });
}

// The collector is stopped first, and a collection under way is waited for, so nothing can push an
// answer or write to wake_ from there afterwards. Then the server thread is woken and joined, and
// only after that are the descriptors closed, since neither thread can be using them any more.
// Requests still waiting get no answer.
MetricsServer::~MetricsServer() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    collector_.join();
    stopping_ = true; // read by the server thread after the wake below
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    server_.join();
    for (auto& [id, c] : connections_)
        ::close(c.fd);
    for (const int fd : {listenFd_, epoll_, wake_})
        ::close(fd);
}

// Asks the kernel for the bound port, which is the way to learn the number picked when port 0 was
// given. Empty if the socket cannot be queried.
std::vector<int> MetricsServer::Ports() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    if (address.ss_family == AF_INET6)
        return {ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)};
    return {ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)};
}

// Collects in the caller's thread without mutex_, so it can overlap with a collection by the
// collector thread; the collectable has to bear that.
std::string MetricsServer::OpenMetricsText() const {
    return SerializeOpenMetrics(collectable_->Collect());
}

void MetricsServer::Watch(uint64_t id, int fd, uint32_t events, bool add) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

// ---- The collector ----------------------------------------------------------------------

void MetricsServer::Collect() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (quit_)
            return;
        // Every request waiting now shares this one collection.
        std::deque<Job> jobs;
        // Taking the whole queue leaves jobs_ empty for requests that arrive during this
        // collection; they form the next batch. The lock is released meanwhile, so the server
        // thread can queue jobs without waiting for a slow collection.
        jobs.swap(jobs_);
        lock.unlock();
        const auto families = collectable_->Collect();
        std::string open, classic;
        std::vector<std::pair<uint64_t, std::string>> answers;
        for (const Job& job : jobs) {
            if (job.openMetrics && open.empty())
                open = SerializeOpenMetrics(families);
            if (!job.openMetrics && classic.empty())
                classic = prometheus::TextSerializer().Serialize(families);
            const std::string& body = job.openMetrics ? open : classic;
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: ";
            answer += job.openMetrics ? kOpenMetricsContentType : kClassicContentType;
            // The length is that of the full body even for HEAD, whose answer stops after the
            // blank line.
            answer += "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
            if (!job.head)
                answer += body;
            answers.emplace_back(job.id, std::move(answer));
        }
        lock.lock();
        for (auto& a : answers)
            done_.push_back(std::move(a));
        // Written after done_ is filled, so the woken server thread finds the answers. An eventfd
        // adds writes up, and one read clears them all, which is enough because the reader takes
        // all of done_.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
}

// ---- The connections --------------------------------------------------------------------

void MetricsServer::Serve() {
    epoll_event events[64];
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_, events, 64, kTickMs);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                Accept();
                continue;
            }
            if (id == kWakeId) {
                uint64_t value;
                [[maybe_unused]] const ssize_t r = ::read(wake_, &value, sizeof value);
                std::vector<std::pair<uint64_t, std::string>> done;
                {
                    std::lock_guard lock(mutex_);
                    done.swap(done_);
                }
                for (auto& [doneId, answer] : done) {
                    auto it = connections_.find(doneId);
                    if (it == connections_.end())
                        continue;
                    it->second.collecting = false;
                    it->second.sending = true;
                    it->second.sendStarted = Clock::now();
                    it->second.out = std::move(answer);
                    Write(doneId, it->second);
                }
                continue;
            }
            auto it = connections_.find(id);
            // An earlier event of this batch may have closed the connection, for instance when
            // Accept made room. As ids are not reused, a stale event cannot hit a newer connection
            // that got the same descriptor.
            if (it == connections_.end())
                continue;
            if (it->second.collecting) {
                // Only a connection gone altogether is given up; a half-closed one may still
                // take its answer.
                if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0)
                    Close(id);
            } else if (it->second.sending) {
                Write(id, it->second);
            } else {
                Read(id, it->second);
            }
        }
        // Heads that took too long are answered 408; answers not taken in time are dropped.
        const auto now = Clock::now();
        std::vector<uint64_t> late;
        // Late ids are gathered first because Close erases from the map being walked. Connections
        // waiting for the collector have no deadline here.
        for (auto& [cid, c] : connections_) {
            if (c.sending && now - c.sendStarted > limits_.sendTimeout)
                late.push_back(cid);
            else if (!c.sending && !c.collecting && now - c.arrived > limits_.headTimeout)
                late.push_back(cid);
        }
        for (const uint64_t cid : late) {
            Connection& c = connections_[cid];
            if (c.sending) {
                Close(cid);
                continue;
            }
            Respond(c, "408 Request Timeout", kTextContentType, "request head not complete\n",
                    false);
            Write(cid, c);
        }
    }
}

void MetricsServer::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (connections_.size() >= limits_.maxConnections)
            MakeRoom();
        // Still full means that every connection is collecting or sending, so the new one is
        // closed without an answer.
        if (connections_.size() >= limits_.maxConnections) {
            ::close(fd);
            continue;
        }
        const uint64_t id = nextId_++;
        Connection& c = connections_[id];
        c.fd = fd;
        c.arrived = Clock::now();
        Watch(id, fd, EPOLLIN | EPOLLRDHUP, true);
    }
}

// Relies on ids growing with arrival, which makes the map's order the order of age. Changes
// nothing if no connection is still reading its head.
void MetricsServer::MakeRoom() {
    // The oldest connection still sending its head goes: the slowest of the slow.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (!it->second.sending && !it->second.collecting) {
            Close(it->first);
            return;
        }
    }
}

// Reads until the head is complete, too large or no more bytes are there for now. May close the
// connection, so c must not be used after the call.
void MetricsServer::Read(uint64_t id, Connection& c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            Close(id);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        c.in.append(buffer, size_t(n));
        // Checking after each chunk keeps the buffer to at most maxHead plus one chunk, 8192 +
        // 4096 = 12288 bytes by default.
        if (HeadEnd(c.in) != std::string::npos || c.in.size() > limits_.maxHead)
            break;
    }
    const size_t end = HeadEnd(c.in);
    if (end == std::string::npos && c.in.size() <= limits_.maxHead)
        return;
    if (end == std::string::npos || end > limits_.maxHead) {
        Respond(c, "431 Request Header Fields Too Large", kTextContentType,
                "request head too large\n", false);
        Write(id, c);
        return;
    }
    c.in.resize(end);
    Answer(id, c);
}

// The path is checked before the method, so a POST to another path gets 404 and a POST to /metrics
// gets 405. Errors are answered at once; a scrape is queued and its answer sent from Serve.
void MetricsServer::Answer(uint64_t id, Connection& c) {
    const Request r = ParseHead(c.in);
    const bool head = r.method == "HEAD";
    if (!r.valid)
        Respond(c, "400 Bad Request", kTextContentType, "malformed request\n", false);
    else if (r.path != kMetricsPath)
        Respond(c, "404 Not Found", kTextContentType, "only /metrics is served here\n", head);
    else if (r.method != "GET" && !head)
        Respond(c, "405 Method Not Allowed", kTextContentType, "GET or HEAD only\n", false,
                "Allow: GET, HEAD\r\n");
    else {
        // Upgrade and the like are ignored: the answer is the metrics page, as for any GET.
        c.collecting = true;
        // An empty mask stops events for unread input, which level-triggered epoll would report
        // over and over during the collection. Hang-ups and errors are reported regardless.
        Watch(id, c.fd, 0, false);
        {
            std::lock_guard lock(mutex_);
            // The job carries the id, not a reference, as the connection may be closed before the
            // collector is done.
            jobs_.push_back(
                Job{id, ChooseFormat(r.accept.c_str()) == MetricsFormat::OpenMetrics, head});
        }
        work_.notify_one();
        return;
    }
    Write(id, c);
}

// Only prepares the answer and starts its send deadline; the caller must follow with Write. extra
// holds complete header lines, each with its CRLF.
void MetricsServer::Respond(Connection& c, const std::string& status, const std::string& type,
                            const std::string& body, bool head, const std::string& extra) {
    c.out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
            "Connection: close\r\n\r\n";
    if (!head)
        c.out += body;
    c.sent = 0;
    c.sending = true;
    c.sendStarted = Clock::now();
}

// Sends what the socket takes and resumes at c.sent on the next call. Ends in Close unless the
// socket is full, so c is not to be touched afterwards.
void MetricsServer::Write(uint64_t id, Connection& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE that would
        // by default end the process.
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            Watch(id, c.fd, EPOLLOUT | EPOLLRDHUP, false);
            return;
        }
        if (n <= 0) {
            Close(id);
            return;
        }
        c.sent += size_t(n);
    }
    // All sent: the connection ends here. What the client sent beyond its head is read away
    // first, as closing on unread bytes would reset the connection before the answer arrives.
    ::shutdown(c.fd, SHUT_WR);
    char buffer[4096];
    // The bound of 16 reads, at most 65536 bytes, keeps a client that goes on sending from holding
    // the server thread.
    for (int i = 0; i < 16 && ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
    Close(id);
}

// Erasing destroys the Connection, so references and iterators to it end here; an unknown id is
// ignored.
void MetricsServer::Close(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    connections_.erase(it);
}

} // namespace skv::exporter
