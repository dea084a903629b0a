/*
 * Guards one list of texts with a reader-writer lock: lookups share it, changes hold it alone, and
 * what they return is a copy made under the lock. LoadStr and LoadStrF read the single
 * process-wide table, which is created from the built-in texts on first use.
 */
#include "program/foundation/StringTable.h"

#include <mutex>

namespace skv {

int TStringTable::Count() const {
    std::shared_lock lock(FLock);
    return static_cast<int>(FEntries.size());
}

QString TStringTable::Get(int index) const {
    std::shared_lock lock(FLock);
    if (index < 0 || index >= FEntries.size())
        return {};
    return FEntries.at(index);
}

void TStringTable::Set(int index, const QString& text) {
    if (index < 0)
        return;
    std::unique_lock lock(FLock);
    // An index past the end leaves no gap: with 3 entries, Set(10, text) stores the text at
    // position 3.
    if (index < FEntries.size())
        FEntries[index] = text;
    else
        FEntries.append(text);
}

QStringList TStringTable::Entries() const {
    std::shared_lock lock(FLock);
    return FEntries;
}

void TStringTable::Assign(QStringList entries) {
    std::unique_lock lock(FLock);
    FEntries = std::move(entries);
}

void TStringTable::FillBuiltInIfEmpty() {
    std::unique_lock lock(FLock);
    if (FEntries.isEmpty())
        FEntries = BuiltInStrings();
}

TStringTable& StringTable() {
    static TStringTable table(BuiltInStrings());
    return table;
}

QString LoadStr(int index) {
    return StringTable().Get(index);
}

QString LoadStrF(int index, const QStringList& args) {
    return FormatStr(LoadStr(index), args);
}

} // namespace skv
