// Address and port lists of a filter rule, parsed from the text the user wrote
// ("192.168.1.1-192.168.2.254,host.example,2001:db8::/32", "21-80,445,http").
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace skv {

class TNameResolver;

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
    // The span is an IPv6 zone ("%eth0"): rules hold addresses without one.
    bool Zone = false;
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

// An IPv6 address: the 16 bytes in network order, so that comparing the arrays compares the
// addresses as 128-bit numbers.
using TIPv6Address = std::array<uint8_t, 16>;

struct TIP6Entry {
    uint32_t Kind = 0;
    TIPv6Address First{};
    TIPv6Address Second{}; // ranges only (a prefix is a range); First <= Second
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
    // The IPv6 entries; Entries() holds the IPv4 ones. IPv4-mapped addresses (::ffff:a.b.c.d)
    // are IPv4 entries: IPv4 traffic never carries them on the wire.
    const std::vector<TIP6Entry>& Entries6() const { return FEntries6; }
    bool HasEntries() const { return !FEntries.empty() || !FEntries6.empty(); }
    // Tries the names of a pending list again; true when the list is complete.
    bool Resolve(TNameResolver& resolver);

    // Entry addresses in host byte order, as the driver's records want them.
    static uint32_t HostOrder(uint32_t networkOrder);

private:
    bool FLocal = false;
    std::vector<TIP6Entry> FEntries6;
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

// An IPv6 address in its text form (embedded dotted IPv4 included); no zone, no prefix.
std::optional<TIPv6Address> ParseIPv6(const QString& text);
// "2001:db8::1", the compressed text form.
QString IPv6Text(const TIPv6Address& address);

} // namespace skv
