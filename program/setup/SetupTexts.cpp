/*
 * Holds the English setup texts, lets a language file replace them by key, and fills in their
 * arguments. The constructor copies the English table into the object's own array, loading a
 * language overwrites single entries of that array, and reading a text converts its written line
 * breaks before the arguments go in. Table, enum and array share one index, so a text is found by
 * position while language files address it by name.
 */
#include "program/setup/SetupTexts.h"

#include "program/foundation/LanguageFile.h"

namespace skv {

namespace {

// Entries must stand in the order of TSetupText, because the enum value is the index. The name
// plus ".Caption" is the key looked for in language files, so renaming an entry makes existing
// translations of it go unused.
constexpr TSetupTextDef kTexts[] = {
    {"ilSetupCapt", "%s Setup"},
    {"ilWelcome", "Welcome to the %s Setup Wizard"},
    {"ilWelcomeInfo", "This will install %s on your computer.\n\nIt is recommended that you close "
                      "all other programs before continuing.\n\nClick Next to continue, or "
                      "Cancel to exit Setup."},
    {"ilLanguage", "&Language:"},
    {"ilDestInfo", "Setup will install %s into the following folder. To install into a different "
                   "folder, click Browse and select another folder."},
    {"ilBrowseTitle", "Select Destination Directory"},
    {"ilReadyInfo", "Setup is now ready to begin installing %s on your computer."},
    {"ilDesktop", "Add shortcut to &Desktop"},
    {"ilQuickLaunch", "Add shortcut to the &Quick Launch Bar"},
    {"ilStartup", "&Load at startup"},
    {"ilCopying", "Copying files..."},
    {"ilFinished", "%s has been successfully installed."},
    {"ilRun", "&Run %s now"},
    {"ilSetupError", "A problem occurred during setup. Please make sure that you have enough free "
                     "space, that the disk is not write-protected or the updated application is "
                     "not currently loaded and run the installation again."},
    {"ilRebootInst",
     "You need to restart your computer in order to finish installation. Reboot now?"},
    {"ilCancelQ", "Setup is not complete. If you quit the setup program now, the program will be "
                  "not installed.%sYou may run the setup program at a later time to complete "
                  "installation.%sDo you really want to cancel installation?"},
    {"ilRunningQ", "%s is running on your system.\r\nYou cannot continue with install while %s "
                   "is running.\r\n\r\nDo you want to close %s?"},
    {"ilAnotherUser", "Another user is running %s.%sYou need to quit all %s instances and run the "
                      "installation again."},
    {"ilServiceHint", "The Sievra capture service was not installed: that needs administrator "
                      "rights. %s works in standard mode until then. To install the service, run "
                      "as administrator:\n\n%s"},
    {"ilUninstCapt", "Uninstall %s"},
    {"ilRemoveQ", "Do you really want to completely remove %s?"},
    {"ilRemoved", "%s successfully removed from your system."},
    {"ilRebootQ",
     "You need to restart your computer in order to finish the uninstall process. Reboot now?"},
    {"ilAnotherUserUninst", "Another user is running %s.%sYou need to quit all %s instances and "
                            "run the uninstall program again."},
    {"ilRebootRun", "Please reboot system before running %s"},
    {"ilLeftBehind", "These items could not be removed:%s"},
    {"ilNotEnded", "%s did not end within %s seconds, so nothing was removed. Close %s and run "
                   "the uninstall program again."},
};
// Catches a missing or extra entry, but not two entries in swapped order.
static_assert(std::size(kTexts) == size_t(TSetupText::Count));

} // namespace

// The index is not checked, so Count is not a valid id.
const TSetupTextDef& SetupTextDef(TSetupText id) {
    return kTexts[size_t(id)];
}

TSetupTexts::TSetupTexts() {
    for (size_t i = 0; i < FTexts.size(); ++i)
        FTexts[i] = QString::fromUtf8(kTexts[i].English);
}

// Overwrites only the texts whose keys occur, so a partial translation leaves the others as they
// were. When a key occurs twice, the later line wins.
void TSetupTexts::LoadLanguage(const std::filesystem::path& folder, const QString& fileName) {
    const auto bytes = ReadProgramFolderFile(folder, fileName);
    if (!bytes)
        return;
    bool inSection = false;
    for (const QString& line : DecodeLanguageFile(*bytes)) {
        QString section;
        if (LanguageSectionName(line, section)) {
            // Set anew at each section header, so lines before the first header are skipped and a
            // section that appears again is read too.
            inSection = section.compare(QLatin1String("dlgInstall"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection || IsLanguageComment(line))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        // Drops lines without "=" as well as those with nothing before it.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The full key is compared, so "ilRun.Caption" does not touch ilRunningQ. The value is
        // everything after the first "=", with its spaces and any further "=" kept.
        for (size_t i = 0; i < FTexts.size(); ++i)
            if (key.compare(QLatin1String(kTexts[i].Name) + QLatin1String(".Caption"),
                            Qt::CaseInsensitive) == 0)
                FTexts[i] = line.mid(eq + 1);
    }
}

// Walks the text once and appends to a separate string, so a "%s" inside an argument is not
// expanded again. Texts that mix different arguments need the full list: ilNotEnded with only a
// name and "10" would end up saying "Close 10", because the last argument repeats.
QString FormatSetupText(const QString& text, const QStringList& args) {
    QString out;
    int next = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A "%" at the very end or before another character is copied unchanged.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u's') {
            // With no arguments at all the marker is dropped from the result.
            if (!args.isEmpty())
                out += args.at(std::min<qsizetype>(next++, args.size() - 1));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

QString TSetupTexts::Text(TSetupText id, const QStringList& args) const {
    QString text = Raw(id);
    // Done before the arguments are inserted, so a backslash followed by "n" inside an argument,
    // as a path or command may contain, stays as it is.
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    return FormatSetupText(text, args);
}

} // namespace skv
