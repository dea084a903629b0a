// Applying a language file's lines to the string table and to the program's windows, and the
// language loaded last, kept for windows created later.
#pragma once

#include "program/foundation/LanguageFile.h"
#include "program/foundation/StringTable.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

class QWidget;

namespace skv {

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

// The user chose `fileName`: when it differs from `currentLanguage`, the setting takes it and
// the file is loaded from `folder` over the texts in use (entries it lacks keep theirs; a
// missing file changes only the setting). True when the caller has to rebuild what it made
// from the string table.
bool ChangeLanguage(const std::filesystem::path& folder, const QString& fileName,
                    QString& currentLanguage);

} // namespace skv
