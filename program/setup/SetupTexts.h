// The texts of setup and removal. In the wizard they are the captions of hidden labels on its
// last page, so a language file's "dlgInstall" section translates them like any window; before
// any window exists (removal questions, reboot warnings) the same keys are read from the
// current language file as an INI file. The built-in English texts are the defaults.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <filesystem>

namespace skv {

enum class TSetupText {
    SetupCaption, // "%s Setup"
    WelcomeTitle,
    WelcomeAdvice,
    LanguageLabel,
    DestinationInfo,
    BrowseTitle, // "Select Destination Directory"
    ReadyInfo,
    DesktopBox,
    QuickLaunchBox,
    AutostartBox,
    Copying,
    Finished, // "%s has been successfully installed."
    RunBox,   // "&Run %s now"
    SetupError,
    RebootInstall,
    CancelQuestion,
    RunningQuestion,
    AnotherUserSetup,
    ServiceHint,
    UninstallCaption, // "Uninstall %s"
    RemoveQuestion,
    Removed,
    RebootQuestion,
    AnotherUserRemove,
    RebootRun,
    LeftBehind,
    MonitorNotEnded, // "%s did not end within %s seconds..."
    Count
};

struct TSetupTextDef {
    const char* Name;    // the hidden label's component name ("ilRemoveQ")
    const char* English; // "%s" marks the arguments
};

const TSetupTextDef& SetupTextDef(TSetupText id);

class TSetupTexts {
public:
    TSetupTexts();
    // Replaces the texts the "dlgInstall" section of `folder`/`fileName` names ("<name>.Caption"
    // keys); a missing or unreadable file keeps the texts as they are.
    void LoadLanguage(const std::filesystem::path& folder, const QString& fileName);
    QString Raw(TSetupText id) const { return FTexts[size_t(id)]; }
    void Set(TSetupText id, const QString& text) { FTexts[size_t(id)] = text; }
    // The text with each "%s" replaced by the next argument (the last one repeats) and "\n" as
    // written in language files turned into line breaks.
    QString Text(TSetupText id, const QStringList& args = {}) const;

private:
    std::array<QString, size_t(TSetupText::Count)> FTexts;
};

// "%s" filled in order from args, the last argument reused when there are fewer.
QString FormatSetupText(const QString& text, const QStringList& args);

} // namespace skv
