/*
 * Checks how typed address and port lists become filter entries, and where a faulty text is
 * reported. Table-driven tests parse each input with a fresh table resolver, turn the entries into
 * one line of text through the Describe helpers, and compare that line or the error span. Later
 * tests cover the policy that lets a list wait for names that do not resolve yet: parsing succeeds
 * without entries, and Resolve fills them in from the kept text. Syntax faults must fail under
 * either policy.
 */
#include "program/filters/FilterLists.h"

#include "tests/program/filters/FilterTestResolver.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace skv {
namespace {

using test::TTableResolver;

// Takes the address as stored, in network byte order, so it goes into s_addr without conversion.
// inet_ntoa writes to a static buffer that its next call overwrites; fromLatin1 copies the text
// out at once, which lets Describe call this twice for one range.
QString Dotted(uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    return QString::fromLatin1(inet_ntoa(a));
}

// "1:10.0.0.1 3:10.0.0.1-10.0.0.9 1:[::1]" - kind, then the address or range; IPv6 entries
// follow the IPv4 ones in brackets.
QString Describe(const TIPFilter& list) {
    QStringList out;
    for (const TIPEntry& e : list.Entries()) {
        QString s = QString::number(e.Kind) + QLatin1Char(':') + Dotted(e.First);
        // Second is printed for range kinds only. In the expected strings 1 and 16 are single
        // addresses, remote and local, while 3 and 48 are the matching ranges.
        if (e.Kind == kFilterRangeRemote || e.Kind == kFilterRangeLocal)
            s += QLatin1Char('-') + Dotted(e.Second);
        out << s;
    }
    for (const TIP6Entry& e : list.Entries6()) {
        QString s = QString::number(e.Kind) + QStringLiteral(":[") + IPv6Text(e.First);
        if (e.Kind == kFilterRangeRemote || e.Kind == kFilterRangeLocal)
            s += QLatin1Char('-') + IPv6Text(e.Second);
        out << s + QLatin1Char(']');
    }
    return out.join(QLatin1Char(' '));
}

// Ports use the same layout as addresses. Service names are already numbers in the entries, so
// "ftp-http" reads "3:21-80".
QString Describe(const TPortFilter& list) {
    QStringList out;
    for (const TPortEntry& e : list.Entries()) {
        QString s = QString::number(e.Kind) + QLatin1Char(':') + QString::number(e.First);
        if (e.Kind == kFilterRangeRemote || e.Kind == kFilterRangeLocal)
            s += QLatin1Char('-') + QString::number(e.Second);
        out << s;
    }
    return out.join(QLatin1Char(' '));
}

struct TAddressCase {
    const char* Input;
    bool Local;
    const char* Entries; // expected entries, or nullptr when the list must fail
    int Start;           // expected error span when it fails
    int End;
};

TEST(FilterAddressList, ParsesEntriesOrReportsTheFaultySpan) {
    const TAddressCase cases[] = {
        {"192.168.1.1-192.168.2.254,192.168.3.1", false,
         "3:192.168.1.1-192.168.2.254 1:192.168.3.1", 0, 0},
        {"10.0.0.9-10.0.0.1", false, "3:10.0.0.1-10.0.0.9", 0, 0},
        // Ranges are ordered as unsigned numbers: 200.x is above 10.x, not negative.
        {"10.0.0.1-200.0.0.1", false, "3:10.0.0.1-200.0.0.1", 0, 0},
        {"200.0.0.1-10.0.0.1", false, "3:10.0.0.1-200.0.0.1", 0, 0},
        {"10.0.0.1-10.0.0.1", false, "3:10.0.0.1-10.0.0.1", 0, 0},
        {"255.255.255.255", false, "1:255.255.255.255", 0, 0},
        {"10.1", false, "1:10.0.0.1", 0, 0},
        {"010.0.0.1", false, "1:8.0.0.1", 0, 0},
        {" 10.0.0.1 , 10.0.0.2 ", false, "1:10.0.0.1 1:10.0.0.2", 0, 0},
        // Blanks between letters vanish: the name is "abc", which has two addresses.
        {"a b c", false, "1:10.1.1.1 1:10.1.1.2", 0, 0},
        {"10.0.0.1,host", false, "1:10.0.0.1 1:192.0.2.7", 0, 0},
        {"10.0.0.1,10.0.0.2-10.0.0.3", true, "16:10.0.0.1 48:10.0.0.2-10.0.0.3", 0, 0},

        {"10.0.0.1/24", false, nullptr, 8, 9},
        {"\"10.0.0.1\"", false, nullptr, 0, 1},
        {"10.0.0.1:80", false, nullptr, 8, 9},
        {"abc-10.0.0.1", false, nullptr, 3, 4},  // a name cannot start a range
        {"a b c-1.2.3.4", false, nullptr, 3, 4}, // positions count without blanks
        {"10.0.0.1-abc", false, nullptr, 9, 12}, // nor end one
        {"10.0.0.1-abc-", false, nullptr, 12, 13},
        {"10.0.0.1-10.0.0.2-10.0.0.3", false, nullptr, 17, 18},
        {"10.0.0.1,,10.0.0.2", false, nullptr, 9, 9},
        {"10.0.0.1,", false, nullptr, 9, 9},
        {",10.0.0.1", false, nullptr, 0, 0},
        {"-", false, nullptr, 0, 0},
        {"..", false, nullptr, 0, 2},
        {"1.2.3.256", false, nullptr, 0, 9},
        {"1.2.3.4.5", false, nullptr, 0, 9},
        {"10.0.0.1-1.2.3.4.5", false, nullptr, 9, 18},
        {"1..2", false, nullptr, 0, 4},
        {"09.1.1.1", false, nullptr, 0, 8}, // 9 is no octal digit
        {"10.0.0.1,nosuch.example", false, nullptr, 9, 23},
        // Items are taken in order: the unknown name fails before the later bad character.
        {"nosuch,1$", false, nullptr, 0, 6},
        {"10.0.0.1,abc$", false, nullptr, 12, 13},
    };
    for (const TAddressCase& c : cases) {
        SCOPED_TRACE(c.Input);
        // A new resolver for each case keeps names and look-up counts from leaking between rows.
        TTableResolver resolver;
        TParseError error;
        const std::optional<TIPFilter> list =
            TIPFilter::Parse(QString::fromLatin1(c.Input), c.Local, resolver, &error);
        if (c.Entries != nullptr) {
            // ASSERT leaves the whole test at the first bad row. It has to, because the next lines
            // dereference the list.
            ASSERT_TRUE(list.has_value()) << error.Start << ".." << error.End;
            EXPECT_EQ(Describe(*list), QString::fromLatin1(c.Entries));
            EXPECT_EQ(list->Text(), QString::fromLatin1(c.Input).remove(QLatin1Char(' ')));
            EXPECT_FALSE(list->IsPending());
        } else {
            // The message is evaluated only when the assertion fails, which is when the list does
            // hold a value, so the dereference is valid here.
            ASSERT_FALSE(list.has_value()) << Describe(*list).toStdString();
            EXPECT_EQ(error.Start, c.Start);
            EXPECT_EQ(error.End, c.End);
        }
    }
}

TEST(FilterAddressList, IPv6AddressesPrefixesAndRanges) {
    const TAddressCase cases[] = {
        {"2001:db8::1", false, "1:[2001:db8::1]", 0, 0},
        {"2001:DB8::1", false, "1:[2001:db8::1]", 0, 0},
        {"2001:db8::/32", false, "3:[2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]", 0, 0},
        // Bits beyond the prefix length are ignored: the prefix of the address.
        {"2001:db8::7/126", false, "3:[2001:db8::4-2001:db8::7]", 0, 0},
        {"::/0", false, "3:[::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]", 0, 0},
        {"::1/128", true, "48:[::1-::1]", 0, 0},
        {"2001:db8::9-2001:db8::1", false, "3:[2001:db8::1-2001:db8::9]", 0, 0},
        // Ranges compare all 128 bits, not the low 32 only.
        {"2001:db9::1-2001:db8::ffff:ffff", false, "3:[2001:db8::ffff:ffff-2001:db9::1]", 0, 0},
        {"10.0.0.1,fe80::1,host,2001:db8::-2001:db8::ff", false,
         "1:10.0.0.1 1:192.0.2.7 1:[fe80::1] 3:[2001:db8::-2001:db8::ff]", 0, 0},
        // IPv4-mapped addresses are their IPv4 address: IPv4 traffic never carries them.
        {"::ffff:10.0.0.1", false, "1:10.0.0.1", 0, 0},
        {"::ffff:10.0.0.1-10.0.0.5", false, "3:10.0.0.1-10.0.0.5", 0, 0},
        {"::ffff:10.0.0.0/120", false, "3:10.0.0.0-10.0.0.255", 0, 0},
        {"::ffff:0:0/95", false, "3:[::fffe:0:0-::ffff:255.255.255.255]", 0, 0},

        {"fe80::1%eth0", false, nullptr, 7, 12},
        {"10.0.0.1,fe80::1%eth0-fe80::9", false, nullptr, 16, 21},
        {"2001:db8::/129", false, nullptr, 11, 14},
        {"2001:db8::/", false, nullptr, 11, 11},
        {"2001:db8::/3x", false, nullptr, 11, 13},
        {"2001:db8::/32/4", false, nullptr, 13, 14},
        {"2001:db8:::1", false, nullptr, 0, 12},
        {"2001:db8::g", false, nullptr, 0, 11},
        {"1:2:3:4:5:6:7:8:9", false, nullptr, 0, 17},
        {"10.0.0.1-::1", false, nullptr, 9, 12}, // one family per range
        {"::1-10.0.0.1", false, nullptr, 4, 12},
        {"2001:db8::/32-2001:db9::", false, nullptr, 13, 14}, // a prefix is a range already
        {"::1-2001:db8::/32", false, nullptr, 4, 17},
        {"::1-::2-::3", false, nullptr, 7, 8},
        {"host:80", false, nullptr, 0, 7},
    };
    for (const TAddressCase& c : cases) {
        SCOPED_TRACE(c.Input);
        TTableResolver resolver;
        TParseError error;
        const std::optional<TIPFilter> list =
            TIPFilter::Parse(QString::fromLatin1(c.Input), c.Local, resolver, &error);
        if (c.Entries != nullptr) {
            ASSERT_TRUE(list.has_value()) << error.Start << ".." << error.End;
            EXPECT_EQ(Describe(*list), QString::fromLatin1(c.Entries));
            // No input here contains blanks, so the text must come back exactly, including upper
            // case: "2001:DB8::1" stays as typed although its entry prints in lower case.
            EXPECT_EQ(list->Text(), QString::fromLatin1(c.Input));
        } else {
            ASSERT_FALSE(list.has_value()) << Describe(*list).toStdString();
            EXPECT_EQ(error.Start, c.Start);
            EXPECT_EQ(error.End, c.End);
            // Zone must be set for inputs with a percent sign and clear for other failures, so a
            // caller can tell a zone suffix from a plain syntax error. The span then covers the
            // suffix from the percent sign on: 7..12 in "fe80::1%eth0".
            EXPECT_EQ(error.Zone, QByteArray(c.Input).contains('%'));
        }
    }
}

TEST(FilterAddressList, EmptyTextFailsWithoutPosition) {
    TTableResolver resolver;
    for (const char* input : {"", "   "}) {
        TParseError error{5, 5};
        EXPECT_FALSE(TIPFilter::Parse(QString::fromLatin1(input), false, resolver, &error));
        EXPECT_EQ(error.Start, -1);
        EXPECT_EQ(error.End, -1);
    }
}

// Entries keep network byte order, so their raw values do not sort by address on a little-endian
// machine. HostOrder gives the comparable number: the bytes 10, 0, 0, 1 become 0x0A000001.
TEST(FilterAddressList, HostOrderOfEntries) {
    TTableResolver resolver;
    const auto list = TIPFilter::Parse(QStringLiteral("10.0.0.1-10.0.0.9"), false, resolver);
    ASSERT_TRUE(list);
    EXPECT_EQ(TIPFilter::HostOrder(list->Entries()[0].First), 0x0A000001u);
    EXPECT_EQ(TIPFilter::HostOrder(list->Entries()[0].Second), 0x0A000009u);
}

// The flag has the opposite sense to the one in TAddressCase: here true selects the remote kinds 1
// and 3, and false the local kinds 16 and 48. Spans count the same way.
struct TPortCase {
    const char* Input;
    bool Remote;
    const char* Entries;
    int Start;
    int End;
};

// Ports run from 1 to 65535. Zero is refused as a single port and as a range end, where "80-0"
// marks 3..4. A number too large for 32 bits must fail over its whole length instead of wrapping
// to a valid port. Leading zeros are decimal here, unlike in addresses: "0080" is 80.
TEST(FilterPortList, ParsesEntriesOrReportsTheFaultySpan) {
    const TPortCase cases[] = {
        {"21-80,445,1000-4000", true, "3:21-80 1:445 3:1000-4000", 0, 0},
        {"80-21", true, "3:21-80", 0, 0},
        {"http", true, "1:80", 0, 0},
        {"ftp-http", true, "3:21-80", 0, 0},
        {"1,65535", true, "1:1 1:65535", 0, 0},
        {"0080", true, "1:80", 0, 0},
        {"80, 1-2", false, "16:80 48:1-2", 0, 0},

        {"0", true, nullptr, 0, 1},
        {"70000", true, nullptr, 0, 5},
        {"65536", true, nullptr, 0, 5},
        {"99999999999", true, nullptr, 0, 11},
        {"1-2-3", true, nullptr, 3, 4},
        {"1.2", true, nullptr, 1, 2}, // no dots in port lists
        {"nosuchservice", true, nullptr, 0, 13},
        {"80,", true, nullptr, 3, 3},
        {"80,,81", true, nullptr, 3, 3},
        {"-80", true, nullptr, 0, 0},
        {"80-0", true, nullptr, 3, 4},
        {"80;81", true, nullptr, 2, 3},
    };
    for (const TPortCase& c : cases) {
        SCOPED_TRACE(c.Input);
        TTableResolver resolver;
        TParseError error;
        const std::optional<TPortFilter> list =
            TPortFilter::Parse(QString::fromLatin1(c.Input), c.Remote, resolver, &error);
        if (c.Entries != nullptr) {
            ASSERT_TRUE(list.has_value()) << error.Start << ".." << error.End;
            EXPECT_EQ(Describe(*list), QString::fromLatin1(c.Entries));
        } else {
            ASSERT_FALSE(list.has_value()) << Describe(*list).toStdString();
            EXPECT_EQ(error.Start, c.Start);
            EXPECT_EQ(error.End, c.End);
        }
    }
}

// Loading a stored list must not lose it when a name does not resolve today: the list keeps
// its text, has no entries, and fills in once the name resolves.
TEST(FilterDeferredNames, UnresolvedNamesWaitAndResolveLater) {
    TTableResolver resolver;
    const QString text = QStringLiteral("10.0.0.1,later.example,other.example");
    // Passes no error object, which Parse must accept. Defer turns an unknown name from a failure
    // into a list that waits.
    auto list = TIPFilter::Parse(text, false, resolver, nullptr, TNamePolicy::Defer);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->IsPending());
    EXPECT_TRUE(list->Entries().empty());
    EXPECT_EQ(list->Text(), text);
    EXPECT_EQ(resolver.HostLookups, 1) << "once the list waits, further names are not looked up";

    // The table still lacks both names, so the attempt reports false and the list goes on waiting.
    EXPECT_FALSE(list->Resolve(resolver));
    resolver.Hosts["later.example"] = {test::Addr("198.51.100.1")};
    resolver.Hosts["other.example"] = {test::Addr("198.51.100.2")};
    EXPECT_TRUE(list->Resolve(resolver));
    EXPECT_FALSE(list->IsPending());
    // Entries come in the order of the text, the literal address first, and not in the order in
    // which names became known.
    EXPECT_EQ(Describe(*list), QStringLiteral("1:10.0.0.1 1:198.51.100.1 1:198.51.100.2"));
    EXPECT_EQ(list->Text(), text);

    // Port lists wait in the same way: http is known to the table, but the unknown second name
    // holds back the whole list.
    auto ports = TPortFilter::Parse(QStringLiteral("http,gopherish"), true, resolver, nullptr,
                                    TNamePolicy::Defer);
    ASSERT_TRUE(ports);
    EXPECT_TRUE(ports->IsPending());
    resolver.Services["gopherish"] = 70;
    EXPECT_TRUE(ports->Resolve(resolver));
    EXPECT_EQ(Describe(*ports), QStringLiteral("1:80 1:70"));
}

TEST(FilterDeferredNames, SyntaxErrorsStillFail) {
    TTableResolver resolver;
    for (const char* input :
         {"later.example-10.0.0.1", "10.0.0.1-later.example", "x,1.2.3.999", "later.example,a/b"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(TIPFilter::Parse(QString::fromLatin1(input), false, resolver, nullptr,
                                      TNamePolicy::Defer));
    }
    EXPECT_FALSE(TPortFilter::Parse(QStringLiteral("nosuch,0"), true, resolver, nullptr,
                                    TNamePolicy::Defer));
}

} // namespace
} // namespace skv
