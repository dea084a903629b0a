// The package appended to the program file: finding it by its trailer, reading its entries,
// refusing hostile or damaged ones, and writing them into the installation folder.
#include "setup/Archive.h"
#include "setup/InstallLog.h"
#include "setup/Package.h"
#include "setup/Unpack.h"
#include "tests/setup/SetupTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace skv::setup::test {
namespace {

namespace fs = std::filesystem;

// The pattern depends on the index alone, so the same size gives the same bytes: 7, 38, 69 and so
// on. It repeats after 256 bytes, and the "no marker at all" case relies on it not forming a
// marker by chance.
std::vector<uint8_t> Program(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(i * 31 + 7);
    return v;
}

// Lays out a trailer inside the file: the package offset in the four bytes before `at`, the marker
// in the four bytes from `at`. This needs `at` to be at least 4 and four bytes to remain after it.
// The package found through it ends where the offset field starts, at `at` - 4.
void PutMarker(std::vector<uint8_t>& file, size_t at, uint32_t offset) {
    PutU32(&file[at - 4], offset);
    PutU32(&file[at], kPackageMarker);
}

TEST(PackageTrailer, FindsThePackageInEveryTrailerForm) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> File;
        std::optional<TPackageSpan> Expected;
    };
    std::vector<TCase> cases;
    {
        std::vector<uint8_t> f = Program(10000);
        // The package runs from the stored offset to the first byte of the trailer, so a trailer
        // appended to 10000 bytes gives an end of 10000.
        AppendTrailer(f, 6000);
        cases.push_back({"marker at the end", f, TPackageSpan{6000, 10000}});
    }
    {
        // The value that marks a file without a package wins over marker bytes earlier.
        std::vector<uint8_t> f = Program(10000);
        PutMarker(f, 9000, 100);
        f.resize(f.size() + 4);
        PutU32(&f[f.size() - 4], kNoPackageMarker);
        cases.push_back({"0xABBA1973 at the end, marker earlier", f, std::nullopt});
    }
    {
        // Something appended after the trailer (a signature): the search finds the marker.
        std::vector<uint8_t> f = Program(20000);
        // The window starts 5500 bytes before the end of the file, here at 14500. The marker sits
        // at 14510 and its offset field at 14506, which is the expected end.
        PutMarker(f, 20000 - 5500 + 10, 7000);
        cases.push_back({"marker inside the searched window", f, TPackageSpan{7000, 14506}});
    }
    {
        std::vector<uint8_t> f = Program(20000);
        // Marker positions 14500 to 15999 are searched. This one is 15999, so the span ends at
        // 15995; the next case moves the marker one byte on, to 16000, and must find nothing.
        PutMarker(f, 20000 - 5500 + 1499, 7000);
        cases.push_back({"marker at the window's last searched byte", f,
                         TPackageSpan{7000, 20000 - 5500 + 1495}});
    }
    {
        std::vector<uint8_t> f = Program(20000);
        PutMarker(f, 20000 - 5500 + 1500, 7000);
        cases.push_back({"marker just past the searched positions", f, std::nullopt});
    }
    {
        std::vector<uint8_t> f = Program(20000);
        // Position 14000 lies 500 bytes before the window's start at 14500.
        PutMarker(f, 20000 - 6000, 7000);
        cases.push_back({"marker before the window", f, std::nullopt});
    }
    {
        // With 3000 bytes there is no room for a 5500-byte window, so the search has to begin
        // within the file instead of before it. The marker at 100 has its offset field at 96,
        // hence the span from 50 to 96.
        std::vector<uint8_t> f = Program(3000);
        PutMarker(f, 100, 50);
        cases.push_back({"file shorter than the window", f, TPackageSpan{50, 96}});
    }
    {
        std::vector<uint8_t> f = Program(10000);
        // The trailer starts at 10000, so offset 10001 would make the package begin after its own
        // end.
        AppendTrailer(f, 10001);
        cases.push_back({"offset past the trailer", f, std::nullopt});
    }
    cases.push_back({"no marker at all", Program(10000), std::nullopt});
    // A trailer takes eight bytes, four for the offset and four for the marker. Five bytes must be
    // turned down without reading in front of the buffer.
    cases.push_back({"too short for a trailer", Program(5), std::nullopt});
    cases.push_back({"empty", {}, std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FindPackage(c.File), c.Expected);
    }
}

TEST(PackageIndex, ReadsEntriesBackAsWritten) {
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    const auto pkg = MakePackage({{"skv", Bytes("\x7f"
                                                "ELF program")},
                                  {"help/index.html", Bytes("<html></html>")},
                                  {"empty.txt", {}},
                                  {"lang\\skv2_de.int", Bytes("[Intl File 4.0]")}});
    const TPackageIndex index = ReadPackageIndex(pkg);
    ASSERT_EQ(index.Error, TPackageError::None) << index.Detail;
    ASSERT_EQ(index.Entries.size(), 4u);
    EXPECT_EQ(index.Entries[1].Parts, (std::vector<std::string>{"help", "index.html"}));
    // A backslash separates folders just as a slash does, so both spellings end up as the same
    // kind of part list.
    EXPECT_EQ(index.Entries[3].Parts, (std::vector<std::string>{"lang", "skv2_de.int"}));
    EXPECT_EQ(*ExtractEntry(pkg, index.Entries[1]), Bytes("<html></html>"));
    // An entry without data still has to give a result, an empty one; a missing result would mean
    // that extraction failed.
    EXPECT_TRUE(ExtractEntry(pkg, index.Entries[2])->empty());
    EXPECT_TRUE(ReadPackageIndex({}).Entries.empty());
}

TEST(PackageIndex, RefusesPathsThatLeaveTheFolder) {
    // Each path breaks one rule: a parent step, a root, a drive, an empty or "." part, a separator
    // at the end, no name, or a control character. MakePackage stores the paths that AppendEntry
    // refuses by hand, so the reader's own check is what gets tested.
    for (const char* path : {"../evil", "a/../../evil", "/etc/passwd", "\\evil", "C:\\evil", "a//b",
                             "a/./b", ".", "", "a/", "bad\nname"}) {
        SCOPED_TRACE(path);
        const TPackageIndex index = ReadPackageIndex(MakePackage({{path, Bytes("x")}}));
        EXPECT_EQ(index.Error, TPackageError::BadPath);
    }
}

TEST(PackageIndex, RefusesDamagedPackages) {
    const auto good =
        MakePackage({{"a.txt", std::vector<uint8_t>(3000, 'a')}, {"b.txt", Bytes("second file")}});
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Package;
    };
    std::vector<TCase> cases;
    cases.push_back({"cut inside the second header", {good.begin(), good.end() - 20}});
    {
        auto p = good;
        // The cut falls two bytes into the second entry's data, so its header is whole and
        // promises more than is left.
        p.resize(ReadPackageIndex(good).Entries[1].DataOffset + 2);
        cases.push_back({"header without its data", p});
    }
    cases.push_back({"stray bytes after the last entry", [&] {
                         auto p = good;
                         // Three bytes cannot hold another header, and the reader must report them
                         // instead of ignoring the tail.
                         p.insert(p.end(), {1, 2, 3});
                         return p;
                     }()});
    cases.push_back({"name length over 103", [&] {
                         auto p = good;
                         // Byte 0 of an entry is the name length. The name field fills bytes 1 to
                         // 103, so 104 is the smallest length that would run into the sizes behind
                         // it.
                         p[0] = 104;
                         return p;
                     }()});
    cases.push_back({"compressed size past the end", [&] {
                         auto p = good;
                         // The first entry starts at byte 0, so its compressed size is at 104, its
                         // uncompressed size at 108 and its data at 112. A size this large must
                         // not wrap or pass the end when it is added to the data offset.
                         PutU32(&p[104], 0x7FFFFFFF);
                         return p;
                     }()});
    cases.push_back({"uncompressed size beyond what the data can hold", [&] {
                         auto p = good;
                         PutU32(&p[108], 0xFFFFFFFF);
                         return p;
                     }()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReadPackageIndex(c.Package).Error, TPackageError::Damaged);
    }
}

// Runs the steps of an installation against a scratch folder. Target and Log live as long as the
// test, so a second Unpack in the same test meets the files of the first and adds to the same log.
class UnpackTest : public ::testing::Test {
protected:
    // The index error is not looked at here, so UnpackPackage has to refuse a damaged index
    // itself; TruncatedPackageWritesNothing depends on that. Dest is opened first, so it exists
    // even when unpacking fails.
    bool Unpack(const std::vector<uint8_t>& pkg, std::string& error) {
        const TPackageIndex index = ReadPackageIndex(pkg);
        std::vector<fs::path> made;
        if (!Target.Open(Dest, made, error))
            return false;
        // Folders that Open had to create are logged before unpacking starts, which puts parents
        // ahead of their contents in the log.
        for (const auto& f : made)
            Log.AddFolder(f);
        return UnpackPackage(pkg, index, Target, Log, {}, error);
    }
    // Every file below the scratch folder other than the installation folder's.
    std::vector<fs::path> FilesOutsideDest() {
        std::vector<fs::path> out;
        // The iterator does not descend into linked folders, so a link back to the scratch root
        // causes no endless walk. Searching with rfind from position 0 can match at the start
        // alone, which makes it a prefix test. The "secret" file is left out because a test puts
        // it there itself.
        for (const auto& e : fs::recursive_directory_iterator(Scratch.Root))
            if (!e.is_directory() && e.path().string().rfind(Dest.string(), 0) != 0 &&
                e.path() != Scratch.Root / "secret")
                out.push_back(e.path());
        return out;
    }

    // Scratch has to stay the first member: Dest is built from its Root, and members are destroyed
    // in reverse order, so the folder is removed after Target and Log are gone.
    TScratch Scratch;
    fs::path Dest = Scratch.Root / "opt/Skyvane";
    TTargetFolder Target;
    TInstallLog Log;
};

TEST_F(UnpackTest, WritesEveryEntryAndLogsIt) {
    const auto pkg = MakePackage({{"skv", Bytes("\x7f"
                                                "ELF...")},
                                  {"help/index.html", Bytes("<html>")},
                                  {"skv.sam", Bytes("sample")}});
    std::string error;
    ASSERT_TRUE(Unpack(pkg, error)) << error;
    EXPECT_EQ(ReadText(Dest / "help/index.html"), "<html>");
    // Package entries carry no permission bits, so the unpacker chooses them: `skv`, whose data
    // starts with the ELF signature, becomes executable and `skv.sam` does not.
    EXPECT_EQ(fs::status(Dest / "skv").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(fs::status(Dest / "skv.sam").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The log keeps the order of creation. Folders end in a slash and come before what they hold,
    // and "opt/" is listed because Open had to make it as well.
    const std::vector<std::string> expected = {(Scratch.Root / "opt/").string(),
                                               (Dest.string() + "/"),
                                               (Dest / "skv").string(),
                                               (Dest / "help/").string(),
                                               (Dest / "help/index.html").string(),
                                               (Dest / "skv.sam").string()};
    EXPECT_EQ(Log.Lines(), expected);
}

TEST_F(UnpackTest, ReplacesAnExistingFileAndNeverFollowsALink) {
    fs::create_directories(Dest / "help");
    { std::ofstream(Scratch.Root / "secret") << "keep"; }
    // One link stands where a file will be written and the other, below, where a folder is
    // expected. Writing through the first would change "secret"; walking through the second would
    // put "evil" into the scratch root.
    fs::create_symlink(Scratch.Root / "secret", Dest / "skv.sam");
    fs::create_symlink(Scratch.Root, Dest / "docs");
    std::string error;
    ASSERT_TRUE(Unpack(MakePackage({{"skv.sam", Bytes("sample")}}), error)) << error;
    EXPECT_EQ(ReadText(Scratch.Root / "secret"), "keep");
    EXPECT_FALSE(fs::is_symlink(Dest / "skv.sam"));
    EXPECT_EQ(ReadText(Dest / "skv.sam"), "sample");
    // A folder name that is a link is refused rather than walked through.
    EXPECT_FALSE(Unpack(MakePackage({{"docs/evil", Bytes("x")}}), error));
    EXPECT_TRUE(FilesOutsideDest().empty());
}

// Every entry's data is checked before the first file is written: a stream that runs out, or
// one that holds more than its header says, makes the package "damaged" and installs nothing.
TEST_F(UnpackTest, DataThatDoesNotMatchItsHeaderInstallsNothing) {
    // Program() repeats every 256 bytes and would compress to very little. The XOR stretches the
    // period to 1024 bytes, which leaves a longer stream to cut in half.
    std::vector<uint8_t> noise = Program(20000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(noise[i] ^ (i * i >> 3));
    const std::vector<uint8_t> text(653, 'x');
    struct TCase {
        const char* Name;
        std::function<void(std::vector<uint8_t>&, const TPackageEntry&)> Damage;
    };
    const TCase cases[] = {
        // The stream cut in half, its header telling the shorter size: only the data runs out.
        {"cut",
         [](std::vector<uint8_t>& pkg, const TPackageEntry& e) {
             // The compressed size is stored eight bytes before the data and the uncompressed size
             // four bytes before it. Changing the size and the package length together keeps the
             // index consistent, which works because this entry is the last one.
             PutU32(&pkg[e.DataOffset - 8], e.CompressedSize / 2);
             pkg.resize(e.DataOffset + e.CompressedSize / 2);
         }},
        // A header that says 10 bytes over data that holds 653.
        {"longer than its header",
         [](std::vector<uint8_t>& pkg, const TPackageEntry& e) {
             PutU32(&pkg[e.DataOffset - 4], 10);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto pkg = MakePackage(
            {{"a.txt", Bytes("first")}, {"b.txt", std::string(c.Name) == "cut" ? noise : text}});
        // The index is read while the package is still sound, to learn where the second entry
        // lies. The temporary index lives until the call ends, so the reference passed to Damage
        // stays valid.
        c.Damage(pkg, ReadPackageIndex(pkg).Entries[1]);
        std::string error;
        EXPECT_FALSE(Unpack(pkg, error));
        EXPECT_NE(error.find("damaged"), std::string::npos) << error;
        // The message has to name the entry at fault. The sound a.txt comes first in the package,
        // so an empty Dest shows that checking finished before writing began.
        EXPECT_NE(error.find("b.txt"), std::string::npos) << error;
        EXPECT_TRUE(fs::is_empty(Dest));
    }
}

TEST_F(UnpackTest, TruncatedPackageWritesNothing) {
    auto pkg = MakePackage({{"a.txt", Bytes("first")}, {"b.txt", Bytes("second")}});
    pkg.resize(pkg.size() - 3);
    std::string error;
    EXPECT_FALSE(Unpack(pkg, error));
    EXPECT_TRUE(fs::is_empty(Dest));
}

TEST_F(UnpackTest, ArchivesAreUnpackedIntoTheirFolderAndDeleted) {
    // The modes hold the file type as well: 040755 is a folder, 0100444 a read-only file and
    // 0104755 a program with the set-user-ID bit.
    const auto zip = MakeZip({{"pages/", "", 040755},
                              {"pages/a.html", "A", 0100444},
                              {"tool.sh", "#!/bin/sh\n", 0104755}});
    std::string error;
    ASSERT_TRUE(Unpack(MakePackage({{"help/help.iuz", zip}}), error)) << error;
    EXPECT_FALSE(fs::exists(Dest / "help/help.iuz"));
    EXPECT_EQ(ReadText(Dest / "help/pages/a.html"), "A");
    struct stat st;
    ASSERT_EQ(::stat((Dest / "help/tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // kept, without the set-id bit
    // The log names the members and not the archive, since the archive itself does not remain in
    // the installation folder.
    const auto& lines = Log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), (Dest / "help/pages/a.html").string()),
              lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), (Dest / "help/help.iuz").string()),
              lines.end());
    // A read-only file from an earlier installation is replaced.
    ASSERT_TRUE(Unpack(MakePackage({{"help/help.iuz", MakeZip({{"pages/a.html", "B"}})}}), error))
        << error;
    // The first pass left this file with mode 0444, which an ordinary user cannot open for
    // writing, so the new content has to arrive by replacing the file.
    EXPECT_EQ(ReadText(Dest / "help/pages/a.html"), "B");
}

TEST_F(UnpackTest, HostileArchiveMembersAreRefusedBeforeAnythingIsWritten) {
    // A harmless ok.txt comes first in every archive. If members were checked one at a time while
    // writing, it would already be on disk when the bad one is reached. Mode 0120777 marks a
    // symbolic link, with the content as its target.
    const std::vector<std::pair<const char*, std::vector<TMemberSpec>>> cases = {
        {"parent folder", {{"ok.txt", "x"}, {"../../evil", "x"}}},
        {"absolute", {{"ok.txt", "x"}, {"/tmp/evil", "x"}}},
        {"backslash parent", {{"ok.txt", "x"}, {"..\\evil", "x"}}},
        {"link", {{"ok.txt", "x"}, {"link", "/etc/passwd", 0120777}}},
    };
    for (const auto& [name, members] : cases) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(Unpack(MakePackage({{"a.iuz", MakeZip(members)}}), error));
        EXPECT_FALSE(fs::exists(Dest / "ok.txt"));
        EXPECT_FALSE(fs::exists(Dest / "a.iuz"));
        EXPECT_TRUE(FilesOutsideDest().empty());
    }
    // Members beyond the count cap: refused before one of them costs a file.
    std::vector<TMemberSpec> many;
    // The loop includes the limit itself, so it makes kMaxArchiveMembers + 1 members, the smallest
    // number that must be refused.
    for (uint64_t i = 0; i <= kMaxArchiveMembers; ++i)
        many.push_back({"m" + std::to_string(i), ""});
    {
        SCOPED_TRACE("too many members");
        std::string error;
        EXPECT_FALSE(Unpack(MakePackage({{"many.iuz", MakeZip(many)}}), error));
        EXPECT_NE(error.find("members"), std::string::npos) << error;
        EXPECT_TRUE(fs::is_empty(Dest));
    }
    std::string error;
    const std::vector<uint8_t> notZip = Bytes("not an archive at all");
    // An .iuz entry that does not open as an archive fails the installation; it is not kept as an
    // ordinary file.
    EXPECT_FALSE(Unpack(MakePackage({{"b.iuz", notZip}}), error));
    EXPECT_FALSE(fs::exists(Dest / "b.iuz"));
}

TEST(PackageFile, MapsAProgramFileWithItsPackage) {
    TScratch scratch;
    std::vector<uint8_t> file = Program(4000);
    const auto pkg = MakePackage({{"x", Bytes("y")}});
    file.insert(file.end(), pkg.begin(), pkg.end());
    // The trailer points at 4000, the length of the program part and so the place where the
    // package was inserted.
    AppendTrailer(file, 4000);
    {
        // The stream is a temporary that closes at the end of the statement, so the data is in the
        // file before it is mapped.
        std::ofstream(scratch.Root / "setup", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    TPackageFile mapped(scratch.Root / "setup");
    ASSERT_TRUE(mapped.HasPackage());
    EXPECT_EQ(std::vector<uint8_t>(mapped.Package().begin(), mapped.Package().end()), pkg);
    EXPECT_FALSE(TPackageFile(scratch.Root / "missing").HasPackage());
}

TEST(InstallLogFile, SavesAndReadsEveryKindOfLine) {
    TScratch scratch;
    TInstallLog log;
    log.AddFolder("/opt/Skyvane");
    log.AddFile("/opt/Skyvane/skv");
    log.AddKey(true, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvantis Skyvane");
    log.AddKey(false, "SOFTWARE\\Corvantis\\SKV");
    ASSERT_TRUE(log.Save(scratch.Root / kInstallLogName));
    {
        std::ofstream out(scratch.Root / kInstallLogName, std::ios::app);
        // Three lines that Load must skip: a path that is not absolute, a key with an unknown root
        // and an empty line. The count of four below shows that none of them came through.
        out << "relative/path\nReg:HKXX\\key\n\n";
    }
    const auto lines = TInstallLog::Load(scratch.Root / kInstallLogName);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].Kind, TLogLine::TKind::Folder);
    // The slash that marks a folder in the file is taken off again on loading, so the path equals
    // the one given to AddFolder.
    EXPECT_EQ(lines[0].Path, "/opt/Skyvane");
    EXPECT_EQ(lines[1].Kind, TLogLine::TKind::File);
    EXPECT_EQ(lines[2].Kind, TLogLine::TKind::Key);
    EXPECT_TRUE(lines[2].Machine);
    EXPECT_EQ(lines[2].Path, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvantis "
                             "Skyvane");
    EXPECT_FALSE(lines[3].Machine);
    // A missing log reads as an empty one and raises no error.
    EXPECT_TRUE(TInstallLog::Load(scratch.Root / "none").empty());
}

} // namespace
} // namespace skv::setup::test
