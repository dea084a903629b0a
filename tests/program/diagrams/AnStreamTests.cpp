/*
 * Drives TAnStream through the whole text format it handles: a header line, a Count line, then
 * [Object] sections of Key=Value lines. Readers take their text from a temporary file or from
 * memory, and each ReadObject call moves on by one section and hands the stream to the object's
 * ReadFromStream, so small local TClass types do the looking up and checking. Lookups see the
 * current section only. Writing mirrors this, with WriteCount before WriteObject, and the result
 * is read from disk after Close or taken from Text.
 */
#include "program/diagrams/AnStream.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace skv {
namespace {

// Reads every key it is asked for into a map, so tests can look at one object's values.
struct TProbe : TClass {
    // Has to be filled before ReadObject, because ReadFromStream looks up just these names.
    std::vector<QString> Keys;
    std::map<QString, QString> Strings;
    std::map<QString, int64_t> Numbers;
    std::map<QString, bool> Bools;
    // Every key is read as all three kinds, whatever its text, so these reads must give a default
    // and not throw on a mismatch.
    void ReadFromStream(TAnStream& s) override {
        for (const auto& k : Keys) {
            Strings[k] = s.ReadString(k);
            Numbers[k] = s.ReadInt64(k);
            Bools[k] = s.ReadBool(k);
        }
    }
};

class AnStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/skv-stream-XXXXXX";
        // mkdtemp replaces the X's in place, so the template must be a writable array; Dir copies
        // the path before that array goes away.
        Dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    // Binary mode keeps "\r\n" exactly as given. The temporary ofstream is closed at the end of
    // its statement, so the text is on disk before the path is returned. Each call overwrites the
    // same s.dat.
    QString Write(const std::string& text) {
        auto p = Dir / "s.dat";
        std::ofstream(p, std::ios::binary) << text;
        return QString::fromStdString(p.string());
    }
    std::filesystem::path Dir;
};

TEST_F(AnStreamTest, ValuesReadByTheirKindRules) {
    QString file = Write("Stream 1.1 File\r\nCount=0\r\n[Object]\r\nType=2\r\n"
                         "Name=  Traffic = busy  \r\n"
                         "Lower=true\r\nPadded=  True \r\n"
                         "Int=  42 \r\nBig=5000000000\r\nJunk=12ab\r\n"
                         "Twice=first\r\nTwice=second\r\nNameLonger=x\r\n");
    // The second constructor argument selects the mode: false reads, true writes.
    TAnStream s(file, false);
    EXPECT_FALSE(s.AtEnd());
    std::unique_ptr<TClass> obj = std::make_unique<TProbe>();
    // ReadObject wants the owning pointer to the base class, so the probe is reached through this
    // plain pointer, which stays valid as long as obj holds the object.
    auto* probe = static_cast<TProbe*>(obj.get());
    probe->Keys = {"Name", "Lower", "Padded", "Int", "Big", "Junk", "Twice", "Missing", "NameL"};
    s.ReadObject(obj);
    // Count is 0 although one object was there to read: the end is judged by the sections, not by
    // the announced number.
    EXPECT_TRUE(s.AtEnd());
    EXPECT_EQ(probe->Strings["Name"], "  Traffic = busy  "); // untrimmed, "=" kept
    // Booleans are trimmed but compared with case, so "true" is false while "  True " is true.
    EXPECT_FALSE(probe->Bools["Lower"]);
    EXPECT_TRUE(probe->Bools["Padded"]);
    EXPECT_EQ(probe->Numbers["Int"], 42);
    EXPECT_EQ(probe->Numbers["Big"], 5000000000LL);
    EXPECT_EQ(probe->Numbers["Junk"], 0);
    EXPECT_EQ(probe->Strings["Twice"], "first");
    EXPECT_EQ(probe->Strings["Missing"], "");
    EXPECT_EQ(probe->Strings["NameL"], ""); // "NameLonger" is another key
}

TEST_F(AnStreamTest, HeaderToleratesIndentAndQuotePrefixesAndMarkerCase) {
    for (const char* marker : {"[object]", "[OBJECT]", " > [Object]"}) {
        QString file =
            Write(std::string("  >>Stream 1.1 File\n> Count= 7\n") + marker + "\nType=2\n");
        TAnStream s(file, false);
        EXPECT_EQ(s.Count(), 7) << marker;
        // With an empty holder the section must still be consumed, which AtEnd then confirms.
        std::unique_ptr<TClass> none;
        s.ReadObject(none);
        EXPECT_TRUE(s.AtEnd());
    }
    // The constructor itself parses Count, so a bad number throws before any object is asked for.
    EXPECT_THROW(TAnStream(Write("Stream 1.1 File\nCount=seven\n"), false), EConvertError);
}

TEST_F(AnStreamTest, MissingEmptyOrUnreadableFileHasNoObjects) {
    TAnStream missing(QString::fromStdString((Dir / "none.dat").string()), false);
    EXPECT_TRUE(missing.AtEnd());
    EXPECT_EQ(missing.Count(), 0);
    EXPECT_FALSE(missing.ReadFailed());
    TAnStream empty(Write(""), false);
    EXPECT_TRUE(empty.AtEnd());
    EXPECT_FALSE(empty.ReadFailed());
    // Present but not readable: empty as well, and the caller can tell.
    TAnStream folder(QString::fromStdString(Dir.string()), false);
    EXPECT_TRUE(folder.AtEnd());
    EXPECT_TRUE(folder.ReadFailed());
}

TEST_F(AnStreamTest, TextOfOlderFilesAndDatesKeepTheirMeaning) {
    // An 8-bit file from before UTF-8: its values read as Latin-1 instead of being mangled.
    TAnStream old(TInMemory{}, false, "Stream 1.1 File\r\nCount=0\r\n[Object]\r\nName=B\xfcro\r\n");
    struct TReader : TClass {
        QString Name;
        void ReadFromStream(TAnStream& s) override { Name = s.ReadString("Name"); }
    };
    auto reader = std::make_unique<TReader>();
    auto* raw = reader.get();
    std::unique_ptr<TClass> obj = std::move(reader);
    old.ReadObject(obj);
    // A byte 0xFC never occurs in valid UTF-8, which gives the old encoding away; Latin-1 maps it
    // straight to U+00FC.
    EXPECT_EQ(raw->Name, QString::fromUtf8("B\u00fcro"));

    // A locale whose short format has a two-digit year still keeps the century.
    const QLocale saved;
    // The US short format is month/day/two-digit year, so 2026 would be written as 26 and its
    // century lost.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct TDated : TClass {
        void WriteToStream(TAnStream& s) const override { s.WriteDate("Day", QDate(2026, 12, 15)); }
        QDate Day;
        void ReadFromStream(TAnStream& s) override { Day = s.ReadDate("Day"); }
    };
    TAnStream out(TInMemory{}, true);
    out.WriteCount(0);
    // This object's Day is never set; the date is fixed in WriteToStream, so the value checked
    // below can only have come through the text.
    out.WriteObject(TDated());
    TAnStream in(TInMemory{}, false, out.Text());
    auto dated = std::make_unique<TDated>();
    auto* day = dated.get();
    std::unique_ptr<TClass> obj2 = std::move(dated);
    in.ReadObject(obj2);
    // The default locale belongs to the whole process; left changed, it would affect the date
    // formats of later tests.
    QLocale::setDefault(saved);
    EXPECT_NE(out.Text().find("Day=12/15/2026\r\n"), std::string::npos);
    EXPECT_EQ(day->Day, QDate(2026, 12, 15));
}

TEST_F(AnStreamTest, StrictReadersRaiseOnlyOnNonNumbers) {
    QString file = Write("Stream 1.1 File\nCount=0\n[Object]\nGood=12\nEmpty=\nBad=x1\n"
                         "Comp= 2.5 \nComp2=+3.5\nCompBad=abc\nCompInf=inf\nDate=\n"
                         "DateBad=tomorrow\n");
    TAnStream s(file, false);
    struct TReader : TClass {
        void ReadFromStream(TAnStream& st) override {
            EXPECT_EQ(st.ReadIntegerStrict("Good"), 12);
            // An empty value counts as 0 even for the strict reader; only text that is present and
            // not a number throws.
            EXPECT_EQ(st.ReadIntegerStrict("Empty"), 0);
            EXPECT_THROW(st.ReadIntegerStrict("Bad"), EConvertError);
            EXPECT_EQ(st.ReadInteger("Bad"), 0);
            EXPECT_EQ(st.ReadComp("Comp"), 2.0); // halves to even
            EXPECT_EQ(st.ReadComp("Comp2"), 4.0);
            EXPECT_THROW(st.ReadComp("CompBad"), EConvertError);
            // Floating-point parsers commonly accept "inf", so it needs its own rejection.
            EXPECT_THROW(st.ReadComp("CompInf"), EConvertError);
            EXPECT_FALSE(st.ReadDate("Date").isValid());
            EXPECT_THROW(st.ReadDate("DateBad"), EConvertError);
        }
    };
    std::unique_ptr<TClass> reader = std::make_unique<TReader>();
    s.ReadObject(reader);
}

TEST_F(AnStreamTest, WritersProduceTheFileLayoutAndReadBack) {
    struct TWriter : TClass {
        void WriteToStream(TAnStream& s) const override {
            // A value must fit on one line, so "\r" and "\n" each become a space: hence two spaces
            // in the expected text.
            s.WriteString("Name", "two\r\nlines");
            s.WriteBool("On", true);
            s.WriteBoolTrue("Off", false);
            // The conditional writers leave the line out for zero, false and empty values, so the
            // expected text goes from On straight to Big.
            s.WriteIntegerNonZero("Zero", 0);
            s.WriteInt64("Big", -5000000000LL);
            s.WriteStringNonEmpty("Empty", "");
            // A double cannot hold this number: the nearest one is 123456789012345680, and it must
            // be written in full, without an exponent.
            s.WriteComp("Comp", 123456789012345678.0);
            s.WriteDate("Day", QDate(2026, 12, 15));
        }
    };
    auto path = QString::fromStdString((Dir / "out.dat").string());
    {
        TAnStream s(path, true);
        ASSERT_TRUE(s.Ok());
        s.WriteCount(0);
        s.WriteObject(TWriter());
        EXPECT_TRUE(s.Close());
    }
    std::ifstream in((Dir / "out.dat"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // rfind with position 0 matches only at the start, so this compares the beginning of the file.
    EXPECT_EQ(text.rfind("Stream 1.1 File\r\nCount=0\r\n[Object]\r\nType=32767\r\n"
                         "Name=two  lines\r\nOn=True\r\nBig=-5000000000\r\n",
                         0),
              0u);
    EXPECT_EQ(text.find("Off="), std::string::npos);
    EXPECT_EQ(text.find("Zero="), std::string::npos);
    EXPECT_EQ(text.find("Empty="), std::string::npos);
    EXPECT_NE(text.find("Comp=123456789012345680\r\n"), std::string::npos);

    TAnStream r(path, false);
    struct TReader : TClass {
        void ReadFromStream(TAnStream& s) override {
            EXPECT_EQ(s.ReadInt64("Big"), -5000000000LL);
            EXPECT_EQ(s.ReadDate("Day"), QDate(2026, 12, 15));
            EXPECT_TRUE(s.ValueExists("On"));
            EXPECT_FALSE(s.ValueExists("Off"));
        }
    };
    std::unique_ptr<TClass> reader = std::make_unique<TReader>();
    r.ReadObject(reader);
}

TEST_F(AnStreamTest, SectionKeepsItsFirstLinesWhenOverlong) {
    std::string text = "Stream 1.1 File\nCount=0\n[Object]\n";
    for (int i = 0; i < 400; ++i)
        text += "K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    text += "[Object]\nAfter=1\n";
    TAnStream s(Write(text), false);
    struct TReader : TClass {
        int Seen = 0;
        void ReadFromStream(TAnStream& st) override {
            Seen = st.ReadInteger("K299") + st.ReadInteger("K300") + st.ReadInteger("After");
        }
    };
    auto first = std::make_unique<TReader>();
    auto* firstRaw = first.get();
    std::unique_ptr<TClass> obj = std::move(first);
    s.ReadObject(obj);
    // 299 + 0 + 0: K0 to K299 fill the 300 lines kept, K300 is dropped, and After belongs to the
    // next section.
    EXPECT_EQ(firstRaw->Seen, 299);
    auto second = std::make_unique<TReader>();
    auto* secondRaw = second.get();
    std::unique_ptr<TClass> obj2 = std::move(second);
    s.ReadObject(obj2);
    // 0 + 0 + 1: the dropped lines were skipped up to the next marker and did not spill into this
    // section.
    EXPECT_EQ(secondRaw->Seen, 1);
    EXPECT_TRUE(s.AtEnd());
    EXPECT_TRUE(s.LostLines()); // the caller learns that not everything was taken in
}

TEST_F(AnStreamTest, WriterToAnUncreatableFileReportsFailure) {
    TAnStream s(QString::fromStdString((Dir / "no" / "such" / "dir.dat").string()), true);
    EXPECT_FALSE(s.Ok());
    // Writing to a stream that never opened must be harmless; Close still reports the failure.
    s.WriteInteger("X", 1);
    EXPECT_FALSE(s.Close());
}

} // namespace
} // namespace skv
