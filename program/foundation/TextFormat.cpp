// Placeholder filling for texts that may come from a language file. Only the placeholders the
// table uses are known; a text is never handed to printf or std::format, so a translated
// "%n" or a surplus "%s" cannot read or write anything.
#include "program/foundation/StringTable.h"

namespace skv {

QString FormatStr(const QString& text, const QStringList& args) {
    QString out;
    out.reserve(text.size());
    qsizetype next = 0; // the argument the next "%s" takes
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'%' || i + 1 == n) {
            out.append(c);
            continue;
        }
        const QChar d = text.at(i + 1);
        if (d == u'%') {
            out.append(u'%');
        } else if (d == u's') {
            if (next < args.size())
                out.append(args.at(next));
            ++next;
        } else if (d >= u'1' && d <= u'4') {
            const qsizetype k = d.unicode() - u'1';
            if (k < args.size())
                out.append(args.at(k));
        } else {
            out.append(c); // not a placeholder: the "%" stays and the next character is read
            continue;      // on its own
        }
        ++i;
    }
    return out;
}

} // namespace skv
