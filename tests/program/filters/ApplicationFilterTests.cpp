// The filter that counts one application, stored as
// "AdvancedFilter:<exclude>:Application=<key, percent-encoded>". A parser without the kind
// must read it as a filter that counts nothing, never as all traffic (the first test ran on
// the version before the kind existed).
#include "program/filters/FilterSettings.h"

#include "tests/program/filters/FilterTestResolver.h"

#include <gtest/gtest.h>

namespace skv::test {
namespace {

TEST(ApplicationFilterForm, AReaderWithoutTheKindFindsAnAdvancedFilterWithoutRules) {
    TTableResolver resolver;
    for (const char* text : {"AdvancedFilter:0:Application=firefox",
                             "AdvancedFilter:1:Application=org.mozilla.firefox",
                             "AdvancedFilter:0:Application=a%3Ab%7Cc%22d"}) {
        SCOPED_TRACE(text);
        const TFilterSettings f = TFilterSettings::FromText(QString::fromLatin1(text), resolver);
        // Advanced with no rule: no rule records reach the daemon, so it counts nothing.
        EXPECT_FALSE(f.IsSimple());
        EXPECT_EQ(f.GetService(), 256);
        EXPECT_EQ(f.RuleCount(), 0);
    }
    // The piece on its own is no rule: it has no Service.
    EXPECT_FALSE(TUserFilter::FromText(QStringLiteral("Application=firefox"), resolver));
}

TEST(ApplicationFilter, StoredFormRoundTripsAnyKey) {
    TTableResolver resolver;
    for (const char* key :
         {"firefox", "org.mozilla.firefox", "docker-0123456789ab", "a:b|c\"d e%f", "Ünïcode-app"}) {
        SCOPED_TRACE(key);
        TFilterSettings f;
        f.SetApplication(QString::fromUtf8(key));
        EXPECT_FALSE(f.IsSimple());
        EXPECT_EQ(f.RuleCount(), 0);
        const QString text = f.ToText();
        EXPECT_TRUE(text.startsWith(QStringLiteral("AdvancedFilter:0:Application=")));
        const TFilterSettings back = TFilterSettings::FromText(text, resolver);
        EXPECT_EQ(back.Application(), QString::fromUtf8(key));
        EXPECT_EQ(back.ToText(), text);
        // Copies keep the kind.
        TFilterSettings copy(back);
        EXPECT_EQ(copy.Application(), back.Application());
    }
}

TEST(ApplicationFilter, OtherKindsLeaveTheApplicationBehind) {
    TTableResolver resolver;
    TFilterSettings f;
    f.SetApplication(QStringLiteral("firefox"));
    f.SetSimple(true);
    EXPECT_FALSE(f.IsApplication());
    EXPECT_EQ(f.ToText(), QStringLiteral("SimpleFilter:0|0"));
    f.SetApplication(QStringLiteral("firefox"));
    f.AddRule(*TUserFilter::FromText(QStringLiteral("ID=3|Service=0|Protocol=2"), resolver));
    EXPECT_FALSE(f.IsApplication());
    f.SetApplication({});
    EXPECT_TRUE(f.IsSimple());
    // Rules stored beside an application piece are not read: the filter is the application's.
    const TFilterSettings mixed = TFilterSettings::FromText(
        QStringLiteral("AdvancedFilter:0:ID=3|Service=0|Protocol=2:Application=ssh"), resolver);
    EXPECT_EQ(mixed.Application(), QStringLiteral("ssh"));
    EXPECT_EQ(mixed.RuleCount(), 0);
}

} // namespace
} // namespace skv::test
