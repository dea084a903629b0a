// Command 42's pages read back as written, hostile pages are refused, and the cgroups of one
// application add up under one key.
#include "driver/ApplicationRecords.h"

#include <gtest/gtest.h>

namespace skv::capture::test {
namespace {

// Checks the paged application list in both directions, then the naming of applications from
// cgroup paths. Entries builds records that strain the fixed-size fields; they are encoded page by
// page, each page's resume value starting the next, and the decoded records are compared with the
// originals. The refusal test damages a valid page one byte at a time or cuts it short. The key
// test needs no page and goes straight from path to key.
std::vector<ApplicationEntry> Entries(std::size_t n) {
    std::vector<ApplicationEntry> all(n);
    for (std::size_t i = 0; i < n; ++i) {
        all[i].cgroupId = 1000 + i;
        // Above 32 bits, so a byte count cut to four bytes on the way would show.
        all[i].bytesIn = (uint64_t(1) << 40) + i;
        all[i].packetsOut = i;
        all[i].comm = "a-very-long-command-name";
        all[i].path = "user.slice/app.slice/app-gnome-firefox-" + std::to_string(i) + ".scope";
    }
    // 313 characters, too long for the path field. It is written to index 1, so `n` must be at
    // least 2.
    all[1].path = std::string(300, 'p') + "/tail.service";
    return all;
}

TEST(ApplicationRecords, PagesResumeAndReadBackWhole) {
    const auto all = Entries(5);
    // The 100 spare bytes are too few for a third record, so five entries go out as 2, 2 and 1.
    const std::size_t twoRecords = kApplicationsHeaderSize + 2 * kApplicationRecordSize + 100;
    std::vector<ApplicationEntry> read;
    uint32_t next = 0;
    int pages = 0;
    // The body must run before the test, because 0 is both the first index to ask for and the mark
    // that no page follows. The limit of 10 ends the loop if resume never returns to 0.
    do {
        const auto bytes =
            EncodeApplicationsPage(ApplicationSource::Kernel, 5, 11, 22, all, next, twoRecords);
        const auto page = DecodeApplicationsPage(bytes);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->source, ApplicationSource::Kernel);
        EXPECT_EQ(page->daemonStart, 11u);
        read.insert(read.end(), page->entries.begin(), page->entries.end());
        next = page->resume;
        ++pages;
    } while (next != 0 && pages < 10);
    EXPECT_EQ(pages, 3);
    // An assertion, since the lines below index into `read`.
    ASSERT_EQ(read.size(), all.size());
    EXPECT_EQ(read[4].bytesIn, all[4].bytesIn);
    EXPECT_EQ(read[3].packetsOut, 3u);
    EXPECT_EQ(read[0].comm, "a-very-long-com"); // 15 bytes and its NUL
    // A long path loses its beginning and keeps its end, marked by "...", because the unit name
    // that identifies the application comes last.
    EXPECT_EQ(read[1].path.size(), kApplicationPathSize - 1);
    EXPECT_EQ(read[1].path.substr(0, 3), "...");
    EXPECT_TRUE(read[1].path.ends_with("/tail.service"));
    // When the limit is too small for a page the result is empty, not a cut-off page.
    EXPECT_TRUE(EncodeApplicationsPage(ApplicationSource::None, 0, 0, 0, all, 0, 47).empty());
}

TEST(ApplicationRecords, MalformedPagesAreRefused) {
    auto bytes = EncodeApplicationsPage(ApplicationSource::Kernel, 2, 0, 0, Entries(2), 0, 1 << 20);
    // The untouched page must decode; otherwise the refusals below would prove nothing about the
    // damaged bytes.
    ASSERT_TRUE(DecodeApplicationsPage(bytes));
    auto count = bytes;
    count[16] = 3; // more records than the bytes hold
    auto status = bytes;
    // A page whose first byte reports something other than 0 is refused even though its records
    // are intact.
    status[0] = 1;
    auto size = bytes;
    size[6] = 8; // a record smaller than the fields it must hold
    for (const auto& bad :
         {count, status, size, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40)})
        EXPECT_FALSE(DecodeApplicationsPage(bad));
}

TEST(ApplicationRecords, CgroupsOfOneApplicationShareAKey) {
    // The key drops what differs between two runs of one application: launcher prefixes such as
    // "app-gnome-", process numbers, instance names after "@" and the unit suffix. Thus
    // app-gnome-firefox-4711.scope and app-gnome-firefox-99.scope both give "firefox". Container
    // ids are cut to 12 digits, and the root or an empty path gives "system". The doubled
    // backslash yields the literal text \x2d, systemd's escape for a hyphen.
    const std::pair<const char*, const char*> cases[] = {
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4711.scope",
         "firefox"},
        {"user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-99.scope",
         "firefox"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-flatpak-org.mozilla.firefox-1234.scope",
         "org.mozilla.firefox"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.konsole-a1b2.scope",
         "org.kde.konsole"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.gnome.Evince@12.service",
         "org.gnome.Evince"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "dbus\\x2d:1.2\\x2dorg.gnome.Nautilus@0.service",
         "org.gnome.Nautilus"},
        {"/system.slice/system-getty.slice/getty@tty1.service", "getty"},
        {"/system.slice/NetworkManager.service", "NetworkManager"},
        {"/system.slice/docker-0123456789abcdef0123456789abcdef.scope", "docker-0123456789ab"},
        {"/machine.slice/libpod-fedcba9876543210.scope", "podman-fedcba987654"},
        {"/user.slice/user-1000.slice/session-3.scope", "session"},
        {"/system.slice/run-u123.scope", "run-u123"},
        {"/skv-test/browser-17.scope", "browser"},
        {"/", "system"},
        {"", "system"},
        {"other", "other"},
        {"/skv-test/plain", "plain"},
    };
    for (const auto& [path, key] : cases)
        EXPECT_EQ(ApplicationKeyFromCgroup(path), key) << path;
}

} // namespace
} // namespace skv::capture::test
