// Starting outside programs for notifications: no shell ever sees the text, the program is
// found on PATH only, and it runs detached from us with nothing inherited but the
// environment.
#pragma once

#include <QString>
#include <QStringList>

namespace skv {

struct TNtfSettings;

// A command line split into arguments: blanks separate, double quotes group (a doubled
// quote inside them is a literal one). No other character has a meaning.
QStringList SplitCommandLine(const QString& command);

// The full path of an executable named without a folder, searched along PATH; relative and
// empty PATH entries are skipped. A name with a folder part is returned unchanged when it is
// an executable file. Empty when nothing is found.
QString FindExecutable(const QString& name);

// Starts argv[0] (a full path) with the arguments after it, in a session of its own, with
// standard input and output on /dev/null and every other descriptor closed. The program is
// never our child for longer than the start takes, so nothing is left to reap. True when
// the program image was started.
bool SpawnDetached(const QStringList& argv);

// What the "Execute application" way starts for `param` (a command line, or the path of an
// executable that may contain blanks): the program's full path, then its arguments. Empty
// when no program is found.
QStringList ProgramCommand(const QString& param);
// Why the way could not start anything for `param`; empty when it can.
QString ProgramProblem(const QString& param);

bool StartProgram(const QString& param);

// The sound way: a bare file name is looked up in the sounds folder. The player is started
// and not waited for.
bool PlaySoundFile(const QString& param, const TNtfSettings& settings);

// The file a sound parameter names.
QString SoundFilePath(const QString& param, const QString& soundsFolder);

} // namespace skv
