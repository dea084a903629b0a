// The address and port lists of the release before IPv6, kept as it was (namespace aside) so
// that tests can show what that release makes of the filters stored today.
// Address and port lists of a filter rule, parsed from the text the user wrote
// ("192.168.1.1-192.168.2.254,host.example", "21-80,445,http").
#pragma once

#include "program/filters/FilterResolver.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace skv::legacy {

// The resolver interface is the one of today, unchanged since.

// Entry kinds shared by address and port lists (the driver's flag values).
enum : uint32_t {
    kFilterSingleRemote = 1,
    kFilterRangeRemote = 3,
    kFilterSingleLocal = 16,
    kFilterRangeLocal = 48,
};

// Where a list failed: the characters [Start, End) of the blank-free text, for the dialog to
// select. Both are -1 when the list is empty and there is nothing to select.
struct TParseError {
    int Start = -1;
    int End = -1;
};

// What a name that does not resolve means while parsing.
enum class TNamePolicy {
    Require, // an error (the dialog validating what the user typed)
    Defer,   // the list keeps its text and waits for a later resolve (loading a stored filter)
};

struct TIPEntry {
    uint32_t Kind = 0;
    uint32_t First = 0;  // IPv4, network byte order
    uint32_t Second = 0; // ranges only; First <= Second as host-order numbers
};

struct TPortEntry {
    uint32_t Kind = 0;
    uint16_t First = 0;
    uint16_t Second = 0; // ranges only; First <= Second
};

// A list of entries plus the text it came from (blanks removed). A pending list holds names
// that could not be resolved yet: it keeps its text, has no entries and matches nothing
// until Resolve succeeds.
template <typename Entry> class TFilterList {
public:
    const QString& Text() const { return FText; }
    const std::vector<Entry>& Entries() const { return FEntries; }
    bool IsPending() const { return FPending; }

protected:
    QString FText;
    std::vector<Entry> FEntries;
    bool FPending = false;
};

class TIPFilter : public TFilterList<TIPEntry> {
public:
    // Local lists get the local entry kinds.
    static std::optional<TIPFilter> Parse(const QString& text, bool local, TNameResolver& resolver,
                                          TParseError* error = nullptr,
                                          TNamePolicy policy = TNamePolicy::Require);
    bool IsLocal() const { return FLocal; }
    // Tries the names of a pending list again; true when the list is complete.
    bool Resolve(TNameResolver& resolver);

    // Entry addresses in host byte order, as the driver's records want them.
    static uint32_t HostOrder(uint32_t networkOrder);

private:
    bool FLocal = false;
};

class TPortFilter : public TFilterList<TPortEntry> {
public:
    // Remote lists get the remote entry kinds.
    static std::optional<TPortFilter> Parse(const QString& text, bool remote,
                                            TNameResolver& resolver, TParseError* error = nullptr,
                                            TNamePolicy policy = TNamePolicy::Require);
    bool IsRemote() const { return FRemote; }
    bool Resolve(TNameResolver& resolver);

private:
    bool FRemote = false;
};

// A dotted IPv4 address in the classic forms a, a.b, a.b.c and a.b.c.d (parts decimal, or
// octal with a leading 0); the result is in network byte order.
std::optional<uint32_t> ParseIPv4(const QString& text);

} // namespace skv::legacy
