/*
 * Carries a language file's lines into the string table, the header font and the windows.
 * TLanguage keeps the lines loaded last, so that Apply() can run them again for a window made
 * later; both ways end in ApplyLanguageLines(), which walks the lines once and remembers which
 * section it is in. Loading replaces the kept lines and then applies them to every window found by
 * name.
 */
#include "program/forms/LanguageWindows.h"

#include "program/forms/WidgetText.h"
#include "program/platform/Folders.h"

#include <QApplication>
#include <QWidget>

namespace skv {

QList<QWidget*> FindApplicationWindows(const QString& name) {
    QList<QWidget*> found;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name)
            found.append(w);
    return found;
}

void ApplyLanguageLines(const QStringList& lines, TStringTable& table, TLanguageFont& font,
                        const TWindowLookup& lookup, QWidget* target) {
    font = TLanguageFont{};
    QList<QWidget*> current;
    bool inStrings = false;
    int entry = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (IsBlankLanguageLine(line) || IsLanguageComment(line))
            continue;
        if (IsLanguageHeader(line)) {
            // Skips the name line too, or it would be read as a key.
            ++i; // the language name follows the header
            continue;
        }
        QString name;
        if (LanguageSectionName(line, name)) {
            inStrings = name == QLatin1String("Strings");
            current.clear();
            // A target with the section's name is taken directly, without a lookup, so other
            // windows of that name stay as they are.
            if (inStrings)
                entry = 0;
            else if (target && target->objectName() == name)
                current = {target};
            else if (lookup)
                current = lookup(name);
            // The font is set at the section's heading, so the header's font keys have to come
            // before it.
            if (!target || current.contains(target))
                for (QWidget* w : current)
                    ApplyWindowFont(w, font);
            continue;
        }
        if (current.isEmpty() && !inStrings) {
            ApplyLanguageHeaderKey(line, font);
            continue;
        }
        if (target && !current.isEmpty() && !current.contains(target))
            continue;
        // Strings go by position, not by key: blank and comment lines do not count, and the third
        // remaining line sets entry 2.
        if (inStrings)
            table.Set(entry++, line);
        else
            for (QWidget* w : current)
                ApplyWindowLine(w, line);
    }
}

TLanguage& TLanguage::Instance() {
    static TLanguage language;
    return language;
}

bool TLanguage::Load(const std::filesystem::path& folder, const QString& fileName) {
    const auto bytes = ReadProgramFolderFile(folder, fileName);
    // Returns before FLines is touched, so the language in use stays.
    if (!bytes)
        return false;
    FLines = DecodeLanguageFile(*bytes);
    Apply(nullptr);
    return true;
}

void TLanguage::Apply(QWidget* window) {
    // Drops windows deleted since the last call. A window is then noted once, at its first
    // translation; a null `window` notes nothing.
    FWindows.removeIf([](const QPointer<QWidget>& w) { return w.isNull(); });
    if (window && !TranslatedWindows().contains(window))
        FWindows.append(window);
    ApplyLanguageLines(FLines, StringTable(), FFont, FindApplicationWindows, window);
}

QList<QWidget*> TLanguage::TranslatedWindows() const {
    QList<QWidget*> alive;
    for (const auto& w : FWindows)
        if (w)
            alive.append(w.data());
    return alive;
}

bool LoadLanguageFile(const QString& fileName) {
    return TLanguage::Instance().Load(ProgramFolder(), fileName);
}

bool LoadLanguageFile(const std::filesystem::path& folder, const QString& fileName) {
    return TLanguage::Instance().Load(folder, fileName);
}

void ApplyLanguage(QWidget* window) {
    TLanguage::Instance().Apply(window);
}

bool ChangeLanguage(const std::filesystem::path& folder, const QString& fileName,
                    QString& currentLanguage) {
    if (fileName == currentLanguage)
        return false;
    // The setting changes even when loading fails, and the answer is still true.
    currentLanguage = fileName;
    LoadLanguageFile(folder, fileName);
    return true;
}

} // namespace skv
