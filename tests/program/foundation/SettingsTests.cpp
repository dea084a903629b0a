/*
 * Checks how settings text becomes the fields of the record behind DataRec() and how the record is
 * written back, with the password followed on its separate way through secret store, password file
 * and hive. A typical test plants raw text with WriteSetting or removes it, calls the fixture's
 * Load() to imitate a fresh start, and compares the record. The record, the unit style, the OS
 * profile, the secret store pointer and the two XDG variables are process-wide, so the fixture or
 * the test has to put them in order before the next test runs.
 */
#include "program/foundation/Formatting.h"
#include "program/foundation/SecretStore.h"
#include "program/foundation/Settings.h"
#include "program/platform/OsProfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace skv {
namespace {

// Every test gets its own config and data folders and a session-only secret store.
class SettingsTest : public ::testing::Test {
protected:
    // The environment is redirected before anything reads a setting, so neither the hive nor the
    // data folder of the real user is touched. Only the parent folder is made here; "config" and
    // "data" do not exist until something creates them.
    void SetUp() override {
        char tmpl[] = "/tmp/skv-settings-XXXXXX";
        // mkdtemp replaces the X's in place, which is why the template is a writable array and not
        // a pointer to a literal.
        Dir = ::mkdtemp(tmpl);
        ::setenv("XDG_CONFIG_HOME", (Dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Dir / "data").c_str(), 1);
        SetSecretStore(&Secrets);
        // The profile goes in before DefaultUseDriver() is asked, because the engine default
        // expected further down differs between profiles.
        SetOsProfile(TOsProfile::Linux());
        DataRec() = TDataRec{};
        DataRec().UseDriver = DefaultUseDriver();
    }
    void TearDown() override {
        // The store is a member of the fixture, so the global pointer has to let go of it before
        // the fixture is destroyed.
        SetSecretStore(nullptr);
        SetOsProfile(TOsProfile::Linux());
        std::filesystem::remove_all(Dir);
    }
    // Stands for a program start. Wiping the record first means that a value found afterwards was
    // put there by LoadSettings() or is a default, not a leftover of the previous step. The unit
    // style lies outside the record and is not reset here.
    void Load() {
        DataRec() = TDataRec{};
        DataRec().UseDriver = DefaultUseDriver();
        LoadSettings();
    }
    // Gives the raw bytes of the hive, so a test can see the stored form itself and not what the
    // reading functions make of it. A hive that does not exist gives an empty string.
    std::string HiveText() {
        std::ifstream in(Dir / "config" / "Corvantis" / "hkcu.reg", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path Dir;
    TSessionSecretStore Secrets;
};

TEST_F(SettingsTest, NoKeyAtAllGivesTheDocumentedDefaults) {
    Load();
    const TDataRec& r = DataRec();
    EXPECT_TRUE(r.AddToStartUp && r.HideOnStart && r.DisplaySplash && r.AlwaysOnTop);
    EXPECT_TRUE(r.RightToLeft && r.KeepStatistics && r.ConfirmClickThru && r.ConfirmClose);
    EXPECT_FALSE(r.ShowBorders);
    EXPECT_FALSE(r.ClickThru);
    EXPECT_FALSE(r.SAuth);
    EXPECT_EQ(r.DockDistance, 3);
    EXPECT_EQ(r.Transparency, 40);
    EXPECT_EQ(r.StatPeriod, 1500);
    EXPECT_EQ(r.ResetPeriodId, 4);
    // 0x407B is 0x4000 for Ctrl plus 0x7B for F12, the same code the hot key test pairs with
    // "Ctrl+F12".
    EXPECT_EQ(r.StayOnTopShortCut, 0x407B);
    EXPECT_EQ(r.CurrentLanguage, "skv2_en.int");
    EXPECT_EQ(r.StatPath, GetDataFolder() + "/");
    // The fixture creates only the parent, so the folder must have been made by the code under
    // test.
    EXPECT_TRUE(std::filesystem::is_directory(GetDataFolder().toStdString()));
    // Tells a missing value apart from a stored one that happens to equal the default.
    EXPECT_TRUE(r.UseDriverAbsent);
}

// Each stored text against each boolean's reading rule.
TEST_F(SettingsTest, EveryBooleanReadsByItsRule) {
    struct TCase {
        const char* Name;
        // Picks one of two rules. True: everything but the exact text "FALSE" reads as true,
        // including a missing value, "" and "false". False: only the exact text "TRUE" reads as
        // true.
        bool TrueUnlessFalse;
        std::function<bool()> Get;
    };
    const std::vector<TCase> fields = {
        {"AddToStartUp", true, [] { return DataRec().AddToStartUp; }},
        {"HideOnStart", true, [] { return DataRec().HideOnStart; }},
        {"DisplaySplash", true, [] { return DataRec().DisplaySplash; }},
        {"AlwaysOnTop", true, [] { return DataRec().AlwaysOnTop; }},
        {"ShowBorders", false, [] { return DataRec().ShowBorders; }},
        {"RightToLeft", true, [] { return DataRec().RightToLeft; }},
        {"KeepStatistics", true, [] { return DataRec().KeepStatistics; }},
        {"ConfirmClickThru", true, [] { return DataRec().ConfirmClickThru; }},
        {"ClickThru", false, [] { return DataRec().ClickThru; }},
        {"ConfirmClose", true, [] { return DataRec().ConfirmClose; }},
    };
    const std::vector<std::optional<QString>> stored = {std::nullopt, "TRUE",  "FALSE",
                                                        "",           "false", "junk"};
    for (const auto& f : fields)
        for (const auto& text : stored) {
            // Removing first clears the text of the previous round; without it the missing-value
            // case would still find one.
            RegRemoveValue(THiveRoot::CurrentUser, SettingsKey, f.Name);
            if (text)
                WriteSetting(f.Name, *text);
            Load();
            // An empty optional is unequal to any text, so a missing value yields true under the
            // first rule and false under the second without a case of its own.
            bool expected = f.TrueUnlessFalse ? text != QString("FALSE") : text == QString("TRUE");
            EXPECT_EQ(f.Get(), expected)
                << f.Name << " = " << (text ? text->toStdString() : "<missing>");
        }
}

// A text that is no whole number counts as absent and is not cut to its leading digits: "12x"
// gives 1500, not 12. A number the field does not accept also gives the default, as "70000" does
// for Transparency, while a negative DockDistance is kept. SAuth is on for "1" alone.
TEST_F(SettingsTest, NumbersFallBackToTheirDefaults) {
    struct TCase {
        const char* Name;
        std::optional<QString> Text;
        int Expected;
        std::function<int()> Get;
    };
    // The casts bring fields of different types to int, so one table can hold them all.
    auto transparency = [] { return int(DataRec().Transparency); };
    auto dock = [] { return int(DataRec().DockDistance); };
    auto period = [] { return int(DataRec().StatPeriod); };
    auto reset = [] { return int(DataRec().ResetPeriodId); };
    auto auth = [] { return int(DataRec().SAuth); };
    // Load() does not reset the unit style, so the row with "7", coming right after the one that
    // selected SiIec, passes only if loading actively sets Classic again.
    auto units = [] { return int(UnitStyle()); };
    const std::vector<TCase> cases = {
        {"Transparency", "abc", 40, transparency},
        {"Transparency", "", 40, transparency},
        {"Transparency", "75", 75, transparency},
        {"Transparency", "70000", 40, transparency},
        {"DockDistance", std::nullopt, 3, dock},
        {"DockDistance", "-5", -5, dock},
        {"StatPeriod", std::nullopt, 1500, period},
        {"StatPeriod", "300", 300, period},
        {"StatPeriod", "12x", 1500, period},
        {"ResetPeriodId", std::nullopt, 4, reset},
        {"ResetPeriodId", "1", 1, reset},
        {"SAuth", "1", 1, auth},
        {"SAuth", "TRUE", 0, auth},
        {"SAuth", "2", 0, auth},
        {"Units", std::nullopt, int(TUnitStyle::Classic), units}, // settings of older versions
        {"Units", "1", int(TUnitStyle::SiIec), units},
        {"Units", "7", int(TUnitStyle::Classic), units},
    };
    for (const auto& c : cases) {
        RegRemoveValue(THiveRoot::CurrentUser, SettingsKey, c.Name);
        if (c.Text)
            WriteSetting(c.Name, *c.Text);
        Load();
        EXPECT_EQ(c.Get(), c.Expected)
            << c.Name << " = " << (c.Text ? c.Text->toStdString() : "<missing>");
    }
}

// The profile can overrule the stored text: NT4 and Vista give false even for "TRUE". Elsewhere
// "FALSE" turns the driver off, other text such as "junk" leaves it on, and a missing value takes
// the profile's default, which is true for Win98 and false for Win95.
TEST_F(SettingsTest, ProfileDecidesClickThroughAndTheEngineDefault) {
    struct TCase {
        TOsProfile Os;
        std::optional<QString> UseDriver;
        bool ExpectDriver;
    };
    const std::vector<TCase> cases = {
        {TOsProfile::Linux(), std::nullopt, true},  {TOsProfile::Linux(), "FALSE", false},
        {TOsProfile::NT4(), "TRUE", false},         {TOsProfile::Win98(), std::nullopt, true},
        {TOsProfile::Win95(), std::nullopt, false}, {TOsProfile::Vista(), "TRUE", false},
        {TOsProfile::Win2000(), "junk", true},
    };
    for (const auto& c : cases) {
        SetOsProfile(c.Os);
        RegRemoveValue(THiveRoot::CurrentUser, SettingsKey, "UseDriver");
        if (c.UseDriver)
            WriteSetting("UseDriver", *c.UseDriver);
        Load();
        EXPECT_EQ(DataRec().UseDriver, c.ExpectDriver);
        // The flag follows only the presence of the value, even where the profile has decided the
        // result.
        EXPECT_EQ(DataRec().UseDriverAbsent, !c.UseDriver.has_value());
    }
    // The text is written once and read under two profiles. Win2000 reads it as false, and the
    // later true under Linux shows that the load in between left the stored "TRUE" alone.
    WriteSetting("ClickThru", "TRUE");
    SetOsProfile(TOsProfile::Win2000());
    Load();
    EXPECT_FALSE(DataRec().ClickThru);
    SetOsProfile(TOsProfile::Linux());
    Load();
    EXPECT_TRUE(DataRec().ClickThru);
}

// The low byte is the key and the high bits are the modifiers: 0x2000 Shift, 0x4000 Ctrl, 0x8000
// Alt. 0xE000 | 0x2E therefore has all three plus Del, and the text names them in the order Shift,
// Ctrl, Alt whatever their bit values.
TEST_F(SettingsTest, HotKeyTextConvertsBothWays) {
    const std::vector<std::pair<TShortCut, QString>> pairs = {
        {0x407B, "Ctrl+F12"},
        {0x2000 | 'A', "Shift+A"},
        {0xE000 | 0x2E, "Shift+Ctrl+Alt+Del"},
        {0x8000 | '5', "Alt+5"},
        {0x4000 | 0x21, "Ctrl+PgUp"},
        {0x0070, "F1"},
        {0x4000 | 0x60, "Ctrl+Num 0"},
    };
    for (const auto& [code, text] : pairs) {
        EXPECT_EQ(ShortCutToText(code), text);
        EXPECT_EQ(TextToShortCut(text), code) << text.toStdString();
    }
    // Text that does not parse completely gives 0, which means no key; a valid beginning such as
    // "F12" in "F12x" or a lone "Ctrl+" is not accepted in part.
    for (const char* junk : {"", "Ctrl+", "Ctrl+F99", "Hyper+X", "F12x", "Ctrl+AB"})
        EXPECT_EQ(TextToShortCut(junk), 0) << junk;
    // Reading ignores case, though writing has one fixed spelling.
    EXPECT_EQ(TextToShortCut("ctrl+f12"), 0x407B);
}

// A missing value gives the default Ctrl+F12, but a present one is taken as a decision: empty or
// unreadable text gives 0 and does not fall back to the default.
TEST_F(SettingsTest, HotKeyValuePresentButEmptyTurnsTheKeyOff) {
    WriteSetting("StayOnTopShortCut", "");
    Load();
    EXPECT_EQ(DataRec().StayOnTopShortCut, 0);
    WriteSetting("StayOnTopShortCut", "Nonsense");
    Load();
    EXPECT_EQ(DataRec().StayOnTopShortCut, 0);
}

// The values differ from the defaults where a default is known from the first test, so a field
// that was not saved or not read back shows up as a mismatch.
TEST_F(SettingsTest, SaveAndLoadRoundTripEveryValue) {
    TDataRec& r = DataRec();
    r.AddToStartUp = false;
    r.ShowBorders = true;
    r.DockDistance = 7;
    r.Transparency = 15;
    r.ClickThru = true;
    r.ShowValuesIn = 3;
    r.ShowSpeedIn = 2;
    r.SMTPSrv = "mail.example.org:587";
    r.StatPath = "/srv/stats/";
    r.LastCreatedDir = "/home/x";
    r.StayOnTopShortCut = 0x2000 | 0x7A;
    r.CurrentLanguage = "skv2_de.int";
    r.UseDriver = false;
    r.StatPeriod = 300;
    r.ResetPeriodId = 1;
    r.SAuth = true;
    r.SU = "user";
    r.SP = "p4ss wörd";
    r.ConfirmClose = false;
    SetUnitStyle(TUnitStyle::SiIec);
    // r refers to the global record and will show the reloaded values after Load(); the copy keeps
    // what was there before saving.
    TDataRec saved = r;
    SaveSettings();
    // Switched away before loading, so that SiIec can come back only from the stored settings.
    SetUnitStyle(TUnitStyle::Classic);
    Load();
    EXPECT_EQ(UnitStyle(), TUnitStyle::SiIec);
    // The fixture does not restore the unit style, so the test does it for those that follow.
    SetUnitStyle(TUnitStyle::Classic);
    EXPECT_EQ(r.AddToStartUp, saved.AddToStartUp);
    EXPECT_EQ(r.ShowBorders, saved.ShowBorders);
    EXPECT_EQ(r.DockDistance, saved.DockDistance);
    EXPECT_EQ(r.Transparency, saved.Transparency);
    EXPECT_EQ(r.ClickThru, saved.ClickThru);
    EXPECT_EQ(r.ShowValuesIn, saved.ShowValuesIn);
    EXPECT_EQ(r.ShowSpeedIn, saved.ShowSpeedIn);
    EXPECT_EQ(r.SMTPSrv, saved.SMTPSrv);
    EXPECT_EQ(r.StatPath, saved.StatPath);
    EXPECT_EQ(r.LastCreatedDir, saved.LastCreatedDir);
    EXPECT_EQ(r.StayOnTopShortCut, saved.StayOnTopShortCut);
    EXPECT_EQ(r.CurrentLanguage, saved.CurrentLanguage);
    EXPECT_EQ(r.UseDriver, saved.UseDriver);
    EXPECT_FALSE(r.UseDriverAbsent);
    EXPECT_EQ(r.StatPeriod, saved.StatPeriod);
    EXPECT_EQ(r.ResetPeriodId, saved.ResetPeriodId);
    EXPECT_EQ(r.SAuth, saved.SAuth);
    EXPECT_EQ(r.SU, saved.SU);
    EXPECT_EQ(r.SP, saved.SP);
    EXPECT_EQ(r.ConfirmClose, saved.ConfirmClose);
    // Checks the written form: SAuth as "1" and not "TRUE", the code 0x2000 | 0x7A as "Shift+F11",
    // and SP present but empty. The password compared above thus came back from somewhere other
    // than the hive.
    std::string text = HiveText();
    EXPECT_NE(text.find("\"SAuth\"=\"1\""), std::string::npos);
    EXPECT_NE(text.find("\"StayOnTopShortCut\"=\"Shift+F11\""), std::string::npos);
    EXPECT_NE(text.find("\"SP\"=\"\""), std::string::npos);
    EXPECT_EQ(text.find("p4ss"), std::string::npos); // never on disk in the clear
}

TEST_F(SettingsTest, LetterPairPasswordIsDecodedThenMovedOutOfTheSettingsFile) {
    // "Ab" = 0x41 0x62: low nibble first, each as 'A' + nibble; '1' and '-' are skipped.
    WriteSetting("SP", "BE1CG-");
    // Traced: 'B' is 1 and 'E' is 4, low nibble first, giving 0x41 'A'; 'C' is 2 and 'G' is 6,
    // giving 0x62 'b'.
    Load();
    EXPECT_EQ(DataRec().SP, "Ab");
    // The added pair "AB" is 0 and 1, so it decodes to 0x10: a control character must survive as
    // well.
    WriteSetting("SP", "BECGAB");
    Load();
    EXPECT_EQ(DataRec().SP, "Ab\x10");
    // Saving is the step that moves the password; loading alone leaves the older form in the hive.
    SaveSettings();
    EXPECT_EQ(ReadSetting("SP"), "");
    // No keyring outlives this process here: the password file keeps it.
    EXPECT_EQ(PasswordPlace(), TPasswordPlace::File);
    // SP in the hive is empty by now, so this load has to find the password in its new place.
    Load();
    EXPECT_EQ(DataRec().SP, QString("Ab\x10"));
}

// A keyring that takes nothing and answers nothing in time, as a locked or hung one does.
class TSilentKeyring final : public TSecretStore {
public:
    // Claims to be persistent, which makes it a place worth trying, unlike a store that lasts only
    // for the session.
    bool Persistent() const override { return true; }
    std::optional<QString> Load(const QString&) override { return std::nullopt; }
    bool Store(const QString&, const QString&) override {
        // Counted so that a test can tell one refused attempt from none or several.
        ++Stores;
        return false;
    }
    int Stores = 0;
};

// A keyring that works.
class TWorkingKeyring final : public TSecretStore {
public:
    bool Persistent() const override { return true; }
    std::optional<QString> Load(const QString& name) override {
        // A silent keyring and an unknown name give the same answer, so the caller cannot tell
        // from it whether a password exists. Checking first also keeps operator[] from adding an
        // empty entry.
        if (Silent || !Secrets.count(name))
            return std::nullopt;
        return Secrets[name];
    }
    bool Store(const QString& name, const QString& secret) override {
        if (Silent)
            return false;
        Secrets[name] = secret;
        return true;
    }
    // Public so that tests can plant and inspect entries directly, even while the keyring is
    // silent.
    std::map<QString, QString> Secrets;
    bool Silent = false;
};

// Follows the password through three places: the keyring refuses it, the password file takes it
// over, and a later working keyring relieves the file. At no stage may it appear in the hive.
TEST_F(SettingsTest, PasswordSurvivesASecretStoreThatTimesOut) {
    TSilentKeyring keyring;
    SetSecretStore(&keyring);
    Load();
    DataRec().SP = "p4ss|word";
    SaveSettings();
    EXPECT_EQ(keyring.Stores, 1);
    EXPECT_EQ(ReadSetting("SP"), "");
    EXPECT_EQ(HiveText().find("p4ss"), std::string::npos);
    EXPECT_EQ(PasswordPlace(), TPasswordPlace::File);
    const std::filesystem::path file = PasswordFilePath();
    EXPECT_EQ(file, Dir / "config" / "Corvantis" / "smtp-password");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Readable and writable by the owner only, with no rights for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(PasswordPlaceText().indexOf(QString::fromStdString(file.string())), -1);

    // The next start: the keyring still does not answer, the password is there.
    Load();
    EXPECT_EQ(DataRec().SP, "p4ss|word");
    // Saving again leaves it where it is.
    SaveSettings();
    Load();
    EXPECT_EQ(DataRec().SP, "p4ss|word");

    // Once a keyring takes it, the file goes.
    TWorkingKeyring working;
    SetSecretStore(&working);
    // A new password, so that the last load cannot pass by finding the old one still in the file.
    DataRec().SP = "n3w";
    SaveSettings();
    EXPECT_EQ(working.Secrets["SP"], "n3w");
    EXPECT_FALSE(std::filesystem::exists(file));
    Load();
    EXPECT_EQ(DataRec().SP, "n3w");
    // The keyrings are locals of this test, so the fixture's store is put back before they go out
    // of scope.
    SetSecretStore(&Secrets);
}

// An empty password after a silent start means "not known" and not "cleared". Saving in that state
// must leave nothing behind that wins over the keyring's own entry once it answers again.
TEST_F(SettingsTest, KeyringSilentAtStartNeverLosesItsPassword) {
    TWorkingKeyring keyring;
    keyring.Secrets["SP"] = "kept";
    keyring.Silent = true;
    SetSecretStore(&keyring);
    Load();
    EXPECT_EQ(DataRec().SP, "");
    SaveSettings(); // nothing the user changed: the keyring is not told to forget
    keyring.Silent = false;
    Load();
    EXPECT_EQ(DataRec().SP, "kept");
    SetSecretStore(&Secrets);
}

// The hive's copy may be blanked only after another place has taken the password. Here both
// refuse: the keyring stores nothing and the file's name belongs to a folder, which a plain remove
// cannot clear because "x" lies inside. "BECG" must therefore stay and still decode to "Ab".
TEST_F(SettingsTest, OlderFormStaysUntilSomePlaceKeepsThePassword) {
    TSilentKeyring keyring;
    SetSecretStore(&keyring);
    // The password file cannot be written: its name is taken by a folder.
    std::filesystem::create_directories(PasswordFilePath() / "x");
    WriteSetting("SP", "BECG");
    Load();
    SaveSettings();
    EXPECT_EQ(PasswordPlace(), TPasswordPlace::NotKept);
    EXPECT_EQ(ReadSetting("SP"), "BECG");
    Load();
    EXPECT_EQ(DataRec().SP, "Ab");
    SetSecretStore(&Secrets);
}

TEST_F(SettingsTest, StatPathGetsItsSeparatorAndSubkeysWork) {
    WriteSetting("StatPath", "/var/stats");
    Load();
    EXPECT_EQ(DataRec().StatPath, "/var/stats/");
    EXPECT_TRUE(WriteSubkeyString("Forms", "frmStatView.ColorScheme", "Classic"));
    EXPECT_EQ(ReadSubkeyString("Forms", "frmStatView.ColorScheme"), "Classic");
    // The separator is added only in the record; the stored text stays as written. An empty subkey
    // name addresses the settings key itself.
    EXPECT_EQ(ReadSubkeyString("", "StatPath"), "/var/stats");
    // Reading a text value as a number gives -1 and no conversion.
    EXPECT_EQ(RegReadDWord(THiveRoot::CurrentUser, SettingsKey, "StatPath"), -1);
    EXPECT_TRUE(RegWriteDWord(THiveRoot::CurrentUser, "SOFTWARE\\Corvantis\\SKV\\Forms", "w", 120));
    EXPECT_EQ(RegReadDWord(THiveRoot::CurrentUser, "SOFTWARE\\Corvantis\\SKV\\Forms", "w"), 120);
    // The settings key has the subkey Forms by now, so deleting it with false fails; with true it
    // goes together with everything below.
    EXPECT_FALSE(RegDeleteKeyTree(THiveRoot::CurrentUser, SettingsKey, false));
    EXPECT_TRUE(RegDeleteKeyTree(THiveRoot::CurrentUser, SettingsKey, true));
    EXPECT_FALSE(SettingExists("StatPath"));
}

TEST_F(SettingsTest, DamagedHiveLoadsDefaultsAndKeepsTheFileAside) {
    auto file = Dir / "config" / "Corvantis" / "hkcu.reg";
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // Load() reads them.
    std::ofstream(file, std::ios::binary) << "\x01\x02 not a hive \xFF";
    Load();
    EXPECT_EQ(DataRec().Transparency, 40);
    // The unreadable hive is kept under the added suffix ".bad", which lets the following save
    // write a new one without losing the old bytes.
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".bad"));
    SaveSettings();
    Load();
    EXPECT_EQ(ReadSetting("Transparency"), "40");
}

} // namespace
} // namespace skv
