// Language files ("[Intl File 4.0]"): reading them from the program folder, and applying
// their lines to the string table and to the program's windows.
#pragma once

#include "program/shell/StringTable.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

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

// Finds the windows with the given name (the application's top-level widgets by default).
using TWindowLookup = std::function<QList<QWidget*>(const QString& name)>;
QList<QWidget*> FindApplicationWindows(const QString& name);

// One pass over a language file's lines. With `target` null every window section is applied
// to the windows `lookup` finds; otherwise only the section named after `target`. The header
// keys and the "[Strings]" section are applied in both cases. `font` receives the header's
// font settings (reset to their defaults first).
void ApplyLanguageLines(const QStringList& lines, TStringTable& table, TLanguageFont& font,
                        const TWindowLookup& lookup, QWidget* target);

// The language file loaded last, kept for windows created later (main thread only).
class TLanguage {
public:
    static TLanguage& Instance();

    // Reads `folder`/`fileName` when it exists and applies it to every window; a missing or
    // unreadable file, or a name that is not a bare file name, changes nothing.
    bool Load(const std::filesystem::path& folder, const QString& fileName);
    void Apply(QWidget* window);

    const QStringList& Lines() const { return FLines; }
    void SetLines(QStringList lines) { FLines = std::move(lines); }
    const TLanguageFont& Font() const { return FFont; }
    // The windows translated one by one so far, in the order of their first translation
    // (which is their creation order); windows that are gone are left out.
    QList<QWidget*> TranslatedWindows() const;

private:
    QStringList FLines;
    TLanguageFont FFont;
    QList<QPointer<QWidget>> FWindows;
};

// `fileName` in the program folder.
bool LoadLanguageFile(const QString& fileName);
bool LoadLanguageFile(const std::filesystem::path& folder, const QString& fileName);
// Applies the loaded language to `window`, or to every window when null.
void ApplyLanguage(QWidget* window = nullptr);

} // namespace skv
