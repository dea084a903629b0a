/*
 * Checks how language file bytes become the texts the program shows. The first tests run in
 * memory: raw bytes are decoded by the declared character set, and the resulting lines are applied
 * to a private string table and font. The LanguageFolderTest cases go through LoadLanguageFile
 * with real files on disk, which changes the process-wide string table and TLanguage instance.
 * That fixture therefore puts both back after each test.
 */
#include "program/forms/LanguageWindows.h"
#include "program/foundation/Charset.h"
#include "program/foundation/StringTable.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace skv {
namespace {

// Each entry ends in its own index, so Numbered("a", 294) runs from a0 to a293 and a wrong table
// entry tells which line it came from. A count of 0 gives an empty list.
QStringList Numbered(const QString& prefix, int count) {
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(prefix + QString::number(i));
    return list;
}

// Applies `text` (lines separated by "\n") to a copy of the built-in table.
struct TApplied {
    // A table of its own, so tests using TApplied neither see nor disturb the one behind
    // StringTable().
    TStringTable Table{BuiltInStrings()};
    TLanguageFont Font;
    explicit TApplied(const QString& text) {
        ApplyLanguageLines(text.split(u'\n'), Table, Font, {}, nullptr);
    }
};

TEST(ApplyLanguageLinesTest, StringSectionReplacesFromTheStartAndAppendsBeyondTheEnd) {
    // Three entries overwrite indexes 0 to 2. Index 3 and everything after it must still hold the
    // built-in texts, which is what makes a partly translated file usable.
    TApplied short3("[Intl File 4.0]\nLanguage=Deutsch\n[Strings]\nTon\nMeldung\nE-Mail");
    EXPECT_EQ(short3.Table.Entries().mid(0, 4),
              (QStringList{"Ton", "Meldung", "E-Mail", "WinPopup & NET SEND"}));
    EXPECT_EQ(short3.Table.Entries().mid(3), BuiltInStrings().mid(3));

    // With a full set of entries no built-in text may remain, and the table must not grow either,
    // since the whole list is compared.
    TApplied longer("[Strings]\n" + Numbered("s", BuiltInStringCount).join(u'\n'));
    EXPECT_EQ(longer.Table.Entries(), Numbered("s", BuiltInStringCount));
}

TEST(ApplyLanguageLinesTest, CommentsBlanksAndKeysFollowTheirExactRules) {
    // Six lines follow [Strings], but only three become entries: the two comments that start in
    // the first column and the line of mere white space are dropped without using up an index. The
    // indented "#" line is therefore entry 0, and index 3 keeps its built-in text.
    TApplied a("lbl.Caption=before any section\n"
               "Charset=204\nFont=Arial Cyr\nFontSize=10\n"
               "[Strings]\n"
               "# comment\n"
               "; comment\n"
               "   \t\n"
               " # indented: an entry\n"
               "  spaced entry  \n"
               "x=y.z\n");
    EXPECT_EQ(a.Table.Get(0), " # indented: an entry");
    EXPECT_EQ(a.Table.Get(1), "  spaced entry  "); // entries are not trimmed
    EXPECT_EQ(a.Table.Get(2), "x=y.z");
    EXPECT_EQ(a.Table.Get(3), "WinPopup & NET SEND");
    EXPECT_EQ(a.Font, (TLanguageFont{204, "Arial Cyr", 10}));

    // A value that cannot be read leaves the default in place: charset 1, "MS Sans Serif", size 0.
    // Each field falls back alone, so "FontSize=big" gives size 0 while the font name on the next
    // line is still taken, with the space after "=" kept.
    struct Case {
        const char* header;
        TLanguageFont font;
    };
    const Case cases[] = {
        {"Charset=cyrillic", {1, "MS Sans Serif", 0}},
        {"FontSize=big\nFont= Tahoma", {1, " Tahoma", 0}},
        {"charset=204\nFONT=Tahoma", {1, "MS Sans Serif", 0}}, // keys are case-sensitive
        {"Charset 204", {1, "MS Sans Serif", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TApplied(c.header).Font, c.font) << c.header;
}

TEST(ApplyLanguageLinesTest, UnknownWindowSectionsAndHeaderLinesDoNotReachTheTable) {
    // "first" lands at index 0. The second [Intl File 4.0] drops itself and the one line after it,
    // but the count goes on, so "second" lands at index 1. The last [Strings] sets the count back
    // to 0, and "restarted" overwrites "first". Lines under [frmGone] use no index.
    TApplied a("[Intl File 4.0]\nLanguage=X\n"
               "[frmGone]\nCaption=Gone\nbtnOk.Caption=OK\n"
               "[Strings]\nfirst\n"
               "[Intl File 4.0]\nskipped with the header\nsecond\n"
               "[Strings]\nrestarted");
    EXPECT_EQ(a.Table.Get(0), "restarted");
    EXPECT_EQ(a.Table.Get(1), "second");
    EXPECT_EQ(a.Table.Get(2), "E-mail");
}

TEST(LanguageDecodeTest, DeclaredCharacterSetDecidesTheText) {
    // "Русский" / "Звук" in CP1251, declared after the language line as translators write it.
    const QByteArray cp1251 = "[Intl File 4.0]\r\nLanguage=\xD0\xF3\xF1\xF1\xEA\xE8\xE9\r\n"
                              "Charset=204\r\nFont=Arial\r\n\r\n[Strings]\r\n\xC7\xE2\xF3\xEA\r\n";
    // The charset stands after the language line that needs it, so it has to be found in the raw
    // bytes before anything is decoded.
    EXPECT_EQ(DeclaredCharset(cp1251), 204);
    const QStringList lines = DecodeLanguageFile(cp1251);
    EXPECT_EQ(lines.at(1), QString::fromUtf8("Language=Русский"));
    // The file ends in CR LF, yet the last line is the text itself: a final line end adds no empty
    // line.
    EXPECT_EQ(lines.last(), QString::fromUtf8("Звук"));

    struct Case {
        QByteArray bytes;
        QString lastLine;
    };
    // Each case compares the last line only. In the two byte-order mark cases, D0 97 is valid
    // UTF-8 for one letter and is read so despite Charset=204. C7 E2 is not valid, because E2
    // cannot continue the sequence C7 begins, so both bytes are read as CP1251 letters.
    const Case cases[] = {
        // no number: Western
        {"Charset=abc\r\n[Strings]\r\n\xC7\xE2", QString::fromUtf8("Çâ")},
        // a charset key after the first section is no longer the header's
        {"[Strings]\nCharset=204\n\xC7", QString::fromUtf8("Ç")},
        // a byte-order mark makes valid UTF-8 win over the declared set
        {"\xEF\xBB\xBF[Intl File 4.0]\nCharset=204\n\xD0\x97", QString::fromUtf8("З")},
        // ...but not invalid UTF-8, which is read in the declared set
        {"\xEF\xBB\xBF[Intl File 4.0]\nLanguage=x\nCharset=204\n\xC7\xE2", QString::fromUtf8("Зв")},
        // bytes the set does not define become U+FFFD, the rest stays
        {"Charset=0\n[Strings]\na\x81z", QString::fromUtf8("a\uFFFDz")},
        // Shift-JIS: a trail byte equal to "\" or "[" belongs to its character
        {"Charset=128\n[Strings]\n\x83\x5C\x83\x5B", QString::fromUtf8("ソゼ")},
        // lone CR line ends
        {"Charset=1\r[Strings]\rend", "end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeLanguageFile(c.bytes).last(), c.lastLine) << c.bytes.toStdString();
}

TEST(CharsetTest, EncodingReportsLoss) {
    EXPECT_EQ(EncodeCharset(QString::fromUtf8("Sievra® Zürich"), 1),
              QByteArray("Sievra\xAE Z\xFCrich"));
    EXPECT_EQ(EncodeCharset(QString::fromUtf8("Звук"), 204), QByteArray("\xC7\xE2\xF3\xEA"));
    // The result is optional: a text with a character the set lacks gives no value at all, not a
    // text with replacement marks. The template writer's tests depend on the same distinction.
    EXPECT_FALSE(EncodeCharset(QString::fromUtf8("Звук"), 1).has_value());
    // A charset number that is not known falls back to the Western code page.
    EXPECT_STREQ(CharsetCodePage(4711), "CP1252");
}

class LanguageFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        // The program folder lies one level below the temporary directory, so a test can place a
        // file just outside it that ".." would reach.
        Program = std::filesystem::path(Dir.path().toStdString()) / "program";
        std::filesystem::create_directory(Program);
    }
    // LoadLanguageFile changes process-wide state. Without this reset, a later test expecting
    // built-in texts would depend on the order of the tests.
    void TearDown() override {
        StringTable().Assign(BuiltInStrings());
        TLanguage::Instance().SetLines({});
    }
    // A failed ASSERT leaves this helper only, not the calling test. The file is closed when f
    // goes out of scope, so its bytes are on disk when Write returns.
    void Write(const std::filesystem::path& path, const QByteArray& bytes) {
        QFile f(QString::fromStdString(path.string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir Dir;
    std::filesystem::path Program;
};

TEST_F(LanguageFolderTest, OnlyBareNamesOfRegularFilesInTheFolderAreRead) {
    Write(Program / "skv2_de.int", "[Strings]\nTon\n");
    Write(Program.parent_path() / "outside.int", "[Strings]\nOUTSIDE\n");
    std::filesystem::create_symlink("../outside.int", Program / "skv2_link.int");
    // An ordinary blocking open of a FIFO for reading waits until a writer appears. A reader that
    // opened it that way would hang here instead of failing.
    ASSERT_EQ(::mkfifo((Program / "skv2_fifo.int").c_str(), 0600), 0);
    std::filesystem::create_directory(Program / "skv2_dir.int");
    // A file too large to be a language file is refused without being read.
    Write(Program / "skv2_big.int", "");
    // Resizing sets the length to one byte over the limit without writing that much data.
    std::filesystem::resize_file(Program / "skv2_big.int", MaxLanguageFileBytes + 1);

    EXPECT_TRUE(ReadProgramFolderFile(Program, "skv2_de.int").has_value());
    for (const char* name : {"../outside.int", "program/../outside.int", "/etc/passwd", "..", ".",
                             "", "a\\..\\outside.int", "skv2_link.int", "skv2_fifo.int",
                             "skv2_dir.int", "skv2_big.int", "missing.int"})
        EXPECT_FALSE(ReadProgramFolderFile(Program, name).has_value()) << name;

    EXPECT_FALSE(LoadLanguageFile(Program, "../outside.int"));
    EXPECT_FALSE(LoadLanguageFile(Program, "skv2_link.int"));
    // Both refused loads must have left the built-in text alone. The successful load below shows
    // that index 0 does change when a file is accepted.
    EXPECT_EQ(LoadStr(0), "Sound");
    EXPECT_TRUE(LoadLanguageFile(Program, "skv2_de.int"));
    EXPECT_EQ(LoadStr(0), "Ton");
}

TEST_F(LanguageFolderTest, SwitchingToAShorterFileKeepsTheRestAndAMissingFileChangesNothing) {
    // The first file fills indexes 0 to 293, the second only 0 to 146. Loading does not return to
    // the built-in table first, so from index 147 on the texts of the first file stay.
    Write(Program / "skv2_a.int", "[Strings]\n" + Numbered("a", 294).join(u'\n').toUtf8());
    Write(Program / "skv2_b.int", "[Strings]\n" + Numbered("b", 147).join(u'\n').toUtf8());
    ASSERT_TRUE(LoadLanguageFile(Program, "skv2_a.int"));
    ASSERT_TRUE(LoadLanguageFile(Program, "skv2_b.int"));
    EXPECT_EQ(LoadStr(146), "b146");
    EXPECT_EQ(LoadStr(147), "a147");
    EXPECT_EQ(LoadStr(293), "a293");

    // A failed load must leave the stored lines as they were as well as the strings, or the two
    // would belong to different files.
    const QStringList lines = TLanguage::Instance().Lines();
    EXPECT_FALSE(LoadLanguageFile(Program, "skv2_missing.int"));
    EXPECT_EQ(TLanguage::Instance().Lines(), lines);
    EXPECT_EQ(LoadStr(0), "b0");
}

TEST_F(LanguageFolderTest, HostileFilesGiveTextNeverAFormatOrACrash) {
    const QByteArray longLine(1024 * 1024, 'A');
    Write(Program / "skv2_x.int", "[Intl File 4.0]\nLanguage=%n%s\nCharset=99999999999\n"
                                  "FontSize=2147483647\n[Strings]\n%n%n%n\n%s%s%s%s\n" +
                                      longLine + "\n\x00\xFF\n[\n]\n[]\n=\n.=\n");
    ASSERT_TRUE(LoadLanguageFile(Program, "skv2_x.int"));
    // "%n" stays plain text. Of the four "%s" in the next entry the first takes "a" and the other
    // three, having no argument, become empty.
    EXPECT_EQ(LoadStrF(0, {"a"}), "%n%n%n");
    EXPECT_EQ(LoadStrF(1, {"a"}), "a");
    EXPECT_EQ(LoadStr(2).size(), longLine.size());
    // 99999999999 does not fit a 32-bit int, so the charset falls back to 1, while 2147483647 is
    // the largest such int and is still read.
    EXPECT_EQ(TLanguage::Instance().Font().Charset, 1);
    EXPECT_EQ(TLanguage::Instance().Font().Size, 2147483647); // kept, but no window takes it
}

} // namespace
} // namespace skv
