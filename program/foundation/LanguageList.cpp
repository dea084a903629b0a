/*
 * Builds the choice of languages from the files in a folder. ListLanguages collects the matching
 * names, sorts them, and has DisplayName open each one for its title; a file that cannot be read
 * or has no title is left out. The returned list has at least one item, and Selected is a valid
 * index into it.
 */
#include "program/foundation/LanguageList.h"

#include "program/foundation/LanguageFile.h"

#include <algorithm>

namespace skv {
namespace {

bool IsLanguageFileName(const QString& name) {
    return name.startsWith(QLatin1String("skv2_"), Qt::CaseInsensitive) &&
           name.endsWith(QLatin1String(".int"), Qt::CaseInsensitive) && name.size() >= 9;
}

// The text after "language=" (any case) on the first line that starts so; empty when none.
QString DisplayName(const std::filesystem::path& folder, const QString& fileName) {
    const auto bytes = ReadProgramFolderFile(folder, fileName);
    if (!bytes)
        return {};
    for (const QString& line : DecodeLanguageFile(*bytes))
        if (line.startsWith(QLatin1String("language="), Qt::CaseInsensitive))
            return line.mid(9);
    return {};
}

} // namespace

TLanguageList ListLanguages(const std::filesystem::path& folder, const QString& currentLanguage) {
    QStringList names;
    std::error_code ec;
    // The error_code forms do not throw: a missing folder gives no names, and an error midway ends
    // the scan with those found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const QString name = QString::fromStdString(it->path().filename().string());
        if (IsLanguageFileName(name))
            names.append(name);
    }
    std::sort(names.begin(), names.end());

    TLanguageList list;
    for (const QString& name : names) {
        const QString display = DisplayName(folder, name);
        if (display.isEmpty())
            continue;
        if (name.compare(currentLanguage, Qt::CaseInsensitive) == 0)
            list.Selected = static_cast<int>(list.Items.size());
        list.Items.append({display, name});
    }
    if (list.Items.isEmpty())
        list.Items.append({QStringLiteral("English"), QStringLiteral("skv2_en.int")});
    // An exact match overrides the looser one above: with "SKV2_de.int" at 0 and "skv2_de.int" at
    // 1, the first loop ends on 1 for either, and this one picks 0 for "SKV2_de.int".
    for (int i = 0; i < list.Items.size(); ++i)
        if (list.Items.at(i).FileName == currentLanguage) {
            list.Selected = i;
            break;
        }
    if (list.Selected < 0)
        list.Selected = 0;
    return list;
}

} // namespace skv
