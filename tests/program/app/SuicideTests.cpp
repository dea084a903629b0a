/*
 * Checks that RemoveProgramFiles deletes a program file only while it is still the one identified
 * beforehand, and its folder only when nothing else is left in it. Each row creates a folder with
 * a file, records its device and inode, lets Prepare change the folder, and then compares the
 * reported result with what is on disk.
 */
#include "program/app/Suicide.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace skv {
namespace {

TFileIdentity IdentityOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

TEST(SuicideTest, RemovesOnlyTheProgramFileAndAnEmptyFolder) {
    char tmpl[] = "/tmp/skv-suicide-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    struct TCase {
        const char* Name;
        std::function<void(const std::filesystem::path& folder)> Prepare;
        bool FileRemoved;
        bool FolderRemoved;
    };
    const TCase cases[] = {
        {"only the program", [](auto&) {}, true, true},
        {"language file beside it",
         [](auto& folder) { std::ofstream(folder / "skv2_de.int") << "[Intl File 4.0]"; }, true,
         false},
        {"replaced since it started",
         [&](auto& folder) {
             std::filesystem::rename(folder / "skv", root / "old-skv"); // keeps its inode taken
             std::ofstream(folder / "skv") << "another program";
         },
         false, false},
        {"a link put in its place",
         [&](auto& folder) {
             std::filesystem::rename(folder / "skv", root / "real-skv");
             std::filesystem::create_symlink(root / "real-skv", folder / "skv");
         },
         false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto folder = root / c.Name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "skv") << "program";
        // Must be taken before Prepare, since the identity stands for the file as it was when the
        // program started.
        const TFileIdentity identity = IdentityOf(folder / "skv");
        c.Prepare(folder);

        TSelfRemoval r = RemoveProgramFiles(folder / "skv", identity);
        EXPECT_EQ(r.FileRemoved, c.FileRemoved);
        EXPECT_EQ(r.FolderRemoved, c.FolderRemoved);
        EXPECT_EQ(std::filesystem::exists(folder), !c.FolderRemoved);
        // symlink_status looks at the link itself, so a link left in place counts as present
        // whatever it points to.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / "skv")),
                  !c.FileRemoved);
    }
    // The link's target must survive too.
    EXPECT_TRUE(std::filesystem::exists(root / "real-skv"));
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace skv
