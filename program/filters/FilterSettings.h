// A diagram's traffic filter: simple (one service class, or all traffic) or advanced (an
// ordered list of rules), and the one-line text in which it is stored with the diagram.
#pragma once

#include "program/filters/FilterLists.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace skv {

class TNameResolver;

// Traffic a rule counted that is not yet in its statistics table.
struct TRuleTraffic {
    uint64_t BytesIn = 0;
    uint64_t BytesOut = 0;
    uint64_t PacketsIn = 0;
    uint64_t PacketsOut = 0;
};

// One rule of an advanced filter. It owns its lists.
class TUserFilter {
public:
    TUserFilter() = default;
    // Deep copy; the pending traffic stays with the original.
    TUserFilter(const TUserFilter& other);
    TUserFilter& operator=(const TUserFilter& other);

    // Parses "ID=...|Service=...|Protocol=...|IPFilter=...". Names that cannot be resolved
    // leave their list pending instead of failing. Nothing when the rule is bad.
    static std::optional<TUserFilter> FromText(const QString& text, TNameResolver& resolver);
    QString ToText() const;

    // Some list waits for a name.
    bool IsPending() const;
    // A list used for matching waits for a name: the rule must count nothing until it
    // resolves (an absent list would otherwise mean "any").
    bool MatchesNothing() const;
    // Tries the waiting names again; true when nothing waits any more.
    bool ResolvePending(TNameResolver& resolver);

    int ID = 0;
    int Service = 0;
    int Protocol = 15;                      // 1 ICMP, 2 TCP, 4 UDP, 8 ARP
    std::optional<TIPFilter> IPFilter;      // remote hosts
    std::optional<TIPFilter> IPLocalFilter; // shown and stored, never matched
    std::optional<TPortFilter> PortRemoteFilter;
    std::optional<TPortFilter> PortLocalFilter;
    TRuleTraffic PendingTraffic;
};

class TFilterSettings {
public:
    // Counts all traffic: simple, service 0, local traffic included, no rules.
    TFilterSettings() = default;
    // Deep copy; an advanced source gives service 256.
    TFilterSettings(const TFilterSettings& other);
    TFilterSettings& operator=(const TFilterSettings& other);
    TFilterSettings(TFilterSettings&&) = default;
    TFilterSettings& operator=(TFilterSettings&&) = default;
    // Takes the settings and rules of `source` while a rule whose identifier both have stays
    // the same object with its pending traffic (live counters point at it); only rules that
    // `source` lacks are freed.
    void AssignKeepingRules(const TFilterSettings& source);

    // Reads the stored form. A text that is no filter gives the default filter; a bad rule is
    // dropped and the others stay.
    static TFilterSettings FromText(const QString& text, TNameResolver& resolver);
    QString ToText() const;

    bool IsSimple() const { return FSimple; }
    void SetSimple(bool simple);
    int SimpleService() const { return FSimpleService; }
    // The simple filter's service, 256 for an advanced filter.
    int GetService() const;
    // Only a simple filter has a service to set, and only 0..256; false otherwise.
    bool SetService(int service);
    bool ExcludeLocal() const { return FExcludeLocal; }
    void SetExcludeLocal(bool exclude) { FExcludeLocal = exclude; }

    // A filter that counts one application's traffic (its key, as the engine adds cgroups up);
    // empty for the other kinds. Stored as an advanced filter whose one piece no rule reader
    // takes, so that a version without this kind reads a filter with no rules, which counts
    // nothing, never all traffic.
    bool IsApplication() const { return !FApplication.isEmpty(); }
    const QString& Application() const { return FApplication; }
    // Makes this an application filter (advanced, no rules); an empty key makes it the
    // default filter again.
    void SetApplication(const QString& key);

    // Rules stay at their address while they are in the list (counters point at them).
    int RuleCount() const { return static_cast<int>(FRules.size()); }
    TUserFilter& Rules(int index) { return *FRules.at(index); }
    const TUserFilter& Rules(int index) const { return *FRules.at(index); }
    TUserFilter& AddRule(const TUserFilter& rule);
    // Indexes outside the list are ignored.
    void ReplaceRule(int index, const TUserFilter& rule);
    void DeleteRule(int index);
    void ClearRules() { FRules.clear(); }

    // The rules of `other` whose identifier no rule of this filter has.
    std::vector<const TUserFilter*> RulesMissingFrom(const TFilterSettings& other) const;

    // Rule identifiers, for handing out identifiers unique among diagrams and rules.
    std::vector<int> RuleIds() const;
    bool UsesId(int id) const;
    // Gives every rule without an identifier (0, or one an earlier rule already has) a new
    // one; newId is asked once per such rule and must avoid the identifiers in use here.
    void AssignMissingIds(const std::function<int()>& newId);

    // Some rule waits for a name.
    bool IsPending() const;
    // Tries every waiting name again; true when nothing waits any more.
    bool ResolvePending(TNameResolver& resolver);

private:
    bool FSimple = true;
    int FSimpleService = 0;
    bool FExcludeLocal = false;
    QString FApplication;
    std::vector<std::unique_ptr<TUserFilter>> FRules;
};

// Cuts a stored text at every separator outside double quotes (the quotes stay); pieces are
// trimmed of blanks and control characters; a separator at the very end adds no piece.
QStringList SplitFilterText(const QString& text, QChar separator);

} // namespace skv
