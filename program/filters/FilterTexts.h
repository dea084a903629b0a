// Texts that describe filters to the user: the service table, protocol masks, one-line rule
// summaries, and the zero-padded identifiers that name statistics tables.
#pragma once

#include <QString>

#include <vector>

namespace skv {

class TUserFilter;

// String-table entries the filters use.
enum TFilterString : int {
    sIncorrectPort = 160,
    sIncorrectAddress = 161,
    sAllTraffic = 206,
    sWebTraffic = 207,
    sEncryptedWebTraffic = 208,
    sFileTransferTraffic = 209,
    sWindowsNetworksTraffic = 210,
    sDomainNameResolving = 211,
    sEmailSending = 212,
    sEmailReceiving = 213,
    sUsenetTraffic = 214,
    sStreamingTraffic = 215,
    sAllProtocols = 223,
    sProtocol = 224,
    sProtocols = 225,
    sHosts = 279,
    sLocalIP = 280,
    sRemotePort = 281,
    sLocalPort = 282,
};

// The text of a string-table entry (so a language file translates it).
QString FilterText(int index);

struct TServiceEntry {
    int Class = 0;
    QString Text;
};

// The services a filter offers, in display order, in the current language.
std::vector<TServiceEntry> ServiceTable();
// Display text of a service class; empty for a class not in the table.
QString ServiceName(int serviceClass);
// "All protocols", "TCP protocol", "TCP, UDP protocols", ...; empty for mask 0.
QString ProtocolText(int mask);
// "Web traffic (http) [TCP protocol, Host(s): 10.0.0.1]" and the like.
QString RuleText(const TUserFilter& rule);
// Decimal, zero-padded to 8 characters.
QString FormatId(int id);

} // namespace skv
