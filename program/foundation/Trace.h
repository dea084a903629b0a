// The diagnostic trace: one time-stamped line per call, written only when the program was
// started with "/L". It is the program's only log.
#pragma once

#include <QString>
#include <filesystem>

namespace skv {

// Turns the trace on or off for the whole process (the "/L" switch).
void SetTraceEnabled(bool enabled);
bool TraceEnabled();

// The trace file of the running user: <state folder>/skv.log.
std::filesystem::path TraceFilePath();

// "dd.mm.yy hh:mm:ss:zzz" + " " + text + CR LF, the time from the program's clock in local
// time. Appends it to the trace file when the trace is on; a file that cannot be opened
// drops the line. Safe to call from any thread.
void Trace(const QString& text);

// The line Trace writes for `text` at the clock's current time.
QByteArray TraceLine(const QString& text);

} // namespace skv
