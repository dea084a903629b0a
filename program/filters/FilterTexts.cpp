/*
 * Builds the display strings for filters from string-table entries and two constant tables, one
 * for services and one for protocol bits. RuleText sits on top: it takes the protocol part from
 * ProtocolText and the service part from ServiceName, then joins them with the address and port
 * filters. Texts are loaded on every call, so nothing here holds on to a string from an earlier
 * language.
 */
#include "program/filters/FilterTexts.h"

#include "program/filters/FilterSettings.h"
#include "program/foundation/StringTable.h"

namespace skv {

namespace {

struct TServiceRow {
    int Class;
    int String;
    const char* Suffix;
};

// Row order is display order, not class order, and ServiceTable hands it out unchanged. Classes 4
// and 10 share one string and differ only by suffix.
constexpr TServiceRow kServices[] = {
    {0, sAllTraffic, ""},
    {1, sWebTraffic, " (http)"},
    {2, sEncryptedWebTraffic, " (https)"},
    {3, sFileTransferTraffic, " (ftp)"},
    {7, sWindowsNetworksTraffic, " (netbios)"},
    {8, sDomainNameResolving, " (domain)"},
    {5, sEmailSending, " (smtp)"},
    {4, sEmailReceiving, " (pop3)"},
    {10, sEmailReceiving, " (imap)"},
    {6, sUsenetTraffic, " (nntp)"},
    {9, sStreamingTraffic, " (rtsp)"},
};

struct TProtocolBit {
    int Bit;
    const char* Name;
};

constexpr TProtocolBit kProtocolBits[] = {{1, "ICMP"}, {2, "TCP"}, {4, "UDP"}, {8, "ARP"}};
// The sum of the four bits above, 1 + 2 + 4 + 8; a new bit has to be counted in here too.
constexpr int kAllProtocols = 15;

} // namespace

QString FilterText(int index) {
    return LoadStr(index);
}

std::vector<TServiceEntry> ServiceTable() {
    std::vector<TServiceEntry> table;
    for (const TServiceRow& row : kServices)
        table.push_back({row.Class, FilterText(row.String) + QString::fromLatin1(row.Suffix)});
    return table;
}

QString ServiceName(int serviceClass) {
    for (const TServiceRow& row : kServices)
        if (row.Class == serviceClass)
            return FilterText(row.String) + QString::fromLatin1(row.Suffix);
    return {};
}

QString ProtocolText(int mask) {
    if (mask == kAllProtocols)
        return FilterText(sAllProtocols);
    // Bits outside the table are ignored: mask 6 gives "TCP, UDP" with the plural word, mask 16
    // gives empty text.
    QStringList names;
    for (const TProtocolBit& p : kProtocolBits)
        if (mask & p.Bit)
            names << QString::fromLatin1(p.Name);
    if (names.isEmpty())
        return {};
    return names.join(QStringLiteral(", ")) + QLatin1Char(' ') +
           FilterText(names.size() == 1 ? sProtocol : sProtocols);
}

QString RuleText(const TUserFilter& rule) {
    QStringList details;
    const QString protocols =
        rule.Protocol != kAllProtocols ? ProtocolText(rule.Protocol) : QString();
    if (!protocols.isEmpty())
        details << protocols;
    const auto add = [&](int label, const QString& text) {
        details << FilterText(label) + QStringLiteral(": ") + text;
    };
    if (rule.IPFilter)
        add(sHosts, rule.IPFilter->Text());
    if (rule.IPLocalFilter)
        add(sLocalIP, rule.IPLocalFilter->Text());
    if (rule.PortRemoteFilter)
        add(sRemotePort, rule.PortRemoteFilter->Text());
    if (rule.PortLocalFilter)
        add(sLocalPort, rule.PortLocalFilter->Text());
    const QString text = details.join(QStringLiteral(", "));
    if (text.isEmpty())
        return ServiceName(rule.Service);
    // Class 0 is all traffic, so its details stand alone without a service name or brackets.
    if (rule.Service == 0)
        return text;
    return ServiceName(rule.Service) + QStringLiteral(" [") + text + QLatin1Char(']');
}

QString FormatId(int id) {
    // Widened to 64 bits first, because the negated minimum int does not fit an int. The sign goes
    // before the padding: -42 gives "-00000042".
    const qint64 v = id;
    const QString digits = QString::number(v < 0 ? -v : v).rightJustified(8, QLatin1Char('0'));
    return v < 0 ? QLatin1Char('-') + digits : digits;
}

} // namespace skv
