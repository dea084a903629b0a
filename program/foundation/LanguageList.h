// The list of installed languages that the Settings page offers.
#pragma once

#include <QList>
#include <QString>

#include <filesystem>

namespace skv {

struct TLanguageItem {
    QString DisplayName;
    QString FileName;
    bool operator==(const TLanguageItem&) const = default;
};

struct TLanguageList {
    QList<TLanguageItem> Items;
    int Selected = -1;
};

// The language files ("skv2_*.int", any case) of `folder` that name their language, sorted by
// file name, with the item of `currentLanguage` selected (an exact match first, then one that
// differs only in case, then the first item). With none, one item "English" for "skv2_en.int".
TLanguageList ListLanguages(const std::filesystem::path& folder, const QString& currentLanguage);

} // namespace skv
