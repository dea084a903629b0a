/*
 * Checks filter settings as stored text and as live objects. Load parses a text into a header and
 * rules, and ToText must give back the same text, or its normal form where the input was sloppy or
 * damaged. Unusable rules are dropped, while rules with unresolved names stay and match nothing
 * until ResolvePending succeeds. The later tests cover copying, taking over an edited copy without
 * losing traffic still owed, switching between simple and advanced, and handing out rule
 * identifiers.
 */
#include "program/filters/FilterSettings.h"

#include "tests/program/filters/FilterTestResolver.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

using test::TTableResolver;

TFilterSettings Load(const char* text, TNameResolver& resolver) {
    return TFilterSettings::FromText(QString::fromLatin1(text), resolver);
}

// These texts are already in normal form, so any difference after a round trip is lost or altered
// user data. They include a header alone, rules behind a simple filter, several rules, and names
// that do not resolve.
TEST(FilterStoredForm, EveryFormIsWrittenBackUnchanged) {
    const char* texts[] = {
        "SimpleFilter:0|0",
        "SimpleFilter:3|1",
        "SimpleFilter:256|0",
        "SimpleFilter:3|0:ID=7|Service=1|Protocol=15",
        "AdvancedFilter:0",
        "AdvancedFilter:1",
        "AdvancedFilter:0:ID=1234567|Service=1|Protocol=2|IPFilter=10.0.0.1,10.0.0.2",
        "AdvancedFilter:1:ID=51|Service=0|Protocol=6|IPFilter=10.0.0.1-10.0.0.9,host"
        "|IPLocalFilter=192.168.1.5|PortRemoteFilter=21-80,http|PortLocalFilter=1000-4000"
        ":ID=52|Service=8|Protocol=4|PortLocalFilter=53",
        // A range written high-low keeps the user's text; only the entries are ordered.
        "AdvancedFilter:0:ID=60|Service=0|Protocol=15|IPFilter=10.0.0.9-10.0.0.1",
        // A name that does not resolve now keeps its rule and its text.
        "AdvancedFilter:0:ID=61|Service=0|Protocol=15|IPFilter=offline.example"
        "|PortRemoteFilter=unknownsvc",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TTableResolver resolver;
        const TFilterSettings filter = Load(text, resolver);
        EXPECT_EQ(filter.ToText(), QString::fromLatin1(text));
        // The copy is written as well, so the copy constructor must carry each list's text,
        // including lists that are still waiting for a name.
        EXPECT_EQ(TFilterSettings(filter).ToText(), QString::fromLatin1(text));
    }
}

// Stored is the normal form of Text. The other fields are checked separately, because the text
// does not show everything: an advanced filter writes no service, yet GetService gives 256.
struct TLoadCase {
    const char* Text;
    const char* Stored; // what ToText gives after loading
    bool Simple;
    int Service; // GetService
    bool Exclude;
    int Rules;
};

// Damage is repaired field by field where possible. "SimpleFilter:300|1" loses its service, which
// is out of range and becomes 0, but keeps the exclude flag, and a nonzero flag such as 5 is
// stored as 1. Quotes hide the separator, so "3|1" in quotes is one piece, no number, and reads as
// 0. In a rule, keys ignore case, the first of two Service fields wins (1, not 9) and unknown
// fields vanish. An unknown or wrongly cased header gives the default simple filter.
TEST(FilterStoredForm, LoadsHeadersAndNormalises) {
    const TLoadCase cases[] = {
        {"", "SimpleFilter:0|0", true, 0, false, 0},
        {"Garbage", "SimpleFilter:0|0", true, 0, false, 0},
        {"simplefilter:3|1", "SimpleFilter:0|0", true, 0, false, 0},
        {"SimpleFilter", "SimpleFilter:0|0", true, 0, false, 0},
        {"SimpleFilter:300|1", "SimpleFilter:0|1", true, 0, true, 0},
        {"SimpleFilter:-1|x", "SimpleFilter:0|0", true, 0, false, 0},
        {"SimpleFilter:+12", "SimpleFilter:12|0", true, 12, false, 0},
        {"SimpleFilter: 3 | 5 ", "SimpleFilter:3|1", true, 3, true, 0},
        {"SimpleFilter:\"3|1\"", "SimpleFilter:0|0", true, 0, false, 0},
        {"AdvancedFilter:7", "AdvancedFilter:1", false, 256, true, 0},
        {"AdvancedFilter:", "AdvancedFilter:0", false, 256, false, 0},
        {"AdvancedFilter:0: id = 5 | SERVICE=1|protocol=2|Service=9|Extra=1 ",
         "AdvancedFilter:0:ID=5|Service=1|Protocol=2", false, 256, false, 1},
        // Identifiers that are missing, bad or negative come back as 0, to be handed out anew.
        {"AdvancedFilter:0:Service=1|Protocol=2:ID=x|Service=1|Protocol=2:ID=-4|Service=1|Protocol="
         "2",
         "AdvancedFilter:0:ID=0|Service=1|Protocol=2:ID=0|Service=1|Protocol=2:ID=0|Service=1|"
         "Protocol=2",
         false, 256, false, 3},
        // An empty list value means no list.
        {"AdvancedFilter:0:ID=5|Service=1|Protocol=2|IPFilter=|PortLocalFilter= ",
         "AdvancedFilter:0:ID=5|Service=1|Protocol=2", false, 256, false, 1},
    };
    for (const TLoadCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TTableResolver resolver;
        const TFilterSettings filter = Load(c.Text, resolver);
        EXPECT_EQ(filter.ToText(), QString::fromLatin1(c.Stored));
        EXPECT_EQ(filter.IsSimple(), c.Simple);
        EXPECT_EQ(filter.GetService(), c.Service);
        EXPECT_EQ(filter.ExcludeLocal(), c.Exclude);
        EXPECT_EQ(filter.RuleCount(), c.Rules);
    }
}

// A rule is dropped whole when a needed field is missing or bad, or when a list has a syntax
// error. Reading it without the bad list would make it match more traffic than the user asked for.
// Only the first and the last rule survive.
TEST(FilterStoredForm, BadRulesAreDroppedAndTheOthersKeepTheirOrder) {
    TTableResolver resolver;
    const TFilterSettings filter = Load("AdvancedFilter:0"
                                        ":ID=1|Service=1|Protocol=2"
                                        ":ID=2|Protocol=2"           // no service
                                        ":ID=3|Service=x|Protocol=1" // bad service
                                        ":ID=4|Service=1"            // no protocol
                                        ":ID=5|Service=1|Protocol=1|IPFilter=1.2.3.4-abc"
                                        ":ID=6|Service=1|Protocol=1|PortRemoteFilter=1.2"
                                        ":" // empty piece
                                        ":ID=7|Service=2|Protocol=4",
                                        resolver);
    // Must stop the test on a wrong count, as the lines below index both rules.
    ASSERT_EQ(filter.RuleCount(), 2);
    EXPECT_EQ(filter.Rules(0).ID, 1);
    EXPECT_EQ(filter.Rules(1).ID, 7);
    EXPECT_EQ(filter.Rules(1).Service, 2);
    EXPECT_EQ(filter.Rules(1).Protocol, 4);
}

// Both separators occur inside the quoted Note, a field the rule does not know. A split there
// would break up the first rule or shift the second.
TEST(FilterStoredForm, SeparatorsInsideQuotesDoNotSplit) {
    TTableResolver resolver;
    const TFilterSettings filter =
        Load("AdvancedFilter:0:ID=1|Service=1|Protocol=2|Note=\"a:b|c\":ID=2|Service=2|Protocol=4",
             resolver);
    ASSERT_EQ(filter.RuleCount(), 2);
    EXPECT_EQ(filter.Rules(0).Protocol, 2);
    EXPECT_EQ(filter.Rules(1).ID, 2);

    // The splitter trims blanks and tabs around each piece and leaves quotes in place. An empty
    // piece between separators is kept, but a trailing separator adds none: "a:" gives one piece,
    // ":" a single empty one, and an empty text none. An unclosed quote runs to the end of the
    // text.
    struct {
        const char* Text;
        QStringList Pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a:\"b:c\":d", {"a", "\"b:c\"", "d"}},
        {"a::b", {"a", "", "b"}},
        {"a:", {"a"}},
        {":", {""}},
        {" a \t: b ", {"a", "b"}},
        {"\"a:b", {"\"a:b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(SplitFilterText(QString::fromLatin1(c.Text), QLatin1Char(':')), c.Pieces);
    }
}

// A host name that cannot be resolved at load time must not cost the user the rule: it is
// kept, counts nothing meanwhile, is saved as written, and works once the name resolves.
TEST(FilterStoredForm, UnresolvedHostKeepsItsRuleUntilItResolves) {
    TTableResolver resolver;
    const char* text = "AdvancedFilter:0:ID=1|Service=0|Protocol=15|IPFilter=intranet.example"
                       ":ID=2|Service=1|Protocol=2|IPFilter=host";
    TFilterSettings filter = Load(text, resolver);
    ASSERT_EQ(filter.RuleCount(), 2);
    // A waiting list has no entries, and that must not be taken for a rule without a host list,
    // which would count every host. The second rule is unaffected, while one waiting rule is
    // enough to make the whole filter pending.
    EXPECT_TRUE(filter.Rules(0).MatchesNothing());
    EXPECT_FALSE(filter.Rules(1).MatchesNothing());
    EXPECT_TRUE(filter.IsPending());
    EXPECT_EQ(filter.ToText(), QString::fromLatin1(text));

    // A copy that lost the waiting state would turn this rule into one that matches.
    TFilterSettings copy(filter);
    EXPECT_TRUE(copy.Rules(0).MatchesNothing());

    // The name is still unknown, so nothing changes. After the table learns it, the same call
    // fills in the list and reports true.
    EXPECT_FALSE(filter.ResolvePending(resolver));
    resolver.Hosts["intranet.example"] = {test::Addr("10.9.9.9")};
    EXPECT_TRUE(filter.ResolvePending(resolver));
    EXPECT_FALSE(filter.IsPending());
    ASSERT_EQ(filter.Rules(0).IPFilter->Entries().size(), 1u);
    EXPECT_EQ(filter.Rules(0).IPFilter->Entries()[0].First, test::Addr("10.9.9.9"));
    // The name is stored, not the address it resolved to, so the next load looks it up afresh.
    EXPECT_EQ(filter.ToText(), QString::fromLatin1(text));
}

TEST(FilterSettings, CopiesAreDeepAndLeavePendingTrafficBehind) {
    TTableResolver resolver;
    TFilterSettings original =
        Load("AdvancedFilter:1:ID=9|Service=1|Protocol=2|IPFilter=10.0.0.1", resolver);
    // Traffic the original rule still owes. If copies took it along, the same bytes could be
    // reported twice, so they must start at zero.
    original.Rules(0).PendingTraffic = {100, 200, 3, 4};

    TFilterSettings copy(original);
    EXPECT_EQ(copy.SimpleService(), 256);
    EXPECT_TRUE(copy.ExcludeLocal());
    EXPECT_EQ(copy.Rules(0).ID, 9);
    EXPECT_EQ(copy.Rules(0).PendingTraffic.BytesIn, 0u);
    EXPECT_NE(&copy.Rules(0), &original.Rules(0));
    // Dropping the copy's list must not reach the original, which would happen if the two shared
    // their rules.
    copy.Rules(0).IPFilter.reset();
    EXPECT_TRUE(original.Rules(0).IPFilter.has_value());
    EXPECT_EQ(original.Rules(0).PendingTraffic.BytesOut, 200u);

    // A single rule follows the same principle. Construction here and assignment below are
    // separate operations, and each must leave the traffic behind.
    TUserFilter rule = original.Rules(0);
    EXPECT_EQ(rule.PendingTraffic.PacketsIn, 0u);
    rule = original.Rules(0);
    EXPECT_EQ(rule.PendingTraffic.PacketsOut, 0u);
}

// Taking over an edited copy: a rule the copy still has stays the same object with what it
// owes; a changed rule takes the new lists; a rule the copy lacks goes, a new one comes.
TEST(FilterSettings, AssignKeepingRulesKeepsTheObjectsBothHave) {
    TTableResolver resolver;
    TFilterSettings live = Load("AdvancedFilter:0:ID=5|Service=0|Protocol=2|PortRemoteFilter=80"
                                ":ID=6|Service=0|Protocol=4",
                                resolver);
    live.Rules(0).PendingTraffic = {100, 200, 3, 4};
    // Remembers the address, since code that holds a pointer to a live rule must find the same
    // object after the edit.
    const TUserFilter* kept = &live.Rules(0);
    const TFilterSettings edited =
        Load("AdvancedFilter:1:ID=7|Service=8|Protocol=4:ID=5|Service=1|Protocol=2"
             "|PortRemoteFilter=443",
             resolver);
    // Rules are matched by ID and end up in the edited copy's order. Rule 5 moves from index 0 to
    // 1 with its object and traffic but takes the new service and port; rule 6 goes, and rule 7
    // arrives owing nothing.
    live.AssignKeepingRules(edited);
    EXPECT_EQ(live.ToText(), edited.ToText());
    ASSERT_EQ(live.RuleCount(), 2);
    EXPECT_EQ(&live.Rules(1), kept);
    EXPECT_EQ(live.Rules(1).PendingTraffic.BytesOut, 200u);
    EXPECT_EQ(live.Rules(0).PendingTraffic.BytesIn, 0u);
    EXPECT_TRUE(live.ExcludeLocal());
}

TEST(FilterSettings, SimpleAndServiceSwitches) {
    TFilterSettings filter;
    EXPECT_TRUE(filter.IsSimple());
    EXPECT_TRUE(filter.SetService(3));
    // 256 is the highest service accepted, so 257 is refused and the earlier 3 stays.
    EXPECT_FALSE(filter.SetService(257));
    EXPECT_EQ(filter.GetService(), 3);
    filter.SetSimple(true); // no change, keeps the service
    EXPECT_EQ(filter.GetService(), 3);

    // Going advanced replaces the service with 256, and SetService is refused from then on.
    // Returning to simple below starts at 0 and does not bring back the 3.
    filter.SetSimple(false);
    EXPECT_EQ(filter.SimpleService(), 256);
    EXPECT_FALSE(filter.SetService(1));
    EXPECT_EQ(filter.GetService(), 256);
    EXPECT_EQ(filter.ToText(), QStringLiteral("AdvancedFilter:0"));

    filter.SetSimple(true);
    EXPECT_EQ(filter.GetService(), 0);
}

TEST(FilterSettings, RuleIdentifiers) {
    TTableResolver resolver;
    TFilterSettings before = Load("AdvancedFilter:0:ID=1|Service=1|Protocol=2"
                                  ":ID=2|Service=1|Protocol=2:ID=3|Service=1|Protocol=2",
                                  resolver);
    TFilterSettings after(before);
    // Takes an index, not an identifier: index 1 holds the rule with ID 2. An index past the end,
    // such as 9, does nothing.
    after.DeleteRule(1);
    after.DeleteRule(9); // ignored
    TUserFilter added;
    added.ID = 4;
    after.AddRule(added);

    // Returns the argument's rules that this filter lacks, so the call on "after" finds what was
    // deleted. The pointers lead into "before" and are valid only while its rules live. The
    // reversed call below finds the added rule 4.
    const std::vector<const TUserFilter*> gone = after.RulesMissingFrom(before);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->ID, 2);
    EXPECT_EQ(gone[0], &before.Rules(1));
    EXPECT_TRUE(before.RulesMissingFrom(after).size() == 1 &&
                before.RulesMissingFrom(after)[0]->ID == 4);
    EXPECT_EQ(after.RuleIds(), (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(after.UsesId(3));
    EXPECT_FALSE(after.UsesId(2));

    // Missing and repeated identifiers are handed out anew; the first holder keeps its own.
    TFilterSettings loaded = Load("AdvancedFilter:0:Service=1|Protocol=2:ID=8|Service=1|Protocol=2"
                                  ":ID=8|Service=1|Protocol=2",
                                  resolver);
    int next = 100;
    // The callback reads the filter while identifiers are being assigned, so the filter must be
    // usable during the loop, and each new number must still be free when it is asked for.
    loaded.AssignMissingIds([&] {
        EXPECT_FALSE(loaded.UsesId(next));
        return next++;
    });
    // The first rule had no identifier and gets 100, the second keeps its 8, and the third repeats
    // 8 and gets 101.
    EXPECT_EQ(loaded.RuleIds(), (std::vector<int>{100, 8, 101}));
}

} // namespace
} // namespace skv
