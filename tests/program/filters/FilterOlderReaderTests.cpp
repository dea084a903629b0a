// IPv6 rules in the stored text: read back as written, and read by the release before IPv6
// (its reader is kept in legacy/) as dropped rules, never as rules without their addresses.
#include "program/filters/FilterSettings.h"
#include "tests/program/filters/FilterTestResolver.h"
#include "tests/program/filters/legacy/OldFilterSettings.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

using test::TTableResolver;

struct TStoredCase {
    const char* Text; // as this release stores it
    int Entries6;     // IPv6 entries of the first rule's host list
    const char* Old;  // what the older release keeps of it (and would store again)
};

const TStoredCase kStored[] = {
    {"AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=\"2001:db8::/32\"", 1,
     "AdvancedFilter:0"},
    {"AdvancedFilter:1:ID=8|Service=0|Protocol=6|IPFilter=\"10.0.0.1,2001:db8::1-2001:db8::9\""
     "|IPLocalFilter=\"fe80::1\"|PortRemoteFilter=443"
     ":ID=9|Service=0|Protocol=4|IPFilter=10.0.0.0-10.0.0.255|PortRemoteFilter=53",
     1,
     "AdvancedFilter:1:ID=9|Service=0|Protocol=4|IPFilter=10.0.0.0-10.0.0.255"
     "|PortRemoteFilter=53"},
    // Only the shown local list holds IPv6: still no rule for the older release.
    {"AdvancedFilter:0:ID=10|Service=1|Protocol=2|IPLocalFilter=\"::1\"", 0, "AdvancedFilter:0"},
    {"SimpleFilter:1|0:ID=11|Service=0|Protocol=15|IPFilter=\"::ffff:10.0.0.1,fe80::/10\"", 1,
     "SimpleFilter:1|0"},
};

TEST(FilterIPv6StoredForm, IsQuotedAndReadBackUnchanged) {
    for (const TStoredCase& c : kStored) {
        SCOPED_TRACE(c.Text);
        TTableResolver resolver;
        const TFilterSettings filter =
            TFilterSettings::FromText(QString::fromLatin1(c.Text), resolver);
        EXPECT_EQ(filter.ToText(), QString::fromLatin1(c.Text));
        ASSERT_GE(filter.RuleCount(), 1);
        const auto& hosts = filter.Rules(0).IPFilter;
        EXPECT_EQ(hosts ? int(hosts->Entries6().size()) : 0, c.Entries6);
    }
    // The dialog's rule, stored: the text gets its quotes only now.
    TTableResolver resolver;
    TUserFilter rule;
    rule.ID = 3;
    rule.IPFilter = TIPFilter::Parse(QStringLiteral("2001:db8::1, 10.0.0.1"), false, resolver);
    ASSERT_TRUE(rule.IPFilter);
    EXPECT_EQ(rule.ToText(),
              QStringLiteral("ID=3|Service=0|Protocol=15|IPFilter=\"2001:db8::1,10.0.0.1\""));
}

TEST(FilterIPv6StoredForm, BadQuotesDropTheRuleAndNeverWidenIt) {
    for (const char* text : {
             "AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=\"\"",
             "AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=\" \"",
             "AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=\"2001:db8::1",
             "AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=\"fe80::1%eth0\"",
             "AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=\"\"2001:db8::1\"\"",
         }) {
        SCOPED_TRACE(text);
        TTableResolver resolver;
        const TFilterSettings filter =
            TFilterSettings::FromText(QString::fromLatin1(text), resolver);
        EXPECT_FALSE(filter.IsSimple());
        EXPECT_EQ(filter.RuleCount(), 0);
    }
}

// The older release drops every rule that holds an IPv6 address, keeps the others as they
// were, and keeps an advanced filter advanced (a filter left without rules counts nothing).
TEST(FilterIPv6StoredForm, TheOlderReleaseDropsIPv6RulesAndKeepsTheRest) {
    for (const TStoredCase& c : kStored) {
        SCOPED_TRACE(c.Text);
        TTableResolver resolver;
        const legacy::TFilterSettings old =
            legacy::TFilterSettings::FromText(QString::fromLatin1(c.Text), resolver);
        EXPECT_EQ(old.ToText(), QString::fromLatin1(c.Old));
        const TFilterSettings now =
            TFilterSettings::FromText(QString::fromLatin1(c.Text), resolver);
        EXPECT_EQ(old.IsSimple(), now.IsSimple());
        EXPECT_EQ(old.GetService(), now.GetService());
        EXPECT_EQ(old.ExcludeLocal(), now.ExcludeLocal());
    }
    // Stored filters of before read the same with both releases.
    for (const char* text :
         {"AdvancedFilter:1:ID=51|Service=0|Protocol=6|IPFilter=10.0.0.1-10.0.0.9"
          "|IPLocalFilter=192.168.1.5|PortRemoteFilter=21-80,http",
          "SimpleFilter:3|0"}) {
        TTableResolver resolver;
        EXPECT_EQ(legacy::TFilterSettings::FromText(QString::fromLatin1(text), resolver).ToText(),
                  TFilterSettings::FromText(QString::fromLatin1(text), resolver).ToText());
    }
}

} // namespace
} // namespace skv
