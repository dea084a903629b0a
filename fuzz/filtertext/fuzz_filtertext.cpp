// Feeds arbitrary text to the filter parsers: the stored filter form, rules, and address
// and port lists in both name policies. Checks that what is read is written back stably,
// that error spans lie inside the text, and that entries are well formed.
#include "fuzz/common/HashResolver.h"
#include "program/filters/FilterLists.h"
#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace skv;

using fuzz::Check;
using fuzz::THashResolver;

// The kind also carries the side, so a range is either of two values; CheckAddresses and
// CheckPorts use this to compare First and Second only where they are bounds.
bool IsRange(uint32_t kind) {
    return kind == kFilterRangeRemote || kind == kFilterRangeLocal;
}

// Checks either outcome of a parse, for addresses and ports alike. The caller passes the two kinds
// that its side allows, so an entry marked for the other side stops the run.
template <typename List>
void CheckList(const std::optional<List>& list, const TParseError& error, const QString& input,
               uint32_t single, uint32_t range) {
    // Error positions and the list's own text both refer to the input without its spaces: for "1 0
    // x" the end of a span is at most 3, not 5.
    QString blankFree = input;
    blankFree.remove(QLatin1Char(' '));
    if (!list) {
        if (blankFree.isEmpty()) {
            // Blank input is refused too, but there is no place to point at, so both ends are -1.
            Check(error.Start == -1 && error.End == -1);
        } else {
            Check(error.Start >= 0 && error.Start <= error.End && error.End <= blankFree.size());
        }
        return;
    }
    Check(list->Text() == blankFree && !blankFree.isEmpty());
    // A list still pending must not expose entries from a partly finished parse.
    Check(!list->IsPending() || list->Entries().empty());
    for (const auto& e : list->Entries())
        Check(e.Kind == single || e.Kind == range);
}

// Compares position by position, so the same entries in another order count as different.
template <typename Entry>
bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].Kind != b[i].Kind || a[i].First != b[i].First || a[i].Second != b[i].Second)
            return false;
    return true;
}

void CheckAddresses(const QString& s, bool local, TNameResolver& resolver, TNamePolicy policy) {
    TParseError error;
    const auto list = TIPFilter::Parse(s, local, resolver, &error, policy);
    CheckList(list, error, s, local ? kFilterSingleLocal : kFilterSingleRemote,
              local ? kFilterRangeLocal : kFilterRangeRemote);
    if (!list)
        return;
    // IPv4 bounds go through HostOrder before they are compared, while IPv6 bounds and ports
    // compare directly.
    for (const TIPEntry& e : list->Entries())
        if (IsRange(e.Kind))
            Check(TIPFilter::HostOrder(e.First) <= TIPFilter::HostOrder(e.Second));
    // CheckList sees only Entries(), so the IPv6 entries need their own pending and kind checks.
    Check(!list->IsPending() || list->Entries6().empty());
    for (const TIP6Entry& e : list->Entries6()) {
        Check(e.Kind == (local ? kFilterSingleLocal : kFilterSingleRemote) || IsRange(e.Kind));
        if (IsRange(e.Kind))
            Check(e.First <= e.Second);
    }
    // The stored text reads back to the same entries.
    const auto again = TIPFilter::Parse(list->Text(), local, resolver, nullptr, policy);
    Check(again && SameEntries(again->Entries(), list->Entries()) &&
          SameEntries(again->Entries6(), list->Entries6()));
}

// The flag is the reverse of the one in CheckAddresses: true means remote here and local there.
void CheckPorts(const QString& s, bool remote, TNameResolver& resolver, TNamePolicy policy) {
    TParseError error;
    const auto list = TPortFilter::Parse(s, remote, resolver, &error, policy);
    CheckList(list, error, s, remote ? kFilterSingleRemote : kFilterSingleLocal,
              remote ? kFilterRangeRemote : kFilterRangeLocal);
    if (!list)
        return;
    for (const TPortEntry& e : list->Entries()) {
        // The resolver answers 0 for at least a third of the hashes, and that 0 must not end up as
        // a port.
        Check(e.First > 0);
        if (IsRange(e.Kind))
            Check(e.First <= e.Second);
    }
    const auto again = TPortFilter::Parse(list->Text(), remote, resolver, nullptr, policy);
    Check(again && SameEntries(again->Entries(), list->Entries()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    const QString s =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Its answers depend on the name alone; otherwise a second parse could differ without any
    // fault in the parser.
    THashResolver resolver;

    // Stored filter: one normalisation at most, then stable; copies write the same.
    const TFilterSettings first = TFilterSettings::FromText(s, resolver);
    const QString stored = first.ToText();
    Check(!stored.contains(QLatin1Char('\n')) && !stored.contains(QLatin1Char('\r')));
    const TFilterSettings second = TFilterSettings::FromText(stored, resolver);
    // Compared with the first output, not with the input, which the first read may have
    // normalised.
    Check(second.ToText() == stored);
    Check(second.RuleCount() == first.RuleCount());
    Check(TFilterSettings(first).ToText() == stored);
    for (int i = 0; i < first.RuleCount(); ++i) {
        (void)RuleText(first.Rules(i));
        (void)ProtocolText(first.Rules(i).Protocol);
        Check(first.Rules(i).ID >= 0);
    }

    if (const auto rule = TUserFilter::FromText(s, resolver)) {
        const auto again = TUserFilter::FromText(rule->ToText(), resolver);
        Check(again && again->ToText() == rule->ToText());
    }

    for (TNamePolicy policy : {TNamePolicy::Require, TNamePolicy::Defer}) {
        CheckAddresses(s, false, resolver, policy);
        CheckAddresses(s, true, resolver, policy);
        CheckPorts(s, true, resolver, policy);
        CheckPorts(s, false, resolver, policy);
    }
    return 0;
}
