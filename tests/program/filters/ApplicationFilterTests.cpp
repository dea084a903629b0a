// The stored form chosen for a filter that counts one application,
// "AdvancedFilter:<exclude>:Application=<key, percent-encoded>", read by this version's
// parser, which does not know the kind: it must come out as a filter that counts nothing,
// never as all traffic.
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

} // namespace
} // namespace skv::test
