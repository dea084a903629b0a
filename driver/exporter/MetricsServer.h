// The exporter's web server: GET and HEAD of /metrics, in OpenMetrics or the classic Prometheus
// text as the Accept header prefers, every answer with its status line and the connection closed
// after it.
//
// No client can hold a scrape up. One thread reads every request head without blocking, each
// within kHeadTimeout of its connection's arrival; at the connection limit the oldest connection
// still reading its head gives way. A second thread collects: every request waiting when a
// collection starts is answered from it, so a scrape waits for at most two collections, each
// bounded by the daemon client's deadlines.
#pragma once

#include <prometheus/collectable.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skv::exporter {

struct MetricsServerLimits {
    std::chrono::milliseconds headTimeout{1500};  // the whole request head
    std::chrono::milliseconds sendTimeout{10000}; // the whole answer
    size_t maxHead = 8192;
    size_t maxConnections = 512; // lowered to what the descriptor limit allows
};

class MetricsServer {
public:
    // Starts serving at listen ("ADDRESS:PORT" with a numeric IPv4 address or a bracketed IPv6
    // one; port 0 for any free one); throws std::runtime_error when it cannot listen.
    MetricsServer(const std::string& listen, std::shared_ptr<prometheus::Collectable> collectable,
                  MetricsServerLimits limits = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::vector<int> Ports() const;
    // The OpenMetrics answer's body, as a scrape now would get it.
    std::string OpenMetricsText() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        Clock::time_point arrived;
        Clock::time_point sendStarted;
        std::string in;
        std::string out;
        size_t sent = 0;
        bool collecting = false; // waiting for the collector
        bool sending = false;
    };
    struct Job {
        uint64_t id;
        bool openMetrics;
        bool head;
    };

    void Serve();
    void Collect();
    void Accept();
    void Read(uint64_t id, Connection& c);
    void Answer(uint64_t id, Connection& c);
    void Respond(Connection& c, const std::string& status, const std::string& type,
                 const std::string& body, bool head, const std::string& extra = {});
    void Write(uint64_t id, Connection& c);
    void Close(uint64_t id);
    void MakeRoom();
    void Watch(uint64_t id, int fd, uint32_t events, bool add);

    std::shared_ptr<prometheus::Collectable> collectable_;
    MetricsServerLimits limits_;
    int listenFd_ = -1;
    int epoll_ = -1;
    int wake_ = -1; // eventfd: stop, or answers are ready
    std::atomic<bool> stopping_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Connection> connections_; // by arrival, oldest first

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    std::vector<std::pair<uint64_t, std::string>> done_; // answers ready to send
    bool quit_ = false;

    std::thread server_;
    std::thread collector_;
};

} // namespace skv::exporter
