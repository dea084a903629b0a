// A thin hold on SQLite for the statistics store: one connection to one table file, and
// statements whose values are always bound by name.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>

struct sqlite3;
struct sqlite3_stmt;

namespace skv {

// The mode of the files the store creates (the user's own traffic history).
inline constexpr unsigned kStatFileMode = 0600;

// How long a statement waits for another connection's lock before it fails as busy.
inline constexpr int kStatBusyTimeoutMs = 1500;

// What a failure says about the file behind it.
enum class TStatFailure {
    None,
    Damaged,   // not a database, corrupt, or without the expected table and columns
    Transient, // busy, locked, full, read-only, no access: the file may be fine later
};

// One connection; used by one thread at a time (any thread).
class TStatFile {
public:
    TStatFile() = default;
    ~TStatFile();
    TStatFile(const TStatFile&) = delete;
    TStatFile& operator=(const TStatFile&) = delete;

    // Opens an existing file for reading and writing; `create` also makes a missing one, with
    // mode kStatFileMode.
    bool Open(const std::filesystem::path& file, bool create);
    void Close();
    bool IsOpen() const { return FDb != nullptr; }
    sqlite3* Handle() const { return FDb; }

    // Runs a statement without parameters or results.
    bool Execute(const QString& sql);

    // The last failure of this connection.
    int ErrorCode() const { return FError; }
    QString ErrorText() const { return FErrorText; }
    TStatFailure Failure() const;
    void NoteError();
    void NoteError(int code, const QString& text);

private:
    sqlite3* FDb = nullptr;
    int FError = 0;
    QString FErrorText;
};

// The trace line of a file's last error: "SQLite error: " and its text.
void TraceStatError(const TStatFile& file);

class TStatStatement {
public:
    TStatStatement(TStatFile& file, const QString& sql);
    ~TStatStatement();
    TStatStatement(const TStatStatement&) = delete;
    TStatStatement& operator=(const TStatStatement&) = delete;

    bool Prepared() const { return FStmt != nullptr; }
    // Binds by parameter name (":drop_time"); false when the statement has no such name.
    bool Bind(const char* name, double value);
    bool Bind(const char* name, int64_t value);
    // Text as it is, byte for byte (a file name).
    bool Bind(const char* name, const QByteArray& text);
    // True while a row is available; false at the end or on a failure (see Failed).
    bool Step();
    bool Failed() const { return FFailed; }
    // Runs a statement that answers no rows; true when it completed.
    bool Run();
    // Ready to run again (with new values bound); ends the read it was doing.
    void Reset();

    int ColumnCount() const;
    QString ColumnName(int column) const;
    bool IsNull(int column) const;
    double Double(int column) const;
    int64_t Int(int column) const;
    QString Text(int column) const;

private:
    TStatFile& FFile;
    sqlite3_stmt* FStmt = nullptr;
    bool FFailed = false;
};

} // namespace skv
