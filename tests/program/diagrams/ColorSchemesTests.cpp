/*
 * Checks TColorSchemes, a list of named colour sets kept in a text file with one section per
 * scheme. Building the list loads the file, or offers ready-made schemes when there is none; Save
 * writes it back, and most round trips here build a second list on the same path. The default
 * scheme sits at index 0, cannot be deleted and is not written to the file. The remaining tests
 * cover damaged input, a save that fails halfway, and lookups by name or colours.
 */
#include "program/diagrams/ColorSchemes.h"

#include <QFile>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <sys/resource.h>

namespace skv {
namespace {

class ColorSchemesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/skv-schemes-XXXXXX";
        Dir = ::mkdtemp(tmpl);
        // Only the path is set; no file exists until a test writes or saves one, so a list built
        // first sees a first start.
        File = QString::fromStdString((Dir / "schemes.dat").string());
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    void WriteFile(const std::string& text) {
        std::ofstream(Dir / "schemes.dat", std::ios::binary) << text;
    }
    // Binary mode, so the tests see the "\r\n" line ends as they are stored.
    std::string ReadFile() {
        std::ifstream in(Dir / "schemes.dat", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<QString> Names(const TColorSchemes& list) {
        std::vector<QString> names;
        for (int i = 0; i < list.Count(); ++i)
            names.push_back(list.Items(i).Name);
        return names;
    }

    std::filesystem::path Dir;
    QString File;
};

TEST_F(ColorSchemesTest, FirstStartOffersTheReadyMadeSchemesAndSavingKeepsThem) {
    const std::vector<QString> expected{"<Default>", "Indicator", "Old-style", "Blue Tray",
                                        "Silver Tray"};
    {
        TColorSchemes list(File);
        EXPECT_EQ(Names(list), expected);
        const TColorScheme& def = list.Items(0);
        EXPECT_EQ(def.InputColor, 0xFFFF00);
        EXPECT_EQ(def.OutputColor, 0x00FFFF);
        EXPECT_EQ(def.AverageColor, 0x00FF00);
        EXPECT_EQ(def.FrameColor, 0xC0C0C0);
        EXPECT_EQ(def.BackgroundColor, 0x800000);
        const TColorScheme& silver = list.Items(4);
        EXPECT_EQ(silver.InputColor, 0xFF0000);
        EXPECT_EQ(silver.FrameColor, 0x808080);
        EXPECT_EQ(silver.BackgroundColor, 0xC0C0C0);
        ASSERT_TRUE(list.Save());
    }
    const std::string text = ReadFile();
    // Colours are stored in decimal: 65280 is 0x00FF00 and 12632256 is 0xC0C0C0. The text opens
    // with Indicator, since the default is left out.
    const std::string first = "[Indicator]\r\nInputColor=65280\r\nOutputColor=65535\r\n"
                              "AverageColor=16776960\r\nFrameColor=12632256\r\n"
                              "BackgroundColor=0\r\n[Old-style]\r\n";
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.find("<Default>"), std::string::npos);

    // Now the file exists, so four schemes come from it and the default is put in front again.
    TColorSchemes again(File);
    EXPECT_EQ(Names(again), expected);
    EXPECT_EQ(again.Items(2).FrameColor, 0x404000);
    EXPECT_EQ(again.Items(2).BackgroundColor, 0x808000);
}

TEST_F(ColorSchemesTest, WithoutUserSchemesNoFileIsLeft) {
    TColorSchemes list(File);
    // Puts a file in place first, so that its absence later shows that the second Save removed it.
    ASSERT_TRUE(list.Save());
    while (list.Count() > 1)
        list.Delete(1);
    EXPECT_FALSE(list.Delete(0)); // the default stays
    ASSERT_TRUE(list.Save());
    EXPECT_FALSE(std::filesystem::exists(Dir / "schemes.dat"));
    // With no file left, the next start counts as a first one: the default and the four ready-made
    // schemes return.
    EXPECT_EQ(TColorSchemes(File).Count(), 5);
}

TEST_F(ColorSchemesTest, LoadingSkipsDamagedSectionsAndKeepsTheRest) {
    WriteFile("; comment\n"
              "[Night]\n"
              "InputColor=65280\n"
              "OutputColor = 65535 \n"
              "averagecolor=16776960\n"
              "FrameColor=12632256\n"
              "BackgroundColor=0\n"
              "[Broken]\r\n"
              "InputColor=1\r\nOutputColor=2\r\nAverageColor=3\r\nFrameColor=abc\r\n"
              "BackgroundColor=5\r\n"
              "[Short]\n"
              "InputColor=1\n"
              "[Negative]\n"
              "InputColor=-1\nOutputColor=-2147483648\nAverageColor=0\nFrameColor=0\n"
              "BackgroundColor=2147483647\n"
              "[Too big]\n"
              "InputColor=2147483648\nOutputColor=0\nAverageColor=0\nFrameColor=0\n"
              "BackgroundColor=0\n");
    TColorSchemes list(File);
    // A section counts only if all five colours are present and fit 32 signed bits. Broken has a
    // non-number, Short lacks four values, and 2147483648 is one above the maximum. The ready-made
    // schemes are not mixed in once a file supplies its own.
    EXPECT_EQ(Names(list), (std::vector<QString>{"<Default>", "Night", "Negative"}));
    const TColorScheme& night = list.Items(1);
    // Spaces around the key and value are ignored, and so is the case of the key, as
    // "averagecolor" shows.
    EXPECT_EQ(night.OutputColor, 0x00FFFF);
    EXPECT_EQ(night.AverageColor, 0xFFFF00);
    EXPECT_EQ(list.Items(2).OutputColor, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(list.Items(2).BackgroundColor, std::numeric_limits<int32_t>::max());
}

TEST_F(ColorSchemesTest, NamesThatDifferOnlyInCaseStaySeparate) {
    {
        TColorSchemes list(File);
        TColorScheme upper{"Night", 1, 2, 3, 4, 5};
        TColorScheme lower{"night", 10, 20, 30, 40, 50};
        TColorScheme odd{"a]b [c", 7, 7, 7, 7, 7};
        list.Add(upper);
        list.Add(lower);
        list.Add(odd);
        ASSERT_TRUE(list.Save());
    }
    TColorSchemes list(File);
    // Five from the first start plus the three added.
    ASSERT_EQ(list.Count(), 8);
    EXPECT_EQ(list.Items(5), (TColorScheme{"Night", 1, 2, 3, 4, 5}));
    EXPECT_EQ(list.Items(6), (TColorScheme{"night", 10, 20, 30, 40, 50}));
    // The section line is "[a]b [c]", so the name has to run to the last bracket; stopping at the
    // first would give "a".
    EXPECT_EQ(list.Items(7).Name, "a]b [c");
    // Compares addresses: the lookup must return the entry in the list itself, not an equal one.
    EXPECT_EQ(list.FindByName("night"), &list.Items(6));
}

TEST_F(ColorSchemesTest, AFailedSaveKeepsThePreviousFile) {
    {
        TColorSchemes list(File);
        ASSERT_TRUE(list.Save());
    }
    const std::string before = ReadFile();
    TColorSchemes list(File);
    list.Add(TColorScheme{"Extra", 1, 2, 3, 4, 5});
    // A file-size limit makes every write beyond a few bytes fail, even for root.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process; when it is ignored,
    // the write just fails with an error that Save can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool saved = list.Save();
    // The limit holds for the whole process, so it is lifted before any check could write output
    // to a file.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadFile(), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir),
                            std::filesystem::directory_iterator()),
              1); // no temporary file left behind
}

TEST_F(ColorSchemesTest, LookupsAndUniqueNames) {
    TColorSchemes list(File);
    EXPECT_EQ(list.FindByName("Indicator"), &list.Items(1));
    EXPECT_EQ(list.FindByName("indicator"), nullptr); // exact, case-sensitive
    EXPECT_EQ(&list.FindByNameOrDefault("nothing"), &list.Items(0));
    // "Blue Tray" has the default's colours: the default comes first.
    EXPECT_EQ(list.FindByColors(0xFFFF00, 0x00FFFF, 0x00FF00, 0x800000, 0xC0C0C0), &list.Items(0));
    // The background comes before the frame in these arguments, the reverse of the order in the
    // file: Old-style has background 0x808000 and frame 0x404000.
    EXPECT_EQ(list.FindByColors(0x00FFFF, 0x00FF00, 0x00FF00, 0x808000, 0x404000), &list.Items(2));
    EXPECT_EQ(list.FindByColors(1, 2, 3, 4, 5), nullptr);

    // Add returns the entry inside the list, and MakeUniqueName needs that very entry to leave it
    // out of the comparison. Each reference is used up before the next Add.
    TColorScheme& first = list.Add(TColorScheme{"New scheme", 1, 1, 1, 1, 1});
    list.MakeUniqueName(first);
    EXPECT_EQ(first.Name, "New scheme"); // its own name does not count
    TColorScheme& second = list.Add(TColorScheme{"New scheme", 2, 2, 2, 2, 2});
    list.MakeUniqueName(second);
    EXPECT_EQ(second.Name, "New scheme 1");
    TColorScheme& third = list.Add(TColorScheme{"New scheme", 3, 3, 3, 3, 3});
    // "New scheme" and "New scheme 1" are both taken by now, so the number moves on to 2.
    list.MakeUniqueName(third);
    EXPECT_EQ(third.Name, "New scheme 2");
    list.Items(1).Name = "Silver Tray"; // renamed to another scheme's name
    list.MakeUniqueName(list.Items(1));
    EXPECT_EQ(list.Items(1).Name, "Silver Tray 1");
}

} // namespace
} // namespace skv
