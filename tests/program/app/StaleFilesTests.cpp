// Temporary files of writes that were killed halfway: removed at the next start when their
// process is gone, kept while it runs.
#include "program/app/StaleFiles.h"
#include "program/foundation/Settings.h"
#include "program/platform/Folders.h"
#include "program/platform/Hive.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace skv {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "half";
}

// A process that starts writing `file`'s temporary and is killed with SIGKILL before it can
// rename it, as a settings save under kill -9 is. Answers the dead process's id.
pid_t KilledWriter(const fs::path& file) {
    fs::create_directories(file.parent_path());
    const std::string prefix = file.string() + ".tmp.";
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe after fork in a threaded process.
        char name[4096];
        std::snprintf(name, sizeof name, "%s%ld", prefix.c_str(), long(::getpid()));
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            (void)!::write(fd, "half", 4);
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(StaleFiles, DeadWritersTemporariesGoLiveOnesStay) {
    testing::TTempHome home;
    const fs::path hive = HivePath(THiveRoot::CurrentUser);
    const fs::path machine = HivePath(THiveRoot::LocalMachine);
    const fs::path schemes = DataFolder() / "schemes.dat";
    std::vector<fs::path> dead;
    for (int round = 0; round < 4; ++round)
        dead.push_back(hive.string() + ".tmp." + std::to_string(KilledWriter(hive)));
    dead.push_back(machine.string() + ".tmp." + std::to_string(KilledWriter(machine)));
    dead.push_back(schemes.string() + ".tmp." + std::to_string(KilledWriter(schemes)));
    dead.push_back(PasswordFilePath().string() + ".tmp." +
                   std::to_string(KilledWriter(PasswordFilePath())));
    for (const fs::path& p : dead)
        ASSERT_TRUE(fs::exists(p)) << p;
    // A writer that still runs (this process, and init) keeps its file; names that are no
    // temporary of ours stay too.
    const std::vector<fs::path> kept{hive.string() + ".tmp." + std::to_string(::getpid()),
                                     hive.string() + ".tmp.1", hive.string() + ".tmp.12ab",
                                     hive.string() + ".lock", schemes.string() + ".bak"};
    for (const fs::path& p : kept)
        Touch(p);
    Touch(DataFolder() / "SKV.dat");
    Touch(DataFolder() / "SKV.$$$");

    EXPECT_EQ(RemoveStaleTempFiles(), int(dead.size()) + 1);
    for (const fs::path& p : dead)
        EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept)
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(DataFolder() / "SKV.$$$"));
    EXPECT_TRUE(fs::exists(DataFolder() / "SKV.dat"));
    EXPECT_EQ(RemoveStaleTempFiles(), 0);
}

TEST(StaleFiles, ListTempWithoutAListFileStays) {
    testing::TTempHome home;
    const fs::path data = DataFolder();
    Touch(data / "SKV.$$$");
    EXPECT_EQ(RemoveStaleListTemp(data), 0);
    EXPECT_TRUE(fs::exists(data / "SKV.$$$"));
}

} // namespace
} // namespace skv
