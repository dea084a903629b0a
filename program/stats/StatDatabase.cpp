/*
 * Wraps an SQLite connection and its prepared statements so that failures come back as return
 * values. A statement is prepared in its constructor, given values by Bind, then driven by Step or
 * Run. Errors from preparing and stepping are recorded in the TStatFile, where Failure sorts them
 * for the caller; a failed Bind is only returned. A statement refers to its file, so the file
 * object must outlive it.
 */
#include "program/stats/StatDatabase.h"

#include "program/foundation/Trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace skv {

TStatFile::~TStatFile() {
    Close();
}

bool TStatFile::Open(const std::filesystem::path& file, bool create) {
    Close();
    if (create) {
        // The traffic history is the user's own: a new file is made readable by the user only
        // (SQLite would make it 0644), and its journals take the same mode from it. An empty
        // file is an empty database to SQLite.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kStatFileMode);
        // The descriptor only served to create the file; one that exists already is opened below
        // and keeps its mode.
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST) {
            NoteError(SQLITE_CANTOPEN, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    // Without the create flag a missing file is an error, never a new empty database. A
    // connection is used by one thread at a time, so it needs no lock of its own.
    const int rc =
        sqlite3_open_v2(file.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, so its message is read
        // before Close releases it. Without one, only the general text for the code is available.
        NoteError(rc, FDb ? QString::fromUtf8(sqlite3_errmsg(FDb))
                          : QString::fromUtf8(sqlite3_errstr(rc)));
        Close();
        return false;
    }
    sqlite3_extended_result_codes(FDb, 1);
    sqlite3_busy_timeout(FDb, kStatBusyTimeoutMs);
    FError = SQLITE_OK;
    FErrorText.clear();
    return true;
}

void TStatFile::Close() {
    if (FDb) {
        // This variant accepts statements that are not yet finalized: SQLite frees the connection
        // after the last of them is gone.
        sqlite3_close_v2(FDb);
        FDb = nullptr;
    }
}

bool TStatFile::Execute(const QString& sql) {
    TStatStatement st(*this, sql);
    return st.Prepared() && st.Run();
}

// Call it straight after the failing call, since a later SQLite call on this connection can
// replace the code and message.
void TStatFile::NoteError() {
    if (FDb)
        NoteError(sqlite3_extended_errcode(FDb), QString::fromUtf8(sqlite3_errmsg(FDb)));
}

void TStatFile::NoteError(int code, const QString& text) {
    FError = code;
    FErrorText = text;
}

TStatFailure TStatFile::Failure() const {
    // The low byte of an extended code is its primary code. A second row with the same primary key
    // gives 1555, and 1555 & 0xFF = 19, a constraint error, which falls to Transient.
    switch (FError & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return TStatFailure::None;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR: // no such table, or a table without the expected columns
    case SQLITE_MISMATCH:
        // TStatEngine repairs a table or sets it aside on this answer, so a code that waiting
        // could cure must not be listed here.
        return TStatFailure::Damaged;
    default:
        return TStatFailure::Transient;
    }
}

TStatStatement::TStatStatement(TStatFile& file, const QString& sql) : FFile(file) {
    if (!file.Handle()) {
        // The file's recorded error is left alone, so the reason why Open failed can still be
        // reported.
        FFailed = true;
        return;
    }
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(file.Handle(), text.constData(), int(text.size()), &FStmt, nullptr) !=
        SQLITE_OK) {
        file.NoteError();
        sqlite3_finalize(FStmt);
        FStmt = nullptr;
        FFailed = true;
    }
}

TStatStatement::~TStatStatement() {
    sqlite3_finalize(FStmt);
}

bool TStatStatement::Bind(const char* name, double value) {
    // Parameter indexes start at 1 and SQLite answers 0 for an unknown name, so 0 covers both a
    // missing statement and a missing name.
    const int index = FStmt ? sqlite3_bind_parameter_index(FStmt, name) : 0;
    return index > 0 && sqlite3_bind_double(FStmt, index, value) == SQLITE_OK;
}

bool TStatStatement::Bind(const char* name, int64_t value) {
    const int index = FStmt ? sqlite3_bind_parameter_index(FStmt, name) : 0;
    return index > 0 && sqlite3_bind_int64(FStmt, index, value) == SQLITE_OK;
}

bool TStatStatement::Bind(const char* name, const QByteArray& text) {
    const int index = FStmt ? sqlite3_bind_parameter_index(FStmt, name) : 0;
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller may pass a temporary
    // array.
    return index > 0 && sqlite3_bind_text(FStmt, index, text.constData(), int(text.size()),
                                          SQLITE_TRANSIENT) == SQLITE_OK;
}

bool TStatStatement::Step() {
    // After a failure each further call answers false until Reset, so Run cannot loop on an error.
    if (!FStmt || FFailed)
        return false;
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE) {
        FFile.NoteError();
        FFailed = true;
    }
    return false;
}

bool TStatStatement::Run() {
    while (Step()) {
    }
    return !FFailed;
}

void TStatStatement::Reset() {
    if (FStmt)
        sqlite3_reset(FStmt);
    // Clears a failure of the last run, but a statement that was never prepared stays failed.
    // Bound values survive the reset until they are bound again.
    FFailed = FStmt == nullptr;
}

int TStatStatement::ColumnCount() const {
    return FStmt ? sqlite3_column_count(FStmt) : 0;
}

QString TStatStatement::ColumnName(int column) const {
    return FStmt ? QString::fromUtf8(sqlite3_column_name(FStmt, column)) : QString();
}

bool TStatStatement::IsNull(int column) const {
    return !FStmt || sqlite3_column_type(FStmt, column) == SQLITE_NULL;
}

double TStatStatement::Double(int column) const {
    return FStmt ? sqlite3_column_double(FStmt, column) : 0.0;
}

int64_t TStatStatement::Int(int column) const {
    return FStmt ? sqlite3_column_int64(FStmt, column) : 0;
}

QString TStatStatement::Text(int column) const {
    if (!FStmt)
        return {};
    // SQLite owns this buffer and may release it on the next step, so the text is copied into a
    // QString. An SQL NULL gives a null pointer and so a null string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, column));
    return text ? QString::fromUtf8(text) : QString();
}

void TraceStatError(const TStatFile& file) {
    Trace(QStringLiteral("SQLite error: ") + file.ErrorText());
}

} // namespace skv
