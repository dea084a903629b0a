/*
 * Keeps the program's settings in one process-wide record, filling it from text values under a
 * single hive key and writing it back there. The typed readers turn a missing or unusable value
 * into a default, and the registry-style helpers further down carry each read and write to the
 * hive. The mail password takes a path of its own, through the secret store or a private file, and
 * three variables remember what was found there. LoadSettings has to run before SaveSettings: a
 * save writes the record as it stands and relies on those variables to decide whether the password
 * must be stored again.
 */
#include "program/foundation/Settings.h"

#include "hive/HiveFile.h"
#include "program/foundation/Formatting.h"
#include "program/foundation/SecretStore.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {

const char* const SettingsKey = "SOFTWARE\\Corvantis\\SKV";

namespace {

// Holds the in-class defaults until LoadSettings runs.
TDataRec gDataRec;
// A password read in the letter-pair form is moved to the secret store at the next save.
const QString kPasswordSecret = QStringLiteral("SP");

std::string Std(const QString& s) {
    return s.toStdString();
}

// Key names of the hot-key text, by virtual-key code.
struct TKeyName {
    uint8_t Code;
    const char* Name;
};
// Searched in both directions, by code and by name without regard to case, so neither may occur
// twice. The size in the type has to follow the list: a spare element would be zero-filled and
// carry a null Name.
constexpr std::array<TKeyName, 32> kKeyNames{{
    {0x08, "BkSp"},  {0x09, "Tab"},     {0x0D, "Enter"}, {0x13, "Pause"}, {0x1B, "Esc"},
    {0x20, "Space"}, {0x21, "PgUp"},    {0x22, "PgDn"},  {0x23, "End"},   {0x24, "Home"},
    {0x25, "Left"},  {0x26, "Up"},      {0x27, "Right"}, {0x28, "Down"},  {0x2D, "Ins"},
    {0x2E, "Del"},   {0x60, "Num 0"},   {0x61, "Num 1"}, {0x62, "Num 2"}, {0x63, "Num 3"},
    {0x64, "Num 4"}, {0x65, "Num 5"},   {0x66, "Num 6"}, {0x67, "Num 7"}, {0x68, "Num 8"},
    {0x69, "Num 9"}, {0x6A, "Num *"},   {0x6B, "Num +"}, {0x6D, "Num -"}, {0x6E, "Num Del"},
    {0x6F, "Num /"}, {0x90, "NumLock"},
}};

// Digits and capital letters have virtual-key codes equal to their character codes, so they need
// no table entry.
QString KeyName(uint8_t code) {
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z'))
        return QString(QChar(code));
    // F1 to F24 are consecutive: 0x7B - 0x6F = 12 gives "F12".
    if (code >= 0x70 && code <= 0x87)
        return QStringLiteral("F%1").arg(code - 0x6F);
    for (const auto& k : kKeyNames)
        if (k.Code == code)
            return QString::fromLatin1(k.Name);
    // Empty means the code has no name; ShortCutToText then gives empty text for the whole
    // shortcut.
    return {};
}

// The inverse of KeyName, ignoring case. A lone "F" is taken as the letter by the first test and
// does not reach the function-key test.
std::optional<uint8_t> KeyCode(const QString& name) {
    if (name.size() == 1) {
        QChar c = name.at(0).toUpper();
        if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'))
            return static_cast<uint8_t>(c.unicode());
    }
    if (name.size() >= 2 && name.at(0).toUpper() == u'F') {
        bool ok = false;
        int n = name.mid(1).toInt(&ok);
        // Comparing with the number printed again accepts only the spelling KeyName produces: "F5"
        // passes, while "F05" parses as 5 but fails because "05" is not "5".
        if (ok && n >= 1 && n <= 24 && name.mid(1) == QString::number(n))
            return static_cast<uint8_t>(0x6F + n);
    }
    for (const auto& k : kKeyNames)
        if (name.compare(QString::fromLatin1(k.Name), Qt::CaseInsensitive) == 0)
            return k.Code;
    return std::nullopt;
}

// Decimal text with an optional sign; anything else is not a number.
std::optional<int64_t> ParseInt(const QString& text) {
    // ok turns false for empty text and for values beyond 64 bits as well as for stray characters,
    // so a missing setting, which reads as empty, ends up as "not a number".
    bool ok = false;
    qlonglong v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || text.trimmed() != text.trimmed().simplified() || text.trimmed().isEmpty())
        return std::nullopt;
    return v;
}

// Gives def when the value is missing, is not a number or does not fit T. The range is checked in
// 64 bits before the cast, so "40000" read as int16_t gives def and does not wrap to -25536.
template <typename T> T ReadInt(const QString& name, T def) {
    auto v = ParseInt(ReadSetting(name));
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
        return def;
    return static_cast<T>(*v);
}

// For settings that are on by default: a missing value reads as empty and so counts as true. Only
// the exact capitals "FALSE" switch it off.
bool TrueUnlessFalse(const QString& name) {
    return ReadSetting(name) != QLatin1String("FALSE");
}
// For settings that are off by default: missing or unknown text counts as false.
bool TrueOnlyIfTrue(const QString& name) {
    return ReadSetting(name) == QLatin1String("TRUE");
}
QString BoolText(bool b) {
    return b ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
}

// An empty path stays empty; adding the separator would turn it into the root folder.
QString WithSeparator(QString path) {
    if (!path.isEmpty() && !path.endsWith(u'/'))
        path += u'/';
    return path;
}

// The older stored form: each byte as two capital letters, low nibble first.
QString DecodeLetterPairs(const QString& text) {
    // Worked example: "BE" gives 66 - 65 = 1 for the low half and 69 - 65 = 4 for the high half,
    // so 1 + 16 * 4 = 65, the letter "A".
    QByteArray bytes;
    QByteArray raw = text.toLatin1();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        auto first = static_cast<unsigned char>(raw[i]);
        // Characters up to code 64, such as digits and spaces, are skipped where a pair would
        // begin.
        if (first <= 64)
            continue;
        // A last letter without a partner is dropped.
        if (i + 1 >= raw.size())
            break;
        auto second = static_cast<unsigned char>(raw[++i]);
        bytes.append(static_cast<char>((first - 65) + 16 * (second - 65)));
    }
    return QString::fromLatin1(bytes);
}

// True while "SP" still holds the letter-pair form. It makes SaveSettings store the password even
// if the user did not change it, and it stays set until KeepPassword succeeds.
bool gPasswordNeedsMigration = false;
// What the keyring or the file holds as far as this process knows; a save writes the
// password only when it differs, so a keyring that did not answer at start-up never has its
// password overwritten with the empty one we could not read.
QString gKeptPassword;
// NotKept also has an effect on saving: it makes the next SaveSettings try to store the password
// again.
TPasswordPlace gPlace = TPasswordPlace::Nowhere;

// No value means there is no usable file, and LoadSettings goes on to the secret store. An empty
// file gives an empty string, which counts as found.
std::optional<QString> ReadPasswordFile() {
    const std::filesystem::path file = PasswordFilePath();
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, and O_CLOEXEC keeps
    // the descriptor out of programs started later.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // The check uses the open descriptor, so it describes the very file that is read below, even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is not the end of the file; the read is simply
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    return QString::fromUtf8(bytes);
}

// Written beside the file and renamed over it, 0600 so no other user ever sees it.
bool WritePasswordFile(const QString& password) {
    const std::filesystem::path file = PasswordFilePath();
    std::error_code ec;
    // The error code only keeps this call from throwing; the caller gets the result of the write
    // that follows.
    std::filesystem::create_directories(file.parent_path(), ec);
    return WriteFileAtomically(file, password.toUtf8().toStdString());
}

// The result is ignored because a file that is not there is the normal case.
void RemovePasswordFile() {
    ::unlink(PasswordFilePath().c_str());
}

// Puts the password where it outlives the process; true when some place confirmed it.
bool KeepPassword(const QString& password) {
    TSecretStore& store = SecretStore();
    // The file has to go too: LoadSettings looks at it before the secret store and would bring the
    // old password back.
    if (password.isEmpty()) {
        store.Store(kPasswordSecret, QString());
        RemovePasswordFile();
        gPlace = TPasswordPlace::Nowhere;
        return true;
    }
    // Persistent() is asked first because the session store also accepts a secret but loses it
    // when the process ends. Without this test the password would count as kept and the file would
    // not be written.
    if (store.Persistent() && store.Store(kPasswordSecret, password)) {
        RemovePasswordFile(); // the keyring holds the newer one now
        gPlace = TPasswordPlace::Keyring;
        return true;
    }
    // An older password may still sit in the keyring, but the file wins at the next load.
    if (WritePasswordFile(password)) {
        gPlace = TPasswordPlace::File;
        return true;
    }
    gPlace = TPasswordPlace::NotKept;
    return false;
}

} // namespace

// Modifiers come out in a fixed order whatever the input was: 0x407B has the scCtrl bit and key
// 0x7B, giving "Ctrl+F12". Modifiers without a named key give empty text.
QString ShortCutToText(TShortCut shortCut) {
    QString name = KeyName(static_cast<uint8_t>(shortCut & 0xFF));
    if (name.isEmpty())
        return {};
    QString text;
    if (shortCut & scShift)
        text += QStringLiteral("Shift+");
    if (shortCut & scCtrl)
        text += QStringLiteral("Ctrl+");
    if (shortCut & scAlt)
        text += QStringLiteral("Alt+");
    return text + name;
}

TShortCut TextToShortCut(const QString& text) {
    static const std::array<std::pair<const char*, TShortCut>, 3> kModifiers{
        {{"Shift+", scShift}, {"Ctrl+", scCtrl}, {"Alt+", scAlt}}};
    QString rest = text;
    TShortCut mods = 0;
    // Passes repeat until one strips nothing, so modifiers may come in any order. "Ctrl+Shift+A"
    // loses "Ctrl+" in the first pass and "Shift+" in the second, leaving "A" and the result
    // 0x6041.
    for (bool found = true; found;) {
        found = false;
        // A prefix is taken off only if something follows it, so the key part is not emptied by
        // the loop.
        for (const auto& [prefix, bit] : kModifiers)
            if (rest.startsWith(QLatin1String(prefix), Qt::CaseInsensitive) &&
                rest.size() > qsizetype(strlen(prefix))) {
                mods |= bit;
                rest = rest.mid(qsizetype(strlen(prefix)));
                found = true;
            }
    }
    auto code = KeyCode(rest);
    // An unknown key drops the modifiers as well, so a result of modifier bits alone cannot occur.
    return code ? TShortCut(mods | *code) : TShortCut(0);
}

TDataRec& DataRec() {
    return gDataRec;
}

// Outside the 9x family only major version 5 gives true; 4 and 6 both give false.
bool DefaultUseDriver() {
    const TOsProfile& os = OsProfile();
    return os.Is9x ? os.Is98Plus : os.NTMajor == 5;
}

// Overwrites the record in place, so unsaved changes to the fields read here are lost when it is
// called again.
void LoadSettings() {
    TDataRec& r = gDataRec;
    r.AddToStartUp = TrueUnlessFalse("AddToStartUp");
    r.HideOnStart = TrueUnlessFalse("HideOnStart");
    r.DisplaySplash = TrueUnlessFalse("DisplaySplash");
    r.AlwaysOnTop = TrueUnlessFalse("AlwaysOnTop");
    r.ShowBorders = TrueOnlyIfTrue("ShowBorders");
    r.RightToLeft = TrueUnlessFalse("RightToLeft");
    // ReadSetting returns empty text both for a missing value and for a stored empty one; only
    // SettingExists tells them apart.
    r.UseDriverAbsent = !SettingExists("UseDriver");
    if (ReadSetting("UseDriver") == QLatin1String("FALSE"))
        r.UseDriver = false;
    r.DockDistance = ReadInt<int16_t>("DockDistance", 3);
    r.KeepStatistics = TrueUnlessFalse("KeepStatistics");
    r.ConfirmClickThru = TrueUnlessFalse("ConfirmClickThru");
    r.Transparency = ReadInt<int16_t>("Transparency", 40);
    // Needs both the stored choice and a profile that has IsXPPlus; on other profiles it is off
    // whatever was stored.
    r.ClickThru = TrueOnlyIfTrue("ClickThru") && OsProfile().IsXPPlus;
    r.ShowValuesIn = ReadInt<int16_t>("ShowValuesIn", 0);
    r.ShowSpeedIn = ReadInt<int16_t>("ShowSpeedIn", 0);
    // "Units": 1 for SI and IEC; missing (older settings) or anything else, Skyvane's own.
    SetUnitStyle(ReadInt<int16_t>("Units", 0) == 1 ? TUnitStyle::SiIec : TUnitStyle::Classic);
    r.SMTPSrv = ReadSetting("SMTPSrv");
    r.SAuth = ReadInt<int64_t>("SAuth", 0) == 1;
    r.SU = ReadSetting("SU");
    QString oldForm = ReadSetting("SP");
    // The three sources are tried in order: a non-empty "SP", then the password file, then the
    // secret store. The first one found decides both r.SP and gPlace.
    gPasswordNeedsMigration = !oldForm.isEmpty();
    gPlace = TPasswordPlace::Nowhere;
    if (gPasswordNeedsMigration) {
        r.SP = DecodeLetterPairs(oldForm);
        // The password is usable at once, but no lasting place has taken it yet.
        gPlace = TPasswordPlace::NotKept;
    } else if (std::optional<QString> fromFile = ReadPasswordFile()) {
        // The file exists only while it holds the newest password (a keyring save removes it).
        r.SP = *fromFile;
        gPlace = TPasswordPlace::File;
    } else {
        // A store without the entry and one that returns an empty secret look the same here: the
        // password is empty and gPlace stays Nowhere.
        r.SP = SecretStore().Load(kPasswordSecret).value_or(QString());
        if (!r.SP.isEmpty())
            gPlace = TPasswordPlace::Keyring;
    }
    // A password decoded from "SP" is recorded as not kept, because neither the keyring nor the
    // file has been given it.
    gKeptPassword = gPasswordNeedsMigration ? QString() : r.SP;
    r.StatPath = ReadSetting("StatPath");
    if (r.StatPath.isEmpty())
        r.StatPath = GetDataFolder();
    // Runs after the fallback because GetDataFolder returns its path without the trailing
    // separator that StatPath must have.
    r.StatPath = WithSeparator(r.StatPath);
    r.LastCreatedDir = ReadSetting("LastCreatedDir");
    // A missing value means the default Ctrl+F12, but a stored empty text means no hot key.
    // SaveSettings writes empty text for shortcut 0, so a hot key switched off stays off after a
    // restart.
    r.StayOnTopShortCut = SettingExists("StayOnTopShortCut")
                              ? TextToShortCut(ReadSetting("StayOnTopShortCut"))
                              : TShortCut(scCtrl | 0x7B);
    r.CurrentLanguage = ReadSetting("CurrentLanguage");
    if (r.CurrentLanguage.isEmpty())
        r.CurrentLanguage = QStringLiteral("skv2_en.int");
    r.StatPeriod = ReadInt<int32_t>("StatPeriod", 1500);
    r.ResetPeriodId = ReadInt<int32_t>("ResetPeriodId", 4);
    r.ConfirmClose = TrueUnlessFalse("ConfirmClose");
}

void SaveSettings() {
    const TDataRec& r = gDataRec;
    WriteBoolSetting("AddToStartUp", r.AddToStartUp);
    WriteBoolSetting("HideOnStart", r.HideOnStart);
    WriteBoolSetting("DisplaySplash", r.DisplaySplash);
    WriteBoolSetting("AlwaysOnTop", r.AlwaysOnTop);
    WriteBoolSetting("ShowBorders", r.ShowBorders);
    WriteBoolSetting("RightToLeft", r.RightToLeft);
    // Once this is written the value exists, so the next load no longer sets UseDriverAbsent.
    WriteBoolSetting("UseDriver", r.UseDriver);
    WriteSetting("DockDistance", QString::number(r.DockDistance));
    WriteBoolSetting("KeepStatistics", r.KeepStatistics);
    WriteBoolSetting("ConfirmClickThru", r.ConfirmClickThru);
    WriteSetting("Transparency", QString::number(r.Transparency));
    WriteBoolSetting("ClickThru", r.ClickThru);
    WriteSetting("ShowValuesIn", QString::number(r.ShowValuesIn));
    WriteSetting("ShowSpeedIn", QString::number(r.ShowSpeedIn));
    // The unit style lives outside the record. Its enumerator value is the stored number, and
    // LoadSettings takes only 1 as SiIec, so renumbering the enumerators would change the meaning
    // of saved settings.
    WriteSetting("Units", QString::number(int(UnitStyle())));
    WriteSetting("SMTPSrv", r.SMTPSrv);
    WriteSetting("SAuth", r.SAuth ? QStringLiteral("1") : QStringLiteral("0"));
    WriteSetting("SU", r.SU);
    // "SP" is emptied only once the keyring or the password file holds the password, so a
    // keyring that does not answer never costs the password.
    if (gPasswordNeedsMigration || r.SP != gKeptPassword || gPlace == TPasswordPlace::NotKept) {
        // On failure nothing here changes: "SP" keeps its older form, and the conditions that led
        // here still hold, so the next save tries again.
        if (KeepPassword(r.SP)) {
            gKeptPassword = r.SP;
            gPasswordNeedsMigration = false;
            WriteSetting("SP", QString());
        }
    } else {
        // Reached only when no migration is pending and the password matches what is already kept,
        // so emptying "SP" loses nothing.
        WriteSetting("SP", QString());
    }
    WriteSetting("StatPath", r.StatPath);
    WriteSetting("LastCreatedDir", r.LastCreatedDir);
    WriteSetting("StayOnTopShortCut", ShortCutToText(r.StayOnTopShortCut));
    WriteSetting("CurrentLanguage", r.CurrentLanguage);
    WriteSetting("StatPeriod", QString::number(r.StatPeriod));
    WriteSetting("ResetPeriodId", QString::number(r.ResetPeriodId));
    WriteBoolSetting("ConfirmClose", r.ConfirmClose);
}

bool ForgetSmtpPassword() {
    // Storing nothing clears the keyring's entry.
    const bool cleared = SecretStore().Store(kPasswordSecret, QString());
    // The file is deleted even when the keyring did not confirm; the result speaks for the keyring
    // alone.
    RemovePasswordFile();
    // DataRec().SP is not touched. If it still holds a password, it now differs from the kept one
    // and the next SaveSettings stores it again, so a caller that goes on to save must clear it
    // first.
    gKeptPassword.clear();
    gPlace = TPasswordPlace::Nowhere;
    return cleared;
}

std::filesystem::path PasswordFilePath() {
    return ConfigHome() / "Corvantis" / "smtp-password";
}

TPasswordPlace PasswordPlace() {
    return gPlace;
}

QString PasswordPlaceText() {
    const QString file = QString::fromStdString(PasswordFilePath().string());
    if (gPlace == TPasswordPlace::NotKept)
        return QStringLiteral("The password could not be saved: neither the keyring nor the file "
                              "%1 took it. It is used for this session only.")
            .arg(file);
    // While gPlace is Nowhere this is a forecast: KeepPassword tries the keyring only if the store
    // is persistent and otherwise writes the file.
    if (gPlace == TPasswordPlace::File || !SecretStore().Persistent())
        return QStringLiteral("No keyring answers: the password is kept in the file %1, which "
                              "only you can read.")
            .arg(file);
    return QStringLiteral("The password is kept in the desktop's keyring.");
}

QString ReadSetting(const QString& name) {
    return RegReadString(THiveRoot::CurrentUser, SettingsKey, name);
}

bool WriteSetting(const QString& name, const QString& text) {
    return RegWriteString(THiveRoot::CurrentUser, SettingsKey, name, text);
}

// Drops the result of the write; call WriteSetting where a failure matters.
void WriteBoolSetting(const QString& name, bool flag) {
    WriteSetting(name, BoolText(flag));
}

bool SettingExists(const QString& name) {
    return RegValueExists(THiveRoot::CurrentUser, SettingsKey, name);
}

QString GetDataFolder() {
    return QString::fromStdString(DataFolder().string());
}

QString RegReadString(THiveRoot root, const QString& key, const QString& name) {
    // A missing value and one of another type both read as empty text. Text without a terminating
    // zero is returned whole, since find then gives npos.
    auto v = Hive(root).Read(Std(key), Std(name));
    if (!v || v->Type != TRegType::String)
        return {};
    // The registry hands back the text up to its first terminating zero.
    return QString::fromStdString(v->Text.substr(0, v->Text.find('\0')));
}

bool RegWriteString(THiveRoot root, const QString& key, const QString& name, const QString& text) {
    return Hive(root).Write(Std(key), Std(name), TRegValue::FromString(Std(text)));
}

// The 64-bit result leaves room for -1 beside the whole uint32_t range that RegWriteDWord accepts.
int64_t RegReadDWord(THiveRoot root, const QString& key, const QString& name) {
    auto v = Hive(root).Read(Std(key), Std(name));
    if (!v || v->Type != TRegType::DWord)
        return -1;
    return v->DWord;
}

bool RegWriteDWord(THiveRoot root, const QString& key, const QString& name, uint32_t value) {
    return Hive(root).Write(Std(key), Std(name), TRegValue::FromDWord(value));
}

QString MachineReadString(const QString& key, const QString& name) {
    // Tests for existence and not for empty text, so an empty value in the user's store still
    // hides the machine's.
    if (RegValueExists(THiveRoot::CurrentUser, key, name))
        return RegReadString(THiveRoot::CurrentUser, key, name);
    return RegReadString(THiveRoot::LocalMachine, key, name);
}

bool MachineWriteString(const QString& key, const QString& name, const QString& text) {
    if (RegWriteString(THiveRoot::LocalMachine, key, name, text)) {
        // MachineReadString prefers the user's copy, so one left behind would hide the value just
        // written.
        if (RegValueExists(THiveRoot::CurrentUser, key, name))
            RegRemoveValue(THiveRoot::CurrentUser, key, name);
        return true;
    }
    return RegWriteString(THiveRoot::CurrentUser, key, name, text);
}

bool RegValueExists(THiveRoot root, const QString& key, const QString& name) {
    return Hive(root).ValueExists(Std(key), Std(name));
}

bool RegRemoveValue(THiveRoot root, const QString& key, const QString& name) {
    return Hive(root).RemoveValue(Std(key), Std(name));
}

bool RegDeleteKeyTree(THiveRoot root, const QString& key, bool recursive) {
    return Hive(root).DeleteKey(Std(key), recursive);
}

namespace {
// An empty subkey gives the settings key itself, without a trailing backslash.
QString SubkeyPath(const QString& subkey) {
    return subkey.isEmpty() ? QString::fromLatin1(SettingsKey)
                            : QString::fromLatin1(SettingsKey) + u'\\' + subkey;
}
} // namespace

QString ReadSubkeyString(const QString& subkey, const QString& name, THiveRoot root) {
    return RegReadString(root, SubkeyPath(subkey), name);
}

bool WriteSubkeyString(const QString& subkey, const QString& name, const QString& text,
                       THiveRoot root) {
    return RegWriteString(root, SubkeyPath(subkey), name, text);
}

} // namespace skv
