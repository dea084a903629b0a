/*
 * Edits traffic filter rules in two dialogs. The list dialog works directly on the settings it was
 * given and opens the rule editor for adding and editing. The editor is filled by ShowRule, checks
 * its texts in Validate when OK is pressed, and hands out the result through Rule, which is
 * meaningful only after Validate has succeeded. Parsing may look up names, so it runs on a worker
 * thread with a time budget. Protocols are handled as bit masks, and the mask decides whether the
 * host and port fields are usable.
 */
#include "program/forms/FilterDialogs.h"

#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"
#include "program/filters/FilterTexts.h"
#include "program/forms/ColorSchemeDialogs.h"
#include "program/forms/DialogFrame.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/platform/Clock.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValidator>

namespace skv {

namespace {

constexpr int StrSocketProcessingOff = 229;
constexpr int StrDeleteFilter = 230;
constexpr int StrDeleteFilterStats = 231;

// Protocol items in list order and the mask each stands for.
struct TProtocolItem {
    const char* Text;
    int Mask;
    TListUse Use;
};
// The masks are single bits (ICMP 1, TCP 2, UDP 4, ARP 8), and 15 is their sum. Item 0 doubles as
// the fallback for lookups that find nothing. The pair after each mask says whether host and port
// lists apply.
constexpr TProtocolItem kProtocolItems[] = {
    {"All protocols", 15, {false, false}}, {"TCP protocol", 2, {true, true}},
    {"UDP protocol", 4, {true, true}},     {"ICMP protocol", 1, {true, false}},
    {"ARP protocol", 8, {false, false}},
};
constexpr int kProtocolItemCount = int(std::size(kProtocolItems));

// Each hint array must hold three texts, since listEdit in the TfrmFilter constructor reads
// exactly that many through a bare pointer.
const QString kHostHints[] = {
    QStringLiteral("Here you can specify single IP addresses and/or IP address ranges separated "
                   "by commas. Leave this field blank if you do not want to filter traffic by "
                   "hosts."),
    QStringLiteral("For example: 192.168.1.1-192.168.2.254,192.168.3.1"),
    QStringLiteral("Hint: You can use DNS names instead of IPs to specify a single host."),
};
const QString kPortHints[] = {
    QStringLiteral("Here you can specify single port numbers and/or port ranges separated by "
                   "commas. Leave this field blank if you do not want to filter traffic by port "
                   "numbers."),
    QStringLiteral("For example: 21-80,445,1000-4000"),
    QStringLiteral(
        "Hint: You can use port aliases instead of port numbers (for example http instead of "
        "80 and so on)."),
};

// Swallows every character a list cannot hold, as it is typed or pasted.
class TListValidator final : public QValidator {
public:
    TListValidator(bool ports, QObject* parent) : QValidator(parent), FPorts(ports) {}
    // There is no Intermediate state, as a half-typed list is fine until OK. One forbidden
    // character makes the line edit refuse the whole change, so a paste goes in complete or not at
    // all.
    State validate(QString& input, int&) const override {
        for (QChar c : input)
            if (!ListCharAllowed(c, FPorts))
                return Invalid;
        return Acceptable;
    }

private:
    bool FPorts;
};

// The service entry list with one entry only: opening it says why.
class TServiceCombo final : public QComboBox {
public:
    using QComboBox::QComboBox;
    // A single entry is what the TfrmFilter constructor leaves when socket processing is off.
    void showPopup() override {
        if (count() == 1) {
            DialogBox(this, QMessageBox::Information, LoadStr(StrSocketProcessingOff));
            return;
        }
        QComboBox::showPopup();
    }
};

QLabel* HintLabel(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// Takes a list pointer of either kind; an absent list, meaning no restriction, shows as a dash.
QString ListText(const auto& list) {
    return list ? list->Text() : QStringLiteral("-");
}

} // namespace

// The search skips item 0 because that is also the answer for unknown masks: 4 gives item 2, while
// both 15 and a combination such as 6 give 0.
int ProtocolItemOfMask(int mask) {
    for (int i = 1; i < kProtocolItemCount; ++i)
        if (kProtocolItems[i].Mask == mask)
            return i;
    return 0;
}

// An index outside the table, such as the -1 of a combo box with no selection, counts as all
// protocols.
int MaskOfProtocolItem(int item) {
    return item >= 0 && item < kProtocolItemCount ? kProtocolItems[item].Mask : 15;
}

TListUse ListUseOfProtocolItem(int item) {
    return item >= 0 && item < kProtocolItemCount ? kProtocolItems[item].Use : TListUse{};
}

// Masks in the table use its entry; combinations are worked out from their bits. Hosts need an IP
// protocol and no ARP, ports need TCP or UDP and nothing else. So 6 allows both lists, 7 (ICMP
// added) allows hosts only, and 9 (ICMP with ARP) allows neither.
TListUse ListUseOfMask(int mask) {
    for (const TProtocolItem& p : kProtocolItems)
        if (p.Mask == mask)
            return p.Use;
    constexpr int kIcmp = 1, kTcpUdp = 6, kArp = 8;
    TListUse use;
    use.Hosts = (mask & (kIcmp | kTcpUdp)) != 0 && (mask & kArp) == 0;
    use.Ports = (mask & kTcpUdp) != 0 && (mask & ~kTcpUdp) == 0;
    return use;
}

// Letters are let through for DNS names and port aliases. Dots, colons, slashes and percent signs
// occur only in host lists. This is a filter on characters; whether the text makes a valid list is
// decided by CheckRuleLists.
bool ListCharAllowed(QChar c, bool ports) {
    const char16_t u = c.unicode();
    if (u == u' ' || u == u',' || u == u'-')
        return true;
    if (u == u'.' || u == u':' || u == u'/' || u == u'%')
        return !ports;
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// Maps an error range counted without blanks back onto the text as typed. With "80, 4x5" the range
// 3 to 6 of "80,4x5" becomes 4 to 7, which covers "4x5". A negative start or reversed range yields
// -1, -1, meaning no known position.
std::pair<int, int> TypedRange(const QString& typed, int start, int end) {
    if (start < 0 || end < start)
        return {-1, -1};
    // Position k of the blank-free text is the k-th character of the typed text that is no
    // blank; the end may be one past the last of them.
    auto typedIndex = [&typed](int k) {
        int seen = 0;
        for (int i = 0; i < typed.size(); ++i) {
            if (typed.at(i) == u' ')
                continue;
            if (seen == k)
                return i;
            ++seen;
        }
        return int(typed.size());
    };
    const int from = typedIndex(start);
    // The end is found from the last character inside the range, not from the one after it, so
    // blanks behind the faulty part stay out: in "80 , 90" the range 0 to 2 ends at 2, not at 3.
    const int to = end > start ? typedIndex(end - 1) + 1 : from;
    return {from, std::min<int>(to, int(typed.size()))};
}

// Checks hosts, local ports and remote ports in that order and stops at the first failure, so one
// error is reported at a time. An empty text is no error and leaves its list null. It touches no
// widget, which lets Validate run it on another thread.
TRuleListCheck CheckRuleLists(const QString& hosts, const QString& localPorts,
                              const QString& remotePorts, TNameResolver& resolver) {
    TRuleListCheck check;
    auto fail = [&](TRuleListCheck::TField field, const QString& typed, const TParseError& e) {
        check.Failed = field;
        check.Zone = e.Zone;
        std::tie(check.Start, check.End) = TypedRange(typed, e.Start, e.End);
        return check;
    };
    TParseError error;
    if (!hosts.isEmpty()) {
        check.HostList = TIPFilter::Parse(hosts, false, resolver, &error);
        if (!check.HostList)
            return fail(TRuleListCheck::fHosts, hosts, error);
    }
    if (!localPorts.isEmpty()) {
        // Cleared so that no detail from the preceding list is reported with this one.
        error = {};
        check.LocalPorts = TPortFilter::Parse(localPorts, false, resolver, &error);
        if (!check.LocalPorts)
            return fail(TRuleListCheck::fLocalPorts, localPorts, error);
    }
    if (!remotePorts.isEmpty()) {
        error = {};
        check.RemotePorts = TPortFilter::Parse(remotePorts, true, resolver, &error);
        if (!check.RemotePorts)
            return fail(TRuleListCheck::fRemotePorts, remotePorts, error);
    }
    return check;
}

// ================================================================ one rule

TfrmFilter::TfrmFilter(bool socketProcessing, QWidget* parent)
    : QDialog(parent), Resolver(SystemResolver()), ResolveBudget(kResolveBudget) {
    const TDialogFrame frame = MakeDialogFrame(this, "frmFilter", QStringLiteral("Filtering Rule"));
    QVBoxLayout* outer = frame.Outer;
    QGridLayout* grid = frame.Grid;

    auto* serviceLabel = new QLabel(QStringLiteral("&Connection type:"), this);
    cbService = new TServiceCombo(this);
    cbService->setObjectName(QStringLiteral("cbService"));
    serviceLabel->setBuddy(cbService);
    // The break comes after the first addItem, so one entry remains even without socket
    // processing. The class goes in as item data, which ShowRule searches and Validate reads.
    for (const TServiceEntry& e : ServiceTable()) {
        cbService->addItem(e.Text, e.Class);
        if (!socketProcessing)
            break;
    }
    grid->addWidget(serviceLabel, 0, 0);
    grid->addWidget(cbService, 0, 1);

    auto* protoLabel = new QLabel(QStringLiteral("&Protocol"), this);
    cbProto = Named<QComboBox>(this, "cbProto");
    protoLabel->setBuddy(cbProto);
    for (const TProtocolItem& p : kProtocolItems)
        cbProto->addItem(QString::fromLatin1(p.Text), p.Mask);
    grid->addWidget(protoLabel, 1, 0);
    grid->addWidget(cbProto, 1, 1);

    int row = 2;
    // Adds one captioned field with its three hints. The row counter is shared by reference, so
    // each call takes the next four grid rows: 2 to 5, 6 to 9, then 10 to 13. The widgets are
    // collected in parts so that ApplyProtocolRules can switch label, field and hints together.
    auto listEdit = [&](QLineEdit*& edit, const char* name, const char* caption, bool ports,
                        const QString* hints, QList<QWidget*>& parts) {
        auto* label = new QLabel(QString::fromLatin1(caption), this);
        edit = Named<QLineEdit>(this, name);
        edit->setValidator(new TListValidator(ports, edit));
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row++, 1);
        parts = {label, edit};
        for (int i = 0; i < 3; ++i) {
            QLabel* hint = HintLabel(this, hints[i]);
            grid->addWidget(hint, row++, 1);
            parts << hint;
        }
    };
    listEdit(edtIP, "edtIP", "&Host (remote)", false, kHostHints, FHostParts);
    listEdit(edtPortLoc, "edtPortLoc", "Port numbers (&local)", true, kPortHints, FLocalParts);
    listEdit(edtPortRem, "edtPortRem", "Port numbers (&remote)", true, kPortHints, FRemoteParts);
    grid->setColumnStretch(1, 1);

    btnReset = MakeDialogButton(this, "btnReset", QStringLiteral("&Reset"));
    btnOk = MakeDialogButton(this, "btnOk", QStringLiteral("OK"), true);
    btnCancel = MakeDialogButton(this, "btnCancel", QStringLiteral("Cancel"));
    AddDialogButtonRow(outer, {btnReset}, {btnOk, btnCancel});

    // Connected only after the items are in, so filling the box triggers nothing; the direct call
    // below sets the first state.
    connect(cbProto, &QComboBox::currentIndexChanged, this, [this] { ApplyProtocolRules(); });
    connect(btnReset, &QPushButton::clicked, this, &TfrmFilter::btnResetClick);
    connect(btnOk, &QPushButton::clicked, this, &TfrmFilter::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmFilter::reject);
    ApplyProtocolRules();
    ResizeToFit(this, 420, 420);
    ApplyLanguage(this);
}

TfrmFilter::~TfrmFilter() = default;

// Loads a rule into the controls and remembers both the rule and what the controls then show. May
// be called again on the same dialog. A service that is not offered appears as the first entry.
void TfrmFilter::ShowRule(const TUserFilter& rule) {
    const int service = cbService->findData(rule.Service);
    cbService->setCurrentIndex(service >= 0 ? service : 0);
    // Drops the extra item an earlier call may have appended for an unusual mask.
    while (cbProto->count() > kProtocolItemCount)
        cbProto->removeItem(kProtocolItemCount);
    int protocol = cbProto->findData(rule.Protocol);
    if (protocol < 0) {
        // A mask written by hand or by another version (TCP and UDP together, say).
        const QString text = ProtocolText(rule.Protocol);
        // The mask is stored as item data like the others. A mask of 6, for instance, becomes a
        // sixth item at index 5 and is read back unchanged as 6.
        cbProto->addItem(text.isEmpty() ? QString::number(rule.Protocol) : text, rule.Protocol);
        protocol = cbProto->count() - 1;
    }
    cbProto->setCurrentIndex(protocol);
    edtIP->setText(rule.IPFilter ? rule.IPFilter->Text() : QString());
    edtPortLoc->setText(rule.PortLocalFilter ? rule.PortLocalFilter->Text() : QString());
    edtPortRem->setText(rule.PortRemoteFilter ? rule.PortRemoteFilter->Text() : QString());
    ApplyProtocolRules();
    FShown = std::make_unique<TUserFilter>(rule);
    // The baseline is read from the controls, not from the rule. A value the controls cannot
    // represent therefore does not count as a change by the user.
    FShownState = Showing();
}

TfrmFilter::TShown TfrmFilter::Showing() const {
    return {cbService->currentIndex(), cbProto->currentIndex(), edtIP->text(), edtPortLoc->text(),
            edtPortRem->text()};
}

// Call after the dialog was accepted: the F fields used here are filled by Validate. An untouched
// dialog returns the stored rule itself instead of one rebuilt from the controls. The identifier
// is left to the caller, who assigns it in both cases.
TUserFilter TfrmFilter::Rule() const {
    if (FUnchanged && FShown) {
        TUserFilter same = *FShown;
        same.ID = 0;
        return same;
    }
    TUserFilter rule;
    rule.Service = FService;
    rule.Protocol = FProtocol;
    rule.IPFilter = FHosts;
    // No control shows the local address list, so it is carried over from the loaded rule;
    // otherwise any edit would drop it.
    if (FShown)
        rule.IPLocalFilter = FShown->IPLocalFilter;
    rule.PortLocalFilter = FLocal;
    rule.PortRemoteFilter = FRemote;
    return rule;
}

void TfrmFilter::ApplyProtocolRules() {
    // Goes by the mask and not by the item index, because an item appended by ShowRule has no row
    // in the protocol table.
    const TListUse use = ListUseOfMask(cbProto->currentData().toInt());
    for (QWidget* w : FHostParts)
        w->setEnabled(use.Hosts);
    for (QWidget* w : FLocalParts + FRemoteParts)
        w->setEnabled(use.Ports);
}

// Resets the controls only. The remembered rule stays, so Validate still compares against what
// ShowRule loaded.
void TfrmFilter::btnResetClick() {
    cbService->setCurrentIndex(0);
    cbProto->setCurrentIndex(0);
    edtIP->clear();
    edtPortLoc->clear();
    edtPortRem->clear();
    ApplyProtocolRules();
}

// Returns true when the dialog may close. On success the parsed lists are in FHosts, FLocal and
// FRemote; on failure those keep their former values, the user is told, and the faulty part is
// selected.
bool TfrmFilter::Validate() {
    // Nothing changed: the rule goes back as it was stored, lists the controls cannot show
    // (hosts under "All protocols", ports under ICMP) and names that do not resolve now
    // included.
    FUnchanged = FShown && Showing() == FShownState;
    if (FUnchanged)
        return true;
    FService = cbService->currentData().toInt();
    FProtocol = cbProto->currentData().toInt();
    // A disabled field counts as empty. Port numbers left over from a TCP rule neither fail the
    // check nor reach the rule after a switch to ICMP.
    auto used = [](QLineEdit* e) { return e->isEnabled() ? e->text() : QString(); };
    const QString hosts = used(edtIP), local = used(edtPortLoc), remote = used(edtPortRem);

    // Names are looked up on a worker while this dialog keeps its event loop: a dead resolver
    // costs at most the budget and never a frozen window.
    FValidating = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QList<QWidget*> buttons{btnOk, btnCancel, btnReset};
    for (QWidget* b : buttons)
        b->setEnabled(false);
    TRuleListCheck check;
    // The worker holds its own reference to the resolver. A caller that cleared Resolver gets the
    // system one.
    std::shared_ptr<TNameResolver> inner = Resolver ? Resolver : SystemResolver();
    const auto budget = ResolveBudget;
    // The texts are captured by value, but the result is written straight into the local check.
    // This works because the thread is joined before check is read or goes out of scope.
    QThread* worker = QThread::create([&check, inner, budget, hosts, local, remote] {
        TBoundedResolver bounded(inner, budget, Clock());
        check = CheckRuleLists(hosts, local, remote, bounded);
    });
    QEventLoop wait;
    // Connected before the start so that the signal cannot be missed. The loop lives in this
    // thread, so the quit is delivered to it as a queued event.
    connect(worker, &QThread::finished, &wait, &QEventLoop::quit);
    worker->start();
    // Painting and timers go on in the loop, while key presses and clicks wait until it is over.
    if (!worker->isFinished())
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    // The finished signal comes shortly before the thread has really ended, and deleting a QThread
    // that still runs aborts the program. Hence the join first.
    worker->wait();
    delete worker;
    for (QWidget* b : buttons)
        b->setEnabled(true);
    QApplication::restoreOverrideCursor();
    FValidating = false;

    if (check.Failed == TRuleListCheck::fNone) {
        FHosts = std::move(check.HostList);
        FLocal = std::move(check.LocalPorts);
        FRemote = std::move(check.RemotePorts);
        return true;
    }
    // Indexed by the failed field, so the order must follow the TField values: hosts, local ports,
    // remote ports.
    QLineEdit* const edits[] = {edtIP, edtPortLoc, edtPortRem};
    QLineEdit* edit = edits[check.Failed];
    DialogBox(this, QMessageBox::Warning,
              check.Zone ? LoadStr(sAddressZone)
                         : FilterText(check.Failed == TRuleListCheck::fHosts ? sIncorrectAddress
                                                                             : sIncorrectPort));
    edit->setFocus();
    // The start is -1 when TypedRange had no usable position; the whole text is selected then.
    if (check.Start >= 0)
        edit->setSelection(check.Start, check.End - check.Start);
    else
        edit->selectAll();
    return false;
}

// Overrides the dialog's accept, so Enter and the OK button both pass the check. A call arriving
// during the nested event loop is ignored, which keeps a second check from starting.
void TfrmFilter::accept() {
    if (FValidating)
        return;
    if (Validate())
        QDialog::accept();
}

void TfrmFilter::reject() {
    if (!FValidating) // the check finishes first; it is bounded
        QDialog::reject();
}

// ================================================================ the rules list

TfrmFilterList::TfrmFilterList(TFilterSettings& filter, TFilterListEnv env, QWidget* parent)
    : QDialog(parent), FFilter(filter), FEnv(std::move(env)) {
    // FFilter is a reference, so additions, edits and removals reach the caller's settings at
    // once, not at OK. Cancel undoes nothing here; a caller that wants it to must pass a copy.
    const TDialogFrame frame =
        MakeDialogFrame(this, "frmFilterList", QStringLiteral("Filtering Rules"));
    QVBoxLayout* outer = frame.Outer;
    QGridLayout* body = frame.Grid;
    rbWhole = Named<QRadioButton>(this, "rbWhole");
    rbWhole->setText(QStringLiteral("Measure &all traffic"));
    rbFilter = Named<QRadioButton>(this, "rbFilter");
    rbFilter->setText(QStringLiteral("Measure only traffic meeting the following &rules:"));
    body->addWidget(rbWhole, 0, 0, 1, 2);
    body->addWidget(rbFilter, 1, 0, 1, 2);
    lvFilters = Named<QTreeWidget>(this, "lvFilters");
    lvFilters->setRootIsDecorated(false);
    lvFilters->setAllColumnsShowFocus(true);
    lvFilters->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFilters->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFilters->setHeaderLabels({QStringLiteral("N"), QStringLiteral("Service"),
                                QStringLiteral("Protocol"), QStringLiteral("Host(s)"),
                                QStringLiteral("Port (local)"), QStringLiteral("Port (remote)")});
    // One width for each of the six header labels. The column tags count from 1, so column 0 gets
    // tag 1.
    const int widths[] = {27, 140, 70, 100, 65, 65};
    for (int c = 0; c < 6; ++c) {
        lvFilters->header()->resizeSection(c, widths[c]);
        SetColumnTag(lvFilters, c, c + 1);
    }
    body->addWidget(lvFilters, 2, 0, 4, 1);
    btnAdd = MakeDialogButton(this, "btnAdd", QStringLiteral("A&dd"));
    btnEdit = MakeDialogButton(this, "btnEdit", QStringLiteral("&Edit"));
    btnRemove = MakeDialogButton(this, "btnRemove", QStringLiteral("&Remove"));
    body->addWidget(btnAdd, 2, 1);
    body->addWidget(btnEdit, 3, 1);
    body->addWidget(btnRemove, 4, 1);
    // The list spans rows 2 to 5 and the buttons sit in 2 to 4. The empty row 5 takes the spare
    // height and keeps the buttons together at the top.
    body->setRowStretch(5, 1);
    body->setColumnStretch(0, 1);

    btnOk = MakeDialogButton(this, "btnOk", QStringLiteral("OK"), true);
    btnCancel = MakeDialogButton(this, "btnCancel", QStringLiteral("Cancel"));
    btnHelp = MakeDialogButton(this, "btnHelp", QStringLiteral("&Help"));
    AddDialogButtonRow(outer, {}, {btnOk, btnCancel, btnHelp});
    ReflectDialogHelp(btnHelp);

    // Uses clicked and not toggled: setChecked from code, as in this constructor, then leaves the
    // settings alone.
    connect(rbWhole, &QRadioButton::clicked, this, [this] {
        FFilter.SetSimple(true);
        SetButtons();
    });
    connect(rbFilter, &QRadioButton::clicked, this, [this] {
        FFilter.SetSimple(false);
        SetButtons();
    });
    connect(lvFilters, &QTreeWidget::itemSelectionChanged, this, &TfrmFilterList::SetButtons);
    connect(lvFilters, &QTreeWidget::itemDoubleClicked, this, &TfrmFilterList::btnEditClick);
    connect(btnAdd, &QPushButton::clicked, this, &TfrmFilterList::btnAddClick);
    connect(btnEdit, &QPushButton::clicked, this, &TfrmFilterList::btnEditClick);
    connect(btnRemove, &QPushButton::clicked, this, &TfrmFilterList::btnRemoveClick);
    connect(btnOk, &QPushButton::clicked, this, &TfrmFilterList::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmFilterList::reject);
    connect(btnHelp, &QPushButton::clicked, this, [] { DialogHelp(QStringLiteral("Contents")); });

    (FFilter.IsSimple() ? rbWhole : rbFilter)->setChecked(true);
    FillList();
    SetButtons();
    ResizeToFit(this, 520, 330);
    ApplyLanguage(this);
    // Has to follow the resizeSection calls above, which would overwrite restored widths.
    LoadColumnWidths(lvFilters);
}

TfrmFilterList::~TfrmFilterList() {
    // Done in the destructor so that widths are kept whether the dialog ended with OK or Cancel.
    SaveColumnWidths(lvFilters);
}

// An item can be current without being selected, so both are required. The result is -1 without a
// selection and otherwise equals the rule's index, because FillList adds rows in rule order.
int TfrmFilterList::SelectedRow() const {
    QTreeWidgetItem* item = lvFilters->currentItem();
    if (!item || !item->isSelected())
        return -1;
    return lvFilters->indexOfTopLevelItem(item);
}

void TfrmFilterList::FillList() {
    // Must be read before clear() deletes the items. After the last of three rules is removed, the
    // remembered row 2 is limited to 1, so the new last row gets selected.
    const int remembered = std::max(0, SelectedRow());
    lvFilters->clear();
    for (int i = 0; i < FFilter.RuleCount(); ++i) {
        const TUserFilter& rule = FFilter.Rules(i);
        auto* row = new QTreeWidgetItem(lvFilters);
        row->setText(0, QString::number(i + 1));
        row->setText(1, ServiceName(rule.Service));
        row->setText(2, ProtocolText(rule.Protocol));
        row->setText(3, ListText(rule.IPFilter));
        row->setText(4, ListText(rule.PortLocalFilter));
        row->setText(5, ListText(rule.PortRemoteFilter));
    }
    if (lvFilters->topLevelItemCount() > 0) {
        QTreeWidgetItem* row =
            lvFilters->topLevelItem(std::min(remembered, lvFilters->topLevelItemCount() - 1));
        lvFilters->setCurrentItem(row);
        row->setSelected(true);
    }
}

// The list and its buttons work only in rule mode; editing and removing also need a selected row.
// Call it after changes to the mode or the rows.
void TfrmFilterList::SetButtons() {
    const bool rules = rbFilter->isChecked();
    lvFilters->setEnabled(rules);
    btnAdd->setEnabled(rules);
    const bool selected = rules && SelectedRow() >= 0;
    btnEdit->setEnabled(selected);
    btnRemove->setEnabled(selected);
}

// The environment may supply a resolver and may replace the modal run. Without a resolver the
// editor keeps the one from its constructor.
bool TfrmFilterList::RunEditor(TfrmFilter& editor) {
    if (FEnv.Resolver)
        editor.Resolver = FEnv.Resolver;
    if (FEnv.RunRule)
        return FEnv.RunRule(editor);
    return editor.exec() == QDialog::Accepted;
}

void TfrmFilterList::btnAddClick() {
    if (!rbFilter->isChecked())
        return;
    TfrmFilter editor(FEnv.SocketProcessing, this);
    editor.ShowRule(TUserFilter{});
    if (!RunEditor(editor))
        return;
    TUserFilter rule = editor.Rule();
    // The identifier is requested while the settings do not yet contain the new rule. Without a
    // generator it is 0.
    rule.ID = FEnv.NewId ? FEnv.NewId(FFilter) : 0;
    FFilter.AddRule(rule);
    FillList();
    // FillList selects the row that was selected before, so the selection is moved to the last row
    // here.
    QTreeWidgetItem* last = lvFilters->topLevelItem(lvFilters->topLevelItemCount() - 1);
    lvFilters->setCurrentItem(last);
    SetButtons();
}

void TfrmFilterList::btnEditClick() {
    const int row = SelectedRow();
    // Double clicks arrive here as well, without passing the Edit button, so the conditions are
    // checked again.
    if (row < 0 || row >= FFilter.RuleCount() || !rbFilter->isChecked())
        return;
    TfrmFilter editor(FEnv.SocketProcessing, this);
    editor.ShowRule(FFilter.Rules(row));
    if (!RunEditor(editor))
        return;
    // The identifier stays, so the rule's statistics go on in the same table.
    TUserFilter rule = editor.Rule();
    rule.ID = FFilter.Rules(row).ID;
    FFilter.ReplaceRule(row, rule);
    FillList();
}

void TfrmFilterList::btnRemoveClick() {
    const int row = SelectedRow();
    if (row < 0 || row >= FFilter.RuleCount())
        return;
    QString question = LoadStr(StrDeleteFilter);
    // The question grows by a second paragraph only when a statistics table exists for this rule's
    // identifier.
    if (FEnv.TableExists && FEnv.TableExists(FFilter.Rules(row).ID))
        question += QStringLiteral("\r\n\r\n") + LoadStr(StrDeleteFilterStats);
    if (DialogBox(this, QMessageBox::Question, question, QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    // Only the copy loses the rule here; its table goes when the properties dialog's OK is
    // applied, so Cancel anywhere keeps it.
    FFilter.DeleteRule(row);
    FillList();
    SetButtons();
}

// Rule mode without any rule is turned into measuring all traffic before the dialog closes. With a
// positive delay the switched radio button stays visible for that long.
void TfrmFilterList::accept() {
    if (!FFilter.IsSimple() && FFilter.RuleCount() == 0) {
        rbWhole->setChecked(true);
        FFilter.SetSimple(true);
        SetButtons();
        if (EmptyRulesDelayMs > 0) {
            repaint();
            // Calls the base class directly, so this check does not run twice. With the dialog as
            // context object, the timer is dropped if the dialog is destroyed first.
            QTimer::singleShot(EmptyRulesDelayMs, this, [this] { QDialog::accept(); });
            return;
        }
    }
    QDialog::accept();
}

} // namespace skv
