#include "program/filters/FilterLists.h"

#include "program/filters/FilterResolver.h"

#include <QStringList>

#include <algorithm>

#include <arpa/inet.h>

namespace skv {

namespace {

enum class TItemKind { Empty, Numeric, Name };

// One item of a list: the characters [Start, End) and the "," or "-" that ended it at End
// (the end of the text acts as ",").
struct TItem {
    int Start = 0;
    int End = 0;
    TItemKind Kind = TItemKind::Empty;
    bool EndsRange = false; // ended by "-"
    bool Dot = false;
    bool Colon = false; // an IPv6 address: hex letters are no name then
    int Slash = -1;     // where its prefix length starts ("/"), -1 for none
};

bool IsAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool IsAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

QString WithoutBlanks(const QString& text) {
    QString s = text;
    s.remove(QLatin1Char(' '));
    return s;
}

void SetError(TParseError* error, int start, int end, bool zone = false) {
    if (error != nullptr)
        *error = TParseError{start, end, zone};
}

int ItemEnd(const QString& s, int from) {
    while (from < s.size() && s[from] != QLatin1Char(',') && s[from] != QLatin1Char('-'))
        ++from;
    return from;
}

// Feeds the items of the text to the state machine in order, so that errors come out in the
// order of their position. Returns false at the first error (a bad character here, or one
// the machine reports). Address lists also take dots, and colons and one "/" for IPv6; an
// IPv4 item keeps failing at the character IPv4 cannot hold.
template <typename Machine>
bool ScanItems(const QString& s, bool addresses, TParseError* error, Machine& machine) {
    TItem item;
    for (int i = 0; i <= s.size(); ++i) {
        const QChar c = i < s.size() ? s[i] : QLatin1Char(',');
        if (c == QLatin1Char(',') || c == QLatin1Char('-')) {
            item.End = i;
            item.EndsRange = c == QLatin1Char('-');
            if (!machine.Take(item, s.mid(item.Start, item.End - item.Start), error))
                return false;
            item = TItem{};
            item.Start = i + 1;
        } else if (IsAsciiDigit(c)) {
            if (item.Kind == TItemKind::Empty)
                item.Kind = TItemKind::Numeric;
        } else if (IsAsciiLetter(c)) {
            item.Kind = TItemKind::Name;
        } else if (addresses && c == QLatin1Char('.')) {
            item.Dot = true;
        } else if (addresses && c == QLatin1Char(':') && !item.Dot && item.Slash < 0) {
            item.Colon = true;
        } else if (addresses && c == QLatin1Char('/') && item.Colon && item.Slash < 0) {
            item.Slash = i + 1;
        } else if (addresses && c == QLatin1Char('%') && item.Colon) {
            // A zone names an interface of this machine; a rule's adapters are chosen with
            // the diagram instead.
            SetError(error, i, ItemEnd(s, i), true);
            return false;
        } else {
            SetError(error, i, i + 1);
            return false;
        }
    }
    return true;
}

// The range logic shared by both lists: state "open" means a range start is waiting for its
// end. Values are compared as unsigned numbers.
template <typename Value> struct TRangeState {
    bool Open = false;
    Value Low{};

    // Returns false for a second "-" of one range.
    template <typename AddSingle, typename AddRange>
    bool Step(Value v, const TItem& item, TParseError* error, AddSingle single, AddRange range) {
        if (!Open) {
            if (item.EndsRange) {
                Low = v;
                Open = true;
            } else {
                single(v);
            }
            return true;
        }
        if (item.EndsRange) {
            SetError(error, item.End, item.End + 1);
            return false;
        }
        range(Low <= v ? Low : v, Low <= v ? v : Low);
        Open = false;
        return true;
    }
};

// An address item as a value: IPv4 in host order, or IPv6.
struct TAddressValue {
    bool V6 = false;
    uint32_t V4 = 0;
    TIPv6Address Bytes{};
};

constexpr TIPv6Address kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(const TIPv6Address& a) {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, a.begin());
}

uint32_t MappedV4(const TIPv6Address& a) {
    return uint32_t(a[12]) << 24 | uint32_t(a[13]) << 16 | uint32_t(a[14]) << 8 | a[15];
}

// The value an IPv6 text stands for: IPv4-mapped addresses become their IPv4 address.
TAddressValue ValueOf(const TIPv6Address& a) {
    if (IsMapped(a))
        return {false, MappedV4(a), {}};
    return {true, 0, a};
}

// The first and last address of a prefix; the bits beyond its length are ignored.
std::pair<TIPv6Address, TIPv6Address> PrefixRange(const TIPv6Address& a, int length) {
    TIPv6Address low = a, high = a;
    for (int i = 0; i < 16; ++i) {
        const int keep = std::clamp(length - 8 * i, 0, 8);
        const uint8_t mask = keep == 0 ? 0 : uint8_t(0xFF << (8 - keep));
        low[i] = a[i] & mask;
        high[i] = a[i] | uint8_t(~mask);
    }
    return {low, high};
}

struct TAddressMachine {
    TNameResolver& Resolver;
    TNamePolicy Policy;
    uint32_t Single;
    uint32_t Range;
    std::vector<TIPEntry> Entries;
    std::vector<TIP6Entry> Entries6;
    bool Pending = false;
    bool Open = false; // a range start waits for its end
    TAddressValue Low;

    bool Take(const TItem& item, const QString& text, TParseError* error) {
        if (item.Colon)
            return TakeV6(item, text, error);
        if (item.Kind == TItemKind::Name)
            return TakeName(item, text, error);
        const std::optional<uint32_t> address =
            item.Kind == TItemKind::Numeric ? ParseIPv4(text) : std::nullopt;
        if (!address) {
            SetError(error, item.Start, item.End);
            return false;
        }
        return Step({false, ntohl(*address), {}}, item, error);
    }

    bool TakeV6(const TItem& item, const QString& text, TParseError* error) {
        const int addressEnd = item.Slash < 0 ? item.End : item.Slash - 1;
        const std::optional<TIPv6Address> address = ParseIPv6(text.left(addressEnd - item.Start));
        if (!address) {
            SetError(error, item.Start, addressEnd);
            return false;
        }
        if (item.Slash < 0)
            return Step(ValueOf(*address), item, error);
        // A prefix is a range of its own: it can be neither end of another.
        bool ok = false;
        const int length = text.mid(item.Slash - item.Start).toInt(&ok, 10);
        if (!ok || length < 0 || length > 128 || !IsAsciiDigit(text.back())) {
            SetError(error, item.Slash, item.End);
            return false;
        }
        if (item.EndsRange) {
            SetError(error, item.End, item.End + 1);
            return false;
        }
        if (Open) {
            SetError(error, item.Start, item.End);
            return false;
        }
        const auto [low, high] = PrefixRange(*address, length);
        if (IsMapped(low) && IsMapped(high))
            Entries.push_back({Range, htonl(MappedV4(low)), htonl(MappedV4(high))});
        else
            Entries6.push_back({Range, low, high});
        return true;
    }

    // Singles go in at once; a range waits for its end, which must be of the same family.
    bool Step(const TAddressValue& v, const TItem& item, TParseError* error) {
        if (!Open) {
            if (item.EndsRange) {
                Low = v;
                Open = true;
            } else if (v.V6) {
                Entries6.push_back({Single, v.Bytes, {}});
            } else {
                Entries.push_back({Single, htonl(v.V4), 0});
            }
            return true;
        }
        if (item.EndsRange) {
            SetError(error, item.End, item.End + 1);
            return false;
        }
        if (v.V6 != Low.V6) {
            SetError(error, item.Start, item.End);
            return false;
        }
        Open = false;
        if (v.V6) {
            const auto [lo, hi] = std::minmax(Low.Bytes, v.Bytes);
            Entries6.push_back({Range, lo, hi});
        } else {
            const auto [lo, hi] = std::minmax(Low.V4, v.V4);
            Entries.push_back({Range, htonl(lo), htonl(hi)});
        }
        return true;
    }

    // A name may stand for several addresses, so it can never be a range end; that is
    // checked before any look-up so that a stored list fails the same way with or without
    // a resolver.
    bool TakeName(const TItem& item, const QString& text, TParseError* error) {
        if (item.EndsRange) {
            SetError(error, item.End, item.End + 1);
            return false;
        }
        if (Open) {
            SetError(error, item.Start, item.End);
            return false;
        }
        if (Pending)
            return true; // the list waits anyway; spare the resolver
        const THostLookup found = Resolver.LookupHost(text.toStdString());
        if (found.Status == TLookupStatus::Found && !found.Addresses.empty()) {
            for (uint32_t a : found.Addresses)
                Entries.push_back({Single, a, 0});
            return true;
        }
        if (Policy == TNamePolicy::Defer) {
            Pending = true;
            return true;
        }
        SetError(error, item.Start, item.End);
        return false;
    }
};

struct TPortMachine {
    TNameResolver& Resolver;
    TNamePolicy Policy;
    uint32_t Single;
    uint32_t Range;
    std::vector<TPortEntry> Entries;
    bool Pending = false;
    TRangeState<int> State;

    static int Decimal(const QString& text) {
        int v = 0;
        for (QChar c : text) {
            v = v * 10 + (c.unicode() - '0');
            if (v > 65535)
                return -1;
        }
        return v;
    }

    bool Take(const TItem& item, const QString& text, TParseError* error) {
        int port = -1;
        if (item.Kind == TItemKind::Numeric) {
            port = Decimal(text);
        } else if (item.Kind == TItemKind::Name) {
            port = Pending ? 1 : Resolver.LookupService(text.toStdString());
            if (port == 0 && Policy == TNamePolicy::Defer) {
                Pending = true;
                port = 1; // stands in until the name resolves; the list holds no entries
            }
        }
        if (port <= 0 || port > 65535) {
            SetError(error, item.Start, item.End);
            return false;
        }
        return State.Step(
            port, item, error,
            [&](int v) {
                Entries.push_back({Single, static_cast<uint16_t>(v), 0});
            },
            [&](int lo, int hi) {
                Entries.push_back({Range, static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
            });
    }
};

// One part of a dotted address: decimal, or octal after a leading 0.
std::optional<uint32_t> AddressPart(const QString& part) {
    if (part.isEmpty())
        return std::nullopt;
    const uint32_t base = part.size() > 1 && part[0] == QLatin1Char('0') ? 8 : 10;
    uint64_t v = 0;
    for (QChar c : part) {
        if (!IsAsciiDigit(c) || static_cast<uint32_t>(c.unicode() - '0') >= base)
            return std::nullopt;
        v = v * base + (c.unicode() - '0');
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

} // namespace

std::optional<uint32_t> ParseIPv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() > 4)
        return std::nullopt;
    uint32_t host = 0;
    for (int i = 0; i < parts.size(); ++i) {
        const std::optional<uint32_t> v = AddressPart(parts[i]);
        if (!v)
            return std::nullopt;
        const bool last = i == parts.size() - 1;
        // Every part but the last is one byte; the last fills the bytes that remain.
        const int bits = last ? 8 * (4 - i) : 8;
        if (bits < 32 && *v >= (1u << bits))
            return std::nullopt;
        host |= last ? *v : *v << (8 * (3 - i));
    }
    return htonl(host);
}

std::optional<TIPv6Address> ParseIPv6(const QString& text) {
    const QByteArray latin = text.toLatin1();
    TIPv6Address a{};
    if (text.isEmpty() || latin.size() >= INET6_ADDRSTRLEN ||
        ::inet_pton(AF_INET6, latin.constData(), a.data()) != 1)
        return std::nullopt;
    return a;
}

QString IPv6Text(const TIPv6Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

uint32_t TIPFilter::HostOrder(uint32_t networkOrder) {
    return ntohl(networkOrder);
}

std::optional<TIPFilter> TIPFilter::Parse(const QString& text, bool local, TNameResolver& resolver,
                                          TParseError* error, TNamePolicy policy) {
    const QString s = WithoutBlanks(text);
    if (s.isEmpty()) {
        SetError(error, -1, -1);
        return std::nullopt;
    }
    TAddressMachine m{resolver,
                      policy,
                      local ? kFilterSingleLocal : kFilterSingleRemote,
                      local ? kFilterRangeLocal : kFilterRangeRemote,
                      {},
                      {},
                      false,
                      false,
                      {}};
    if (!ScanItems(s, true, error, m))
        return std::nullopt;
    TIPFilter list;
    list.FText = s;
    list.FLocal = local;
    list.FPending = m.Pending;
    if (!m.Pending) {
        list.FEntries = std::move(m.Entries);
        list.FEntries6 = std::move(m.Entries6);
    }
    return list;
}

bool TIPFilter::Resolve(TNameResolver& resolver) {
    if (!FPending)
        return true;
    std::optional<TIPFilter> again = Parse(FText, FLocal, resolver, nullptr, TNamePolicy::Defer);
    if (again && !again->FPending)
        *this = std::move(*again);
    return !FPending;
}

std::optional<TPortFilter> TPortFilter::Parse(const QString& text, bool remote,
                                              TNameResolver& resolver, TParseError* error,
                                              TNamePolicy policy) {
    const QString s = WithoutBlanks(text);
    if (s.isEmpty()) {
        SetError(error, -1, -1);
        return std::nullopt;
    }
    TPortMachine m{resolver,
                   policy,
                   remote ? kFilterSingleRemote : kFilterSingleLocal,
                   remote ? kFilterRangeRemote : kFilterRangeLocal,
                   {},
                   false,
                   {}};
    if (!ScanItems(s, false, error, m))
        return std::nullopt;
    TPortFilter list;
    list.FText = s;
    list.FRemote = remote;
    list.FPending = m.Pending;
    if (!m.Pending)
        list.FEntries = std::move(m.Entries);
    return list;
}

bool TPortFilter::Resolve(TNameResolver& resolver) {
    if (!FPending)
        return true;
    std::optional<TPortFilter> again = Parse(FText, FRemote, resolver, nullptr, TNamePolicy::Defer);
    if (again && !again->FPending)
        *this = std::move(*again);
    return !FPending;
}

} // namespace skv
