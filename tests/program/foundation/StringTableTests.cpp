/*
 * Tests a table of texts addressed by position and the function that fills placeholders in them.
 * Callers ask for a text by its number, so the order and the size of the built-in table are fixed,
 * and a position outside gives an empty text. LoadStr reads the process-wide table, while LoadStrF
 * also puts arguments into what it finds.
 */
#include "program/foundation/StringTable.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

// Samples spread over the table catch an entry inserted or dropped, since that would shift every
// later one.
TEST(StringTableTest, BuiltInTableKeepsEveryPosition) {
    const QStringList t = BuiltInStrings();
    ASSERT_EQ(t.size(), 308);
    EXPECT_EQ(t[0], "Sound");
    EXPECT_EQ(t[7], "-");
    EXPECT_EQ(t[68], "Web site");
    EXPECT_EQ(t[70], "Technical Support");
    EXPECT_EQ(t[84], "For the latest information, visit our Web site at:");
    EXPECT_EQ(t[133].left(26), "Statistics data is not ava");
    EXPECT_EQ(t[172], QString::fromUtf8("Sievra\u00ae can't be started."));
    EXPECT_EQ(t[206], "All types of network traffic");
    EXPECT_EQ(t[283], "Megabits (mb)");
    EXPECT_EQ(t[289], "To turn off the click-through mode, please select the \"Turn off the "
                      "click-through mode\" item from Skyvane's system tray icon pop-up menu.");
    EXPECT_EQ(t[293], "Please specify statistics settings");
    // Positions nothing shows still hold a non-blank line, so that a table written out and
    // read back keeps its positions.
    for (int i : {69, 72, 83, 132, 200, 205, 284, 288})
        EXPECT_EQ(t[i], "-") << i;
    for (const QString& s : t)
        EXPECT_FALSE(s.trimmed().isEmpty());
}

// Traced: position 1 is replaced, and 2 equals the count, so "c" is appended. Position 10 appends
// "d" at index 3 without filling the gap, and -1 changes nothing.
TEST(StringTableTest, SetReplacesOrAppendsAndGetIsNeutralOutside) {
    TStringTable table(QStringList{"a", "b"});
    table.Set(1, "B");
    table.Set(2, "c");
    table.Set(10, "d"); // beyond the end: appended
    table.Set(-1, "x");
    EXPECT_EQ(table.Entries(), (QStringList{"a", "B", "c", "d"}));
    EXPECT_EQ(table.Get(-1), "");
    EXPECT_EQ(table.Get(4), "");

    TStringTable empty;
    empty.FillBuiltInIfEmpty();
    EXPECT_EQ(empty.Count(), BuiltInStringCount);
    // A table that already has entries is left as it is, so it keeps its 4.
    table.FillBuiltInIfEmpty();
    EXPECT_EQ(table.Count(), 4);
}

TEST(StringTableTest, ProcessTableStartsInEnglish) {
    EXPECT_EQ(LoadStr(0), "Sound");
    // The count itself is the first position outside.
    EXPECT_EQ(LoadStr(BuiltInStringCount), "");
    EXPECT_EQ(LoadStrF(65, {"Skyvane"}), "Do you want to exit Skyvane?");
}

TEST(FormatStrTest, FillsOnlyItsOwnPlaceholders) {
    struct Case {
        const char* text;
        QStringList args;
        const char* expected;
    };
    // %s takes the arguments in order with a counter of its own, while %1 to %4 pick by number.
    // Hence "%2 %s %1" gives "b a a": the %s still gets the first argument. A missing %4 becomes
    // empty, but %5 is no placeholder and stays as text.
    const Case cases[] = {
        {"Please enter the correct %s", {"ICQ UIN"}, "Please enter the correct ICQ UIN"},
        {"%s and %s", {"a", "b"}, "a and b"},
        {"%s%s%s", {"x"}, "x"},  // missing arguments are empty
        {"%s", {"a", "b"}, "a"}, // surplus arguments are unused
        {"When '%1' is %2 %3", {"In", "MORE than", "5"}, "When 'In' is MORE than 5"},
        {"%3 %1 %2 %4", {"a", "b", "c"}, "c a b "},
        {"%2 %s %1", {"a", "b"}, "b a a"}, // numbered and ordered side by side
        {"100%% %n %d %x %5 %", {"a"}, "100% %n %d %x %5 %"},
        {"%%s", {"a"}, "%s"},
        {"%s", {"%s%1%%"}, "%s%1%%"}, // arguments are not read again
        {"", {}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatStr(QString::fromUtf8(c.text), c.args), QString::fromUtf8(c.expected))
            << c.text;
}

} // namespace
} // namespace skv
