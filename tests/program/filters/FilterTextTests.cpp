/*
 * Checks the texts that describe filter rules: service names, protocol masks, whole rules and
 * padded ids. A rule starts as stored text, is parsed by TUserFilter::FromText with the table
 * resolver at hand, and is then put into words by RuleText. The expected texts are English
 * literals, so they hold only while the process-wide string table has its English entries. The
 * last test replaces two of those entries and has to put them back.
 */
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"
#include "program/foundation/StringTable.h"

#include "tests/program/filters/FilterTestResolver.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

TEST(FilterTexts, ServiceTableInDisplayOrder) {
    const std::vector<TServiceEntry> table = ServiceTable();
    const std::vector<std::pair<int, QString>> expected = {
        {0, "All types of network traffic"},
        {1, "Web traffic (http)"},
        {2, "Encrypted web traffic (https)"},
        {3, "File transfer traffic (ftp)"},
        {7, "Windows networks traffic (netbios)"},
        {8, "Domain name resolving (domain)"},
        {5, "Email sending (smtp)"},
        {4, "Email receiving (pop3)"},
        {10, "Email receiving (imap)"},
        {6, "Usenet traffic (nntp)"},
        {9, "Streaming audio and video (rtsp)"},
    };
    // Stops the test on a size mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(table.size(), expected.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].Class, expected[i].first);
        EXPECT_EQ(table[i].Text, expected[i].second);
        EXPECT_EQ(ServiceName(table[i].Class), expected[i].second);
    }
    // A class outside the table gives an empty name. 256 would become 0 if it were cut to a byte,
    // and then return the text for all traffic.
    EXPECT_EQ(ServiceName(11), QString());
    EXPECT_EQ(ServiceName(256), QString());
}

TEST(FilterTexts, ProtocolText) {
    // The number is a set of bits: 1 ICMP, 2 TCP, 4 UDP, 8 ARP. So 6 is 2 + 4 and names two
    // protocols, all four together (15) have a text of their own, and 16 holds none of them and
    // gives an empty text.
    const std::pair<int, const char*> cases[] = {
        {15, "All protocols"},
        {6, "TCP, UDP protocols"},
        {2, "TCP protocol"},
        {1, "ICMP protocol"},
        {8, "ARP protocol"},
        {9, "ICMP, ARP protocols"},
        {7, "ICMP, TCP, UDP protocols"},
        {0, ""},
        {16, ""},
    };
    for (const auto& [mask, text] : cases)
        EXPECT_EQ(ProtocolText(mask), QString::fromLatin1(text)) << mask;
}

TEST(FilterTexts, RuleText) {
    test::TTableResolver resolver;
    // Details go in brackets only behind a service name: with Service=0 a single detail stands
    // alone, and with Protocol=15 there is no protocol detail. A class that is not in the table,
    // 99, leaves the whole text empty.
    const std::pair<const char*, const char*> cases[] = {
        {"ID=1|Service=1|Protocol=15", "Web traffic (http)"},
        {"ID=1|Service=0|Protocol=15", "All types of network traffic"},
        {"ID=1|Service=0|Protocol=2", "TCP protocol"},
        {"ID=1|Service=0|Protocol=0|IPFilter=10.0.0.1", "Host(s): 10.0.0.1"},
        {"ID=1|Service=1|Protocol=6|IPFilter=10.0.0.1-10.0.0.9|IPLocalFilter=192.168.1.5"
         "|PortRemoteFilter=80|PortLocalFilter=1000-2000",
         "Web traffic (http) [TCP, UDP protocols, Host(s): 10.0.0.1-10.0.0.9, "
         "Local IP: 192.168.1.5, Remote port: 80, Local port: 1000-2000]"},
        {"ID=1|Service=99|Protocol=15", ""},
    };
    for (const auto& [stored, text] : cases) {
        SCOPED_TRACE(stored);
        const std::optional<TUserFilter> rule =
            TUserFilter::FromText(QString::fromLatin1(stored), resolver);
        ASSERT_TRUE(rule);
        EXPECT_EQ(RuleText(*rule), QString::fromLatin1(text));
    }
}

TEST(FilterTexts, FormatIdPadsToEightDigits) {
    EXPECT_EQ(FormatId(0), QStringLiteral("00000000"));
    EXPECT_EQ(FormatId(1234567), QStringLiteral("01234567"));
    EXPECT_EQ(FormatId(99999949), QStringLiteral("99999949"));
    // Eight is the least width, not a limit: a ninth digit is kept.
    EXPECT_EQ(FormatId(123456789), QStringLiteral("123456789"));
}

TEST(FilterTexts, FollowTheStringTable) {
    // The old texts are copied first because Set changes the table for every test that runs later
    // in this process.
    const QString web = StringTable().Get(sWebTraffic);
    const QString protocols = StringTable().Get(sProtocols);
    StringTable().Set(sWebTraffic, QStringLiteral("Webverkehr"));
    StringTable().Set(sProtocols, QStringLiteral("Protokolle"));
    EXPECT_EQ(ServiceName(1), QStringLiteral("Webverkehr (http)"));
    EXPECT_EQ(ServiceTable()[1].Text, QStringLiteral("Webverkehr (http)"));
    EXPECT_EQ(ProtocolText(6), QStringLiteral("TCP, UDP Protokolle"));
    // The singular is a separate string, so a mask with one protocol does not follow the change to
    // sProtocols.
    EXPECT_EQ(ProtocolText(2), QStringLiteral("TCP protocol"));
    EXPECT_EQ(FilterText(sIncorrectAddress), QStringLiteral("Incorrect address"));
    StringTable().Set(sWebTraffic, web);
    StringTable().Set(sProtocols, protocols);
    EXPECT_EQ(ServiceName(1), QStringLiteral("Web traffic (http)"));
}

} // namespace
} // namespace skv
