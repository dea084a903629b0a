// skv-exporter: serves the capture daemon's counters to Prometheus. Exit status 0 after SIGTERM
// or SIGINT, 1 when it cannot listen, 2 for a bad command line.
#include "driver/exporter/ApplicationCollector.h"
#include "driver/exporter/ExporterOptions.h"
#include "driver/exporter/LifetimeCollector.h"
#include "driver/exporter/MetricsServer.h"
#include "driver/linux/ControlWire.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

// Parses the options, blocks the stop signals, starts the server and then sleeps until a signal
// arrives; the scrapes are served on the server's threads. Help and command line errors return
// before anything is opened.
int main(int argc, char** argv) {
    using namespace skv::exporter;
    std::string error;
    const auto options = ParseExporterOptions(std::vector<std::string>(argv + 1, argv + argc),
                                              skv::zetox::ControlPath(), error);
    if (!options) {
        std::cerr << "skv-exporter: " << error << "\n" << kExporterUsage;
        return 2;
    }
    if (options->help) {
        std::cout << kExporterUsage;
        return 0;
    }

    // Blocked before the server's threads start, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Shared by the lifetime collector and the check given to the application collector, so that
    // the check sees the outcome of the reading just made.
    auto source = std::make_shared<DaemonLifetimeSource>(options->control);
    std::unique_ptr<MetricsServer> server;
    try {
        // The lifetime collector has to come first: its Read sets the error that the lambda tests
        // before the applications are asked for.
        auto collectors = std::make_shared<CombinedCollector>(
            std::vector<std::shared_ptr<prometheus::Collectable>>{
                std::make_shared<LifetimeCollector>(source),
                std::make_shared<ApplicationCollector>(
                    std::make_shared<DaemonApplicationsSource>(options->control),
                    [source] { return source->LastError() == 0; })});
        server = std::make_unique<MetricsServer>(options->listen, collectors);
    } catch (const std::exception& e) {
        std::cerr << "skv-exporter: cannot listen on " << options->listen << ": " << e.what()
                  << "\n";
        return 1;
    }
    const auto ports = server->Ports();
    // Cut at the last colon, so that "[::1]:9477" gives "[::1]" with its brackets, as a URL needs
    // it.
    const std::string host = options->listen.substr(0, options->listen.rfind(':'));
    std::cout << "skv-exporter: serving http://" << host << ":"
              << (ports.empty() ? 0 : ports.front()) << "/metrics" << std::endl;
    // A trial reading for the operator's benefit: failure prints a warning and the exporter keeps
    // running, since later scrapes try the daemon again.
    if (!source->Read())
        std::cerr << "skv-exporter: the capture daemon does not answer at " << options->control
                  << " (" << std::strerror(source->LastError())
                  << "); skyvane_up stays 0 until it does" << std::endl;

    int signal = 0;
    // A signal that came in after the mask was set has stayed pending and is taken here at once.
    sigwait(&stop, &signal);
    server.reset();
    return 0;
}
