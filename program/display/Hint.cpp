/*
 * Builds the tooltip text of a diagram in one of two forms. Both take the same formatted totals,
 * made once in BuildHint; the long form puts each item on its own line, while the short form packs
 * them into one line and adds the name if there is room.
 */
#include "program/display/Hint.h"

#include "program/diagrams/Diagram.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <QStringList>

namespace skv {

namespace {

// String-table entries of the tooltip.
constexpr int InOutText = 127;
constexpr int NameText = 128;
constexpr int SignalText = 260;
constexpr int AverageText = 97;
constexpr int MaxText = 99;
constexpr int MissingText = 254;

constexpr int ShortTipNameLimit = 64; // the short form carries the name when it fits this

QString Caption(int index) {
    return LoadStr(index) + QStringLiteral(": ");
}

// The average is listed here whether or not the diagram shows it; the short form checks
// `ShowAverage` first.
QString LongHint(const TDiagram& d, const TBytePair& totals) {
    QStringList lines;
    lines << Caption(NameText) + d.Name;
    if (d.AdapterIsWireless)
        lines << Caption(SignalText) + QString::number(d.GetWiFiSignal()) + QLatin1Char('%');
    if (d.ShowInput)
        lines << Caption(sInput) + totals.Received;
    if (d.ShowOutput)
        lines << Caption(sOutput) + totals.Sent;
    lines << Caption(AverageText) + FormatSpeed(d.AverageSpeed);
    lines << Caption(MaxText) + FormatSpeed(d.MaxSpeed);
    if (d.AdapterMissing)
        lines << LoadStr(MissingText);
    // Tray tooltips on this desktop break lines at a bare line feed.
    return lines.join(QLatin1Char('\n'));
}

// The last branch of both choices also covers a diagram that shows neither direction, so the text
// is never without a caption and a total.
QString ShortHint(const TDiagram& d, const TBytePair& totals) {
    QString text;
    if (d.ShowInput && d.ShowOutput)
        text = Caption(InOutText);
    else if (d.ShowInput)
        text = Caption(sInput);
    else
        text = Caption(sOutput);
    if (d.AdapterMissing)
        text += LoadStr(MissingText) + QLatin1Char(' ');
    if (d.ShowInput && d.ShowOutput)
        text += totals.Received + QLatin1Char('/') + totals.Sent;
    else if (d.ShowInput)
        text += totals.Received;
    else
        text += totals.Sent;
    // With the adapter missing, the warning and totals are the whole text: neither average nor
    // name is added.
    if (d.AdapterMissing)
        return text;
    if (d.ShowAverage)
        text += QStringLiteral("; ") + Caption(AverageText) + FormatSpeed(d.AverageSpeed);
    const QString separator = QStringLiteral(" - ");
    // The separator counts too: a name of 20 characters fits with a text of 41, since 20 + 41 + 3
    // = 64, but not with 42. A name that does not fit is dropped whole, not cut.
    if (text.size() + d.Name.size() + separator.size() <= ShortTipNameLimit)
        text = d.Name + separator + text;
    return text;
}

} // namespace

QString BuildHint(const TDiagram& diagram, bool longTips) {
    const TBytePair totals = FormatBytePair(diagram.Recv, diagram.Sent);
    return longTips ? LongHint(diagram, totals) : ShortHint(diagram, totals);
}

} // namespace skv
