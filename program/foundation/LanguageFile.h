// Language files ("[Intl File 4.0]"): reading and decoding them from the program folder. Applying
// them to windows is the forms' LanguageWindows.
#pragma once

#include "program/foundation/StringTable.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

namespace skv {

// The font settings a language file's header gives to window fonts.
struct TLanguageFont {
    int Charset = 1;
    QString Name = QStringLiteral("MS Sans Serif");
    int Size = 0; // 0: every window keeps its own size
    bool operator==(const TLanguageFont&) const = default;
};

// Larger files are not language files; reading them is refused.
constexpr qsizetype MaxLanguageFileBytes = 16 * 1024 * 1024;

// True for a plain file name: not empty, no "/" or "\", no "..", no NUL.
bool IsBareFileName(const QString& name);

// The bytes of `folder`/`name` when `name` is a bare file name and names a regular file (not a
// symbolic link, not a device or pipe) of at most MaxLanguageFileBytes.
std::optional<QByteArray> ReadProgramFolderFile(const std::filesystem::path& folder,
                                                const QString& name);

// The character set a file's header declares ("Charset=" before its first section), read from
// the raw bytes; 1 when there is none or it is not a number.
int DeclaredCharset(const QByteArray& bytes);

// The file's lines: UTF-8 when it starts with a UTF-8 byte-order mark and is valid UTF-8,
// otherwise decoded in its declared character set. Lines end at CR LF, LF or CR.
QStringList DecodeLanguageFile(const QByteArray& bytes);

// The line kinds of a language file: blank (spaces and control characters only), comment
// ("#" or ";"), the "[Intl File" header, "[name]" sections (the name ends at the next "]").
bool IsBlankLanguageLine(const QString& line);
bool IsLanguageComment(const QString& line);
bool IsLanguageHeader(const QString& line);
bool LanguageSectionName(const QString& line, QString& name);
// A header key ("Charset=", "Font=", "FontSize=") before the first window section.
void ApplyLanguageHeaderKey(const QString& line, TLanguageFont& font);

} // namespace skv
