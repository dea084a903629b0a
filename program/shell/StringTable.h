// The program's string table: every text composed at run time, addressed by position.
#pragma once

#include <QString>
#include <QStringList>

namespace skv {

// Entry `index` of the table (built-in English until a language file replaces it);
// an empty string for an index outside the table.
QString LoadStr(int index);

// Fills "%s" in order, "%1".."%4" by number and "%%" as "%"; every other "%" stays as it is.
// A text from a language file is never used as a printf format.
QString FormatStr(const QString& text, const QStringList& args);

} // namespace skv
