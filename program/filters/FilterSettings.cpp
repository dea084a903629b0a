/*
 * Filters are converted between their stored one-line text and objects, and their rule lists are
 * edited here. Reading cuts the text at colons into a head and rules, cuts each rule at bars into
 * name=value pairs, and hands the address and port lists to their own parsers; writing runs the
 * same way back. Rules live in separately allocated objects, so their addresses survive changes to
 * the list around them. Lists whose names did not resolve stay pending until ResolvePending
 * succeeds.
 */
#include "program/filters/FilterSettings.h"

#include <QHash>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace skv {

namespace {

const QString kSimpleHead = QStringLiteral("SimpleFilter");
const QString kAdvancedHead = QStringLiteral("AdvancedFilter");
const QString kApplicationPiece = QStringLiteral("Application=");

// Keys go into the stored text percent-encoded: no separator or quote of the text survives.
QString EncodeKey(const QString& key) {
    return QString::fromLatin1(key.toUtf8().toPercentEncoding());
}

// Undoes EncodeKey in reverse order: percent codes become bytes first, and only the whole byte
// string is read as UTF-8, since one character may span several codes.
QString DecodeKey(const QString& text) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toLatin1()));
}

bool IsTrimmed(QChar c) {
    return c.unicode() <= 0x20;
}

QString TrimPiece(const QString& s) {
    int from = 0;
    int to = s.size();
    while (from < to && IsTrimmed(s[from]))
        ++from;
    while (to > from && IsTrimmed(s[to - 1]))
        --to;
    return s.mid(from, to - from);
}

// A plain decimal number with an optional sign, within int.
std::optional<int> Number(const QString& text) {
    // A sign with no digits after it leaves i at the end of the text and is refused, as is an
    // empty text.
    int i = 0;
    const bool negative = !text.isEmpty() && text[0] == QLatin1Char('-');
    if (!text.isEmpty() && (negative || text[0] == QLatin1Char('+')))
        i = 1;
    if (i == text.size())
        return std::nullopt;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        v = v * 10 + (c - u'0');
        // Checking after each digit keeps the 64-bit value from overflowing on long input. The
        // limit is one above INT32_MAX so that -2147483648 passes; the check after the loop then
        // refuses +2147483648.
        if (v > int64_t(INT32_MAX) + 1)
            return std::nullopt;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(v);
}

// An address list that holds an IPv6 address is stored in double quotes: its colons would
// otherwise cut the stored text, and a reader that knows only IPv4 fails on the quote and
// drops the rule rather than reading it without its addresses (as "any address").
QString StoredList(const QString& text) {
    return text.contains(QLatin1Char(':')) ? QLatin1Char('"') + text + QLatin1Char('"') : text;
}

QString Unquoted(const QString& value) {
    // A lone quote is shorter than two characters and stays as it is, so it is not taken for both
    // the opening and the closing one.
    if (value.size() >= 2 && value.front() == QLatin1Char('"') && value.back() == QLatin1Char('"'))
        return value.mid(1, value.size() - 2);
    return value;
}

QString Flag(bool b) {
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

// The rules of a stored filter: every piece after the head. Bad ones are dropped.
void ReadRules(TFilterSettings& filter, const QStringList& pieces, TNameResolver& resolver) {
    // Piece 0 holds the filter's own flags, so rules start at 1.
    for (int i = 1; i < pieces.size(); ++i) {
        if (std::optional<TUserFilter> rule = TUserFilter::FromText(pieces[i], resolver))
            filter.AddRule(*rule);
    }
}

} // namespace

// Quotes only toggle a state and are copied through: 0:"a:b":c cut at colons gives 0, "a:b" and c.
// After an unclosed quote the rest of the text is one piece. Two separators in a row give an empty
// piece, while an empty text gives no pieces at all, so callers must check before they take the
// first.
QStringList SplitFilterText(const QString& text, QChar separator) {
    QStringList pieces;
    int start = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (text[i] == separator && !quoted) {
            pieces << TrimPiece(text.mid(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        pieces << TrimPiece(text.mid(start));
    return pieces;
}

// ---- TUserFilter ----

TUserFilter::TUserFilter(const TUserFilter& other)
    : ID(other.ID), Service(other.Service), Protocol(other.Protocol), IPFilter(other.IPFilter),
      IPLocalFilter(other.IPLocalFilter), PortRemoteFilter(other.PortRemoteFilter),
      PortLocalFilter(other.PortLocalFilter) {}

TUserFilter& TUserFilter::operator=(const TUserFilter& other) {
    // Without this test, assigning a rule to itself would wipe its pending traffic below.
    if (this != &other) {
        ID = other.ID;
        Service = other.Service;
        Protocol = other.Protocol;
        IPFilter = other.IPFilter;
        IPLocalFilter = other.IPLocalFilter;
        PortRemoteFilter = other.PortRemoteFilter;
        PortLocalFilter = other.PortLocalFilter;
        PendingTraffic = {};
    }
    return *this;
}

// Service and Protocol are required, because a missing value reads as an empty text, which Number
// refuses. Pieces without an equals sign and unknown names are passed over.
std::optional<TUserFilter> TUserFilter::FromText(const QString& text, TNameResolver& resolver) {
    QHash<QString, QString> values; // lower-case name -> value; the first occurrence wins
    for (const QString& piece : SplitFilterText(text, QLatin1Char('|'))) {
        const int eq = piece.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString name = TrimPiece(piece.left(eq)).toLower();
        if (!values.contains(name))
            values.insert(name, TrimPiece(piece.mid(eq + 1)));
    }
    const std::optional<int> service = Number(values.value(QStringLiteral("service")));
    const std::optional<int> protocol = Number(values.value(QStringLiteral("protocol")));
    if (!service || !protocol)
        return std::nullopt;

    TUserFilter rule;
    // An identifier that is missing or not usable as a table name is handed out anew.
    rule.ID = std::max(0, Number(values.value(QStringLiteral("id"))).value_or(0));
    rule.Service = *service;
    rule.Protocol = *protocol;

    // Both helpers return true for an absent or empty list, which leaves the optional unset, and
    // false only when the parser refuses the text. One bad list therefore rejects the whole rule
    // instead of widening it to match more traffic.
    const auto ip = [&](const char* name, bool local, std::optional<TIPFilter>& list) {
        const QString value = values.value(QString::fromLatin1(name).toLower());
        if (value.isEmpty())
            return true;
        // Quotes around nothing are a bad list, never an absent one ("any address").
        list = TIPFilter::Parse(Unquoted(value), local, resolver, nullptr, TNamePolicy::Defer);
        return list.has_value();
    };
    const auto port = [&](const char* name, bool remote, std::optional<TPortFilter>& list) {
        const QString value = values.value(QString::fromLatin1(name).toLower());
        if (value.isEmpty())
            return true;
        list = TPortFilter::Parse(value, remote, resolver, nullptr, TNamePolicy::Defer);
        return list.has_value();
    };
    // The flag means local for address lists but remote for port lists, so its value flips between
    // the two pairs of calls.
    if (!ip("IPFilter", false, rule.IPFilter) || !ip("IPLocalFilter", true, rule.IPLocalFilter) ||
        !port("PortRemoteFilter", true, rule.PortRemoteFilter) ||
        !port("PortLocalFilter", false, rule.PortLocalFilter))
        return std::nullopt;
    return rule;
}

// Absent lists write no piece, so they read back as absent. Pending lists are written from the
// text they kept, so saving before the names resolve loses nothing.
QString TUserFilter::ToText() const {
    QStringList parts;
    parts << QStringLiteral("ID=") + QString::number(ID)
          << QStringLiteral("Service=") + QString::number(Service)
          << QStringLiteral("Protocol=") + QString::number(Protocol);
    if (IPFilter)
        parts << QStringLiteral("IPFilter=") + StoredList(IPFilter->Text());
    if (IPLocalFilter)
        parts << QStringLiteral("IPLocalFilter=") + StoredList(IPLocalFilter->Text());
    if (PortRemoteFilter)
        parts << QStringLiteral("PortRemoteFilter=") + PortRemoteFilter->Text();
    if (PortLocalFilter)
        parts << QStringLiteral("PortLocalFilter=") + PortLocalFilter->Text();
    return parts.join(QLatin1Char('|'));
}

bool TUserFilter::IsPending() const {
    return MatchesNothing() || (IPLocalFilter && IPLocalFilter->IsPending());
}

bool TUserFilter::MatchesNothing() const {
    return (IPFilter && IPFilter->IsPending()) ||
           (PortRemoteFilter && PortRemoteFilter->IsPending()) ||
           (PortLocalFilter && PortLocalFilter->IsPending());
}

bool TUserFilter::ResolvePending(TNameResolver& resolver) {
    bool complete = true;
    // Resolve stands left of the && so that it runs for each list present, even after an earlier
    // one has failed.
    if (IPFilter)
        complete = IPFilter->Resolve(resolver) && complete;
    if (IPLocalFilter)
        complete = IPLocalFilter->Resolve(resolver) && complete;
    if (PortRemoteFilter)
        complete = PortRemoteFilter->Resolve(resolver) && complete;
    if (PortLocalFilter)
        complete = PortLocalFilter->Resolve(resolver) && complete;
    return complete;
}

// ---- TFilterSettings ----

TFilterSettings::TFilterSettings(const TFilterSettings& other) {
    *this = other;
}

TFilterSettings& TFilterSettings::operator=(const TFilterSettings& other) {
    if (this == &other)
        return *this;
    FSimple = other.FSimple;
    FSimpleService = other.FSimple ? other.FSimpleService : 256;
    FExcludeLocal = other.FExcludeLocal;
    FApplication = other.FApplication;
    // Frees the present rule objects, so pointers to them end here; AssignKeepingRules is the
    // variant for a filter whose rules are in use.
    FRules.clear();
    for (const auto& rule : other.FRules)
        FRules.push_back(std::make_unique<TUserFilter>(*rule));
    return *this;
}

void TFilterSettings::AssignKeepingRules(const TFilterSettings& source) {
    if (this == &source)
        return;
    FSimple = source.FSimple;
    FSimpleService = source.FSimple ? source.FSimpleService : 256;
    FExcludeLocal = source.FExcludeLocal;
    FApplication = source.FApplication;
    // The new list follows the order of the source. With rules 5 and 7 here and 7 and 9 in the
    // source, the result is the existing object 7 and a new copy of 9, while 5 is freed when the
    // list is replaced.
    std::vector<std::unique_ptr<TUserFilter>> kept;
    kept.reserve(source.FRules.size());
    for (const auto& from : source.FRules) {
        // Slots already moved into the new list are null, hence the test on rule. Identifier 0
        // means none was given yet and never matches, so such rules are copied afresh.
        auto same = std::find_if(FRules.begin(), FRules.end(), [&from](const auto& rule) {
            return rule && rule->ID != 0 && rule->ID == from->ID;
        });
        if (same == FRules.end()) {
            kept.push_back(std::make_unique<TUserFilter>(*from));
            continue;
        }
        // Assigning a rule resets its pending traffic, so the counts are saved before and put back
        // after.
        const TRuleTraffic pending = (*same)->PendingTraffic;
        **same = *from;
        (*same)->PendingTraffic = pending;
        kept.push_back(std::move(*same));
    }
    FRules = std::move(kept);
}

TFilterSettings TFilterSettings::FromText(const QString& text, TNameResolver& resolver) {
    TFilterSettings filter;
    if (text.startsWith(kSimpleHead)) {
        // The extra 1 skips the colon after the head. SimpleFilter:0|1 leaves 0|1, which gives
        // service 0 with local traffic excluded.
        const QStringList pieces =
            SplitFilterText(text.mid(kSimpleHead.size() + 1), QLatin1Char(':'));
        if (!pieces.isEmpty()) {
            const QStringList head = SplitFilterText(pieces[0], QLatin1Char('|'));
            const int service = head.isEmpty() ? 0 : Number(head[0]).value_or(0);
            // A service outside 0..256 falls back to 0, the default.
            filter.FSimpleService = service >= 0 && service <= 256 ? service : 0;
            filter.FExcludeLocal = head.size() > 1 && Number(head[1]).value_or(0) != 0;
        }
        // A simple filter may carry rules as well: they are read and written with it, and reading
        // them does not make it advanced.
        ReadRules(filter, pieces, resolver);
    } else if (text.startsWith(kAdvancedHead)) {
        const QStringList pieces =
            SplitFilterText(text.mid(kAdvancedHead.size() + 1), QLatin1Char(':'));
        filter.FSimple = false;
        filter.FSimpleService = 256;
        filter.FExcludeLocal = !pieces.isEmpty() && Number(pieces[0]).value_or(0) != 0;
        // If the piece occurs more than once the last one counts; an empty key leaves the filter a
        // normal one whose rules are read.
        for (int i = 1; i < pieces.size(); ++i)
            if (pieces[i].startsWith(kApplicationPiece, Qt::CaseInsensitive))
                filter.FApplication = DecodeKey(pieces[i].mid(kApplicationPiece.size()));
        // An application filter has no rules: any stored beside it are not read.
        if (!filter.IsApplication())
            ReadRules(filter, pieces, resolver);
    }
    return filter;
}

QString TFilterSettings::ToText() const {
    QStringList pieces;
    if (FSimple)
        pieces << kSimpleHead + QLatin1Char(':') + QString::number(FSimpleService) +
                      QLatin1Char('|') + Flag(FExcludeLocal);
    else
        pieces << kAdvancedHead + QLatin1Char(':') + Flag(FExcludeLocal);
    // The key is encoded, so it cannot bring in a colon that would cut the text when it is read
    // back.
    if (IsApplication())
        return pieces.join(QLatin1Char(':')) + QLatin1Char(':') + kApplicationPiece +
               EncodeKey(FApplication);
    for (const auto& rule : FRules)
        pieces << rule->ToText();
    return pieces.join(QLatin1Char(':'));
}

void TFilterSettings::SetApplication(const QString& key) {
    FRules.clear();
    FApplication = key;
    FSimple = key.isEmpty();
    FSimpleService = FSimple ? 0 : 256;
}

// The application key is dropped before the early return, because an application filter is already
// advanced and SetSimple(false) must still turn it into a rule filter. The rules stay in both
// directions, and the service is reset only when the kind really changes.
void TFilterSettings::SetSimple(bool simple) {
    FApplication.clear();
    if (simple == FSimple)
        return;
    FSimple = simple;
    FSimpleService = simple ? 0 : 256;
}

int TFilterSettings::GetService() const {
    return FSimple ? FSimpleService : 256;
}

// A refused call changes nothing.
bool TFilterSettings::SetService(int service) {
    if (!FSimple || service < 0 || service > 256)
        return false;
    FSimpleService = service;
    return true;
}

// The rule is copied without its pending traffic. The returned reference points at the heap
// object, so it stays valid when the vector grows.
TUserFilter& TFilterSettings::AddRule(const TUserFilter& rule) {
    FApplication.clear(); // a filter with rules counts by its rules
    FRules.push_back(std::make_unique<TUserFilter>(rule));
    return *FRules.back();
}

// The new rule is another object with no pending traffic; the old one is freed, so pointers to it
// must be dropped first.
void TFilterSettings::ReplaceRule(int index, const TUserFilter& rule) {
    if (index >= 0 && index < RuleCount())
        FRules[index] = std::make_unique<TUserFilter>(rule);
}

// Later rules move down one index but keep their addresses.
void TFilterSettings::DeleteRule(int index) {
    if (index >= 0 && index < RuleCount())
        FRules.erase(FRules.begin() + index);
}

// The pointers belong to the other filter and hold only while it keeps those rules.
std::vector<const TUserFilter*>
TFilterSettings::RulesMissingFrom(const TFilterSettings& other) const {
    std::vector<const TUserFilter*> missing;
    for (const auto& rule : other.FRules)
        if (!UsesId(rule->ID))
            missing.push_back(rule.get());
    return missing;
}

std::vector<int> TFilterSettings::RuleIds() const {
    std::vector<int> ids;
    for (const auto& rule : FRules)
        ids.push_back(rule->ID);
    return ids;
}

bool TFilterSettings::UsesId(int id) const {
    return std::any_of(FRules.begin(), FRules.end(),
                       [id](const auto& rule) { return rule->ID == id; });
}

// The first rule with an identifier keeps it: 4, 0, 4 leaves the first alone and asks newId for
// the other two. New identifiers join the seen set too, so a later rule that already has the same
// one is renumbered in turn.
void TFilterSettings::AssignMissingIds(const std::function<int()>& newId) {
    std::unordered_set<int> seen;
    for (const auto& rule : FRules) {
        // Two rules with one identifier would share one statistics table.
        if (rule->ID == 0 || !seen.insert(rule->ID).second) {
            rule->ID = newId();
            seen.insert(rule->ID);
        }
    }
}

bool TFilterSettings::IsPending() const {
    return std::any_of(FRules.begin(), FRules.end(),
                       [](const auto& rule) { return rule->IsPending(); });
}

bool TFilterSettings::ResolvePending(TNameResolver& resolver) {
    bool complete = true;
    // Each rule is tried even after one has failed, so one dead name does not hold back the
    // others.
    for (const auto& rule : FRules)
        complete = rule->ResolvePending(resolver) && complete;
    return complete;
}

} // namespace skv
