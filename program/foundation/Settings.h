// The process-wide settings record and the small registry helpers built on the hive store.
#pragma once

#include "program/platform/Hive.h"

#include <QString>
#include <cstdint>
#include <filesystem>

namespace skv {

// Stay-on-top hot key: virtual-key code in the low byte, modifier bits above.
using TShortCut = uint16_t;
constexpr TShortCut scShift = 0x2000;
constexpr TShortCut scCtrl = 0x4000;
constexpr TShortCut scAlt = 0x8000;

// Display text "Shift+Ctrl+Alt+<key>" <-> shortcut; text that does not parse gives 0.
QString ShortCutToText(TShortCut shortCut);
TShortCut TextToShortCut(const QString& text);

// Fields are named after the values that hold them, in declaration order.
struct TDataRec {
    bool AddToStartUp = true;
    bool HideOnStart = true;
    bool DisplaySplash = true;
    int16_t DockDistance = 3;
    bool AlwaysOnTop = true;
    bool ShowBorders = false;
    bool RightToLeft = true;
    bool KeepStatistics = true;
    bool ConfirmClickThru = true;
    int16_t Transparency = 40;
    bool ClickThru = false;
    int16_t ShowValuesIn = 0;
    int16_t ShowSpeedIn = 0;
    QString SMTPSrv;
    QString StatPath; // ends with "/" when not empty
    QString LastCreatedDir;
    TShortCut StayOnTopShortCut = 0x407B; // Ctrl+F12
    QString CurrentLanguage = QStringLiteral("skv2_en.int");
    bool UseDriver = false;
    int32_t StatPeriod = 1500;
    int32_t ResetPeriodId = 4;
    bool SAuth = false;
    QString SU;
    QString SP; // the SMTP password in memory; never written to the hive in clear
    bool ConfirmClose = true;
    bool UseDriverAbsent = false;
};

// The one record of the process (main thread only).
TDataRec& DataRec();

// Where the SMTP password is kept between runs. The keyring (the desktop's Secret Service)
// when it confirms that it keeps the password; otherwise a file only the user can read, as
// mail clients without a keyring do. "SP" in the settings file is emptied only once one of
// them holds the password.
enum class TPasswordPlace {
    Nowhere, // no password, or none saved yet
    Keyring,
    File,
    NotKept, // neither took it: it lasts for this session (and "SP" keeps an older form)
};
// ${XDG_CONFIG_HOME:-$HOME/.config}/Corvantis/smtp-password, mode 0600.
std::filesystem::path PasswordFilePath();
// Deletes the password from the keyring and the password file (removal, when the user asks
// to delete every setting); false when the keyring did not confirm it.
bool ForgetSmtpPassword();
// Where the last load found, or the last save put, the password.
TPasswordPlace PasswordPlace();
// For the mail server dialog: where the password will be kept, in a sentence.
QString PasswordPlaceText();

// The UseDriver default of the running operating-system profile.
bool DefaultUseDriver();
void LoadSettings();
void SaveSettings();

// Values under HKCU\SOFTWARE\Corvantis\SKV.
extern const char* const SettingsKey; // "SOFTWARE\\Corvantis\\SKV"
QString ReadSetting(const QString& name);
bool WriteSetting(const QString& name, const QString& text);
void WriteBoolSetting(const QString& name, bool flag);
bool SettingExists(const QString& name);
// The per-user data folder, created if missing, without a trailing separator.
QString GetDataFolder();

// General helpers; the root is a parameter.
QString RegReadString(THiveRoot root, const QString& key, const QString& name);
bool RegWriteString(THiveRoot root, const QString& key, const QString& name, const QString& text);
int64_t RegReadDWord(THiveRoot root, const QString& key, const QString& name); // -1 on failure
bool RegWriteDWord(THiveRoot root, const QString& key, const QString& name, uint32_t value);
bool RegValueExists(THiveRoot root, const QString& key, const QString& name);
bool RegRemoveValue(THiveRoot root, const QString& key, const QString& name);
// Machine values that a normal user may not write (the machine hive of an installed system
// is read-only to users) live in the user's own store under the same key instead. Reading
// takes the user's value first; a machine write that works drops the user's copy.
QString MachineReadString(const QString& key, const QString& name);
bool MachineWriteString(const QString& key, const QString& name, const QString& text);
bool RegDeleteKeyTree(THiveRoot root, const QString& key, bool recursive);
// Under "SOFTWARE\Corvantis\SKV\<subkey>" (the settings key itself when subkey is empty).
QString ReadSubkeyString(const QString& subkey, const QString& name,
                         THiveRoot root = THiveRoot::CurrentUser);
bool WriteSubkeyString(const QString& subkey, const QString& name, const QString& text,
                       THiveRoot root = THiveRoot::CurrentUser);

} // namespace skv
