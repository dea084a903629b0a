/*
 * Checks which language files a folder offers, under what names, which one is selected, and what
 * choosing another does. ListLanguages is tested on small files written to a temporary folder.
 * ChangeLanguage is tested together with the process-wide string table it loads into, which that
 * test resets itself because the fixture does not.
 */
#include "program/forms/LanguageWindows.h"
#include "program/foundation/LanguageList.h"
#include "program/foundation/StringTable.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace skv {
namespace {

class LanguageListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Dir.isValid()); }
    std::filesystem::path Folder() const { return Dir.path().toStdString(); }
    void Write(const char* name, const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before anything lists the folder.
        std::ofstream(Folder() / name, std::ios::binary) << text;
    }
    QTemporaryDir Dir;
};

TEST_F(LanguageListTest, EmptyFolderOffersEnglish) {
    Write("readme.txt", "Language=Nope\n");
    Write("skv2_none.int", "[Intl File 4.0]\nCharset=1\n"); // no language line: not listed
    // The list is never empty here: with nothing to offer it holds one English entry, though no
    // skv2_en.int exists. The current name is not in it, so the selection falls to 0.
    const TLanguageList list = ListLanguages(Folder(), "skv2_de.int");
    EXPECT_EQ(list.Items, (QList<TLanguageItem>{{"English", "skv2_en.int"}}));
    EXPECT_EQ(list.Selected, 0);
}

TEST_F(LanguageListTest, NamesComeFromTheFilesAndTheCurrentOneIsSelected) {
    Write("skv2_en.int", "[Intl File 4.0]\r\nLanguage=English\r\nCharset=1\r\n");
    // The language key counts in any case, unlike Charset= and Font= when lines are applied. The
    // name is decoded by the charset that follows it.
    Write("skv2_ru.int",
          "[Intl File 4.0]\r\nLANGUAGE=\xD0\xF3\xF1\xF1\xEA\xE8\xE9\r\nCharset=204\r\n");
    // This name and the next differ only in case, so the test needs a file system that keeps them
    // as two files.
    Write("SKV2_DE.INT", "; any case of the name\nlanguage=Deutsch (Schweiz)\n");
    Write("skv2_de.int", "Language=Deutsch\n");
    // The literal is split because the "a" after \xE7 would otherwise be read as another hex
    // digit. The extension keeps this file out of the list.
    Write("skv2_fr.txt", "Language=Fran\xE7"
                         "ais\n");

    struct Case {
        const char* current;
        int selected;
    };
    // Sorted by file name: SKV2_DE.INT, skv2_de.int, skv2_en.int, skv2_ru.int.
    const Case cases[] = {
        {"skv2_ru.int", 3}, {"skv2_de.int", 1}, // the exact name wins over one differing in case
        {"SKV2_DE.INT", 0}, {"Skv2_Ru.Int", 3}, // differing only in case still selects
        {"skv2_xx.int", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        const TLanguageList list = ListLanguages(Folder(), c.current);
        // Stops the test here if the count is wrong, as the indexing below would run past the end
        // of a shorter list.
        ASSERT_EQ(list.Items.size(), 4);
        EXPECT_EQ(list.Items[0], (TLanguageItem{"Deutsch (Schweiz)", "SKV2_DE.INT"}));
        EXPECT_EQ(list.Items[1], (TLanguageItem{"Deutsch", "skv2_de.int"}));
        EXPECT_EQ(list.Items[2], (TLanguageItem{"English", "skv2_en.int"}));
        EXPECT_EQ(list.Items[3], (TLanguageItem{QString::fromUtf8("Русский"), "skv2_ru.int"}));
        EXPECT_EQ(list.Selected, c.selected) << c.current;
    }
}

TEST_F(LanguageListTest, UnreadableEntriesAreSkipped) {
    Write("skv2_ok.int", "Language=Ok\n");
    std::filesystem::create_directory(Folder() / "skv2_dir.int");
    std::filesystem::create_symlink("/etc/hostname", Folder() / "skv2_link.int");
    const TLanguageList list = ListLanguages(Folder(), "skv2_ok.int");
    EXPECT_EQ(list.Items, (QList<TLanguageItem>{{"Ok", "skv2_ok.int"}}));
    // A folder that does not exist gives one entry too, instead of an error.
    EXPECT_EQ(ListLanguages(Folder() / "missing", "x").Items.size(), 1);
}

TEST_F(LanguageListTest, ChangingTheLanguageLoadsOnlyAnotherFile) {
    Write("skv2_de.int", "[Strings]\nTon\n");
    QString current = "skv2_en.int";
    EXPECT_TRUE(ChangeLanguage(Folder(), "skv2_de.int", current));
    EXPECT_EQ(current, "skv2_de.int");
    EXPECT_EQ(LoadStr(0), "Ton");

    // A marker that differs from the file: loading skv2_de.int again would put "Ton" back at index
    // 0.
    StringTable().Set(0, "kept");
    EXPECT_FALSE(ChangeLanguage(Folder(), "skv2_de.int", current)); // same file: nothing
    EXPECT_EQ(LoadStr(0), "kept");
    // The result tells that the setting changed, not that a file was loaded. The missing file
    // gives true and a new current name, while the strings stay.
    EXPECT_TRUE(ChangeLanguage(Folder(), "skv2_gone.int", current)); // only the setting
    EXPECT_EQ(current, "skv2_gone.int");
    EXPECT_EQ(LoadStr(0), "kept");

    // Reached even after a failed EXPECT, since those do not end the test.
    StringTable().Assign(BuiltInStrings());
    TLanguage::Instance().SetLines({});
}

} // namespace
} // namespace skv
