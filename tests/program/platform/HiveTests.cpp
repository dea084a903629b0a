/*
 * Exercises a registry-like store kept as .reg text, each test in a temporary folder of its own.
 * The tests either write through a THive and inspect the text on disk, or plant text on disk and
 * see what the hive makes of it. They share no state but the folder, which the fixture makes
 * before each test and removes after it. Some put a second object or a second process on the same
 * file, so what counts is what reaches the disk.
 */
#include "hive/HiveText.h"
#include "program/platform/Hive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace skv {
namespace {

class HiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/skv-hive-XXXXXX";
        Dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::string ReadText(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteText(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // Each call builds a separate object over the same path, so a test can read through one what
    // another wrote.
    THive Make() { return THive(Dir / "hkcu.reg", "HKEY_CURRENT_USER"); }
    std::filesystem::path Dir;
};

TEST_F(HiveTest, EveryValueTypeRoundTripsThroughTheFile) {
    THive hive = Make();
    const std::vector<std::pair<std::string, TRegValue>> values = {
        {"Text", TRegValue::FromString("a \"quoted\" C:\\path ÄÖ")},
        {"Empty", TRegValue::FromString("")},
        {"Lines", TRegValue::FromString("one\r\ntwo")},
        {"Number", TRegValue::FromDWord(0xDEADBEEF)},
        {"Blob", TRegValue::FromBytes({0x00, 0x7F, 0xFF})},
        {"NoBytes", TRegValue::FromBytes({})},
        {"Multi", TRegValue::FromStrings({"first", "zweite ß", "\xF0\x9F\x98\x80"})},
        {"", TRegValue::FromString("default value")},
    };
    for (const auto& [name, value] : values)
        ASSERT_TRUE(hive.Write("SOFTWARE\\Corvantis\\SKV", name, value)) << name;
    // Reading through a second object shows up anything that only the first one's members still
    // held.
    THive again = Make();
    for (const auto& [name, value] : values) {
        auto read = again.Read("SOFTWARE\\Corvantis\\SKV", name);
        ASSERT_TRUE(read.has_value()) << name;
        EXPECT_EQ(*read, value) << name;
    }
    std::string text = ReadText(hive.File());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the header must come first, with its CRLF.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\SOFTWARE\\Corvantis\\SKV]"), std::string::npos);
    EXPECT_NE(text.find("\"Number\"=dword:deadbeef"), std::string::npos);
    // A value with an empty name is the key's default and is written as @ instead of a quoted
    // name.
    EXPECT_NE(text.find("@=\"default value\""), std::string::npos);
}

TEST_F(HiveTest, KeysAndNamesIgnoreCaseAndKeepTheirCase) {
    THive hive = Make();
    // The backslashes around the path are dropped, so this key and the one in the next write are
    // the same.
    ASSERT_TRUE(hive.Write("\\Software\\Corvantis\\SKV\\", "StatPath", TRegValue::FromString("x")));
    ASSERT_TRUE(hive.Write("SOFTWARE\\CORVANTIS\\skv", "STATPATH", TRegValue::FromString("y")));
    EXPECT_EQ(hive.Read("software\\corvantis\\skv", "statpath")->Text, "y");
    // The second write replaced the data but added no name, and the spelling of the first write
    // stays.
    EXPECT_EQ(hive.ValueNames("SOFTWARE\\Corvantis\\SKV"), std::vector<std::string>{"StatPath"});
    EXPECT_EQ(hive.SubKeys("software"), std::vector<std::string>{"Corvantis"});
}

TEST_F(HiveTest, KeyTreesDeleteOnlyWhenAskedToRecurse) {
    THive hive = Make();
    hive.Write("A\\B", "v", TRegValue::FromDWord(1));
    hive.Write("A\\B\\C", "v", TRegValue::FromDWord(2));
    hive.Write("AB", "v", TRegValue::FromDWord(3));
    // Refused because A\B still has the subkey C; a key's own values do not block deletion, as
    // removing C below shows.
    EXPECT_FALSE(hive.DeleteKey("A\\B", false));
    EXPECT_TRUE(hive.KeyExists("A\\B\\C"));
    EXPECT_TRUE(hive.DeleteKey("A\\B\\C", false));
    // C was just deleted, so this write has to bring it back as the parent of D.
    EXPECT_TRUE(hive.Write("A\\B\\C\\D", "v", TRegValue::FromDWord(4)));
    EXPECT_TRUE(hive.DeleteKey("a", true));
    EXPECT_FALSE(hive.KeyExists("A"));
    EXPECT_FALSE(hive.KeyExists("A\\B\\C\\D"));
    EXPECT_TRUE(hive.KeyExists("AB")); // a sibling whose name starts the same stays
    EXPECT_TRUE(hive.RemoveValue("AB", "V"));
    EXPECT_FALSE(hive.ValueExists("AB", "v"));
}

TEST_F(HiveTest, ReadsWhatAnotherWriterLeftAndHandWrittenForms) {
    THive hive = Make();
    // Covers a byte order mark, bare LF line ends, a comment and a hex value continued over a
    // backslash. "=-" removes a value and "[-" removes a key, so neither may show up as present
    // afterwards.
    WriteText(hive.File(), "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n"
                           "; a comment\n"
                           "[HKEY_CURRENT_USER\\Software\\X]\n"
                           "\"Long\"=hex:01,02,\\\n  03,04\n"
                           "\"Gone\"=-\n"
                           "[-HKEY_CURRENT_USER\\Software\\Y]\n");
    EXPECT_EQ(hive.Read("Software\\X", "Long")->Bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(hive.ValueExists("Software\\X", "Gone"));
    EXPECT_FALSE(hive.KeyExists("Software\\Y"));
}

TEST_F(HiveTest, DamagedHiveIsKeptAsideAndAFreshOneStarts) {
    THive hive = Make();
    // In order: no header, a value outside any key, a key under the wrong root, a dword that is
    // not hex, a string that is not valid UTF-8, and a name whose closing quote is followed by x
    // instead of an equals sign.
    const std::vector<std::string> damaged = {
        "not a hive at all",
        "Windows Registry Editor Version 5.00\r\n\"orphan\"=\"value before any key\"\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=dword:xyz\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"\xC3\x28\"\r\n",
        "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\K]\r\n\"open=\"x\r\n",
    };
    for (size_t i = 0; i < damaged.size(); ++i) {
        // Emptying the folder frees the .bad name; otherwise the second round would find the first
        // round's copy there and its own would get a numbered name.
        std::filesystem::remove_all(Dir);
        std::filesystem::create_directories(Dir);
        WriteText(hive.File(), damaged[i]);
        // The read alone must set the damaged file aside, since the copy is checked before
        // anything is written.
        EXPECT_FALSE(hive.Read("K", "v").has_value()) << i;
        EXPECT_EQ(ReadText(Dir / "hkcu.reg.bad"), damaged[i]) << i;
        ASSERT_TRUE(hive.Write("K", "v", TRegValue::FromString("fresh"))) << i;
        EXPECT_EQ(hive.Read("K", "v")->Text, "fresh") << i;
    }
}

TEST_F(HiveTest, AnEarlierBadFileIsNeverOverwritten) {
    THive hive = Make();
    WriteText(hive.File(), "garbage one");
    hive.Read("K", "v");
    WriteText(hive.File(), "garbage two");
    // The same object has to notice that the file came back with new content after its first read.
    hive.Read("K", "v");
    EXPECT_EQ(ReadText(Dir / "hkcu.reg.bad"), "garbage one");
    EXPECT_EQ(ReadText(Dir / "hkcu.reg.bad1"), "garbage two");
}

TEST_F(HiveTest, ARewriteKeepsTheFilesModeAndOwner) {
    THive hive = Make();
    ASSERT_TRUE(hive.Write("SOFTWARE\\Corvantis\\SKV", "A", TRegValue::FromDWord(1)));
    struct stat st {};
    ASSERT_EQ(::stat(hive.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // a new hive is private
    // One that others were let read (a machine hive) stays readable after a write.
    ASSERT_EQ(::chmod(hive.File().c_str(), 0644), 0);
    // Giving a file to another user needs root, so without it only the mode is checked.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(hive.File().c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(hive.Write("SOFTWARE\\Corvantis\\SKV", "B", TRegValue::FromDWord(2)));
    ASSERT_EQ(::stat(hive.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    if (root) {
        // A file newly created by root would belong to uid 0, so 65534 shows that the rewrite
        // carried the owner over.
        EXPECT_EQ(st.st_uid, 65534u);
    }
    EXPECT_EQ(hive.Read("SOFTWARE\\Corvantis\\SKV", "A")->DWord, 1u);
}

TEST_F(HiveTest, TwoProcessesWritingTheSameHiveLoseNothing) {
    constexpr int kWrites = 60;
    // The fork comes before either hive is made, so the two processes share no object and meet
    // only at the file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never returns into the test runner or reaches
    // TearDown, which would delete the folder under the parent.
    if (child == 0) {
        THive hive = Make();
        for (int i = 0; i < kWrites; ++i)
            hive.Write("K", "child" + std::to_string(i), TRegValue::FromDWord(uint32_t(i)));
        ::_exit(0);
    }
    THive hive = Make();
    // Both loops change the same key at the same time; a write based on an outdated copy of the
    // file would drop the other side's values.
    for (int i = 0; i < kWrites; ++i)
        hive.Write("K", "parent" + std::to_string(i), TRegValue::FromDWord(uint32_t(i)));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 60 names from each process make 120; a smaller count means an update was lost.
    EXPECT_EQ(hive.ValueNames("K").size(), size_t(2 * kWrites));
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(hive.Read("K", "child" + std::to_string(i))->DWord, uint32_t(i));
        EXPECT_EQ(hive.Read("K", "parent" + std::to_string(i))->DWord, uint32_t(i));
    }
}

TEST_F(HiveTest, EnvironmentPicksTheHiveFiles) {
    ::setenv("XDG_CONFIG_HOME", Dir.c_str(), 1);
    ::setenv("SKV_MACHINE_DIR", (Dir / "machine").c_str(), 1);
    // The user's hive gets a subfolder below the configured folder, while the machine hive lies
    // directly in the one given.
    EXPECT_EQ(HivePath(THiveRoot::CurrentUser), Dir / "Corvantis" / "hkcu.reg");
    EXPECT_EQ(HivePath(THiveRoot::LocalMachine), Dir / "machine" / "hklm.reg");
    THive machine = Hive(THiveRoot::LocalMachine);
    // Nothing in the test creates the machine folder, so it has to come into being by the time
    // this write succeeds.
    ASSERT_TRUE(machine.Write("SOFTWARE\\Corvantis\\SKV", "Promiscuous", TRegValue::FromDWord(1)));
    EXPECT_NE(ReadText(Dir / "machine" / "hklm.reg").find("[HKEY_LOCAL_MACHINE\\SOFTWARE"),
              std::string::npos);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("SKV_MACHINE_DIR");
}

} // namespace
} // namespace skv
