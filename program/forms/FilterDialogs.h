// The advanced filter of a diagram: the rules list ("Filtering Rules") and the editor of one
// rule ("Filtering Rule"). Both work on copies; the caller keeps or drops them.
#pragma once

#include "program/filters/FilterLists.h"

#include <QDialog>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace skv {

class TFilterSettings;
class TNameResolver;
class TUserFilter;

// Protocol items of the rule editor, in list order, and their masks.
int ProtocolItemOfMask(int mask);
int MaskOfProtocolItem(int item);

// Which list edits a protocol item leaves usable: hosts, then both port lists.
struct TListUse {
    bool Hosts = false;
    bool Ports = false;
};
TListUse ListUseOfProtocolItem(int item);
// The same for any stored mask: hosts for IP protocols short of all four, ports only for TCP
// and UDP.
TListUse ListUseOfMask(int mask);

// The three lists of a rule as the user typed them, checked in the order the dialog reports
// them (hosts, local ports, remote ports). An empty text gives no list.
struct TRuleListCheck {
    enum TField { fNone = -1, fHosts = 0, fLocalPorts = 1, fRemotePorts = 2 };
    TField Failed = fNone;
    // The faulty part in the typed text (blanks included), [Start, End); -1 when the whole
    // text is at fault.
    int Start = -1;
    int End = -1;
    bool Zone = false; // the fault is an IPv6 zone ("%eth0")
    std::optional<TIPFilter> HostList;
    std::optional<TPortFilter> LocalPorts;
    std::optional<TPortFilter> RemotePorts;
};
TRuleListCheck CheckRuleLists(const QString& hosts, const QString& localPorts,
                              const QString& remotePorts, TNameResolver& resolver);

// Maps a range of the blank-free text a parser saw back onto the text as typed.
std::pair<int, int> TypedRange(const QString& typed, int start, int end);

// Characters a list edit accepts as typed (digits, letters, ",", "-", "." and blanks; host
// lists also ":" and "/" for IPv6, and "%" so that a pasted zone meets a clear refusal; ports
// take none of ".:/%").
bool ListCharAllowed(QChar c, bool ports);

class TfrmFilter : public QDialog {
    Q_OBJECT
public:
    // `socketProcessing` off offers only "All types of network traffic".
    explicit TfrmFilter(bool socketProcessing, QWidget* parent = nullptr);
    ~TfrmFilter() override;

    // Fills the controls from a rule (its service, protocol and lists). A protocol mask that
    // no item stands for gets an item of its own.
    void ShowRule(const TUserFilter& rule);
    // The rule the dialog holds after OK: service, protocol and the checked lists, without
    // an identifier. OK without a change gives the shown rule as it was; the local host list,
    // which the dialog does not edit, always stays.
    TUserFilter Rule() const;

    // Host names are resolved through this (the system's by default) within the budget, on
    // a worker, while the dialog keeps painting.
    std::shared_ptr<TNameResolver> Resolver;
    std::chrono::milliseconds ResolveBudget;

    void ApplyProtocolRules();
    void btnResetClick();
    // The OK step: true when every list is valid (the dialog then closes).
    bool Validate();
    void accept() override;
    void reject() override;
    bool Validating() const { return FValidating; }

    QComboBox* cbService = nullptr;
    QComboBox* cbProto = nullptr;
    QLineEdit* edtIP = nullptr;
    QLineEdit* edtPortLoc = nullptr;
    QLineEdit* edtPortRem = nullptr;
    QPushButton* btnReset = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    QList<QWidget*> FHostParts;
    QList<QWidget*> FLocalParts;
    QList<QWidget*> FRemoteParts;
    // What ShowRule put in the controls, to tell OK without a change.
    struct TShown {
        int Service = -1;
        int Protocol = -1;
        QString Hosts, Local, Remote;
        bool operator==(const TShown&) const = default;
    };
    TShown Showing() const;
    TShown FShownState;
    std::unique_ptr<TUserFilter> FShown;
    bool FUnchanged = false;
    int FService = 0;
    int FProtocol = 15;
    std::optional<TIPFilter> FHosts;
    std::optional<TPortFilter> FLocal;
    std::optional<TPortFilter> FRemote;
    bool FValidating = false;
};

// What the rules list needs from around it.
struct TFilterListEnv {
    bool SocketProcessing = true;
    // A new identifier, unique among all diagrams and rules (this filter copy included).
    std::function<int(const TFilterSettings& copy)> NewId;
    // A statistics table exists for the identifier.
    std::function<bool(int id)> TableExists;
    // Runs the rule editor; replaceable (tests). Unset: the editor runs modally.
    std::function<bool(TfrmFilter& editor)> RunRule;
    std::shared_ptr<TNameResolver> Resolver; // unset: the system's
};

class TfrmFilterList : public QDialog {
    Q_OBJECT
public:
    // Edits `filter` in place; the caller hands in a copy and keeps it only on OK.
    TfrmFilterList(TFilterSettings& filter, TFilterListEnv env, QWidget* parent = nullptr);
    ~TfrmFilterList() override;

    void FillList();
    void SetButtons();
    void btnAddClick();
    void btnEditClick();
    void btnRemoveClick();
    void accept() override;
    // The pause that lets the user see the switch back to "all traffic" before closing.
    int EmptyRulesDelayMs = 300;

    QRadioButton* rbWhole = nullptr;
    QRadioButton* rbFilter = nullptr;
    QTreeWidget* lvFilters = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnEdit = nullptr;
    QPushButton* btnRemove = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnHelp = nullptr;

private:
    bool RunEditor(TfrmFilter& editor);
    int SelectedRow() const;
    TFilterSettings& FFilter;
    TFilterListEnv FEnv;
};

} // namespace skv
