/*
 * Implements two dialogs, one that edits a notification condition and one that edits the mail
 * server settings. ShowCondition puts FCondition into the controls, turning stored thresholds into
 * text in the chosen unit, and Commit turns the controls back into FCondition and checks the
 * result. The free text that goes with a way of notifying is kept per way in FMemory: the
 * constructor loads it from the settings, a change of way swaps it in and out of the edit, and
 * done writes it back. The mail dialog reads DataRec() when built and writes it only once its
 * input has passed the checks.
 */
#include "program/forms/ConditionDialog.h"

#include "program/forms/ColorSchemeDialogs.h"
#include "program/forms/DialogFrame.h"
#include "program/forms/DialogHooks.h"
#include "program/forms/LanguageWindows.h"
#include "program/foundation/Rounding.h"
#include "program/foundation/Settings.h"
#include "program/foundation/StringTable.h"
#include "program/notify/SmtpMail.h"
#include "program/notify/Spawn.h"
#include "program/platform/OsProfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace skv {

namespace {

// String table entries. Ways, parameters and kinds are runs of consecutive entries, found by
// adding the value to the start of the run: parameter 2 has its label at 20 + 2 = 22. In the first
// run, the entry number is also the way number.
constexpr int StrFirstWay = 0;
constexpr int StrLastWay = 9;
constexpr int StrFirstKind = 14;
constexpr int StrFirstParam = 20;
constexpr int StrMinValue = 30;
constexpr int StrValue = 31;
constexpr int StrMinNotBelowMax = 32;
constexpr int StrNot9x = 34;
constexpr int StrCorrect = 45;
constexpr int StrSmtpFirst = 55;
constexpr int StrMaxValue = 58;
constexpr int StrPeriod = 59;
constexpr int StrOnceWarning = 265;
constexpr int StrOnceQuestion = 266;
constexpr int KindCount = 6;
constexpr int ParamCount = 5;
// Limits only the arrows' position. The edit's text may hold a larger number, and that text is
// what gets parsed.
constexpr int UpDownMax = 32767;

// Per way: the parameter's label, the setting that remembers it and its placeholder.
struct TWayInfo {
    int Label;
    const char* Setting;
    int Placeholder; // a string-table entry; -1 for none
    bool Browse;
};
// The row is the way number, so the order must not change. An empty Setting means the way's text
// is not remembered between runs.
constexpr TWayInfo kWays[7] = {
    {35, "LastSound", 40, true}, {36, "LastCapt", -1, false}, {37, "LastEmail", 41, false},
    {38, "LastName", 42, false}, {39, "LastICQ", 43, false},  {56, "", -1, false},
    {35, "LastFile", 44, true},
};

// The index in these arrays is the unit number, which UnitFactor takes as a power of 1024. Both
// need the same four steps in the same order, because the unit number is kept when the labels are
// swapped.
const int kTotalUnits[] = {26, 27, 28, 29};
const int kSpeedUnits[] = {61, 62, 63, 64};

bool IsSpeed(int param) {
    return param == cpAverageSpeed || param == cpMaxSpeed;
}

// Gives 1024 to the power of units: 0 gives 1, 1 gives 1024, 2 gives 1048576. Units outside 0 to 3
// are clamped.
double UnitFactor(int units) {
    return std::ldexp(1.0, 10 * std::clamp(units, 0, 3));
}

// For these kinds the second value is a period in seconds, so it must bypass the unit conversion
// that thresholds go through.
bool IsDuring(int kind) {
    return kind == ckLessDuring || kind == ckMoreDuring;
}

// Rounded to the nearest integer, halves to even, kept inside 64 bits.
int64_t NearestInt64(double v) {
    const double r = RoundHalfEven(v);
    // Casting a double outside the range of int64_t is undefined, so the value is limited first,
    // at 9.2e18, just below 2^63. The test is written negated so that a NaN, which fails every
    // comparison, also ends here.
    if (!(r > -9.2e18))
        return std::numeric_limits<int64_t>::min();
    if (!(r < 9.2e18))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(r);
}

// An up-down beside an edit: only its arrows show, and a step writes the new position into
// the edit, as the edit's companion does on the desktop it was designed for.
QSpinBox* UpDown(QWidget* parent, const char* name, QLineEdit* buddy) {
    auto* ud = Named<QSpinBox>(parent, name);
    ud->setRange(0, UpDownMax);
    ud->setFixedWidth(18);
    ud->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    ud->setStyleSheet(QStringLiteral("QSpinBox { color: transparent; }"));
    // The "filling" property on the edit tells a step by the user from a position set by
    // SetQuietly. Without it, setting the position would replace a text such as "1.50" with a
    // whole number.
    QObject::connect(ud, &QSpinBox::valueChanged, buddy, [buddy](int v) {
        if (buddy->property("filling").toBool())
            return;
        buddy->setText(QString::number(v));
    });
    return ud;
}

// Sets position and text separately, since the text can hold decimals or a number beyond the
// arrows' range. The flag must be up before setValue, which emits valueChanged at once.
void SetQuietly(QSpinBox* ud, QLineEdit* buddy, int value, const QString& text) {
    buddy->setProperty("filling", true);
    ud->setValue(std::clamp(value, 0, UpDownMax));
    buddy->setText(text);
    buddy->setProperty("filling", false);
}

} // namespace

// ---------------------------------------------------------------- values and parameters

QString ThresholdText(int64_t stored, int param, int units) {
    // Speeds are stored at an eighth of the shown figure. A stored 1536 in unit 1 reads "1.50" for
    // a total and "12.00" for a speed. The smallest unit has no decimals.
    double shown = double(stored) / UnitFactor(units);
    if (IsSpeed(param))
        shown *= 8;
    return QString::number(shown, 'f', units == 0 ? 0 : 2);
}

// The same conversion as ThresholdText, but rounded and clamped to what the arrows can hold: a
// total of 100000 in unit 0 gives position 32767, while the text still says 100000.
int ThresholdPosition(int64_t stored, int param, int units) {
    double shown = double(stored) / UnitFactor(units);
    if (IsSpeed(param))
        shown *= 8;
    return int(std::clamp(RoundHalfEven(shown), 0.0, double(UpDownMax)));
}

// The inverse of ThresholdText. A comma counts as the decimal point, so "1,5" in unit 1 gives 1536
// for a total and 192 for a speed. Text that is no finite number falls back to the arrows'
// position, read in the same unit.
int64_t ParseThreshold(const QString& text, int position, int param, int units) {
    QString t = text.trimmed();
    t.replace(u',', u'.');
    bool ok = false;
    double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        v = position;
    // A speed is rounded twice, first to the smallest shown unit and then after the division by 8.
    // Halves go to even: 100 in unit 0 becomes 12.5, is stored as 12 and is shown next time as 96.
    int64_t stored = NearestInt64(v * UnitFactor(units));
    if (IsSpeed(param))
        stored = NearestInt64(double(stored) / 8.0);
    return stored;
}

// Empty both for a way outside the table and for one that is not remembered; callers skip the
// setting in either case.
QString WayMemorySetting(int way) {
    return way >= 0 && way < 7 ? QString::fromLatin1(kWays[way].Setting) : QString();
}

QString WayPlaceholder(int way) {
    // This placeholder is a literal and not a string table entry, so it is handled before the
    // table lookup.
    if (way == nwMessageBox)
        return QStringLiteral("Skyvane");
    if (way < 0 || way >= 7 || kWays[way].Placeholder < 0)
        return {};
    return LoadStr(kWays[way].Placeholder);
}

// Returns an empty string when the parameter is acceptable. Otherwise it returns the general
// message with the way's placeholder as the example, followed by the specific reason on a second
// line if there is one.
QString WayParamProblem(int way, const QString& param) {
    const QString correct =
        FormatStr(LoadStr(StrCorrect), {way >= 0 && way < 7 ? WayPlaceholder(way) : QString()});
    auto refused = [&](const QString& why) {
        return why.isEmpty() ? correct : correct + QStringLiteral("\r\n") + why;
    };
    switch (way) {
    case nwSound:
    case nwNetSend:
        // The placeholder is put into the edit as real text, not as a hint, so one left untouched
        // has to be refused just like an empty parameter.
        if (param == WayPlaceholder(way) || param.trimmed().isEmpty())
            return refused({});
        return {};
    case nwEMail:
        if (!param.contains(u'@'))
            return refused({});
        if (const QString why = RecipientProblem(param); !why.isEmpty())
            return refused(why);
        return {};
    case nwPager: {
        const QString number = param.trimmed();
        // Compares with '0' to '9' because QChar::isDigit would also accept digits of other
        // scripts. Surrounding blanks are tolerated: " 12345 " passes, "12-34" does not.
        const bool digits =
            !number.isEmpty() && std::all_of(number.begin(), number.end(),
                                             [](QChar c) { return c >= u'0' && c <= u'9'; });
        return digits ? QString() : refused({});
    }
    case nwExecute:
        if (param == WayPlaceholder(way) || param.trimmed().isEmpty())
            return refused({});
        if (const QString why = ProgramProblem(param); !why.isEmpty())
            return refused(why);
        return {};
    // The remaining ways take any text, including none; Commit still refuses one that holds "|".
    default:
        return {};
    }
}

// ---------------------------------------------------------------- building

TdlgCondition::TdlgCondition(QWidget* parent) : QDialog(parent) {
    const TDialogFrame frame =
        MakeDialogFrame(this, "dlgCondition", QStringLiteral("Notification properties"));
    QVBoxLayout* outer = frame.Outer;
    QGridLayout* grid = frame.Grid;

    auto* wayLabel = new QLabel(QStringLiteral("&Notification:"), this);
    cbNtfWay = Named<QComboBox>(this, "cbNtfWay");
    wayLabel->setBuddy(cbNtfWay);
    grid->addWidget(wayLabel, 0, 0);
    grid->addWidget(cbNtfWay, 0, 1, 1, 3);
    lblNtfParam = Named<QLabel>(this, "lblNtfParam");
    edtNtfParam = Named<QLineEdit>(this, "edtNtfParam");
    lblNtfParam->setBuddy(edtNtfParam);
    sbOpen = Named<QToolButton>(this, "sbOpen");
    sbOpen->setText(QStringLiteral("..."));
    grid->addWidget(lblNtfParam, 1, 0);
    grid->addWidget(edtNtfParam, 1, 1, 1, 2);
    grid->addWidget(sbOpen, 1, 3);

    auto* paramLabel = new QLabel(QStringLiteral("&When value of:"), this);
    cbCndParam = Named<QComboBox>(this, "cbCndParam");
    paramLabel->setBuddy(cbCndParam);
    grid->addWidget(paramLabel, 2, 0);
    grid->addWidget(cbCndParam, 2, 1, 1, 3);
    auto* kindLabel = new QLabel(QStringLiteral("&Is:"), this);
    cbCondition = Named<QComboBox>(this, "cbCondition");
    kindLabel->setBuddy(cbCondition);
    grid->addWidget(kindLabel, 3, 0);
    grid->addWidget(cbCondition, 3, 1, 1, 3);

    lblMinValue = Named<QLabel>(this, "lblMinValue");
    edtMin = Named<QLineEdit>(this, "edtMin");
    udMin = UpDown(this, "udMin", edtMin);
    lblMinValue->setBuddy(edtMin);
    grid->addWidget(lblMinValue, 4, 0);
    grid->addWidget(edtMin, 4, 1);
    grid->addWidget(udMin, 4, 2);
    lblMaxValue = Named<QLabel>(this, "lblMaxValue");
    edtMax = Named<QLineEdit>(this, "edtMax");
    udMax = UpDown(this, "udMax", edtMax);
    lblMaxValue->setBuddy(edtMax);
    grid->addWidget(lblMaxValue, 5, 0);
    grid->addWidget(edtMax, 5, 1);
    grid->addWidget(udMax, 5, 2);
    auto* unitLabel = new QLabel(QStringLiteral("In u&nits:"), this);
    cbMeasuring = Named<QComboBox>(this, "cbMeasuring");
    unitLabel->setBuddy(cbMeasuring);
    grid->addWidget(unitLabel, 6, 0);
    grid->addWidget(cbMeasuring, 6, 1, 1, 3);
    cbOnce = Named<QCheckBox>(this, "cbOnce");
    cbOnce->setText(QStringLiteral("Notify &once"));
    cbOnce->setChecked(true);
    grid->addWidget(cbOnce, 7, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(8, 1);

    cbEnabled = Named<QCheckBox>(this, "cbEnabled");
    cbEnabled->setText(QStringLiteral("&Enabled"));
    btnOk = MakeDialogButton(this, "btnOk", QStringLiteral("OK"), true);
    btnCancel = MakeDialogButton(this, "btnCancel", QStringLiteral("Cancel"));
    btnHelp = MakeDialogButton(this, "btnHelp", QStringLiteral("&Help"));
    AddDialogButtonRow(outer, {cbEnabled}, {btnOk, btnCancel, btnHelp});
    ReflectDialogHelp(btnHelp);

    // The lists and FMemory are filled before the signals are connected. Adding the first item
    // moves a combo box from index -1 to 0, which would otherwise run the change handlers on a
    // half-built dialog.
    FillWays();
    // Nothing is skipped here or in the next loop, so the row equals the stored value, and the
    // rest of the dialog uses currentIndex() directly as parameter or kind.
    for (int i = 0; i < ParamCount; ++i)
        cbCndParam->addItem(LoadStr(StrFirstParam + i), i);
    for (int i = 0; i < KindCount; ++i)
        cbCondition->addItem(LoadStr(StrFirstKind + i), i);
    for (int way = 0; way < 7; ++way) {
        const QString setting = WayMemorySetting(way);
        if (setting.isEmpty())
            continue;
        const QString remembered = ReadSetting(setting);
        FMemory[way] = remembered.isEmpty() ? WayPlaceholder(way) : remembered;
    }

    connect(cbNtfWay, &QComboBox::currentIndexChanged, this, [this] { cbNtfWayChange(); });
    connect(cbCndParam, &QComboBox::currentIndexChanged, this, [this] { cbCndParamChange(); });
    // While ShowCondition fills the controls this passes false, so a stored upper limit is not
    // adjusted as if the user had just picked the kind.
    connect(cbCondition, &QComboBox::currentIndexChanged, this,
            [this] { cbConditionChange(!FFilling); });
    connect(cbMeasuring, &QComboBox::currentIndexChanged, this, [this] { cbMeasuringChange(); });
    // Uses clicked, not toggled: clicked is not emitted by setChecked, so loading a condition or
    // putting the tick back does not bring up the question.
    connect(cbOnce, &QCheckBox::clicked, this, [this] { cbOnceClick(); });
    connect(sbOpen, &QToolButton::clicked, this, [this] { sbOpenClick(); });
    connect(btnOk, &QPushButton::clicked, this, &TdlgCondition::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TdlgCondition::reject);
    connect(btnHelp, &QPushButton::clicked, this, [] { DialogHelp(QStringLiteral("Contents")); });

    ChooseFile = [this](int filter) {
        const QStringList filters{QStringLiteral("Sound files (*.wav)"),
                                  QStringLiteral("Executable files (*.exe *.com *.bat *.sh)"),
                                  QStringLiteral("All files (*)")};
        // The argument only picks the filter selected at first; the user can still switch to the
        // others.
        QString selected = filters.value(filter);
        return QFileDialog::getOpenFileName(this, QStringLiteral("Please select a sound file"),
                                            QString(), filters.join(QStringLiteral(";;")),
                                            &selected);
    };
    ResizeToFit(this, 380, 330);
    ApplyLanguage(this);
}

// An entry that is empty or "-" is not offered. Rows can therefore differ from way numbers, so
// each item carries its way as data and SelectedWay reads that instead of the row.
void TdlgCondition::FillWays() {
    for (int i = StrFirstWay; i <= StrLastWay; ++i) {
        const QString text = LoadStr(i).trimmed();
        if (text != QLatin1String("-") && !text.isEmpty())
            cbNtfWay->addItem(text, i);
    }
}

int TdlgCondition::SelectedWay() const {
    return cbNtfWay->currentIndex() >= 0 ? cbNtfWay->currentData().toInt() : 0;
}

void TdlgCondition::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Fills the controls once only. A second show keeps what the user entered, and a ShowCondition
    // call made before the dialog opens is not repeated.
    if (!FShown)
        ShowCondition();
}

// ---------------------------------------------------------------- showing

void TdlgCondition::ShowCondition() {
    FShown = true;
    FFilling = true;
    const TCondition& c = FCondition;
    int way = cbNtfWay->findData(c.Way);
    {
        // The handler is held back here because FMemory does not hold this condition's text yet;
        // it is called once at the end. A way that is not in the list falls back to the first row.
        QSignalBlocker block(cbNtfWay);
        cbNtfWay->setCurrentIndex(way >= 0 ? way : 0);
    }
    cbCndParam->setCurrentIndex(std::clamp<int>(c.Param, 0, ParamCount - 1));
    cbCondition->setCurrentIndex(std::clamp<int>(c.Kind, 0, KindCount - 1));
    // Needed although the parameter's handler also does it: when the index did not change, no
    // signal came. It must follow the parameter, which decides between the two sets of unit
    // labels.
    FillUnits();
    cbMeasuring->setCurrentIndex(std::clamp(c.Units, 0, 3));
    cbOnce->setChecked(c.Once);
    cbEnabled->setChecked(c.Enabled);

    const int param = cbCndParam->currentIndex();
    const int units = cbMeasuring->currentIndex();
    auto show = [&](QSpinBox* ud, QLineEdit* edit, int64_t v) {
        SetQuietly(ud, edit, ThresholdPosition(v, param, units), ThresholdText(v, param, units));
    };
    // The upper field depends on the kind: a range shows its second threshold, a "during" kind
    // shows plain seconds without unit conversion, and the single-value kinds show the first
    // threshold again in the disabled field.
    show(udMin, edtMin, c.Value1);
    if (c.Kind == ckBetween)
        show(udMax, edtMax, c.Value2);
    else if (IsDuring(c.Kind))
        SetQuietly(udMax, edtMax, int(c.Value2 & 0xFFFF), QString::number(c.Value2));
    else
        show(udMax, edtMax, c.Value1);
    // Called directly because unchanged indexes emit no signal. The step comes first, since
    // cbConditionChange copies the lower field's step to the upper one for a range.
    cbMeasuringChange();
    cbConditionChange(false);

    // The condition's own parameter first, else what the way remembers.
    const int shownWay = SelectedWay();
    if (!c.WayParam.isEmpty() && shownWay != nwEventLog)
        FMemory[shownWay] = c.WayParam;
    // Marks that no way is on display, so that cbNtfWayChange does not save the edit's old text
    // over the FMemory entry just set.
    FShownWay = -1;
    // cbNtfWayChange leaves the edit alone when the way has nothing remembered, so old text must
    // be cleared first. The event log never passes through FMemory and gets its text here.
    edtNtfParam->setText(shownWay == nwEventLog ? c.WayParam : QString());
    cbNtfWayChange();
    FFilling = false;
}

void TdlgCondition::FillUnits() {
    // The unit number survives the refill, so unit 1 stays unit 1 under its new label. Signals are
    // blocked because clear and addItem would report passing index changes; callers run
    // cbMeasuringChange themselves where needed.
    const int keep = std::max(0, cbMeasuring->currentIndex());
    QSignalBlocker block(cbMeasuring);
    cbMeasuring->clear();
    const int* units = IsSpeed(cbCndParam->currentIndex()) ? kSpeedUnits : kTotalUnits;
    for (int i = 0; i < 4; ++i)
        cbMeasuring->addItem(LoadStr(units[i]), i);
    cbMeasuring->setCurrentIndex(keep);
}

void TdlgCondition::cbCndParamChange() {
    // The typed numbers are not converted: 12 stays 12 and is read under the new parameter and
    // unit on OK.
    FillUnits();
    cbMeasuringChange();
}

void TdlgCondition::cbMeasuringChange() {
    // In the smallest unit the arrows move by 8, which for a speed is exactly one stored unit.
    const int step = cbMeasuring->currentIndex() <= 0 ? 8 : 1;
    udMin->setSingleStep(step);
    // For a "during" kind the upper field is a period, whose step of 1 is set by
    // cbConditionChange.
    if (!IsDuring(cbCondition->currentIndex()))
        udMax->setSingleStep(step);
}

void TdlgCondition::cbConditionChange(bool byUser) {
    const int kind = cbCondition->currentIndex();
    const bool single = kind == ckLess || kind == ckMore || kind == ckEqual;
    edtMax->setEnabled(!single);
    udMax->setEnabled(!single);
    lblMaxValue->setEnabled(!single);
    if (single) {
        lblMinValue->setText(LoadStr(StrValue));
    } else if (kind == ckBetween) {
        lblMinValue->setText(LoadStr(StrMinValue));
        lblMaxValue->setText(LoadStr(StrMaxValue));
        // A range needs its top above its bottom; a top already above stays as typed.
        if (byUser && udMax->value() <= udMin->value())
            SetQuietly(udMax, edtMax, udMin->value() + 1, QString::number(udMin->value() + 1));
        udMax->setSingleStep(udMin->singleStep());
    } else {
        lblMinValue->setText(LoadStr(StrValue));
        lblMaxValue->setText(LoadStr(StrPeriod));
        udMax->setSingleStep(1);
    }
}

void TdlgCondition::cbNtfWayChange() {
    int way = SelectedWay();
    // The refused way is replaced before anything is saved or loaded. FShownWay still names the
    // previous way, so its text is saved correctly below, and the blocker keeps the reset from
    // calling this method again.
    if (way == nwEventLog && OsProfile().Is9x) {
        DialogBox(this, QMessageBox::Information, LoadStr(StrNot9x));
        QSignalBlocker block(cbNtfWay);
        cbNtfWay->setCurrentIndex(0);
        way = SelectedWay();
    }
    // Saves the outgoing way's text before the new one is loaded, so switching back and forth
    // loses nothing. The event log is left out on both sides.
    if (FShownWay >= 0 && FShownWay != nwEventLog)
        FMemory[FShownWay] = edtNtfParam->text();
    if (way >= 0 && way < 7) {
        lblNtfParam->setText(LoadStr(kWays[way].Label));
        sbOpen->setEnabled(kWays[way].Browse);
        if (way != nwEventLog && !FMemory[way].isEmpty())
            edtNtfParam->setText(FMemory[way]);
    }
    FShownWay = way;
}

void TdlgCondition::cbOnceClick() {
    // The box has already changed when clicked arrives, so being unchecked means that the user has
    // just cleared it. Only that direction needs confirming.
    if (cbOnce->isChecked())
        return;
    if (DialogBox(this, QMessageBox::Warning,
                  LoadStr(StrOnceWarning) + QStringLiteral("\r\n") + LoadStr(StrOnceQuestion),
                  QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        cbOnce->setChecked(true);
}

void TdlgCondition::sbOpenClick() {
    const int way = SelectedWay();
    if (way != nwSound && way != nwExecute)
        return;
    const QString file = ChooseFile ? ChooseFile(way == nwSound ? 0 : 1) : QString();
    // An empty name means the choice was cancelled, and the present text stays.
    if (!file.isEmpty())
        edtNtfParam->setText(file);
}

// ---------------------------------------------------------------- OK

bool TdlgCondition::Refuse(QWidget* focus, const QString& text) {
    DialogBox(this, QMessageBox::Critical, text);
    focus->setFocus();
    return false;
}

// Writes FCondition before checking it, so after a refusal it holds the rejected input. Its
// content counts only when this returns true. Param and Units must be set before the thresholds,
// which are parsed with them.
bool TdlgCondition::Commit() {
    TCondition& c = FCondition;
    c.Way = SelectedWay();
    c.WayParam = edtNtfParam->text();
    c.Param = static_cast<int16_t>(std::max(0, cbCndParam->currentIndex()));
    c.Kind = static_cast<int16_t>(std::max(0, cbCondition->currentIndex()));
    c.Units = std::max(0, cbMeasuring->currentIndex());
    c.Value1 = ParseThreshold(edtMin->text(), udMin->value(), c.Param, c.Units);
    if (IsDuring(c.Kind)) {
        bool ok = false;
        // Only whole seconds are read: "1.5" fails to convert and the arrows' position is used
        // instead.
        const qlonglong seconds = edtMax->text().trimmed().toLongLong(&ok);
        c.Value2 = ok ? seconds : udMax->value();
    } else {
        c.Value2 = ParseThreshold(edtMax->text(), udMax->value(), c.Param, c.Units);
    }
    c.Once = cbOnce->isChecked();
    c.Enabled = cbEnabled->isChecked();
    if (c.Way != nwEventLog && c.Way >= 0 && c.Way < 7)
        FMemory[c.Way] = c.WayParam;

    // Only a notice: the condition can be kept and the mail server entered later.
    if ((c.Way == nwEMail || c.Way == nwPager) && DataRec().SMTPSrv.trimmed().isEmpty())
        DialogBox(this, QMessageBox::Information, LoadStr(StrSmtpFirst));
    // Compares stored values, after rounding. A speed range from 97 to 100 in unit 0 gives 12 and
    // 12 and is refused, although the typed numbers differ.
    if (c.Kind == ckBetween && c.Value1 >= c.Value2)
        return Refuse(edtMin, LoadStr(StrMinNotBelowMax));
    // The stored text separates its fields with "|": a parameter holding one would break
    // every condition after it.
    if (c.WayParam.contains(u'|'))
        return Refuse(edtNtfParam, FormatStr(LoadStr(StrCorrect), {WayPlaceholder(c.Way)}) +
                                       QStringLiteral("\r\nThe text cannot hold \"|\"."));
    if (const QString problem = WayParamProblem(c.Way, c.WayParam); !problem.isEmpty())
        return Refuse(edtNtfParam, problem);
    return true;
}

void TdlgCondition::accept() {
    if (Commit())
        QDialog::accept();
}

// QDialog routes both accept and reject through here, which makes it the one place to save the
// remembered texts.
void TdlgCondition::done(int result) {
    // What the user typed for each way is offered again next time, whether or not this
    // condition was kept.
    if (FShownWay >= 0 && FShownWay < 7 && FShownWay != nwEventLog &&
        !edtNtfParam->text().isEmpty())
        FMemory[FShownWay] = edtNtfParam->text();
    for (int way = 0; way < 7; ++way) {
        const QString setting = WayMemorySetting(way);
        // A placeholder is not saved because it is offered anyway when the setting is empty. A
        // text with "|" is not saved because Commit would refuse it when offered again. An emptied
        // text leaves the earlier setting in place.
        if (!setting.isEmpty() && !FMemory[way].isEmpty() && FMemory[way] != WayPlaceholder(way) &&
            !FMemory[way].contains(u'|'))
            WriteSetting(setting, FMemory[way]);
    }
    QDialog::done(result);
}

// ================================================================ mail server

QStringList MailAccountServers() {
    // Each subkey here is one mail account of the current Windows user. Accounts without a server
    // name stored as text are passed over.
    static const QString accounts =
        QStringLiteral("Software\\Microsoft\\Internet Account Manager\\Accounts");
    QStringList servers;
    const THive hive = Hive(THiveRoot::CurrentUser);
    for (const std::string& sub : hive.SubKeys(accounts.toStdString())) {
        const std::string key = accounts.toStdString() + "\\" + sub;
        const auto server = hive.Read(key, "SMTP Server");
        if (!server || server->Type != TRegType::String || server->Text.empty())
            continue;
        QString entry = QString::fromStdString(server->Text);
        if (const auto port = hive.Read(key, "SMTP Port")) {
            // The port may be stored as a number or as text; text that is no number converts to 0
            // and is ignored. Port 25, the SMTP default, is left off, while 587 is appended as
            // ":587".
            const int64_t n = port->Type == TRegType::DWord
                                  ? int64_t(port->DWord)
                                  : QString::fromStdString(port->Text).toLongLong();
            if (n > 0 && n != 25)
                entry += u':' + QString::number(n);
        }
        if (!servers.contains(entry))
            servers << entry;
    }
    // The order matters beyond looks: the mail dialog proposes the first entry when no server is
    // set.
    servers.sort(Qt::CaseInsensitive);
    return servers;
}

TfrmSMTP::TfrmSMTP(QWidget* parent) : QDialog(parent) {
    const TDialogFrame frame =
        MakeDialogFrame(this, "frmSMTP", QStringLiteral("Advanced settings"));
    QVBoxLayout* outer = frame.Outer;
    QGridLayout* grid = frame.Grid;
    auto* serverLabel = new QLabel(QStringLiteral("&SMTP server address:"), this);
    cbSMTP = Named<QComboBox>(this, "cbSMTP");
    cbSMTP->setEditable(true);
    // Pressing Enter in the edit must not add the typed text to the list of found servers.
    cbSMTP->setInsertPolicy(QComboBox::NoInsert);
    serverLabel->setBuddy(cbSMTP);
    grid->addWidget(serverLabel, 0, 0);
    grid->addWidget(cbSMTP, 0, 1);
    cbAuth = Named<QCheckBox>(this, "cbAuth");
    cbAuth->setText(QStringLiteral("Enable &authentication"));
    grid->addWidget(cbAuth, 1, 1);
    auto* userLabel = new QLabel(QStringLiteral("&Username:"), this);
    edtUser = Named<QLineEdit>(this, "edtUser");
    userLabel->setBuddy(edtUser);
    grid->addWidget(userLabel, 2, 0);
    grid->addWidget(edtUser, 2, 1);
    auto* passLabel = new QLabel(QStringLiteral("&Password:"), this);
    edtPass = Named<QLineEdit>(this, "edtPass");
    edtPass->setEchoMode(QLineEdit::Password);
    passLabel->setBuddy(edtPass);
    grid->addWidget(passLabel, 3, 0);
    grid->addWidget(edtPass, 3, 1);
    lblPassPlace = Named<QLabel>(this, "lblPassPlace");
    lblPassPlace->setWordWrap(true);
    // A path is one long word: a break allowed after each "/" lets it wrap inside the dialog.
    lblPassPlace->setText(PasswordPlaceText().replace(u'/', QStringLiteral("/\u200B")));
    // The tooltip shows the path without the invisible break characters inserted above.
    lblPassPlace->setToolTip(PasswordPlaceText());
    grid->addWidget(lblPassPlace, 4, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);

    btnOk = MakeDialogButton(this, "btnOk", QStringLiteral("OK"), true);
    btnCancel = MakeDialogButton(this, "btnCancel", QStringLiteral("Cancel"));
    AddDialogButtonRow(outer, {}, {btnOk, btnCancel});
    connect(cbAuth, &QCheckBox::toggled, this, [this] { cbAuthClick(); });
    connect(btnOk, &QPushButton::clicked, this, &TfrmSMTP::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmSMTP::reject);

    const QStringList servers = MailAccountServers();
    cbSMTP->addItems(servers);
    const TDataRec& r = DataRec();
    // A found server is only a proposal; it reaches the settings when the user presses OK.
    cbSMTP->setEditText(r.SMTPSrv.isEmpty() && !servers.isEmpty() ? servers.front() : r.SMTPSrv);
    cbAuth->setChecked(r.SAuth);
    edtUser->setText(r.SU);
    edtPass->setText(r.SP);
    // setChecked emits toggled only on a change, so without this call the two fields would stay
    // enabled when authentication is off.
    cbAuthClick();
    ResizeToFit(this, 380, 220);
    ApplyLanguage(this);
}

// Disabling keeps the texts, and accept stores them even with authentication off, so they return
// when it is switched on again.
void TfrmSMTP::cbAuthClick() {
    edtUser->setEnabled(cbAuth->isChecked());
    edtPass->setEnabled(cbAuth->isChecked());
}

void TfrmSMTP::accept() {
    const QString server = cbSMTP->currentText().trimmed();
    // An empty server is allowed and clears the setting; Commit then shows its notice for e-mail
    // and pager conditions.
    if (!server.isEmpty()) {
        QString problem = SmtpServerProblem(server);
        if (problem.isEmpty())
            problem = SmtpPortProblem(server);
        if (!problem.isEmpty()) {
            DialogBox(this, QMessageBox::Critical, problem);
            cbSMTP->setFocus();
            return;
        }
    }
    // Reached only after the checks, so a refused server leaves all the stored settings as they
    // were.
    TDataRec& r = DataRec();
    r.SMTPSrv = server;
    r.SAuth = cbAuth->isChecked();
    r.SU = edtUser->text();
    r.SP = edtPass->text();
    QDialog::accept();
}

} // namespace skv
