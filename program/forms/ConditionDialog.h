// The condition editor ("Notification properties"): one notification condition of a diagram,
// edited through a working copy, with the way it is delivered and that way's parameter.
#pragma once

#include "program/conditions/Condition.h"

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace skv {

// What a stored threshold looks like in the editor: the value in the chosen unit (bits for
// speeds) with two decimals, none for the first unit.
QString ThresholdText(int64_t stored, int param, int units);
// The up-down position for a stored threshold: the shown value rounded, within 0..32767.
int ThresholdPosition(int64_t stored, int param, int units);
// A typed threshold back to what is stored: "." and "," both read as the decimal point; a
// text that is no number takes `position` (the up-down's).
int64_t ParseThreshold(const QString& text, int position, int param, int units);

// The settings that remember each way's last parameter ("LastSound", "LastCapt", ...);
// empty for a way without one.
QString WayMemorySetting(int way);
// The text a way's parameter starts with when nothing is remembered.
QString WayPlaceholder(int way);
// Why the typed parameter cannot be used by its way; empty when it can. Uses the delivery's
// own rules for addresses and programs.
QString WayParamProblem(int way, const QString& param);

class TdlgCondition : public QDialog {
    Q_OBJECT
public:
    explicit TdlgCondition(QWidget* parent = nullptr);

    // The working condition: the caller assigns into it before showing and reads it after OK.
    TCondition& WorkCondition() { return FCondition; }
    // Fills the controls from the working condition (the first show runs it too).
    void ShowCondition();

    void cbNtfWayChange();
    void cbCndParamChange();
    void cbConditionChange(bool byUser);
    void cbMeasuringChange();
    void cbOnceClick();
    void sbOpenClick();
    // The OK step: stores the controls into the working condition and checks them; false
    // keeps the dialog open.
    bool Commit();
    void accept() override;
    void done(int result) override;

    // Chooses a file for the sound and program ways (filter 0 sounds, 1 programs); empty when
    // none was chosen. Replaceable (tests).
    std::function<QString(int filter)> ChooseFile;

    QComboBox* cbNtfWay = nullptr;
    QLabel* lblNtfParam = nullptr;
    QLineEdit* edtNtfParam = nullptr;
    QToolButton* sbOpen = nullptr;
    QComboBox* cbCndParam = nullptr;
    QComboBox* cbCondition = nullptr;
    QLabel* lblMinValue = nullptr;
    QLineEdit* edtMin = nullptr;
    QSpinBox* udMin = nullptr;
    QLabel* lblMaxValue = nullptr;
    QLineEdit* edtMax = nullptr;
    QSpinBox* udMax = nullptr;
    QComboBox* cbMeasuring = nullptr;
    QCheckBox* cbOnce = nullptr;
    QCheckBox* cbEnabled = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnHelp = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    int SelectedWay() const;
    void FillUnits();
    void FillWays();
    bool Refuse(QWidget* focus, const QString& text);

    TCondition FCondition;
    std::array<QString, 7> FMemory;
    int FShownWay = -1;
    bool FShown = false;
    bool FFilling = false;
};

// The mail server settings ("Advanced settings"): server, authentication, user and password.
// OK stores them in the settings held in memory; the next save keeps them (the password in
// the keyring, or in the password file when no keyring answers).
class TfrmSMTP : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSMTP(QWidget* parent = nullptr);

    void cbAuthClick();
    void accept() override;

    QComboBox* cbSMTP = nullptr;
    QCheckBox* cbAuth = nullptr;
    QLineEdit* edtUser = nullptr;
    QLineEdit* edtPass = nullptr;
    QLabel* lblPassPlace = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
};

// The servers of the mail client's accounts (each "server" or "server:port" when the port is
// not 25), distinct and sorted; nothing when there are none.
QStringList MailAccountServers();

} // namespace skv
