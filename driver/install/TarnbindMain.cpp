// tarnbind: installs (i) or removes (u) the capture service.
#include "driver/install/CommandRunner.h"
#include "driver/install/ServiceInstaller.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    using namespace skv::install;
    std::string error;
    // A null result means the arguments were not understood: the reason and the usage go to stderr
    // with exit status 2, which keeps it apart from 1, a run that failed.
    const auto options =
        ParseTarnbindOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tarnbind: %s\n%s", error.c_str(), TarnbindUsage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(TarnbindUsage().c_str(), stdout);
        return 0;
    }
    // The account tools live in sbin, which a user's PATH may lack.
    const char* path = std::getenv("PATH");
    // An unset or empty PATH starts from the default here, giving /usr/bin:/bin:/usr/sbin:/sbin.
    // It is set before the runner is used, so that the commands it starts can inherit it.
    std::string searched = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    ::setenv("PATH", (searched + ":/usr/sbin:/sbin").c_str(), 1);

    std::error_code ec;
    // Needed just for its folder. When the link cannot be read, the installer gets an empty path
    // instead.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    TarnbindOptions chosen = *options;
    chosen.self = "/proc/self/exe"; // the very file that runs, whatever now has its name
    SpawnRunner runner;
    ServiceInstaller installer(chosen, ec ? std::filesystem::path() : self.parent_path(), runner);
    const bool ok = installer.Run(error);
    // Changes and notes are printed after success alone, since the failure message below says that
    // nothing was changed.
    for (const auto& change : installer.Changes())
        if (ok)
            std::printf("tarnbind: %s\n", change.c_str());
    for (const auto& note : installer.Notes())
        if (ok)
            std::printf("tarnbind: %s\n", note.c_str());
    if (!ok) {
        std::fprintf(stderr, "tarnbind: %s; nothing was changed\n", error.c_str());
        return 1;
    }
    // Finding nothing to do is a success too, so repeating the same action ends with status 0.
    if (installer.Changes().empty())
        std::printf("tarnbind: nothing to change: the capture service is %s\n",
                    options->action == TarnbindAction::Install ? "installed" : "not installed");
    return 0;
}
