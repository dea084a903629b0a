// The condition editor and the mail server dialog, offscreen: every kind through the
// properties dialog to the stored "NtfConditions" text, the unit conversions, each way's
// remembered parameter, the checks on what was typed, and the SMTP settings with the
// password going to the secret store.
#include "program/conditions/Condition.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramStream.h"
#include "program/forms/ConditionDialog.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/PropDialog.h"
#include "program/foundation/SecretStore.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"
#include "program/notify/SmtpMail.h"
#include "program/notify/Spawn.h"
#include "tests/support/StartupTestSupport.h"
#include "tests/support/TempHome.h"
#include "tests/support/WidgetTestApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace skv::test {
namespace {

QString Str(int index) {
    return LoadStr(index);
}

// Message 45 is a pattern that takes another string as its argument, so Correct(43) is the
// complaint that quotes string 43, the pager's placeholder.
QString Correct(int placeholder) {
    return FormatStr(Str(45), {Str(placeholder)});
}

// A keyring that keeps what it is given (and says so).
class TKeyring final : public TSecretStore {
public:
    bool Persistent() const override { return true; }
    std::optional<QString> Load(const QString& name) override {
        auto it = Secrets.find(name);
        return it == Secrets.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    bool Store(const QString& name, const QString& secret) override {
        Secrets[name] = secret;
        return true;
    }
    std::map<QString, QString> Secrets;
};

class ConditionDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        WidgetApp();
        testing::ResetProcessState(Session);
        StringTable().FillBuiltInIfEmpty();
        // Answers message boxes in code: the text is recorded for the checks and Answer is
        // returned at once, so no modal box can stop the offscreen run.
        SetDialogBox([this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
            Boxes.push_back(text);
            return Answer;
        });
    }
    void TearDown() override {
        // Both hooks refer to objects that belong to a single test (the lambda holds this fixture,
        // the store is a plain pointer), so they are taken out before the next test starts.
        SetDialogBox({});
        SetSecretStore(nullptr);
    }

    testing::TTempHome Home;
    TSessionSecretStore Session;
    std::vector<QString> Boxes;
    QMessageBox::StandardButton Answer = QMessageBox::Ok;
};

// What the user picks and types for one condition, and what is stored for it.
struct TKindCase {
    // Way is the item data of its combo box and is looked up with findData; Param, Kind and Units
    // are plain positions in theirs.
    int Way;
    const char* WayParam;
    int Param, Kind, Units;
    const char* Min;
    const char* Max;
    bool Once, Enabled;
    const char* Stored;
};

TEST_F(ConditionDialogTest, EveryKindIsStoredAsTypedAndShownAgainUnchanged) {
    DataRec().SMTPSrv = QStringLiteral("mail.example.com");
    // A stored record reads way, way parameter, parameter, kind, minimum, maximum, once, enabled,
    // units. Each step in units multiplies by 1024, so "2.5" with units 2 is 2.5 * 1048576 =
    // 2621440. Params 3 and 4 also divide by 8: "8" with units 1 becomes 8 * 1024 / 8 = 1024, and
    // "800" with units 0 becomes 100. The maximum in the row of kind 4 is not divided and stays
    // 30.
    const TKindCase cases[] = {
        {1, "Cap", 0, 0, 2, "1", "2.5", true, true, "1|Cap|0|0|1048576|2621440|1|1|2|"},
        {0, "/usr/share/sounds/bell.wav", 1, 1, 1, "1,5", "1.5", true, true,
         "0|/usr/share/sounds/bell.wav|1|1|1536|1536|1|1|1|"},
        {2, "ops@example.com", 2, 2, 3, "2", "2", true, false,
         "2|ops@example.com|2|2|2147483648|2147483648|1|0|3|"},
        {3, "WS01", 3, 3, 1, "8", "8", false, true, "3|WS01|3|3|1024|1024|0|1|1|"},
        {4, "12345", 4, 4, 0, "800", "30", true, true, "4|12345|4|4|100|30|1|1|0|"},
        {5, "extra text", 0, 5, 0, "500", "600", false, false, "5|extra text|0|5|500|600|0|0|0|"},
        {6, "sh -c true", 0, 2, 0, "0", "0", true, true, "6|sh -c true|0|2|0|0|1|1|0|"},
    };
    TdlgProp dlg(nullptr);
    TDiagram d;
    d.Name = QStringLiteral("Line");
    dlg.Edit(d, nullptr);
    dlg.show();
    QCoreApplication::processEvents();
    QString expected;
    for (const TKindCase& c : cases) {
        SCOPED_TRACE(c.Stored);
        // Takes the place of running the editor modally: it gets the editor, fills it in as a user
        // would, and returns whether it was accepted. It holds c by reference, so it is set again
        // for each case and replaced before the second pass.
        dlg.RunCondition = [&](TdlgCondition& e) {
            e.ShowCondition();
            // The way comes before its parameter, because a change of way puts that way's
            // remembered text into edtNtfParam and would overwrite what was typed.
            e.cbNtfWay->setCurrentIndex(e.cbNtfWay->findData(c.Way));
            e.edtNtfParam->setText(QString::fromUtf8(c.WayParam));
            e.cbCndParam->setCurrentIndex(c.Param);
            e.cbCondition->setCurrentIndex(c.Kind);
            e.cbMeasuring->setCurrentIndex(c.Units);
            e.edtMin->setText(QString::fromUtf8(c.Min));
            e.edtMax->setText(QString::fromUtf8(c.Max));
            // A new editor has cbOnce ticked, so one click clears it. Two cases do this, which
            // accounts for the two boxes expected after the loop.
            if (!c.Once)
                e.cbOnce->click(); // the warning is answered with OK
            e.cbEnabled->setChecked(c.Enabled);
            e.btnOk->click();
            return e.result() == QDialog::Accepted;
        };
        // The click runs the hook above before it returns, so the new condition is already in
        // WorkDiagram() on the next line.
        dlg.btnAdd->click();
        // Records follow each other without a separator of their own, as each ends in "|"; the
        // list's text is simply the cases so far joined together.
        expected += QString::fromUtf8(c.Stored);
        EXPECT_EQ(ConditionsToText(dlg.WorkDiagram().Conditions), expected);
    }
    EXPECT_EQ(dlg.lvConditions->topLevelItemCount(), int(std::size(cases)));
    // The e-mail and pager ways with a server set say nothing; the once warnings were asked.
    EXPECT_EQ(Boxes, std::vector<QString>(2, Str(265) + "\r\n" + Str(266)));

    // Opening each condition and pressing OK stores it again byte for byte.
    std::vector<QString> shown;
    // This pass types nothing. Each threshold goes from storage to text and back through OK, so a
    // loss in either direction would change the stored list.
    dlg.RunCondition = [&](TdlgCondition& e) {
        e.ShowCondition();
        shown.push_back(e.edtMin->text());
        e.btnOk->click();
        return e.result() == QDialog::Accepted;
    };
    for (int row = 0; row < dlg.lvConditions->topLevelItemCount(); ++row) {
        // The edit button works on the current item, so the row has to be selected first.
        dlg.lvConditions->setCurrentItem(dlg.lvConditions->topLevelItem(row));
        dlg.btnEdit->click();
    }
    EXPECT_EQ(ConditionsToText(dlg.WorkDiagram().Conditions), expected);
    // ...which is what the diagram list file keeps under "NtfConditions".
    TDiagramStream stream(TInMemory{}, true);
    stream.WriteObject(dlg.WorkDiagram());
    EXPECT_NE(stream.Text().find(expected.toStdString()), std::string::npos) << stream.Text();
    EXPECT_NE(stream.Text().find("NtfConditions"), std::string::npos);
    // Scaled units show two decimals, units 0 a whole number. The fifth value is stored as 100 and
    // shown as 800, since the factor of 8 is undone for display.
    EXPECT_EQ(shown, (std::vector<QString>{"1.00", "1.50", "2.00", "8.00", "800", "500", "0"}));
}

TEST_F(ConditionDialogTest, ThresholdsConvertBetweenUnitsAndStorage) {
    // An average speed is typed in bits and kept in bytes: 8 * 1024 / 8 = 1024. The received
    // amount below has no such division, so 1.5 * 1048576 gives 1572864.
    EXPECT_EQ(ParseThreshold(QStringLiteral("8"), 0, cpAverageSpeed, 1), 1024);
    EXPECT_EQ(ThresholdText(1024, cpAverageSpeed, 1), QStringLiteral("8.00"));
    EXPECT_EQ(ParseThreshold(QStringLiteral("1,5"), 0, cpReceived, 2), 1572864);
    EXPECT_EQ(ParseThreshold(QStringLiteral("1.5"), 0, cpReceived, 2), 1572864);
    // Text that is no number falls back to the second argument, which is scaled like a typed one:
    // 7 * 1024 = 7168.
    EXPECT_EQ(ParseThreshold(QStringLiteral("lots"), 7, cpReceived, 1), 7168); // the up-down's
    EXPECT_EQ(ThresholdText(1536, cpTotal, 0), QStringLiteral("1536"));
    // The position stops at 32767, however large the stored value is.
    EXPECT_EQ(ThresholdPosition(int64_t(1) << 50, cpTotal, 0), 32767);
}

TEST_F(ConditionDialogTest, EachWayRemembersItsParameter) {
    // Written before the editor exists, so that it can find the sound from an earlier session.
    WriteSetting(QStringLiteral("LastSound"), QStringLiteral("ding.wav"));
    {
        TdlgCondition e;
        e.ShowCondition();
        EXPECT_EQ(e.edtNtfParam->text(), QStringLiteral("Skyvane")); // the caption's placeholder
        e.cbNtfWay->setCurrentIndex(e.cbNtfWay->findData(int(nwEMail)));
        // Nothing is remembered for e-mail yet, so the field shows that way's placeholder, string
        // 41.
        EXPECT_EQ(e.edtNtfParam->text(), Str(41));
        e.edtNtfParam->setText(QStringLiteral("me@example.org"));
        e.cbNtfWay->setCurrentIndex(e.cbNtfWay->findData(int(nwSound)));
        EXPECT_EQ(e.edtNtfParam->text(), QStringLiteral("ding.wav"));
        EXPECT_TRUE(e.sbOpen->isEnabled());
        e.cbNtfWay->setCurrentIndex(e.cbNtfWay->findData(int(nwEMail)));
        // The address typed before the switch to sound comes back, although nothing has been
        // committed.
        EXPECT_EQ(e.edtNtfParam->text(), QStringLiteral("me@example.org"));
        EXPECT_FALSE(e.sbOpen->isEnabled());
        // Leaves by the cancel route on purpose: the remembered parameters are kept even when the
        // condition itself is given up.
        e.reject();
    }
    // Closing kept what was typed for the next editor; placeholders are not kept.
    EXPECT_EQ(ReadSetting(QStringLiteral("LastEmail")), QStringLiteral("me@example.org"));
    EXPECT_EQ(ReadSetting(QStringLiteral("LastICQ")), QString());
}

TEST_F(ConditionDialogTest, TypedParametersAreCheckedWithTheDeliveryRules) {
    // Each row has one mistake and expects exactly one box. Where the delivery code can tell the
    // reason, its own text follows on a second line, so the editor and the delivery have to agree
    // on what is valid.
    const struct {
        int Way;
        const char* Param;
        int Kind;
        QString Message;
    } cases[] = {
        {nwPager, "12a45", ckMore, Correct(43)},
        {nwEMail, "nobody", ckMore, Correct(41)},
        {nwEMail, "a b@example.com", ckMore,
         Correct(41) + "\r\n" + RecipientProblem(QStringLiteral("a b@example.com"))},
        {nwExecute, "no-such-program-here", ckMore,
         Correct(44) + "\r\n" + ProgramProblem(QStringLiteral("no-such-program-here"))},
        {nwSound, "", ckMore, Correct(40)},
        {nwNetSend, "", ckMore, Correct(42)},
        {nwMessageBox, "Cap", ckBetween, Str(32)},
    };
    // With a server set, the e-mail rows can fail only on the address and not on the missing
    // server, which is tried at the end.
    DataRec().SMTPSrv = QStringLiteral("mail.example.com");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Param);
        Boxes.clear();
        TdlgCondition e;
        e.ShowCondition();
        e.cbNtfWay->setCurrentIndex(e.cbNtfWay->findData(c.Way));
        e.edtNtfParam->setText(QString::fromUtf8(c.Param));
        e.cbCondition->setCurrentIndex(c.Kind);
        // The minimum is above the maximum in every row, but only ckBetween compares the two. The
        // ckMore rows must therefore complain about their parameter and nothing else.
        e.edtMin->setText(QStringLiteral("2"));
        e.edtMax->setText(QStringLiteral("1"));
        EXPECT_FALSE(e.Commit());
        EXPECT_EQ(Boxes, std::vector<QString>{c.Message});
    }
    // E-mail without a server: said, and the editor still closes.
    DataRec().SMTPSrv.clear();
    Boxes.clear();
    TdlgCondition e;
    e.ShowCondition();
    e.cbNtfWay->setCurrentIndex(e.cbNtfWay->findData(int(nwEMail)));
    e.edtNtfParam->setText(QStringLiteral("ops@example.com"));
    // A missing server is a notice, not an error: string 55 is shown and Commit still succeeds,
    // unlike in the rows above.
    EXPECT_TRUE(e.Commit());
    EXPECT_EQ(Boxes, std::vector<QString>{Str(55)});
}

TEST_F(ConditionDialogTest, MailServerDialogStoresItsSettingsAndThePasswordInTheKeyring) {
    TKeyring keyring;
    SetSecretStore(&keyring);
    const std::string accounts = "Software\\Microsoft\\Internet Account Manager\\Accounts\\";
    THive hive = Hive(THiveRoot::CurrentUser);
    hive.Write(accounts + "00000001", "SMTP Server", TRegValue::FromString("smtp.b.example"));
    hive.Write(accounts + "00000001", "SMTP Port", TRegValue::FromDWord(587));
    hive.Write(accounts + "00000002", "SMTP Server", TRegValue::FromString("smtp.a.example"));
    hive.Write(accounts + "00000002", "SMTP Port", TRegValue::FromDWord(25));
    hive.Write(accounts + "00000003", "POP3 Server", TRegValue::FromString("pop.example"));
    // The third account has no SMTP server and is left out. The list is ordered by name, not by
    // account number, and a port is added only where it differs from 25, so the second account
    // comes first and without one.
    EXPECT_EQ(MailAccountServers(), (QStringList{"smtp.a.example", "smtp.b.example:587"}));

    {
        TfrmSMTP dlg;
        EXPECT_EQ(dlg.cbSMTP->currentText(), QStringLiteral("smtp.a.example")); // none set yet
        EXPECT_FALSE(dlg.edtUser->isEnabled());
        // The path may wrap after each "/"; the tooltip holds the text as it is.
        EXPECT_EQ(dlg.lblPassPlace->text().remove(QChar(0x200B)), PasswordPlaceText());
        EXPECT_EQ(dlg.lblPassPlace->toolTip(), PasswordPlaceText());
        // What the delivery could not use is refused, with the reason.
        for (const char* bad : {"mail host", "mail.example:abc", "mail.example:70000"}) {
            Boxes.clear();
            // In turn a blank in the host name, a port that is no number, and a port above 65535.
            // The same dialog serves all three, as a refused OK leaves it open.
            dlg.cbSMTP->setEditText(QString::fromLatin1(bad));
            dlg.btnOk->click();
            EXPECT_EQ(Boxes.size(), 1u) << bad;
            EXPECT_NE(dlg.result(), QDialog::Accepted) << bad;
        }
        dlg.cbSMTP->setEditText(QStringLiteral("smtp.b.example:587"));
        dlg.cbAuth->setChecked(true);
        // The login fields open up only once authentication is ticked, so the box is set before
        // the name and password are typed.
        EXPECT_TRUE(dlg.edtPass->isEnabled());
        dlg.edtUser->setText(QStringLiteral("ops"));
        dlg.edtPass->setText(QStringLiteral("s3cret"));
        dlg.btnOk->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    // OK has put the values into the settings record; this call writes them out and hands the
    // password to the secret store.
    SaveSettings();
    EXPECT_EQ(keyring.Secrets[QStringLiteral("SP")], QStringLiteral("s3cret"));
    // The password must be in the keyring alone, so the places it could also have reached are
    // checked: the settings value, the password file, and the raw text of the hive file.
    EXPECT_EQ(ReadSetting(QStringLiteral("SP")), QString());
    EXPECT_EQ(PasswordPlace(), TPasswordPlace::Keyring);
    EXPECT_FALSE(std::filesystem::exists(PasswordFilePath()));
    EXPECT_EQ(testing::FileText(HivePath(THiveRoot::CurrentUser)).find("s3cret"),
              std::string::npos);

    // Empties the record in memory, so that what the second dialog shows can only come from the
    // stored settings and the keyring.
    DataRec() = TDataRec{};
    LoadSettings();
    TfrmSMTP again;
    EXPECT_EQ(again.cbSMTP->currentText(), QStringLiteral("smtp.b.example:587"));
    EXPECT_TRUE(again.cbAuth->isChecked());
    EXPECT_EQ(again.edtUser->text(), QStringLiteral("ops"));
    EXPECT_EQ(again.edtPass->text(), QStringLiteral("s3cret"));
    // Cancel stores nothing.
    again.edtPass->setText(QStringLiteral("other"));
    // The typed "other" stays in the dialog's field; the record keeps the password that was
    // loaded.
    again.btnCancel->click();
    EXPECT_EQ(DataRec().SP, QStringLiteral("s3cret"));
}

} // namespace
} // namespace skv::test
