// The program's string table: every text composed at run time, addressed by position.
#pragma once

#include <QString>
#include <QStringList>

#include <shared_mutex>

namespace skv {

// Entry `index` of the table (built-in English until a language file replaces it);
// an empty string for an index outside the table.
QString LoadStr(int index);

// Fills "%s" in order, "%1".."%4" by number and "%%" as "%"; every other "%" stays as it is.
// A text from a language file is never used as a printf format.
QString FormatStr(const QString& text, const QStringList& args);

// LoadStr and FormatStr in one step.
QString LoadStrF(int index, const QStringList& args);

// Number of entries of the built-in English table.
constexpr int BuiltInStringCount = 327;

// The built-in English entries; the positions nothing shows hold "-".
QStringList BuiltInStrings();

// An ordered list of texts. Readers on worker threads may run while the main thread
// replaces entries after a language change, so every access takes the lock.
class TStringTable {
public:
    TStringTable() = default;
    explicit TStringTable(QStringList entries) : FEntries(std::move(entries)) {}

    int Count() const;
    bool IsEmpty() const { return Count() == 0; }
    // An empty string for an index outside the table.
    QString Get(int index) const;
    // Replaces entry `index`, or appends when the table is not that long; a negative index
    // changes nothing.
    void Set(int index, const QString& text);
    QStringList Entries() const;
    void Assign(QStringList entries);
    // Puts the built-in English text in place when the table holds nothing.
    void FillBuiltInIfEmpty();

private:
    mutable std::shared_mutex FLock;
    QStringList FEntries;
};

// The one table of the process; it starts with the built-in English text.
TStringTable& StringTable();

} // namespace skv
