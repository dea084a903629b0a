// The files of the statistics tables: their names, and moving, setting aside and deleting them
// without ever losing one.
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace skv {

// "stat_" and the identifier in decimal, zero-padded to 8 digits; a longer number is written in
// full. Empty for a negative identifier: table names come only from identifiers that are
// plain digits.
QString StatTableName(int64_t id);

// The table's database file in a folder (stat_XXXXXXXX.dat), or empty for a negative identifier.
std::filesystem::path StatTableFile(const std::filesystem::path& folder, int64_t id);

// Every file that belongs to a table: the database, SQLite's rollback journal beside it (never
// deleted by us: it may hold the only way back to a consistent table) and an index file from
// an older engine.
std::vector<std::filesystem::path> StatCompanionFiles(const std::filesystem::path& folder,
                                                      int64_t id);

// Renames a damaged table's files to stat_XXXXXXXX_invalid.dat, or _invalid_2, _invalid_3, ...
// when an earlier one is there: an earlier set-aside file is never replaced. True when the
// database file was moved out of the way.
bool SetAsideTable(const std::filesystem::path& folder, int64_t id);

// Moves a file into place, replacing a file of that name: a rename within one file system,
// otherwise a copy that is written, synced and compared before it takes the name, and only
// then is the source deleted. False (and the source untouched) when any step fails.
bool MoveStatFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A file named stat_*.dat exists in the folder.
bool FolderHasStatFiles(const std::filesystem::path& folder);

// A folder text as a path (the platform's file-name encoding).
std::filesystem::path FolderPath(const QString& folder);

} // namespace skv
