// The filter dialogs, offscreen: what a typed rule is stored as or which part of it is
// refused, the protocol rules, a resolver that never answers, the rules list, and a removed
// rule's statistics table going on OK and staying on Cancel.
#include "program/diagrams/DiagramList.h"
#include "program/engine/StatSink.h"
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/FilterDialogs.h"
#include "program/forms/MainForm.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/PropDialog.h"
#include "program/foundation/StartState.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "tests/program/filters/FilterTestResolver.h"
#include "tests/program/forms/FormsFixture.h"
#include "tests/support/StartupTestSupport.h"
#include "tests/support/TempHome.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <condition_variable>
#include <mutex>

namespace skv::test {
namespace {

QString Str(int index) {
    return LoadStr(index);
}

// Boxes are answered at once and remembered.
class BoxRecorder {
public:
    // The hook holds a pointer to this object, so the destructor has to take it off again. Answer
    // is read when a box is asked for, which lets a test change it between two clicks.
    BoxRecorder() {
        SetDialogBox([this](QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons) {
            Texts.push_back(text);
            return Answer;
        });
    }
    ~BoxRecorder() { SetDialogBox({}); }
    std::vector<QString> Texts;
    QMessageBox::StandardButton Answer = QMessageBox::Yes;
};

// One rule typed into the editor, added through the rules list with the identifier 77.
struct TRuleCase {
    const char* Name;
    // The value stored with the service item, looked up with findData(), not the item's position
    // as for the protocol.
    int ServiceClass;
    int ProtocolItem; // 0 all, 1 TCP, 2 UDP, 3 ICMP, 4 ARP
    const char* Hosts;
    const char* Local;
    const char* Remote;
    const char* Stored;   // the filter's stored text, or nullptr when refused
    int Message;          // the refusal's string-table entry
    const char* Field;    // the edit that keeps the focus
    const char* Selected; // its selected text
    int SelStart;         // where the selection starts in the typed text
};

const TRuleCase kRuleCases[] = {
    {"range and single", 1, 1, "192.168.1.1-192.168.2.254, 192.168.3.1", "", "",
     "AdvancedFilter:0:ID=77|Service=1|Protocol=2|IPFilter=192.168.1.1-192.168.2.254,192.168.3.1",
     0, nullptr, nullptr, -1},
    {"names and ports", 3, 2, "host", "http", "21-80,445",
     "AdvancedFilter:0:ID=77|Service=3|Protocol=4|IPFilter=host|PortRemoteFilter=21-80,445|"
     "PortLocalFilter=http",
     0, nullptr, nullptr, -1},
    {"icmp keeps no ports", 0, 3, "10.0.0.5", "80", "81",
     "AdvancedFilter:0:ID=77|Service=0|Protocol=1|IPFilter=10.0.0.5", 0, nullptr, nullptr, -1},
    {"all protocols keep no lists", 0, 0, "10.0.0.5", "80", "81",
     "AdvancedFilter:0:ID=77|Service=0|Protocol=15", 0, nullptr, nullptr, -1},
    {"unknown host after a blank", 0, 1, "10.0.0.1, nohost", "", "", nullptr, 161, "edtIP",
     "nohost", 10},
    {"name as range start", 0, 1, "host-10.0.0.9", "", "", nullptr, 161, "edtIP", "-", 4},
    {"port out of range", 0, 1, "", "80, 70000", "", nullptr, 160, "edtPortLoc", "70000", 4},
    {"second dash", 0, 2, "", "", "1-2-3", nullptr, 160, "edtPortRem", "-", 3},
    {"unknown service name", 0, 1, "", "", "21,nosuch", nullptr, 160, "edtPortRem", "nosuch", 3},
    // IPv6: stored in quotes, as the stored text's colons require.
    {"IPv6 prefix, range and address", 0, 1, "2001:db8::/32, fe80::1-fe80::9, 10.0.0.1", "", "",
     "AdvancedFilter:0:ID=77|Service=0|Protocol=2|IPFilter=\"2001:db8::/32,fe80::1-fe80::9,"
     "10.0.0.1\"",
     0, nullptr, nullptr, -1},
    {"malformed IPv6 address", 0, 1, "10.0.0.1, 2001:db8:::1", "", "", nullptr, sIncorrectAddress,
     "edtIP", "2001:db8:::1", 10},
    {"IPv6 prefix too long", 0, 1, "2001:db8::/200", "", "", nullptr, sIncorrectAddress, "edtIP",
     "200", 11},
    {"IPv6 zone", 0, 1, "fe80::1%eth0", "", "", nullptr, sAddressZone, "edtIP", "%eth0", 7},
};

class FilterDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        WidgetApp();
        StringTable().FillBuiltInIfEmpty();
    }
    testing::TTempHome Home; // the lists keep their column widths in the settings
    std::shared_ptr<TTableResolver> Resolver = std::make_shared<TTableResolver>();
};

TEST_F(FilterDialogTest, TypedRulesAreStoredOrRefusedWithTheFaultyPartSelected) {
    for (const TRuleCase& c : kRuleCases) {
        SCOPED_TRACE(c.Name);
        BoxRecorder boxes;
        TFilterSettings filter;
        // Puts the filter into rules mode. In the simple mode, which means all traffic, the list's
        // Add button is disabled.
        filter.SetSimple(false);
        TFilterListEnv env;
        env.Resolver = Resolver;
        env.NewId = [](const TFilterSettings&) { return 77; };
        QString focused, selected;
        int start = -1;
        // Stands in for running the editor as a dialog: it fills the fields, validates and returns
        // what OK would have given. Ports are typed even for ICMP and for all protocols, to show
        // that the stored rule leaves them out there.
        env.RunRule = [&](TfrmFilter& editor) {
            editor.cbService->setCurrentIndex(editor.cbService->findData(c.ServiceClass));
            editor.cbProto->setCurrentIndex(c.ProtocolItem);
            editor.edtIP->setText(QString::fromUtf8(c.Hosts));
            editor.edtPortLoc->setText(QString::fromUtf8(c.Local));
            editor.edtPortRem->setText(QString::fromUtf8(c.Remote));
            const bool ok = editor.Validate();
            // A refused field is left with its faulty part selected. The selection is copied here
            // because the editor is at hand only inside this callback.
            for (QLineEdit* e : {editor.edtIP, editor.edtPortLoc, editor.edtPortRem})
                if (e->hasSelectedText()) {
                    focused = e->objectName();
                    selected = e->selectedText();
                    start = e->selectionStart();
                }
            return ok;
        };
        TfrmFilterList list(filter, env);
        list.btnAdd->click();
        if (c.Stored) {
            EXPECT_TRUE(boxes.Texts.empty());
            EXPECT_EQ(filter.ToText(), QString::fromUtf8(c.Stored));
            EXPECT_EQ(list.lvFilters->topLevelItemCount(), 1);
        } else {
            EXPECT_EQ(boxes.Texts, std::vector<QString>{Str(c.Message)});
            EXPECT_EQ(focused, QString::fromLatin1(c.Field));
            EXPECT_EQ(selected, QString::fromUtf8(c.Selected));
            EXPECT_EQ(start, c.SelStart);
            // A refused rule must leave no trace in the filter, not even an empty entry.
            EXPECT_EQ(filter.RuleCount(), 0);
        }
    }
}

TEST_F(FilterDialogTest, TypingFilterAndProtocolRules) {
    // Digits, letters, ",", "-", "." and blanks pass, and ":/%" for IPv6 hosts; ports refuse
    // ".:/%".
    for (QChar c : QStringLiteral(";@!+*[]{}_~\"'"))
        EXPECT_FALSE(ListCharAllowed(c, false)) << int(c.unicode());
    for (QChar c : QStringLiteral("09azAZ,-. :/%"))
        EXPECT_TRUE(ListCharAllowed(c, false)) << int(c.unicode());
    for (QChar c : QStringLiteral(".:/%"))
        EXPECT_FALSE(ListCharAllowed(c, true)) << int(c.unicode());

    TfrmFilter editor(true);
    auto enabled = [&] {
        return std::vector<bool>{editor.edtIP->isEnabled(), editor.edtPortLoc->isEnabled(),
                                 editor.edtPortRem->isEnabled()};
    };
    // One row per protocol item, with hosts, local ports and remote ports across. TCP and UDP
    // offer all three lists, ICMP the hosts alone, and "all" and ARP none.
    const std::vector<std::vector<bool>> expected{{false, false, false},
                                                  {true, true, true},
                                                  {true, true, true},
                                                  {true, false, false},
                                                  {false, false, false}};
    for (int item = 0; item < 5; ++item) {
        editor.cbProto->setCurrentIndex(item);
        EXPECT_EQ(enabled(), expected[item]) << item;
    }
    // A mask that is no single protocol gets an item of its own, with the lists it allows.
    TUserFilter rule;
    // 6 is TCP (2) plus UDP (4). The five fixed items take the positions 0 to 4, so the added one
    // is at 5.
    rule.Protocol = 6;
    editor.ShowRule(rule);
    EXPECT_EQ(editor.cbProto->currentIndex(), 5);
    EXPECT_EQ(editor.cbProto->currentText(), ProtocolText(6));
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    rule.Protocol = 9; // ICMP and ARP: no hosts, no ports
    editor.ShowRule(rule);
    // The count stays at 6: the item added for mask 9 takes the place of the one for mask 6 and
    // does not come on top of it.
    EXPECT_EQ(editor.cbProto->count(), 6);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false}));
    // Typing "_" into the host edit does nothing; "/" after an IPv6 address is kept.
    editor.cbProto->setCurrentIndex(1);
    editor.edtIP->setText(QStringLiteral("2001:db8::"));
    editor.edtIP->setFocus();
    editor.edtIP->end(false);
    // insert() passes through the edit's input check as typing does, so "_" is refused there. The
    // cursor was put at the end first, so that "/32" lands behind the address.
    editor.edtIP->insert(QStringLiteral("_"));
    EXPECT_EQ(editor.edtIP->text(), QStringLiteral("2001:db8::"));
    editor.edtIP->insert(QStringLiteral("/32"));
    EXPECT_EQ(editor.edtIP->text(), QStringLiteral("2001:db8::/32"));
    // A stored IPv6 rule shows its addresses as written.
    TTableResolver resolver;
    TUserFilter shown;
    shown.Protocol = 2;
    shown.IPFilter = TIPFilter::Parse(QStringLiteral("fe80::1-fe80::9"), false, resolver);
    editor.ShowRule(shown);
    EXPECT_EQ(editor.edtIP->text(), QStringLiteral("fe80::1-fe80::9"));
    editor.btnResetClick();
    EXPECT_EQ(editor.cbProto->currentIndex(), 0);
    EXPECT_TRUE(editor.edtIP->text().isEmpty());

    // An editor made without socket information offers a single service class, the one with the
    // value 0.
    TfrmFilter noSockets(false);
    EXPECT_EQ(noSockets.cbService->count(), 1);
    EXPECT_EQ(noSockets.cbService->currentData().toInt(), 0);
}

// A resolver that answers only when the test lets it.
class TDeadResolver final : public TNameResolver {
public:
    // Blocks the calling thread until Release(). The condition is tested under the lock, so
    // neither a chance wake-up nor a Release() that came first leads to a wrong result. The empty
    // answer then stands for a name that was not found.
    THostLookup LookupHost(const std::string&) override {
        std::unique_lock<std::mutex> hold(Lock);
        Wake.wait(hold, [this] { return Released; });
        return {};
    }
    int LookupService(const std::string&) override { return 0; }
    void Release() {
        {
            // The inner block frees the lock before the waiting thread is woken, so that thread
            // need not wait for it again.
            std::lock_guard<std::mutex> hold(Lock);
            Released = true;
        }
        Wake.notify_all();
    }
    std::mutex Lock;
    std::condition_variable Wake;
    bool Released = false;
};

TEST_F(FilterDialogTest, DeadResolverNeitherFreezesTheDialogNorPassesTheName) {
    // Held by a shared pointer, so the resolver can be owned both by the test and by the editor
    // that looks names up through it.
    auto dead = std::make_shared<TDeadResolver>();
    BoxRecorder boxes;
    TfrmFilter editor(true);
    editor.Resolver = dead;
    editor.ResolveBudget = std::chrono::milliseconds(300);
    editor.cbProto->setCurrentIndex(1);
    editor.edtIP->setText(QStringLiteral("far.example"));
    // The dialog's event loop keeps running while the name is looked up.
    int ticks = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
    beat.start(20);
    // The lookup gets 300 ms, and a name without an answer by then is refused like an unknown one,
    // with entry 161. Meanwhile the timer beats every 20 ms, about 15 times in all; asking for 3
    // leaves room for a slow machine, while a blocked event loop would give none.
    EXPECT_FALSE(editor.Validate());
    beat.stop();
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(boxes.Texts, std::vector<QString>{Str(161)});
    EXPECT_EQ(editor.edtIP->selectedText(), QStringLiteral("far.example"));
    EXPECT_TRUE(editor.btnOk->isEnabled());
    // Lets the lookup that is still waiting return, so that no thread is left blocked after the
    // test.
    dead->Release();
}

// Opening a stored rule and pressing OK without a change keeps the stored text byte for byte:
// masks no item stands for, lists the protocol item does not offer, the local host list the
// editor has no field for, and names that do not resolve now. A change keeps what it did not
// touch.
TEST_F(FilterDialogTest, OkWithoutAChangeKeepsTheStoredRuleByteForByte) {
    const struct {
        const char* Name;
        const char* Stored;
        const char* Remote; // typed into the remote ports before OK; nullptr: no change
        // The stored text after OK, or nullptr where it has to stay as it was. In the two changed
        // cases only the remote ports differ, and the local hosts, which have no field, are
        // carried over.
        const char* After;
    } cases[] = {
        {"TCP and UDP with a port",
         "AdvancedFilter:0:ID=5|Service=0|Protocol=6|PortRemoteFilter=53", nullptr, nullptr},
        {"TCP and UDP, port changed",
         "AdvancedFilter:0:ID=5|Service=0|Protocol=6|PortRemoteFilter=53", "54",
         "AdvancedFilter:0:ID=5|Service=0|Protocol=6|PortRemoteFilter=54"},
        {"local hosts",
         "AdvancedFilter:0:ID=6|Service=1|Protocol=2|IPFilter=10.0.0.1"
         "|IPLocalFilter=192.168.1.5|PortLocalFilter=1000-4000",
         nullptr, nullptr},
        {"local hosts, port changed",
         "AdvancedFilter:0:ID=6|Service=1|Protocol=2|IPFilter=10.0.0.1"
         "|IPLocalFilter=192.168.1.5|PortLocalFilter=1000-4000",
         "80",
         "AdvancedFilter:0:ID=6|Service=1|Protocol=2|IPFilter=10.0.0.1"
         "|IPLocalFilter=192.168.1.5|PortRemoteFilter=80|PortLocalFilter=1000-4000"},
        {"hosts under all protocols",
         "AdvancedFilter:0:ID=7|Service=0|Protocol=15|IPFilter=10.0.0.9-10.0.0.1", nullptr,
         nullptr},
        {"ports under ICMP", "AdvancedFilter:0:ID=8|Service=0|Protocol=1|PortRemoteFilter=80",
         nullptr, nullptr},
        {"names that do not resolve now",
         "AdvancedFilter:1:ID=9|Service=0|Protocol=2|IPFilter=offline.example"
         "|PortRemoteFilter=unknownsvc",
         nullptr, nullptr},
        {"UDP and ICMP", "AdvancedFilter:0:ID=10|Service=8|Protocol=5|IPFilter=10.0.0.1", nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        BoxRecorder boxes;
        TFilterSettings filter =
            TFilterSettings::FromText(QString::fromLatin1(c.Stored), *Resolver);
        // Reading and writing alone must give the same text. If that failed, a difference at the
        // end would say nothing about the editor.
        ASSERT_EQ(filter.ToText(), QString::fromLatin1(c.Stored));
        TFilterListEnv env;
        env.Resolver = Resolver;
        env.RunRule = [&c](TfrmFilter& editor) {
            if (c.Remote)
                editor.edtPortRem->setText(QString::fromLatin1(c.Remote));
            return editor.Validate();
        };
        TfrmFilterList list(filter, env);
        list.lvFilters->setCurrentItem(list.lvFilters->topLevelItem(0));
        list.btnEdit->click();
        list.accept();
        // No box may appear, not even for names that do not resolve now: a field nobody touched is
        // kept as stored and not looked up again.
        EXPECT_TRUE(boxes.Texts.empty());
        EXPECT_EQ(filter.ToText(), QString::fromLatin1(c.After ? c.After : c.Stored));
    }
}

TEST_F(FilterDialogTest, RulesListAddsEditsRemovesAndFallsBackToAllTraffic) {
    BoxRecorder boxes;
    TFilterSettings filter = TFilterSettings::FromText(
        QStringLiteral("AdvancedFilter:0:ID=501|Service=1|Protocol=2|IPFilter=10.0.0.1:"
                       "ID=502|Service=0|Protocol=15"),
        *Resolver);
    TFilterListEnv env;
    env.Resolver = Resolver;
    env.TableExists = [](int id) { return id == 501; };
    env.RunRule = [](TfrmFilter& editor) {
        editor.cbProto->setCurrentIndex(2); // UDP
        return editor.Validate();
    };
    TfrmFilterList list(filter, env);
    EXPECT_TRUE(list.rbFilter->isChecked());
    ASSERT_EQ(list.lvFilters->topLevelItemCount(), 2);
    EXPECT_EQ(list.lvFilters->topLevelItem(0)->text(3), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(list.lvFilters->topLevelItem(1)->text(3), QStringLiteral("-"));

    // Editing keeps the rule's place and identifier.
    list.lvFilters->setCurrentItem(list.lvFilters->topLevelItem(1));
    list.btnEdit->click();
    EXPECT_EQ(filter.Rules(1).ID, 502);
    // The stored mask for UDP is 4, although its item in the box is number 2.
    EXPECT_EQ(filter.Rules(1).Protocol, 4);
    EXPECT_EQ(list.lvFilters->topLevelItem(1)->text(0), QStringLiteral("2"));

    // Removing asks; the statistics warning only for a rule that has a table.
    list.lvFilters->setCurrentItem(list.lvFilters->topLevelItem(1));
    list.btnRemove->click();
    list.lvFilters->setCurrentItem(list.lvFilters->topLevelItem(0));
    boxes.Answer = QMessageBox::No;
    list.btnRemove->click();
    // Two questions so far. Rule 502 has no table and brings the plain text 230. Rule 501 has one,
    // so text 231 follows after a blank line; that question was answered "No", which is why one
    // rule is left.
    EXPECT_EQ(boxes.Texts, (std::vector<QString>{Str(230), Str(230) + "\r\n\r\n" + Str(231)}));
    ASSERT_EQ(filter.RuleCount(), 1);
    boxes.Answer = QMessageBox::Yes;
    list.btnRemove->click();
    EXPECT_EQ(filter.RuleCount(), 0);
    EXPECT_FALSE(list.btnEdit->isEnabled());

    // OK on rules mode without rules: back to all traffic.
    list.EmptyRulesDelayMs = 0;
    // The filter was in rules mode but has lost its last rule. Such a filter would let nothing
    // through, so OK switches to all traffic and still closes the dialog as accepted.
    list.btnOk->click();
    EXPECT_TRUE(list.rbWhole->isChecked());
    EXPECT_TRUE(filter.IsSimple());
    EXPECT_EQ(list.result(), QDialog::Accepted);
    EXPECT_FALSE(list.btnAdd->isEnabled());
}

// ---------------------------------------------------------------- through the properties dialog

class TRuleStore final : public TMainStatStore, public TStatSink {
public:
    // Most answers here are fixed, since the tests look at the rule tables alone. One object
    // serves both as the main window's store and as the engine's sink, so a deletion is recorded
    // whichever way it comes.
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}
    int32_t Period() const override { return 1500; }
    void SetPeriod(int32_t) override {}
    QString Folder() const override { return {}; }
    bool SetFolder(const QString&, bool) override { return true; }
    bool FolderHasStatistics(const QString&) const override { return false; }
    bool HasStatistics(const TDiagram&) const override { return false; }
    void DeleteDiagramTables(TDiagram&) override {}
    // The identifier is noted even if no such table is left, so a second deletion of the same
    // table would show up in Deleted.
    void DeleteRuleTable(int64_t id) override {
        Tables.erase(id);
        Deleted.push_back(id);
    }
    bool Tick() override { return false; }
    void FlushDiagram(TDiagram&) override {}
    void FlushAll() override {}
    bool TableExists(int64_t id) const override { return Tables.count(id) > 0; }

    // The same identifiers as the two rules of RuleDiagram(), so each rule has a table at the
    // start.
    std::set<int64_t> Tables{501, 502};
    std::vector<int64_t> Deleted;
};

class FilterRemovalTest : public TFormsTest {
protected:
    void SetUp() override {
        TFormsTest::SetUp();
        PlainMainWindowStart();
        Manager->SetStatistics(&Store);
    }
    // The order matters. The form holds pointers to the manager and the store, so it goes first.
    // Then the manager lets go of the store, and the base class takes the fixture down last.
    void TearDown() override {
        Form.reset();
        Manager->SetStatistics(nullptr);
        TFormsTest::TearDown();
    }

    TMainForm& MakeForm() {
        TMainFormEnv env;
        env.Manager = Manager.get();
        env.List = Manager->DiagramList.get();
        env.Stats = &Store;
        env.UseTray = false;
        env.HotKeyDisplay = QStringLiteral(":65000");
        env.Box = [](QMessageBox::Icon, const QString&, QMessageBox::StandardButtons) {
            return QMessageBox::Yes;
        };
        // Leads to the real properties dialog, which runs modally. The test gets at it through the
        // timer in RemoveFirstRule.
        env.EditProperties = [this](TDiagram& copy, TDiagram* original, TPropertiesResult& r) {
            return EditDiagramProperties(Manager.get(), copy, original, r);
        };
        Form = std::make_unique<TMainForm>(MainHost, std::move(env));
        Form->show();
        QCoreApplication::processEvents();
        Manager->DriverMode = true;
        Manager->SocketProcessingOn = true;
        return *Form;
    }

    // Opens the properties dialog on `d`, removes the first rule in the rules list (closing it
    // with `listOk`) and closes the properties dialog with `propOk`.
    void RemoveFirstRule(TDiagram& d, bool listOk, bool propOk) {
        // EditDiagram() does not return while the properties dialog is open, so the work is done
        // by a timer that fires inside the dialog's event loop. It ticks every 5 ms until the
        // active modal widget is a TdlgProp. The timer is made on the heap and deletes itself
        // later, because it ends within its own handler.
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [=] {
            auto* dlg = qobject_cast<TdlgProp*>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            // Stopped before the clicks, so that it cannot fire a second time while they are still
            // at work.
            poll->stop();
            poll->deleteLater();
            // Replaces the modal run of the rules list. On cancel the rule has already been
            // removed from the list being edited, so the false returned here is what has to make
            // the properties dialog drop that change.
            dlg->RunFilterList = [listOk](TfrmFilterList& list) {
                list.lvFilters->setCurrentItem(list.lvFilters->topLevelItem(0));
                list.btnRemove->click();
                if (!listOk)
                    return false;
                list.btnOk->click();
                return list.result() == QDialog::Accepted;
            };
            dlg->pcProperties->setCurrentIndex(2);
            dlg->btnFilter->click();
            (propOk ? dlg->btnOk : dlg->btnCancel)->click();
        });
        poll->start(5);
        // ListItem is the diagram's row in the main window's tree, kept without its type.
        // FillDiagramList() has to run before this, so that there is a row to select.
        Form->lvDiagrams->setCurrentItem(static_cast<QTreeWidgetItem*>(d.ListItem));
        Form->EditDiagram();
    }

    TDiagram& RuleDiagram() {
        TDiagram& d = AddWindowDiagram(QStringLiteral("Rules"));
        // Disabled, so that no diagram window takes part while the dialogs are tested.
        d.Enabled = false;
        d.FilterSettings = std::make_unique<TFilterSettings>(TFilterSettings::FromText(
            QStringLiteral("AdvancedFilter:0:ID=501|Service=1|Protocol=2:ID=502|Service=2|"
                           "Protocol=2"),
            Resolver));
        return d;
    }

    TTableResolver Resolver;
    TRuleStore Store;
    testing::TFakeHost MainHost;
    std::unique_ptr<TMainForm> Form;
    BoxRecorder Boxes;
};

TEST_F(FilterRemovalTest, RemovedRuleTableGoesOnOkAndStaysOnCancel) {
    TDiagram& d = RuleDiagram();
    MakeForm();
    Form->FillDiagramList();
    const QString before = d.FilterSettings->ToText();

    RemoveFirstRule(d, true, false); // the properties dialog is cancelled
    EXPECT_EQ(d.FilterSettings->ToText(), before);
    // The other half of the rule: the list is cancelled and the properties dialog accepted. A
    // removal counts only if both say OK, so the text must be unchanged and no table may have been
    // deleted.
    RemoveFirstRule(d, false, true); // the rules list is cancelled
    EXPECT_EQ(d.FilterSettings->ToText(), before);
    EXPECT_TRUE(Store.Deleted.empty());
    EXPECT_EQ(Store.Tables, (std::set<int64_t>{501, 502}));

    RemoveFirstRule(d, true, true);
    // Exactly one deletion, for the first rule. The two cancelled tries before must not be made up
    // for now, and the table of rule 502 stays along with its rule.
    EXPECT_EQ(Store.Deleted, std::vector<int64_t>{501});
    EXPECT_EQ(Store.Tables, std::set<int64_t>{502});
    ASSERT_EQ(d.FilterSettings->RuleCount(), 1);
    EXPECT_EQ(d.FilterSettings->Rules(0).ID, 502);
    // Each removal asked, with the statistics warning (the table was there each time).
    ASSERT_EQ(Boxes.Texts.size(), 3u);
    EXPECT_EQ(Boxes.Texts.back(), Str(230) + "\r\n\r\n" + Str(231));
}

} // namespace
} // namespace skv::test
